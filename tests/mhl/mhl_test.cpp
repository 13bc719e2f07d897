// Finding MHL lists on a card and verifying the card against them, with the lists other tools
// write (tests/fixtures/mhl, checksums made by xxhsum). The card is copied into a temporary
// volumes root so that files can be changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "snapshots/fake_probe.hpp"
#include "snapshots/loop_volume.hpp"
#include "common/events.hpp"
#include "snapshots/mhl.hpp"
#include "snapshots/rungen.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

using namespace fc;
namespace fs = std::filesystem;

namespace {

// Two parts are used: "drive", which SetUp copies as the card, and "lists", extra lists read where
// they lie. Tests change only the copy, because the fixtures are shared by every test.
const fs::path kFixtures = fs::path(FC_TEST_DIR) / "fixtures/mhl";

// A file that cannot be opened gives an empty text and no error, so a wrong path shows up later as
// zero entries. Tests that need a fixed number of entries therefore assert the count before using
// them.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The <file> and checksum element texts of an MHL 1.1 list, in order.
std::vector<std::pair<std::string, std::string>> entries_of(const fs::path& list, const std::string& element) {
  std::string text = slurp(list);
  // [\s\S]*? crosses line breaks, which "." does not, and being lazy it stops at the nearest
  // checksum element after the file name. The ">" belongs to the pattern, so asking for xxhash64
  // does not match <xxhash64be>. The list must carry the element in every entry or in none:
  // otherwise a name would be paired with the checksum of a later entry.
  std::regex re("<file>([^<]*)</file>[\\s\\S]*?<" + element + ">([^<]*)</" + element + ">");
  std::vector<std::pair<std::string, std::string>> out;
  // The iterator refers to the text and the regex without copying them, so both have to be named
  // variables that outlive the loop. The pairs hold copies and may be returned.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

// The counterpart of entries_of for ASC MHL, where the path and checksum elements carry attributes
// and the checksum follows its path with nothing but white space between.
std::vector<std::pair<std::string, std::string>> asc_entries_of(const fs::path& list) {
  std::string text = slurp(list);
  std::regex re("<path[^>]*>([^<]*)</path>\\s*<xxh64[^>]*>([^<]*)</xxh64>");
  std::vector<std::pair<std::string, std::string>> out;
  // The entry whose whole path is "Clips" is dropped. The comparison is exact, so a path that
  // merely starts with that name would stay.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    if (std::string((*it)[1]) != "Clips") out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

// Builds the object form of `expected`, without sizes. The order of the list is kept, and the
// tests rely on it when they index into "problems".
json expected_json(const std::vector<std::pair<std::string, std::string>>& es) {
  json arr = json::array();
  for (auto& [p, x] : es) arr.push_back({{"path", p}, {"xxhash64", x}});
  return arr;
}

// Each test gets its own copy of the card below its own volumes root, so it may change, delete or
// link files freely. Commands run either inside the test process through verify() and invoke(),
// which find the root in the environment variable, or in a child process, which is given it
// through env().
class Card : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the environment variable is put back before the folder
  // it names goes away.
  fc::test::TempDir tmp;
  fs::path volumes, card;
  std::unique_ptr<fc::test::ScopedEnv> vol_env;
  void SetUp() override {
    volumes = tmp / "Volumes";
    card = volumes / "CARD";
    fs::create_directories(volumes);
    // The copy creates CARD itself but not its parent folders, so the volumes root has to exist by
    // now.
    fs::copy(kFixtures / "drive", card, fs::copy_options::recursive);
    vol_env = std::make_unique<fc::test::ScopedEnv>("FC_VOLUMES_ROOT", volumes.string());
  }
  // The data folder lies in the temporary folder too, which keeps a child process away from the
  // real app data of whoever runs the tests.
  std::vector<std::pair<std::string, std::string>> env() const { return fc::test::child_env(tmp / "data", volumes); }
  // Runs the command in this process. An error is recorded as a test failure and a null value
  // comes back, so this is only for calls that should succeed; tests of refusals call invoke
  // directly.
  json verify(json args) {
    auto r = fc::test::invoke("verify_mhl", args);
    EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
    return r.result.ok() ? *r.result : json();
  }
};

}  // namespace

TEST_F(Card, ListsOfTwoToolsVerifyThroughFcInvokeAndCatchAChangedAndADeletedFile) {
  auto found = fc::test::run_child("find_mhl_files", {{"mountPoint", card.string()}}, env());
  ASSERT_TRUE(found.ok) << found.value;
  std::string c = card.string();
  EXPECT_EQ(found.value,
            json({c + "/A001/A001_2024-05-01_093000.mhl", c + "/B002/ascmhl/0001_B002_2024-05-01_093000Z.mhl",
                  c + "/B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl"}));

  // MHL 1.1 from the reference tool: <xxhash64> in little-endian order, as written.
  auto a_list = entries_of(card / "A001/A001_2024-05-01_093000.mhl", "xxhash64");
  // The test later uses a_list[2], so a list of another length has to end it here.
  ASSERT_EQ(a_list.size(), 3u);
  // Paths in this list are relative to the folder the list lies in, hence the base folder A001 and
  // not the mount point.
  json a_args = {{"mountPoint", c}, {"expected", expected_json(a_list)}, {"baseDir", c + "/A001"}, {"workers", 2}};
  auto a = fc::test::run_child("verify_mhl", a_args, env());
  ASSERT_TRUE(a.ok) << a.value;
  // Compared as text so that the order of the keys counts as well as their values.
  EXPECT_EQ(a.value.dump(), json({{"total", 3},
                                  {"ok", 3},
                                  {"mismatch", 0},
                                  {"missing", 0},
                                  {"unreadable", 0},
                                  {"placeholder", 0},
                                  {"problems", json::array()},
                                  {"cancelled", false}})
                                .dump());
  ASSERT_FALSE(a.events.empty());
  const json& last = a.events.back();
  EXPECT_EQ(last["event"], "snapshot://progress");
  EXPECT_EQ(last["payload"]["files"], 3);
  EXPECT_EQ(last["payload"]["phase"], "hash");
  // The sizes of the three files in list order, 74501 bytes together: the last event has to
  // account for all of them.
  EXPECT_EQ(last["payload"]["bytes"], 70001 + 3000 + 1500);

  // ASC MHL: the union of both generations, <xxh64> in the standard form.
  auto b_list = asc_entries_of(card / "B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl");
  ASSERT_EQ(b_list.size(), 3u);
  json b_args = {
      {"mountPoint", c}, {"expected", expected_json(b_list)}, {"baseDir", c + "/B002"}, {"workers", nullptr}};
  // The base folder here is B002, the parent of the ascmhl folder holding the list. A null worker
  // count is accepted like one left out.
  auto b = fc::test::run_child("verify_mhl", b_args, env());
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(b.value["ok"], 3);

  // One byte of one file changed, another file deleted.
  {
    // Opening for reading and writing together keeps the content; writing alone would truncate the
    // file. The enclosing block closes the stream, so the change is on disk before the child
    // process reads it.
    std::fstream f(card / "A001/A001C002_240501_R1AB.mov", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1234);
    char ch = 0;
    f.read(&ch, 1);
    // The read moved the position to 1235, and a file stream needs a seek between reading and
    // writing anyway. Flipping one bit gives a different byte whatever was there, and the size
    // stays the same, so only the checksum can reveal the change.
    f.seekp(1234);
    ch = static_cast<char>(ch ^ 0x01);
    f.write(&ch, 1);
  }
  fs::remove(card / "A001/Sound/A001_T01.wav");
  auto again = fc::test::run_child("verify_mhl", a_args, env());
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["ok"], 1);
  EXPECT_EQ(again.value["mismatch"], 1);
  EXPECT_EQ(again.value["missing"], 1);
  // Entries that match are counted but not listed, so three files leave two problems, in the order
  // of the list.
  ASSERT_EQ(again.value["problems"].size(), 2u);
  const json& mm = again.value["problems"][0];
  EXPECT_EQ(mm["path"], "A001C002_240501_R1AB.mov");
  EXPECT_EQ(mm["status"], "mismatch");
  // An independent hash of the changed file, which needs the xxhsum tool on the search path. Its
  // output starts with the 64-bit sum as 16 hex digits, the same form in which "actual" is
  // reported.
  auto fresh = run_process({"xxhsum", "-H64", (card / "A001/A001C002_240501_R1AB.mov").string()});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(mm["actual"], fresh->out.substr(0, 16));
  // Nothing was hashed for a missing file, so "actual" is null, while "expected" repeats the text
  // of the list.
  EXPECT_EQ(again.value["problems"][1], json({{"path", "Sound/A001_T01.wav"},
                                              {"status", "missing"},
                                              {"expected", a_list[2].second},
                                              {"actual", nullptr}}));
}

