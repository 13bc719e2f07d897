// The local-scan store: file names, the gzip writer, the held tree, saving, listing and the
// commands over stored scans, on real folders.
#include "catalog/localscan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "common/atomic_file.hpp"
#include "gz_bomb.hpp"
#include "power/power.hpp"
#include "common/events.hpp"
#include "snapshots/rungen.hpp"
#include "snapshots/snapshot.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

using namespace fc::localscan;
using fc::json;
namespace fs = std::filesystem;

namespace {

// Unwraps a command's byte reply into a string. EXPECT records a failure without stopping, so the
// early return is what keeps value() and get_binary() from running on an error or on a plain JSON
// reply.
std::string text_of(const fc::test::Invoked& r) {
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
  if (!r.result.ok() || !r.result.value().is_binary()) return "<not bytes>";
  const auto& b = r.result.value().get_binary();
  return std::string(b.begin(), b.end());
}

// A failed read or a failed inflate returns "", the same as an empty file, but the EXPECT has by
// then marked the test as failed, so comparing with "" cannot hide it.
std::string gunzip_file(const fs::path& p) {
  auto gz = fc::read_file(p);
  EXPECT_TRUE(gz.ok());
  auto t = gunzip_bytes(gz.ok() ? *gz : std::string());
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : "";
}

// A store in a temporary app data folder, with events recorded.
struct Store {
  // Declared before data, whose initializer builds its path from tmp. Members are destroyed in
  // reverse order, so the environment override ends before the temporary folder object does.
  fc::test::TempDir tmp;
  fc::test::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  std::vector<std::string> events;
  // Taken by both the sink and count(), so an event sent from another thread cannot change the
  // vector while it is being counted.
  std::mutex mu;
  Store() {
    fc::events::set_sink([this](std::string_view name, const json&) {
      std::lock_guard lk(mu);
      events.emplace_back(name);
    });
  }
  // The sink lambda captures this. Clearing it here keeps later events from reaching a destroyed
  // Store.
  ~Store() { fc::events::set_sink(nullptr); }
  fs::path vol(const std::string& key) { return volume_dir(*base_dir(), key); }
  size_t count(const std::string& name) {
    std::lock_guard lk(mu);
    return std::count(events.begin(), events.end(), name);
  }
  // The id and the stamp come from the test instead of a clock, so each test decides how its scans
  // sort against each other.
  fc::test::Invoked save(const fs::path& dir, const std::string& key, const std::string& id, const std::string& at) {
    return fc::test::invoke("analyze_and_save",
                            json{{"path", dir.string()}, {"volumeKey", key}, {"id", id}, {"scannedAt", at}});
  }
};

// Builds two folders below root and files + 1 files: C0.MOV with 1 byte, C1.MOV with 2 and so on,
// plus the 5 bytes of notes.txt. Each movie has its own size.
void make_tree(const fs::path& root, int files) {
  fs::create_directories(root / "Day1" / "A001");
  for (int i = 0; i < files; ++i)
    fc::test::write_file(root / "Day1" / "A001" / ("C" + std::to_string(i) + ".MOV"), std::string(i + 1, 'x'));
  fc::test::write_file(root / "notes.txt", "hello");
}

}  // namespace

// Replacement works per character, not per byte: "é" is two bytes in UTF-8 but gives one
// underscore, and "日本" is six bytes and gives two. A byte that is not valid UTF-8 counts as one
// character. An empty key becomes "local", so it still names a folder.
TEST(LocalScanNames, SafeKeysAndFiles) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", "local"},
                                         {"two words", "two_words"},
                                         {"1700000000000", "1700000000000"},
                                         {"é", "_"},
                                         {"a.b/c", "a_b_c"},
                                         {"A-z_9", "A-z_9"},
                                         {"日本", "__"},
                                         {"\xff", "_"}})
    EXPECT_EQ(safe_key(c.in), c.out) << c.in;
  fs::path v = volume_dir("/base", "");
  EXPECT_EQ(v, fs::path("/base/local-scans/local"));
  EXPECT_EQ(gz_file(v, "17").filename(), "17.json.gz");
  EXPECT_EQ(plain_file(v, "17").filename(), "17.json");
  EXPECT_EQ(view_file(v, "17").filename(), "17.view.json.gz");
}

