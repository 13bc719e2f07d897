/*
 * Tests how the captures of one drive are resumed, finished, listed, pruned and scanned for
 * metadata. The fixture makes a marked library root, and put() writes capture indexes straight
 * into it, so each test sets up its folders and then checks both the answers and what is left on
 * disk.
 */
#include <sys/stat.h>

#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

class Captures : public StoreTest {
 protected:
  fs::path lib;
  void SetUp() override {
    StoreTest::SetUp();
    lib = marked_root();
  }
  // The index stores the id "stored-id" whatever the folder is called, so a test can tell an id
  // taken from the folder name from one read out of the index.
  void put(const std::string& cap, std::optional<std::string> at, bool partial, std::vector<ts::ClipEntry> clips = {}) {
    auto i = index_of("drive-1", "stored-id", std::move(clips), std::move(at), partial);
    ASSERT_TRUE(ts::write_capture_index(ts::capture_dir(lib, "drive-1", cap), i).ok());
  }
};

// For an unknown drive, looking up, listing and pruning succeed with nothing to report, while
// finishing a capture is an error.
TEST_F(Captures, DriveWithoutFolder) {
  EXPECT_FALSE(ts::partial_capture(nullptr, "none")->has_value());
  EXPECT_TRUE(ts::list_drive_captures(nullptr, "none")->empty());
  EXPECT_EQ(*ts::prune_drive_captures(nullptr, "none", "x"), 0u);
  EXPECT_EQ(ts::finish_partial_capture(nullptr, "none", "x").error(), "no such capture");
}

TEST_F(Captures, ResumeFinishAndList) {
  put("old", "2025-03-01T10:00:00.000Z", true);
  put("new", "2025-03-02T09:00:00.000Z", true);
  put("undated", std::nullopt, true);
  put("done", "2025-02-01T00:00:00.000Z", false);
  // The slash cannot stay in a folder name; the listing below gives this capture as "cap_1".
  put("cap/1", "2025-01-01T00:00:00.000Z", false);
  write_file(lib / "drive-1" / "broken" / "index.json", "{");

  auto p = ts::partial_capture(nullptr, "drive-1");
  ASSERT_TRUE(p.ok() && p->has_value());
  // The newest dated unfinished capture is the one to resume, named by its folder and not by its
  // stored id.
  EXPECT_EQ((*p)->capture_id, "new");

  // One finished capture exists, so the unfinished ones are not listed.
  auto l = ts::list_drive_captures(nullptr, "drive-1");
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].capture_id, "done");
  EXPECT_EQ((*l)[1].capture_id, "cap_1");

  fs::path f = ts::capture_dir(lib, "drive-1", "done");
  // Finishing a capture that is already finished must succeed without rewriting its index, which
  // the unchanged file time shows.
  auto before = fs::last_write_time(f / "index.json");
  EXPECT_TRUE(ts::finish_partial_capture(nullptr, "drive-1", "done").ok());
  EXPECT_EQ(fs::last_write_time(f / "index.json"), before);
  ASSERT_TRUE(ts::finish_partial_capture(nullptr, "drive-1", "new").ok());
  auto fin = **ts::read_capture_index_strict(ts::capture_dir(lib, "drive-1", "new"));
  EXPECT_FALSE(fin.partial);
  // Finishing clears the partial flag and keeps the date and the stored id as they were.
  EXPECT_EQ(fin.captured_at, std::optional<std::string>("2025-03-02T09:00:00.000Z"));
  EXPECT_EQ(fin.capture_id, "stored-id");
  EXPECT_EQ(ts::finish_partial_capture(nullptr, "drive-1", "broken").error(), "no such capture");

  // Only unfinished captures: all listed, newest first, undated last.
  fs::remove_all(lib / "drive-1");
  put("b", "2025-03-01", true);
  put("u", std::nullopt, true);
  put("a", "2025-03-02", true);
  l = ts::list_drive_captures(nullptr, "drive-1");
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].capture_id, "a");
  EXPECT_EQ((*l)[2].capture_id, "u");
  fs::remove_all(lib / "drive-1" / "a");
  fs::remove_all(lib / "drive-1" / "b");
  // With the dated ones gone, an undated capture can still be resumed.
  EXPECT_EQ((*ts::partial_capture(nullptr, "drive-1"))->capture_id, "u");
}