TEST_F(Card, ListsInEitherByteOrderVerifyWhateverTheyClaim) {
  std::string c = card.string();
  // Each list is tried with both element names, and a list without the element is passed over. All
  // three files have to verify whichever name their sums stand under.
  for (const char* list : {"xxhash64be.mhl", "both_orders.mhl", "fennelcrag_earlier.mhl"}) {
    for (const char* el : {"xxhash64", "xxhash64be"}) {
      auto es = entries_of(kFixtures / "lists" / list, el);
      if (es.empty()) continue;
      auto r = verify({{"mountPoint", c}, {"expected", expected_json(es)}, {"baseDir", c + "/A001"}});
      EXPECT_EQ(r["ok"], 3) << list << " " << el << ": " << r.dump();
    }
  }
}

TEST(Checksums, MatchRules) {
  // Reversing the eight bytes f3 64 a6 7f 10 bb 25 37 gives 37 25 bb 10 7f a6 64 f3, the second
  // form accepted below. Both forms need exactly 16 hex digits: a prefix, a missing digit or a
  // non-hex character is no match.
  const std::string actual = "f364a67f10bb2537";
  struct Case {
    std::string expected;
    bool match;
  } cases[] = {
      {"f364a67f10bb2537", true},    {"F364A67F10BB2537", true},  // any letter case
      {"3725bb107fa664f3", true},    {"3725BB107FA664F3", true},  // little-endian lists
      {"0xf364a67f10bb2537", false}, {"364a67f10bb2537", false},  // prefix, dropped zero
      {"f364a67f10bb2538", false},   {"", false},
      {"3725bb107fa664f", false},    {"zz25bb107fa664f3", false},
  };
  for (const auto& k : cases) EXPECT_EQ(mhl::checksum_matches(actual, k.expected), k.match) << k.expected;
}