TEST(GzipWriter, WritesOneMemberAndLeavesNothingOnFailure) {
  fc::test::TempDir tmp;
  ASSERT_TRUE(write_gz_bytes(tmp / "empty.gz", "").ok());
  EXPECT_EQ(gunzip_file(tmp / "empty.gz"), "");
  std::string big(3 << 20, 'a');
  // Every seventh byte gets a letter picked by its position, so the 3 MiB is not one uniform run
  // and a lost or shifted piece can show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_gz_bytes(tmp / "big.gz", big).ok());
  EXPECT_EQ(gunzip_file(tmp / "big.gz"), big);
  auto raw = *fc::read_file(tmp / "big.gz");
  // A gzip member starts with the bytes 1F 8B. Byte 3 holds the header flags, where bit 0x08 says
  // that a file name follows.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8B);
  EXPECT_EQ(raw[3] & 0x08, 0);  // no file name

  // The target is a folder: the rename fails, the error is told, no temporary file stays.
  fs::create_directories(tmp / "dir.gz" / "inside");
  auto s = write_gz_bytes(tmp / "dir.gz", "x");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(GzipReader, DamagedAndForgedStreamsFail) {
  fc::test::TempDir tmp;
  ASSERT_TRUE(write_gz_bytes(tmp / "a.gz", std::string(100000, 'q')).ok());
  auto gz = *fc::read_file(tmp / "a.gz");
  // A forged size field of 4 GiB - 1: refused by the trailer check, nothing huge reserved.
  std::string forged = gz;
  // The last four bytes of a gzip member store the uncompressed length, here 100000. Counting i
  // back from the end overwrites just those and leaves the compressed data and its checksum
  // intact.
  for (int i = 1; i <= 4; ++i) forged[forged.size() - i] = '\xff';
  EXPECT_FALSE(gunzip_bytes(forged).ok());
  // Half the file ends before the deflate data does, so running out of input has to count as an
  // error and not as a short result.
  EXPECT_FALSE(gunzip_bytes(gz.substr(0, gz.size() / 2)).ok());
  EXPECT_FALSE(gunzip_bytes("not gzip").ok());
  EXPECT_FALSE(gunzip_bytes("").ok());
}

TEST(GzipReader, OutputIsCapped) {
  // 40 KB that inflate to more than 16 MiB: refused once the output passes the cap.
  std::string bomb = fc::test::gzip_of_zeros(16);
  // The stream has no end, so it would fail even without a cap. That is why the message is
  // compared too: it shows that the 8 MiB limit stopped the read, not the missing end.
  auto r = gunzip_bytes(bomb, 8 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The gzip data expands to more than 8 MiB.");
}

// The steps share one held slot that outlives each call, so their order matters: every successful
// load below changes what the next step finds there.
TEST(HeldTree, LoadsOnceHoldsAndForgets) {
  fc::test::TempDir tmp;
  fs::path vol = tmp / "vol";
  fs::create_directories(vol);
  const std::string doc = R"({"tree":{"name":"r","kind":"directory","children":[]},"fileCount":3})";
  // Plain only: loads from the plain file.
  fc::test::write_file(plain_file(vol, "p"), doc);
  auto a = full_tree(vol, "p");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ((*a)->head.file_count, 3u);
  // Held: the files are not read again.
  fs::remove(plain_file(vol, "p"));
  auto b = full_tree(vol, "p");
  ASSERT_TRUE(b.ok());
  // Equal pointers mean that the second call handed out the same tree object instead of parsing a
  // new one.
  EXPECT_EQ(a->get(), b->get());
  // forget_full compares byte for byte.
  forget_full(vol.string() + "::P");
  // The key is the volume path, "::" and the id. Forgetting "::P" must not touch "::p", and with
  // the plain file already deleted this call can succeed only from the held tree.
  EXPECT_TRUE(full_tree(vol, "p").ok());
  forget_full(vol.string() + "::p");
  // With the slot emptied the load has to go back to disk, where the file no longer exists, so the
  // error proves that the tree was really dropped.
  auto gone = full_tree(vol, "p");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("No such file"), std::string::npos) << gone.error();

  // Both files: the compressed one wins; a damaged compressed one fails even with a plain one.
  ASSERT_TRUE(write_gz_bytes(gz_file(vol, "g"), R"({"tree":{"name":"gz","kind":"file"}})").ok());
  fc::test::write_file(plain_file(vol, "g"), R"({"tree":{"name":"plain","kind":"file"}})");
  auto g = full_tree(vol, "g");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->name((*g)->node(0)), "gz");
  fc::test::write_file(gz_file(vol, "d"), "\x1f\x8b garbage");
  fc::test::write_file(plain_file(vol, "d"), doc);
  EXPECT_FALSE(full_tree(vol, "d").ok());
  // A failed load leaves the held tree as it was.
  auto h = detail::held();
  ASSERT_TRUE(h);
  // The slot still names "g", the last load that worked, and not "d", whose compressed file was
  // damaged.
  EXPECT_EQ(h->first, vol.string() + "::g");

  // A tree-cache load replaces the local scan.
  fc::test::write_file(tmp / "k.json", doc);
  // The caller passes the slot key itself here, next to the folder and the file name without
  // ".json". Both kinds of tree share the one slot, so this load pushes out "g".
  ASSERT_TRUE(held_full("tree::x::k", tmp.path(), "k").ok());
  EXPECT_EQ(detail::held()->first, "tree::x::k");

  // The janitor frees a tree only after more than 120 s without use.
  auto at = detail::held()->second;
  EXPECT_FALSE(detail::janitor_sweep(at + std::chrono::seconds(120)));
  EXPECT_TRUE(detail::janitor_sweep(at + std::chrono::milliseconds(120001)));
  EXPECT_FALSE(detail::held());
}

