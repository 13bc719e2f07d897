// Restoring a damaged file, re-arranging folders with a journal, listing journals and removing
// leftovers.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup_env.hpp"
#include "fault_fs.hpp"
#include "common/events.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {
// Runs the restore command and folds both outcomes into one value: the result object on success, a
// JSON null on failure. The refusal text reaches the caller only if a string was passed in, so
// tests that expect a refusal pass one and check for null first.
json restore(const std::string& src, const std::string& target, const std::string& sum, std::string* error = nullptr) {
  auto r = invoke("restore_damaged_file", {{"source", src}, {"target", target}, {"expectedChecksum", sum}});
  if (!r.result.ok()) {
    if (error) *error = r.result.error();
    return nullptr;
  }
  return *r.result;
}
}  // namespace

// Follows one successful restore over an existing file, then one to a path whose folder does not
// exist yet. The second has nothing to set aside, so its kept-at entry is null instead of a path.
TEST(Restore, ReplacesTheDamagedFileAndKeepsItAside) {
  BackupWorld w;
  std::string good = random_bytes(300000, 1);
  write_file(w.src() + "/clip.mov", good);
  write_file(w.dst() + "/clip.mov", "damaged");
  // Both clip.damaged.mov and clip.damaged-2.mov are taken, so the damaged file has to be set
  // aside as clip.damaged-3.mov. With a free first name the numbering would not be exercised.
  write_file(w.dst() + "/clip.damaged.mov", "1");
  write_file(w.dst() + "/clip.damaged-2.mov", "2");
  // The expected checksum goes in upper-cased and with blanks and a newline around it, and must
  // still match. The result is compared with the plain hex16 form, so the caller's spelling must
  // not be echoed back.
  std::string upper = hex16(xxh64(good));
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  json r = restore(w.src() + "/clip.mov", w.dst() + "/clip.mov", "  " + upper + "\n");
  // Has to be an ASSERT: calling at() on a null value throws, which would hide the refusal behind
  // an exception.
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r.at("restored"), w.dst() + "/clip.mov");
  EXPECT_EQ(r.at("damaged_kept_at"), w.dst() + "/clip.damaged-3.mov");
  EXPECT_EQ(r.at("checksum"), hex16(xxh64(good)));
  EXPECT_EQ(r.at("bytes"), good.size());
  EXPECT_EQ(slurp(w.dst() + "/clip.mov"), good);
  EXPECT_EQ(slurp(w.dst() + "/clip.damaged-3.mov"), "damaged");
  EXPECT_TRUE(partials_below(w.dst()).empty());

  // A target where nothing is yet lands as a new file.
  r = restore(w.src() + "/clip.mov", w.dst() + "/new/clip.mov", hex16(xxh64(good)));
  ASSERT_FALSE(r.is_null());
  EXPECT_TRUE(r.at("damaged_kept_at").is_null());
  EXPECT_EQ(slurp(w.dst() + "/new/clip.mov"), good);
}