TEST_F(Card, PathsBaseFoldersAndLinks) {
  std::string c = card.string();
  std::string sum = "f364a67f10bb2537";  // A001/A001C001_240501_R1AB.mov
  // The files reached outside the card are true copies with the right checksum. If a path were
  // wrongly followed, the entry would count as "ok", so "missing" shows that the way there was
  // refused.
  fc::test::TempDir outside;
  fs::copy_file(card / "A001/A001C001_240501_R1AB.mov", outside / "copy.mov");
  fs::create_symlink(outside / "copy.mov", card / "A001/out.mov");
  fs::create_symlink(card / "A001/A001C001_240501_R1AB.mov", card / "A001/in.mov");
  fs::create_symlink(outside.path(), card / "A001/outdir");
  fs::create_directories(volumes / "CARDB/x");
  fs::copy_file(card / "A001/A001C001_240501_R1AB.mov", volumes / "CARDB/x/A001C001_240501_R1AB.mov");
  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::string status;
  } cases[] = {
      {"/A001/A001C001_240501_R1AB.mov", std::nullopt, "ok"},  // leading "/" ignored
      {"//A001C001_240501_R1AB.mov", c + "/A001", "ok"},
      {"A001/../A001/A001C001_240501_R1AB.mov", std::nullopt, "missing"},  // ".." never touched
      {"../CARDB/x/A001C001_240501_R1AB.mov", std::nullopt, "missing"},
      {"A001", std::nullopt, "missing"},          // a folder
      {"A001/in.mov", std::nullopt, "ok"},        // a link inside the volume
      {"A001/out.mov", std::nullopt, "missing"},  // resolves outside: not read
      {"A001/outdir/copy.mov", std::nullopt, "missing"},
      {"A001C001_240501_R1AB.mov", volumes.string() + "/CARDB/x", "missing"},  // other volume: base ignored
      {"A001C001_240501_R1AB.mov", c + "/A001/../../CARDB/x", "missing"},
      {"A001C001_240501_R1AB.mov", c + "/A001/", "ok"},
  };
  for (const auto& k : cases) {
    json args = {{"mountPoint", c},
                 {"expected", json::array({{{"path", k.path}, {"xxhash64", sum}, {"size", 70001}}})}};
    // Without a usable base folder, paths start at the mount point. That is why the two CARDB
    // bases give "missing": the card has no such file at its top. The second of them begins with
    // the card's path as text and leaves it only through "..".
    if (k.base) args["baseDir"] = *k.base;
    auto r = verify(args);
    // There is one entry per run, so it is either counted as ok or is the single problem.
    std::string status = r["ok"] == 1 ? "ok" : r["problems"][0]["status"].get<std::string>();
    EXPECT_EQ(status, k.status) << k.path << " base " << k.base.value_or("-");
    if (status != "ok") {
      // The path comes back as it was given, with leading slashes and ".." intact, so a caller can
      // match it to its own list.
      EXPECT_EQ(r["problems"][0]["path"], k.path);
    }
  }
  // A mount point named like a prefix of another is still a mount point of its own.
  fs::create_directories(volumes / "CARD2");
  fs::copy_file(card / "A001/A001C001_240501_R1AB.mov", volumes / "CARD2/f.mov");
  // The base folder CARD is another volume, although its path is a textual prefix of CARD2. It has
  // to be ignored: f.mov exists only at the top of CARD2, so using the base would give "missing".
  auto r = verify({{"mountPoint", volumes.string() + "/CARD2"},
                   {"expected", json::array({{{"path", "f.mov"}, {"xxhash64", sum}}})},
                   {"baseDir", c}});
  EXPECT_EQ(r["ok"], 1) << r.dump();
}