TEST(ScanFile, StreamedTreeIsTheSnapshotEnginesJson) {
  fc::snapshot::FileNode root;
  // The lone 0xFF byte is not valid UTF-8. Together with the quote, newline and control character
  // in the next name, it makes both JSON writers handle bad bytes and escapes alike.
  root.name = "root\xff";
  root.is_dir = true;
  fc::snapshot::FileNode f;
  f.name = "a \"quoted\"\n\x01name";
  f.size = 12;
  f.last_modified = 1700000000123;
  f.created = 1600000000000;
  // This value needs 57 bits, so a writer that passed it through a double would change its last
  // digits.
  f.checksum = 0x0123456789abcdefull;
  f.dataless = true;
  f.partial_of = "orig.mov";
  fc::snapshot::FileNode d;
  d.name = "sub";
  d.is_dir = true;
  d.unreadable = true;
  d.children.push_back(f);
  root.children.push_back(f);
  root.children.push_back(d);
  // A node with only default values checks that both writers treat unset fields the same way.
  root.children.push_back(fc::snapshot::FileNode{});
  std::string out;
  write_file_node(root, out, nullptr);
  // The text is compared, not the parsed JSON, so key order, spacing, escapes and left-out fields
  // must all match the snapshot engine's output.
  EXPECT_EQ(out, fc::dump_compact(fc::json(root)));

  fc::test::TempDir tmp;
  fc::snapshot::SnapshotResult r;
  r.tree = root;
  // Set by hand, not counted from the tree. The test only asks that the file repeats what the
  // result holds.
  r.file_count = 2;
  r.unreadable = {"x"};
  ASSERT_TRUE(write_scan_file(tmp / "s.json.gz", r, "2026-01-01T00:00:00.000Z", "/home/u").ok());
  // A scan file is the snapshot result's own JSON with two more top-level keys, and the streamed
  // file must place them where dump_compact does.
  json expect = fc::json(r);
  expect["scannedAt"] = "2026-01-01T00:00:00.000Z";
  expect["rootPath"] = "/home/u";
  EXPECT_EQ(gunzip_file(tmp / "s.json.gz"), fc::dump_compact(expect));
}