// All cases run against one tree, which works only because each is refused without changing
// anything. The checks after the loop therefore cover all of them together.
TEST(Restore, RefusalsLeaveTheTargetUntouched) {
  BackupWorld w;
  write_file(w.src() + "/clip.mov", "good bytes");
  write_file(w.dst() + "/clip.mov", "damaged");
  fs::create_directories(w.dst() + "/folder.mov");
  fs::create_directories(w.src() + "/sub");
  // A path through this link looks as if it lies below the backup folder but resolves into the
  // home folder, so comparing path prefixes as text would let it through.
  fs::create_directory_symlink(w.home(), w.dst() + "/tohome");
  // This is the right checksum for the source. The cases that use it can thus fail only for their
  // path or file type, not for a mismatch.
  std::string sum = hex16(xxh64("good bytes"));
  struct Case {
    std::string source, target, sum, expect;
  } cases[] = {
      {w.src() + "/clip.mov", w.dst() + "/clip.mov", "   ", "No last good checksum to verify against."},
      {w.src() + "/clip.mov", w.dst() + "/clip.mov", hex16(xxh64("other")),
       "The copy of clip.mov did not match the last good checksum. Nothing was changed."},
      {w.src() + "/../Src/clip.mov", w.dst() + "/clip.mov", sum, "Refusing that path."},
      {"clip.mov", w.dst() + "/clip.mov", sum, "Refusing that path."},
      {w.src() + "/missing.mov", w.dst() + "/clip.mov", sum,
       "Couldn't read the copy: No such file or directory (os error 2)"},
      {w.src() + "/sub", w.dst() + "/clip.mov", sum, "The copy is not a file."},
      {w.src() + "/clip.mov", w.dst() + "/folder.mov", sum, "folder.mov is not a file."},
      // A link on the drive must not lead the write into the home folder.
      {w.src() + "/clip.mov", w.dst() + "/tohome/clip.mov", sum,
       "Refusing to write outside a mounted volume, the app's folders or a place you chose."},
      {w.src() + "/clip.mov", w.top().string() + "/clip.mov", sum,
       "Refusing to write outside a mounted volume, the app's folders or a place you chose."},
  };
  for (const auto& c : cases) {
    std::string e;
    EXPECT_TRUE(restore(c.source, c.target, c.sum, &e).is_null());
    EXPECT_EQ(e, c.expect) << c.target;
  }
  // The damaged file must keep its own name too: no clip.damaged.mov may appear, so setting it
  // aside has to wait until the new bytes are verified.
  EXPECT_EQ(slurp(w.dst() + "/clip.mov"), "damaged");
  EXPECT_FALSE(fs::exists(w.home() + "/clip.mov"));
  EXPECT_TRUE(partials_below(w.dst()).empty());
  EXPECT_FALSE(fs::exists(w.dst() + "/clip.damaged.mov"));

  // Bytes that read back differently are refused too.
  FaultFs ff;
  // Changes the first byte of the written partial from g to G just before it is opened again. The
  // source still matches the checksum and the length is unchanged, so only the bytes read back can
  // reveal the difference.
  ff.before(Op::OpenReadBack, [](const std::string& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("G", 1);
  });
  ScopedLandingFs use(ff);
  std::string e;
  EXPECT_TRUE(restore(w.src() + "/clip.mov", w.dst() + "/clip.mov", sum, &e).is_null());
  EXPECT_EQ(e, "The copy of clip.mov did not match the last good checksum. Nothing was changed.");
  EXPECT_EQ(slurp(w.dst() + "/clip.mov"), "damaged");
  EXPECT_TRUE(partials_below(w.dst()).empty());
  EXPECT_EQ(snapshot::COPY_GEN.load(), 0u);
}

TEST(Restore, CancellationStopsIt) {
  BackupWorld w;
  write_file(w.src() + "/clip.mov", random_bytes(12 * 1024 * 1024, 3));
  write_file(w.dst() + "/clip.mov", "damaged");
  FaultFs ff;
  // Cancels from inside a read of the source, while the restore is under way. The expected message
  // is the one for a stop, so the cancellation must be reported as such and not as a checksum
  // mismatch.
  ff.before(
      Op::Read, [](const std::string&) { snapshot::cancel_backup_copy(); }, "/Src/clip.mov");
  ScopedLandingFs use(ff);
  std::string e;
  EXPECT_TRUE(restore(w.src() + "/clip.mov", w.dst() + "/clip.mov", "0000000000000000", &e).is_null());
  EXPECT_EQ(e, "Stopped. Nothing was changed.");
  EXPECT_EQ(slurp(w.dst() + "/clip.mov"), "damaged");
  EXPECT_TRUE(partials_below(w.dst()).empty());
}