TEST_F(Card, MountPointsOutsideTheVolumesAndArgumentForms) {
  // A folder outside, the root itself with and without a slash, a sibling sharing the root's name
  // as a prefix, a path leaving through "..", and a relative path.
  for (std::string mount : {std::string("/tmp"), volumes.string(), volumes.string() + "/", volumes.string() + "X/CARD",
                            volumes.string() + "/CARD/../../x", std::string("Volumes/CARD")}) {
    auto r = fc::test::invoke("verify_mhl", {{"mountPoint", mount}, {"expected", json::array()}});
    ASSERT_FALSE(r.result.ok()) << mount;
    EXPECT_EQ(r.result.error(), "The drive is not mounted under " + volumes.string() + ".");
    // The two commands refuse differently: verifying is an error, while finding answers an empty
    // list.
    auto f = fc::test::invoke("find_mhl_files", {{"mountPoint", mount}});
    ASSERT_TRUE(f.result.ok());
    EXPECT_EQ(*f.result, json::array()) << mount;
  }
  // A link under the volumes root to a folder elsewhere is not a drive: nothing behind it is
  // read or hashed. A link to a drive is that drive.
  fc::test::TempDir elsewhere;
  fc::test::write_file(elsewhere / "shadow", "secret");
  fs::create_directory_symlink(elsewhere.path(), volumes / "EVIL");
  // A link back to the volumes root would turn all drives into one, so it is refused like a link
  // to the outside.
  fs::create_directory_symlink(volumes, volumes / "ROOT");
  fs::create_directory_symlink(card, volumes / "ALIAS");
  for (const char* link : {"EVIL", "ROOT"}) {
    // The entry names the file behind the first link. Following it would return a result with that
    // file's hash in "actual", and the text comparison below would show it.
    auto r = fc::test::invoke("verify_mhl", {{"mountPoint", (volumes / link).string()},
                                             {"expected", json::array({{{"path", "shadow"}, {"xxhash64", "00"}}})}});
    EXPECT_EQ(r.result.ok() ? r.result->dump() : r.result.error(),
              "The drive is not mounted under " + volumes.string() + ".")
        << link;
  }
  auto alias = verify(
      {{"mountPoint", (volumes / "ALIAS").string()},
       {"expected", json::array({{{"path", "A001/A001C002_240501_R1AB.mov"}, {"xxhash64", "0fd4cf63ca809019"}}})}});
  EXPECT_EQ(alias["ok"], 1) << alias.dump();
  std::string c = card.string();
  // Zero workers with nothing to do is still a valid call and answers zero counts.
  auto empty = verify({{"mountPoint", c}, {"expected", json::array()}, {"workers", 0}});
  EXPECT_EQ(
      empty.dump(),
      R"({"total":0,"ok":0,"mismatch":0,"missing":0,"unreadable":0,"placeholder":0,"problems":[],"cancelled":false})");
  // The array form, with and without a size.
  auto arr =
      verify({{"mountPoint", c},
              {"expected", json::array({json::array({"A001/A001C001_240501_R1AB.mov", "F364A67F10BB2537", 70001}),
                                        json::array({"A001/A001C002_240501_R1AB.mov", "0fd4cf63ca809019"})})},
              {"workers", 32}});
  EXPECT_EQ(arr["ok"], 2) << arr.dump();
  // Too many elements, no checksum, no path, a path that is not text, and a negative size: each
  // one fails the whole call before anything is verified.
  for (const json& bad : {json::array({json::array({"a", "b", 1, 2})}), json::array({{{"path", "a"}}}),
                          json::array({{{"xxhash64", "a"}}}), json::array({{{"path", 1}, {"xxhash64", "a"}}}),
                          json::array({{{"path", "a"}, {"xxhash64", "b"}, {"size", -1}}})}) {
    auto r = fc::test::invoke("verify_mhl", {{"mountPoint", c}, {"expected", bad}});
    ASSERT_FALSE(r.result.ok()) << bad.dump();
    // Only the part naming the argument and the command is fixed; the detail around it may vary.
    EXPECT_NE(r.result.error().find("invalid args `expected` for command `verify_mhl`"), std::string::npos)
        << r.result.error();
  }
  // Unknown keys are ignored.
  auto extra = verify(
      {{"mountPoint", c},
       {"expected",
        json::array({{{"path", "A001/A001C002_240501_R1AB.mov"}, {"xxhash64", "0fd4cf63ca809019"}, {"md5", "x"}}})}});
  EXPECT_EQ(extra["ok"], 1);
}