TEST(LocalScans, SaveListLoadFolderAndSearchARealFolder) {
  Store s;
  make_tree(s.tmp / "home", 120);
  auto saved = s.save(s.tmp / "home", "", "1700000000000", "2026-01-02T00:00:00.000Z");
  ASSERT_TRUE(saved.result.ok()) << saved.result.error();
  const json& row = saved.result.value();
  EXPECT_EQ(row["id"], "1700000000000");
  // 120 movies and notes.txt make 121 files. Day1 and A001 make 2 folders, as the scanned root
  // itself is not counted.
  EXPECT_EQ(row["fileCount"], 121u);
  EXPECT_EQ(row["folderCount"], 2u);
  EXPECT_EQ(row["rootPath"], (s.tmp / "home").string());
  EXPECT_TRUE(row.contains("volumeUsedBytes"));
  EXPECT_EQ(s.count("localscan://saving"), 1u);
  fs::path vol = s.vol("");
  EXPECT_EQ(vol.filename(), "local");
  EXPECT_TRUE(fs::exists(gz_file(vol, "1700000000000")));

  auto list = fc::test::invoke("list_local_scans", json{{"volumeKey", ""}});
  ASSERT_TRUE(list.result.ok());
  ASSERT_EQ(list.result.value().size(), 1u);
  // The listed row must equal the one the save returned, field for field, including the volume's
  // used bytes.
  EXPECT_EQ(list.result.value()[0], row);

  auto view =
      json::parse(text_of(fc::test::invoke("load_local_scan", json{{"volumeKey", ""}, {"id", "1700000000000"}})));
  EXPECT_EQ(view["fileCount"], 121u);
  EXPECT_EQ(view["rootPath"], (s.tmp / "home").string());
  // Goes from the root to Day1 to A001, so it relies on the view placing Day1 ahead of notes.txt.
  const json& a001 = view["tree"]["children"][0]["children"][0];
  EXPECT_EQ(a001["name"], "A001");
  // Of the 120 files in A001, 20 are folded. The local_scan_folder call further down must return
  // the same number.
  EXPECT_EQ(a001["folded"]["count"], 20u);
  EXPECT_TRUE(fs::exists(view_file(vol, "1700000000000")));
  // The second load answers the stored view unchanged.
  EXPECT_EQ(json::parse(text_of(fc::test::invoke("load_local_scan", json{{"volumeKey", ""}, {"id", "1700000000000"}}))),
            view);
  // A truncated view file is rebuilt and rewritten.
  auto vbytes = *fc::read_file(view_file(vol, "1700000000000"));
  // Half a gzip file cannot be inflated to its end, so the view has to be made again from the full
  // scan, which is still on disk.
  fc::test::write_file(view_file(vol, "1700000000000"), vbytes.substr(0, vbytes.size() / 2));
  EXPECT_EQ(json::parse(text_of(fc::test::invoke("load_local_scan", json{{"volumeKey", ""}, {"id", "1700000000000"}}))),
            view);
  // The reply alone could come from memory, so the file is read back to show that the repaired
  // view was stored.
  EXPECT_EQ(json::parse(gunzip_file(view_file(vol, "1700000000000"))), view);
  // So is one that inflates past the reader's cap (0.5 MB for over 512 MiB); it is not sent.
  fc::test::write_file(view_file(vol, "1700000000000"), fc::test::gzip_of_zeros(520));
  EXPECT_EQ(json::parse(text_of(fc::test::invoke("load_local_scan", json{{"volumeKey", ""}, {"id", "1700000000000"}}))),
            view);

  // Paths inside a scan start with the root folder's own name, not with its absolute path.
  std::string home = (s.tmp / "home").filename().string();
  auto folded = json::parse(text_of(fc::test::invoke(
      "local_scan_folder", json{{"volumeKey", ""}, {"id", "1700000000000"}, {"path", home + "/Day1/A001"}})));
  EXPECT_EQ(folded.size(), 20u);
  auto found = json::parse(text_of(
      fc::test::invoke("search_local_scan", json{{"volumeKey", ""}, {"id", "1700000000000"}, {"query", "a001 c11"}})));
  // Words match without regard to case, and "a001" occurs only in the folder's name, so the path
  // is searched as well as the file name. "c11" then gives 1 + 10 files.
  EXPECT_EQ(found["total"], 11u);  // C11, C110..C119

  // Not a folder.
  auto bad = s.save(s.tmp / "home" / "notes.txt", "", "1", "2026");
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(), "Not a directory: " + (s.tmp / "home" / "notes.txt").string());
  // Reached after a successful save and a failed one, so neither may leave the power hold in
  // place.
  EXPECT_FALSE(fc::power::is_held());
}