// The marker goes before the last extension only, so archive.tar.gz becomes
// archive.tar.damaged.gz. A leading dot does not start an extension, and a name without one gets
// the marker at its end.
TEST(Restore, AsideNames) {
  BackupWorld w;
  std::string d = w.dst();
  EXPECT_EQ(backupcopy::damaged_aside_path(d + "/.hidden"), d + "/.hidden.damaged");
  EXPECT_EQ(backupcopy::damaged_aside_path(d + "/archive.tar.gz"), d + "/archive.tar.damaged.gz");
  EXPECT_EQ(backupcopy::damaged_aside_path(d + "/README"), d + "/README.damaged");
  // An existence check that follows links would call this name free, and a plain rename onto it
  // would then replace the link.
  fs::create_symlink(d + "/nowhere", d + "/x.damaged.mov");  // a dangling link counts as taken
  EXPECT_EQ(backupcopy::damaged_aside_path(d + "/x.mov"), d + "/x.damaged-2.mov");
}

TEST(Reorganise, MovesAfterWritingTheJournal) {
  BackupWorld w;
  std::string d = w.dst();
  write_file(d + "/old/A/clip.mov", "a");
  write_file(d + "/old/B/clip.mov", "b");
  write_file(d + "/taken/B/x", "x");
  write_file(d + "/.fennelcrag-reorganise/plan.json", "{}");
  write_file(d + "/.fennelcrag-reorganise/plan-2.json", "{}");
  std::vector<json> events;
  // The sink holds a reference to the local vector. It is cleared right after the command and
  // before the first ASSERT, since an early return would otherwise leave it pointing at a dead
  // object.
  events::set_sink([&](std::string_view n, const json& p) {
    if (n == "backupcopy://progress") events.push_back(p);
  });
  // One move for each outcome, in this order: a source that is gone, a move that works, and a
  // target that is occupied.
  json moves = json::array({{{"from", d + "/missing"}, {"to", d + "/new/missing"}},
                            {{"from", d + "/old/A"}, {"to", d + "/new/A"}},
                            {{"from", d + "/old/B"}, {"to", d + "/taken/B"}}});
  auto r = invoke("reorganise_copy",
                  {{"destRoot", d}, {"moves", moves}, {"journal", "{\"moves\":3}"}, {"journalName", "plan.json"}});
  events::set_sink({});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  // Of three moves one is done and one blocked. The missing source is counted in neither list, nor
  // under failed.
  EXPECT_EQ(r.result->at("moved"), 1);
  EXPECT_EQ(r.result->at("journal"), d + "/.fennelcrag-reorganise/plan-3.json");
  EXPECT_EQ(slurp(d + "/.fennelcrag-reorganise/plan-3.json"), "{\"moves\":3}");
  ASSERT_EQ(r.result->at("blocked").size(), 1u);
  EXPECT_EQ(r.result->at("blocked")[0].at("reason"), "Something is already there. Left alone.");
  EXPECT_TRUE(r.result->at("failed").empty());
  EXPECT_EQ(slurp(d + "/new/A/clip.mov"), "a");
  EXPECT_EQ(slurp(d + "/old/B/clip.mov"), "b");
  EXPECT_EQ(slurp(d + "/taken/B/x"), "x");
  // Only the completed move sends an event. It reports 2 of 3 because the missing source before it
  // also counts as dealt with.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("phase"), "reorganise");
  EXPECT_EQ(events[0].at("files_done"), 2);
  EXPECT_EQ(events[0].at("files_total"), 3);
  EXPECT_EQ(events[0].at("current"), d + "/new/A");
}