TEST_F(Card, MissingBytesCountTowardsProgress) {
  std::vector<json> progress;
  // Events may arrive from reader threads, so the list is guarded while it grows.
  std::mutex mu;
  events::set_sink([&](std::string_view name, const json& p) {
    std::lock_guard lk(mu);
    if (name == "snapshot://progress") progress.push_back(p);
  });
  // "0" is no valid checksum, so the file that exists is read in full and then counted as a
  // mismatch.
  auto r = verify(
      {{"mountPoint", card.string()},
       {"expected", json::array({{{"path", "A001/A001C002_240501_R1AB.mov"}, {"xxhash64", "0"}, {"size", 999999}},
                                 {{"path", "nothere.mov"}, {"xxhash64", "0"}, {"size", 5000}}})}});
  // The sink is process-wide and refers to local variables, so it has to be removed before they go
  // out of scope.
  events::set_sink(nullptr);
  EXPECT_EQ(r["mismatch"], 1);
  EXPECT_EQ(r["missing"], 1);
  ASSERT_FALSE(progress.empty());
  // Read bytes count as read (not the claimed size); a missing file counts its expected size.
  EXPECT_EQ(progress.back()["bytes"], 3000 + 5000);
  // The missing file counts as handled too, so progress can reach the full number of entries.
  EXPECT_EQ(progress.back()["files"], 2);
}

TEST_F(Card, AStopAnswersTheFinishedEntriesOnly) {
  // 8 MiB listed a thousand times is about 8 GB of reading from one file on disk, which leaves
  // ample time for the stop to arrive before the end.
  std::string big(8 << 20, 'x');
  fc::test::write_file(card / "big.bin", big);
  json expected = json::array();
  // The checksum never matches, so every finished entry becomes a problem. That lets the number of
  // problems be compared with the counts below.
  for (int i = 0; i < 1000; ++i) expected.push_back({{"path", "big.bin"}, {"xxhash64", "0"}, {"size", big.size()}});
  events::set_sink([&](std::string_view name, const json&) {
    if (name == "snapshot://progress") snapshot::cancel_snapshot();
  });
  auto r = verify({{"mountPoint", card.string()}, {"expected", expected}, {"workers", 1}});
  events::set_sink(nullptr);
  EXPECT_TRUE(r["cancelled"].get<bool>());
  // The total remains the number of entries asked for, even though fewer were finished.
  EXPECT_EQ(r["total"], 1000);
  uint64_t counted = r["ok"].get<uint64_t>() + r["mismatch"].get<uint64_t>() + r["missing"].get<uint64_t>();
  EXPECT_LT(counted, 1000u);
  EXPECT_EQ(r["problems"].size(), counted);
  // The next run is not cancelled.
  auto again = verify(
      {{"mountPoint", card.string()},
       {"expected", json::array({{{"path", "A001/A001C002_240501_R1AB.mov"}, {"xxhash64", "0fd4cf63ca809019"}}})}});
  EXPECT_FALSE(again["cancelled"].get<bool>());
  EXPECT_EQ(again["ok"], 1);
}