TEST(LocalScans, RetirementKeepsTheNewestAndTheNewScan) {
  Store s;
  make_tree(s.tmp / "home", 2);
  fs::path vol = s.vol("vol 1");
  ASSERT_TRUE(s.save(s.tmp / "home", "vol 1", "100", "2026-01-05").result.ok());
  ASSERT_TRUE(s.save(s.tmp / "home", "vol 1", "100", "2026-01-06").result.ok());  // same id: one row
  EXPECT_EQ(read_index(vol).size(), 1u);
  // Saving an id again replaces its row, so the later stamp is the one that stays.
  EXPECT_EQ(read_index(vol)[0].scanned_at, "2026-01-06");

  // A new scan whose stamp sorts below the stored row is kept; the older row is retired.
  auto low = s.save(s.tmp / "home", "vol 1", "200", "2025-12-31");
  ASSERT_TRUE(low.result.ok());
  auto idx = read_index(vol);
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].id, "200");
  EXPECT_TRUE(fs::exists(gz_file(vol, "200")));
  // Retiring a scan deletes its file and moves its row from the index to history.json, so the
  // record survives but the tree does not.
  EXPECT_FALSE(fs::exists(gz_file(vol, "100")));
  auto hist = read_rows(vol / "history.json");
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].id, "100");
  // The retired scan can no longer be loaded.
  auto gone = fc::test::invoke("load_local_scan", json{{"volumeKey", "vol 1"}, {"id", "100"}});
  EXPECT_FALSE(gone.result.ok());

  // A cancelled walk saves nothing and sends no event.
  make_tree(s.tmp / "wide", 3000);
  std::atomic<bool> done{false};
  // A single cancel could land before the walk begins, so it is repeated every 200 microseconds
  // while the save runs over 3000 files.
  std::thread canceller([&] {
    while (!done) {
      fc::snapshot::cancel_snapshot();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  size_t saving_before = s.count("localscan://saving");
  auto c = s.save(s.tmp / "wide", "vol 1", "300", "2027");
  // The thread is stopped and joined before any ASSERT. A failing ASSERT returns from the test at
  // once, and destroying a thread that is still joinable ends the whole process.
  done = true;
  canceller.join();
  ASSERT_TRUE(c.result.ok());
  // Cancelling is not an error: the command succeeds with null in place of a row.
  EXPECT_TRUE(c.result.value().is_null());
  EXPECT_EQ(s.count("localscan://saving"), saving_before);
  EXPECT_FALSE(fs::exists(gz_file(vol, "300")));
  EXPECT_EQ(read_index(vol)[0].id, "200");
}

TEST(LocalScans, ListRetiresAndHistoryKeepsFiveHundred) {
  Store s;
  fs::path vol = s.vol("k");
  fs::create_directories(vol);
  std::vector<LocalScanMeta> rows;
  for (int i = 0; i < 3; ++i) {
    // Stamps run backwards from the ids: "0" gets 2026-01-03 and "2" gets 2026-01-01, so "0" is
    // the newest and the one that listing keeps.
    LocalScanMeta m{std::to_string(i), "2026-01-0" + std::to_string(3 - i), 1, 1, 1, "/h", std::nullopt};
    rows.push_back(m);
    // The content is not gzip. Listing and retiring must work without opening the scan files.
    fc::test::write_file(gz_file(vol, m.id), "x");
  }
  std::vector<LocalScanMeta> hist;
  hist.reserve(501);
  // Stamps run from 2025-1000 to 2025-1499. All have four digits after the dash, so text order is
  // also number order and h0 is the lowest.
  for (int i = 0; i < 500; ++i)
    hist.push_back({"h" + std::to_string(i), "2025-" + std::to_string(1000 + i), 0, 0, 0, "/", 5});
  hist.push_back({"1", "2020", 0, 0, 0, "/", std::nullopt});  // a retired id already in the history
  ASSERT_TRUE(write_rows(vol / "history.json", hist).ok());
  ASSERT_TRUE(write_index(vol, rows).ok());
  auto list = fc::test::invoke("list_local_scans", json{{"volumeKey", "k"}});
  ASSERT_TRUE(list.result.ok());
  ASSERT_EQ(list.result.value().size(), 1u);
  EXPECT_EQ(list.result.value()[0]["id"], "0");
  EXPECT_FALSE(list.result.value()[0].contains("volumeUsedBytes"));
  EXPECT_FALSE(fs::exists(gz_file(vol, "1")));
  EXPECT_FALSE(fs::exists(gz_file(vol, "2")));
  auto h = read_rows(vol / "history.json");
  // Retired rows 1 and 2 join the 500 "h" rows, and the old 2020 row for "1" gives way to its new
  // one. That makes 502, so h0 and h1 are cut and h2 is last.
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h[0].id, "1");  // 2026 stamps sort first
  EXPECT_EQ(h[1].id, "2");
  EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const auto& m) { return m.id == "1"; }), 1);
  EXPECT_EQ(h.back().id, "h2");  // the two lowest history stamps fell off

  // An index row without rootPath makes the index read as empty.
  fc::test::write_file(vol / "index.json",
                       R"([{"id":"9","scannedAt":"x","fileCount":1,"folderCount":1,"totalBytes":1}])");
  EXPECT_TRUE(read_index(vol).empty());
  // A repeated key inside one row also makes the whole index read as empty, even though both
  // values agree.
  fc::test::write_file(
      vol / "index.json",
      R"([{"id":"9","id":"9","scannedAt":"x","fileCount":1,"folderCount":1,"totalBytes":1,"rootPath":"/"}])");
  EXPECT_TRUE(read_index(vol).empty());
  // A damaged index listing the kept scan twice keeps its files.
  std::vector<LocalScanMeta> twice{{"A", "3", 1, 1, 1, "/", std::nullopt},
                                   {"B", "2", 1, 1, 1, "/", std::nullopt},
                                   {"A", "1", 1, 1, 1, "/", std::nullopt}};
  fc::test::write_file(gz_file(vol, "A"), "x");
  // The first "A" is the newest and is kept, while the last row has the same id and is surplus.
  // Deleting files for each surplus row would take away the kept scan's file.
  ASSERT_TRUE(write_index(vol, twice).ok());
  EXPECT_EQ(fc::test::invoke("list_local_scans", json{{"volumeKey", "k"}}).result.value().size(), 1u);
  EXPECT_TRUE(fs::exists(gz_file(vol, "A")));
  // Listing a volume that was never saved gives an empty array and must not create its folder.
  EXPECT_EQ(fc::test::invoke("list_local_scans", json{{"volumeKey", "never"}}).result.value(), json::array());
  EXPECT_FALSE(fs::exists(s.vol("never")));
}

TEST(LocalScans, VolumeUsedBytes) {
  auto r = fc::test::invoke("volume_used_bytes", json{{"path", "/"}});
  ASSERT_TRUE(r.result.ok());
  EXPECT_TRUE(r.result.value().is_number_unsigned());
  // A path that does not exist gives null, not an error.
  EXPECT_TRUE(fc::test::invoke("volume_used_bytes", json{{"path", "/no/such/path"}}).result.value().is_null());
  // The explicit length keeps the zero byte inside the string. Passed on as a C string, it would
  // end after "/" and report on the root volume instead.
  EXPECT_FALSE(used_bytes(std::string("/\0x", 3)));
}