TEST_F(Captures, PruneRemovesOnlyTheStoresOwnFolders) {
  put("keep", "2025-03-02", false);
  put("older", "2025-03-01", false);
  put("newer-partial", "2025-03-03", true);
  fs::path d = lib / "drive-1";
  // This folder has no index, but its file names follow the store's pattern, so pruning takes it
  // as the store's own.
  write_file(d / "stub" / "0123456789abcdef_0.jpg", "x");
  write_file(d / "stub" / "0123456789abcdef_0_hi.heic", "x");
  write_file(d / "notes" / "readme.txt", "mine");
  write_file(d / "loose.txt", "mine");
  // A user's photo folder inside the drive folder, and a capture holding a user's file.
  write_file(d / "Holiday" / "IMG_0001.jpg", "photo");
  put("mixed", "2025-01-01", false);
  write_file(d / "mixed" / "my notes.txt", "mine");
  // A link to a folder outside the library is never followed.
  write_file(tmp / "outside" / "0123456789abcdef_0.jpg", "keep me");
  fs::create_directory_symlink(tmp / "outside", d / "linked");

  // When the capture to keep does not exist, nothing is removed; otherwise a wrong id would cost
  // the drive all its captures.
  EXPECT_EQ(*ts::prune_drive_captures(nullptr, "drive-1", "missing"), 0u);
  // The three are "older", "newer-partial" and "stub". A partial capture goes even when it is
  // newer than the one kept.
  EXPECT_EQ(*ts::prune_drive_captures(nullptr, "drive-1", "keep"), 3u);
  EXPECT_TRUE(fs::exists(d / "keep" / "index.json"));
  EXPECT_FALSE(fs::exists(d / "older"));
  EXPECT_FALSE(fs::exists(d / "newer-partial"));
  EXPECT_FALSE(fs::exists(d / "stub"));
  EXPECT_EQ(slurp(d / "notes" / "readme.txt"), "mine");
  EXPECT_EQ(slurp(d / "loose.txt"), "mine");
  EXPECT_EQ(slurp(d / "Holiday" / "IMG_0001.jpg"), "photo");
  EXPECT_EQ(slurp(d / "mixed" / "my notes.txt"), "mine");
  EXPECT_EQ(slurp(tmp / "outside" / "0123456789abcdef_0.jpg"), "keep me");

  // A capture being written is passed over.
  put("busy", "2025-01-02", false);
  {
    // The capture counts as being written while this object lives. Once the block ends, the same
    // prune removes "busy" and answers 1.
    ts::ActiveCapture writing(ts::capture_dir(lib, "drive-1", "busy"));
    EXPECT_EQ(*ts::prune_drive_captures(nullptr, "drive-1", "keep"), 0u);
  }
  EXPECT_EQ(*ts::prune_drive_captures(nullptr, "drive-1", "keep"), 1u);

  // Without the marker nothing is pruned.
  put("again", "2025-01-03", false);
  fs::remove(lib / ".fennelcrag-library.json");
  EXPECT_EQ(*ts::prune_drive_captures(nullptr, "drive-1", "keep"), 0u);
  EXPECT_TRUE(fs::exists(d / "again"));

  // An empty id keeps the folder "_".
  ASSERT_TRUE(ts::ensure_root(lib).ok());
  put("_", "2025-01-04", false);
  // The two removed are "keep" and "again"; "mixed" still stays because of the user's file in it.
  EXPECT_EQ(*ts::prune_drive_captures(nullptr, "drive-1", ""), 2u);
  EXPECT_TRUE(fs::exists(d / "_"));
}

TEST_F(Captures, AllCapturesMeta) {
  EXPECT_TRUE(ts::scan_all_captures_meta(tmp / "nothing").empty());
  auto a = clip("Card/A.mov", "a", 1);
  // Neither the key order, zeta before alpha, nor the 2.0 and the null may change on the way
  // through the index; the dump at the end compares them as text.
  a.meta = ojson::parse(R"({"zeta":1,"alpha":{"y":2.0,"b":null}})");
  auto b = clip("Card/B.mov", "b", 1);
  auto c = clip("Card/C.mov", "c", 1);
  c.meta = ojson::parse(R"({"codec":"h264"})");
  put("old", "2025-01-01", false, {clip("Card/Z.mov", "z", 1)});
  put("current", "2025-02-01", false, {a, b, c});
  put("partial", "2025-03-01", true, {clip("Card/P.mov", "p", 1)});
  auto all = ts::scan_all_captures_meta(lib);
  // One entry stands for the drive, taken from "current", the newest finished capture; the later
  // partial one is passed over. B.mov was given no metadata and is left out of the clips.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(json(all[0]).dump(),
            R"({"driveId":"drive-1","clips":[{"path":"Card/A.mov","meta":{"zeta":1,"alpha":{"y":2.0,"b":null}}},)"
            R"({"path":"Card/C.mov","meta":{"codec":"h264"}}]})");
}