TEST(Reorganise, HoldsTheCopySlotAndStopsBetweenTwoMoves) {
  BackupWorld w;
  std::string d = w.dst();
  write_file(d + "/old/A/clip.mov", "a");
  write_file(d + "/old/B/clip.mov", "b");
  std::string during;
  events::set_sink([&](std::string_view n, const json&) {
    // Acts on the first progress event only; once the answer is recorded, later events are
    // ignored.
    if (n != "backupcopy://progress" || !during.empty()) return;
    // The list of paths is empty, so no file can cause a refusal. The same call succeeds at the
    // end of the test, which leaves the occupied slot as the reason for the error here.
    auto left = invoke("remove_copy_leftovers", {{"paths", json::array()}});
    during = left.result.ok() ? "allowed" : left.result.error();
    invoke("cancel_backup_copy", json::object());
  });
  json moves =
      json::array({{{"from", d + "/old/A"}, {"to", d + "/new/A"}}, {{"from", d + "/old/B"}, {"to", d + "/new/B"}}});
  auto r = invoke("reorganise_copy", {{"destRoot", d}, {"moves", moves}, {"journal", "{}"}, {"journalName", "p.json"}});
  events::set_sink({});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(during, "A copy is running. Leftovers can be removed once it finishes.");
  // Being cancelled is still a successful result. The first move stays done, the second is not
  // started, and the journal remains as the record of the plan.
  EXPECT_EQ(r.result->at("moved"), 1);
  EXPECT_EQ(r.result->at("cancelled"), true);
  EXPECT_TRUE(fs::exists(d + "/.fennelcrag-reorganise/p.json"));
  EXPECT_EQ(slurp(d + "/new/A/clip.mov"), "a");
  EXPECT_EQ(slurp(d + "/old/B/clip.mov"), "b");
  // The slot is free again afterwards.
  EXPECT_TRUE(invoke("remove_copy_leftovers", {{"paths", json::array()}}).result.ok());
}

// The first case opens with a valid move and breaks the rule only in its second. Since A must
// still be in place afterwards, the whole plan has to be checked before the first move is made.
TEST(Reorganise, APlanLeavingTheCopyMovesNothingAndWritesNoJournal) {
  BackupWorld w;
  std::string d = w.dst();
  write_file(d + "/A/clip.mov", "a");
  fs::create_directory_symlink(w.src(), d + "/link");
  struct Case {
    json moves;
    std::string name, expect;
  } cases[] = {
      {json::array({{{"from", d + "/A"}, {"to", d + "/B"}}, {{"from", d + "/A/clip.mov"}, {"to", w.src() + "/c"}}}),
       "p.json", "That plan moves something outside the copy."},
      {json::array({{{"from", d + "/A"}, {"to", d + "/link/A"}}}), "p.json",
       "That plan moves something outside the copy."},
      {json::array({{{"from", d + "/A"}, {"to", d + "/B"}}}), "../p.json", "That plan has a bad name."},
      {json::array({{{"from", d + "/A"}, {"to", d + "/B"}}}), "..", "That plan has a bad name."},
      {json::array({{{"from", d + "/A"}, {"to", w.top().string() + "/B"}}}), "p.json",
       "Refusing to write outside a mounted volume, the app's folders or a place you chose."},
  };
  for (const auto& c : cases) {
    auto r =
        invoke("reorganise_copy", {{"destRoot", d}, {"moves", c.moves}, {"journal", "{}"}, {"journalName", c.name}});
    EXPECT_EQ(r.result.ok() ? "" : r.result.error(), c.expect);
  }
  EXPECT_EQ(slurp(d + "/A/clip.mov"), "a");
  // Even the journal folder must be absent, so a refused plan may not create it in passing.
  EXPECT_FALSE(fs::exists(d + "/.fennelcrag-reorganise"));
  // A plan that cannot be written moves nothing either, and leaves no torn journal.
  FaultFs ff;
  // Fails the flush of the journal, not its creation. The moves depend on the plan being safely on
  // the disk, so this error must stop them and the unfinished journal must go.
  ff.fail(Op::FullFsync, EIO, ".fennelcrag-reorganise");
  ScopedLandingFs use(ff);
  auto r = invoke("reorganise_copy", {{"destRoot", d},
                                      {"moves", json::array({{{"from", d + "/A"}, {"to", d + "/B"}}})},
                                      {"journal", "{}"},
                                      {"journalName", "p.json"}});
  EXPECT_EQ(r.result.error(), "Couldn't write the plan: Input/output error (os error 5)");
  EXPECT_TRUE(fs::exists(d + "/A/clip.mov"));
  EXPECT_FALSE(fs::exists(d + "/.fennelcrag-reorganise/p.json"));
}