// A backup copy's read-back of the files already on the backup is part of the copy: the copy's
// Stop ends it within the large file it is reading, and it gives the copy's slot back after.
TEST_F(Card, ACopysReadBackStopsAtTheCopysCancel) {
  {
    std::ofstream out(card / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'y');
    // Writes 256 MiB in pieces of 1 MiB, so the test never holds the whole file in memory.
    for (int i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  json expected = json::array();
  for (int i = 0; i < 8; ++i) expected.push_back({{"path", "big.bin"}, {"xxhash64", "0"}, {"size", 256u << 20}});
  // The two kinds of run differ in forCopy alone, so any difference in their outcome comes from
  // that flag.
  auto args = [&](bool for_copy) {
    json a = {{"mountPoint", card.string()}, {"expected", expected}, {"workers", 1}};
    if (for_copy) a["forCopy"] = true;
    return a;
  };
  std::atomic<bool> copy_gen_held{false};
  events::set_sink([&](std::string_view name, const json&) {
    if (name != "snapshot://progress") return;
    // Zero means that no copy holds the slot. It is looked at before the cancel, while the
    // read-back is still at work.
    if (snapshot::COPY_GEN.load() != 0) copy_gen_held = true;
    snapshot::cancel_backup_copy();
  });
  auto stopped = verify(args(true));
  // Not a copy's: the copy's Stop does not reach a plain verification.
  auto plain = verify(args(false));
  events::set_sink(nullptr);

  EXPECT_TRUE(copy_gen_held.load());
  EXPECT_TRUE(stopped["cancelled"].get<bool>());
  EXPECT_EQ(stopped["total"], 8);
  EXPECT_LT(stopped["mismatch"].get<uint64_t>(), 8u);
  // A slot still held after the stop would make every later copy be refused as already running.
  EXPECT_EQ(snapshot::COPY_GEN.load(), 0u);
  EXPECT_FALSE(plain["cancelled"].get<bool>());
  EXPECT_EQ(plain["mismatch"], 8);

  // While a copy runs, a read-back of another copy is refused and leaves the copy's slot alone.
  uint64_t copy = snapshot::next_gen();
  // Stands in for a running copy by taking the slot directly; no file is copied.
  ASSERT_TRUE(snapshot::claim_copy_gen(copy));
  auto refused = fc::test::invoke("verify_mhl", args(true));
  EXPECT_EQ(snapshot::COPY_GEN.load(), copy);
  // Given back before the assertions that can leave the test early, since the slot is shared by
  // the whole process and later tests need it free.
  snapshot::release_copy_gen();
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), "A copy is running. Try again when it finishes.");
}