TEST(Reorganise, JournalListingKeepsTheTwentyNewest) {
  BackupWorld w;
  std::string j = w.dst() + "/.fennelcrag-reorganise";
  // A copy without a journal folder gives an empty list, not an error.
  EXPECT_EQ(*invoke("read_reorganise_journals", {{"destRoot", w.dst()}}).result, json::array());
  // A higher number means a newer file: 100.json is 1000 seconds old, 124.json 976.
  for (int i = 0; i < 25; ++i) {
    std::string p = j + "/" + std::to_string(100 + i) + ".json";
    write_file(p, "{\"n\":" + std::to_string(i) + "}");
    set_mtime_ago(p, 1000 - i);
  }
  // These three are newer than the numbered files. Only bad.json takes one of the twenty places,
  // and it is dropped afterwards for its contents, which leaves 19 entries: 106 to 124, oldest
  // first.
  write_file(j + "/UPPER.JSON", "{}");
  write_file(j + "/bad.json", "\xFF\xFE");
  set_mtime_ago(j + "/bad.json", 1);
  {
    // Writing one byte at the last offset gives a file of exactly 67108864 bytes without filling
    // it. At that size it is already left out and uses up no place.
    std::ofstream big(j + "/big.json", std::ios::binary);
    big.seekp(67108864 - 1);
    big.put('}');
  }
  auto r = invoke("read_reorganise_journals", {{"destRoot", w.dst()}});
  ASSERT_TRUE(r.result.ok());
  const json& list = *r.result;
  ASSERT_EQ(list.size(), 19u) << list.dump().substr(0, 300);  // the 20 newest less the one that is not UTF-8
  EXPECT_EQ(list.front().at("name"), "106.json");
  EXPECT_EQ(list.back().at("name"), "124.json");
  EXPECT_EQ(list.back().at("contents"), "{\"n\":24}");
}

TEST(Leftovers, RemovesOnlyOurOwnFiles) {
  BackupWorld w;
  std::string d = w.dst();
  write_file(d + "/.fcp-0123456789ab.fcpartial", "12345");
  write_file(d + "/clip.mov.unverified", "123");
  write_file(d + "/clip.mov", "keep");
  fs::create_directories(d + "/folder.unverified");
  // The link carries a leftover's suffix but points at a good file. Following it would delete
  // clip.mov or count its bytes.
  fs::create_symlink(d + "/clip.mov", d + "/link.fcpartial");
  auto r = invoke("remove_copy_leftovers",
                  {{"paths", json::array({d + "/.fcp-0123456789ab.fcpartial", d + "/clip.mov.unverified",
                                          d + "/clip.mov", d + "/folder.unverified", d + "/link.fcpartial",
                                          d + "/gone.fcpartial", w.top().string() + "/x.fcpartial"})}});
  ASSERT_TRUE(r.result.ok());
  // The two real leftovers hold 5 and 3 bytes, hence 8 freed. The five refusals do not stop the
  // others and are listed in the order the paths were given.
  EXPECT_EQ(r.result->at("removed"), 2);
  EXPECT_EQ(r.result->at("bytes_freed"), 8);
  const json& f = r.result->at("failed");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].at("reason"), "Not a leftover of ours.");
  EXPECT_EQ(f[1].at("reason"), "Not a regular file.");
  EXPECT_EQ(f[2].at("reason"), "Refusing to follow a symlink at that path.");
  EXPECT_EQ(f[3].at("reason"), "No such file or directory (os error 2)");
  EXPECT_EQ(f[4].at("reason"), "Refusing to write outside a mounted volume, the app's folders or a place you chose.");
  EXPECT_EQ(slurp(d + "/clip.mov"), "keep");
}