TEST_F(Card, FindingSkipsHiddenLinkedAndEmptyAndReadsSevenLevels) {
  std::string c = card.string();
  // A leading dot rules out folders, not files: "._CLIPS.mhl" below is listed, while the lists
  // inside the two dot folders are not.
  fc::test::write_file(card / ".hidden/x.mhl", "<hashlist/>");
  fc::test::write_file(card / ".Trashes/x.mhl", "<hashlist/>");
  fc::test::write_file(card / "empty.mhl", "");
  fc::test::write_file(card / "CLIPS.MHL", "<hashlist/>");
  fc::test::write_file(card / "._CLIPS.mhl", "x");
  // The card is the first level, so folder 6 is the seventh and still read, and folder 7 is the
  // eighth and left out.
  fc::test::write_file(card / "1/2/3/4/5/6/deep.mhl", "x");
  fc::test::write_file(card / "1/2/3/4/5/6/7/deeper.mhl", "x");
  fc::test::TempDir elsewhere;
  fc::test::write_file(elsewhere / "linked.mhl", "x");
  fs::create_symlink(elsewhere.path(), card / "linkdir");
  fs::create_symlink(elsewhere / "linked.mhl", card / "link.mhl");
  auto f = fc::test::invoke("find_mhl_files", {{"mountPoint", c}});
  ASSERT_TRUE(f.result.ok());
  // Sorted by byte value: "." comes before digits and digits before capitals. The extension
  // matches in any letter case.
  EXPECT_EQ(*f.result, json({c + "/._CLIPS.mhl", c + "/1/2/3/4/5/6/deep.mhl", c + "/A001/A001_2024-05-01_093000.mhl",
                             c + "/B002/ascmhl/0001_B002_2024-05-01_093000Z.mhl",
                             c + "/B002/ascmhl/0002_B002_2024-05-02_101500Z.mhl", c + "/CLIPS.MHL"}));
  // The limit of 200 is looked at before a folder is read, never inside one.
  fs::create_directories(volumes / "MANY");
  for (int i = 0; i < 250; ++i) fc::test::write_file(volumes / "MANY" / ("l" + std::to_string(i) + ".mhl"), "x");
  fc::test::write_file(volumes / "MANY/sub/later.mhl", "x");
  auto many = fc::test::invoke("find_mhl_files", {{"mountPoint", volumes.string() + "/MANY"}});
  ASSERT_TRUE(many.result.ok());
  // All 250 lists of the top folder are answered although that passes 200. The folder "sub" is
  // then no longer read; otherwise there would be 251.
  EXPECT_EQ(many.result->size(), 250u);
  // A mount point that is a link out of the volumes root is refused.
  fs::create_symlink(elsewhere.path(), volumes / "SNEAKY");
  auto s = fc::test::invoke("find_mhl_files", {{"mountPoint", volumes.string() + "/SNEAKY"}});
  ASSERT_TRUE(s.result.ok());
  EXPECT_EQ(*s.result, json::array());
}

TEST_F(Card, CloudPlaceholdersAreNeverRead) {
  fc::test::FakeProbe probe;
  std::string file = (card / "A001/A001C002_240501_R1AB.mov").string();
  // The file keeps its real content on disk and is only reported as dataless, so nothing but this
  // flag can prevent the read.
  probe.set_flags(file, platform::kFlagDataless);
  std::vector<json> progress;
  events::set_sink([&](std::string_view name, const json& p) {
    if (name == "snapshot://progress") progress.push_back(p);
  });
  auto r = verify(
      {{"mountPoint", card.string()},
       {"expected",
        json::array({{{"path", "A001/A001C002_240501_R1AB.mov"}, {"xxhash64", "0fd4cf63ca809019"}, {"size", 3000}}})}});
  events::set_sink(nullptr);
  // The checksum given is the right one, so reading the file would have counted it as ok.
  EXPECT_EQ(r["placeholder"], 1);
  EXPECT_EQ(r["problems"][0], json({{"path", "A001/A001C002_240501_R1AB.mov"},
                                    {"status", "placeholder"},
                                    {"expected", "0fd4cf63ca809019"},
                                    {"actual", nullptr}}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["bytes"], 3000);  // the expected size, nothing read
}

TEST_F(Card, AnExfatCardVerifiesWithSixReaders) {
  std::string why;
  auto vol =
      fc::test::LoopVolume::make(fc::test::LoopVolume::Kind::ExfatFuse, tmp / "exfat.img", volumes / "EXFAT", 32, &why);
  // Skipped, with the reason, on machines where such a volume cannot be made.
  if (!vol) GTEST_SKIP() << why;
  fs::path mount = volumes / "EXFAT";
  // The mount folder already exists, so the content of "drive" lands directly at the top of the
  // volume.
  fs::copy(kFixtures / "drive", mount, fs::copy_options::recursive);
  auto found = fc::test::run_child("find_mhl_files", {{"mountPoint", mount.string()}}, env());
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value.size(), 3u);
  auto es = entries_of(mount / "A001/A001_2024-05-01_093000.mhl", "xxhash64");
  // No worker count is given, so the command chooses it for this volume.
  json args = {{"mountPoint", mount.string()}, {"expected", expected_json(es)}, {"baseDir", mount.string() + "/A001"}};
  auto r = fc::test::run_child("verify_mhl", args, env());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["ok"], 3) << r.value;
  fs::remove(mount / "A001/A001C001_240501_R1AB.mov");
  r = fc::test::run_child("verify_mhl", args, env());
  EXPECT_EQ(r.value["missing"], 1) << r.value;
}
