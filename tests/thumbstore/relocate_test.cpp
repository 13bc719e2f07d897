/*
 * Exercises changing where the library lives. relocate_thumb_store checks the destination, copies
 * and marks the library, records the new root in thumbstore.json and then deletes the old one if
 * it holds nothing foreign; delink_thumb_store goes back to the default folder, while
 * relink_thumb_store just points at a library that already exists. Tests that move data start from
 * seed() and then compare the config, both trees or the reported status. Others check the helpers
 * for purity, sizes, walking, copying and path resolution.
 */
#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

class Relocate : public StoreTest {
 protected:
  // A library with one capture and one master at the default root.
  fs::path seed() {
    // The steps below use EXPECT because the ASSERT macros cannot stand in a function that returns
    // a value; after a failed step the rest still runs.
    fs::path r = marked_root();
    auto f = ts::capture_dir(r, "drive-1", "cap");
    EXPECT_TRUE(ts::write_frame(f, "0123456789abcdef", 0, "jpeg").ok());
    EXPECT_TRUE(ts::write_capture_index(f, index_of("drive-1", "cap", {clip("A.mov", "0123456789abcdef", 1)})).ok());
    // The still's 4 bytes and the record's 2 make the 6 that master_bytes reports later.
    write_file(ts::masters_dir(r, "drive-1") / "0123456789abcdef_0500.tif", "tiff");
    write_file(ts::masters_dir(r, "drive-1") / "0123456789abcdef_0500.json", "{}");
    return r;
  }
  std::string config() { return slurp(app_dir() / "thumbstore.json"); }
};

TEST_F(Relocate, MovesAPureLibraryAndWritesTheConfig) {
  fs::path old = seed();
  fs::path dst = home / "Stills";
  // The target lies under home, which SetUp has recorded as a chosen place; without that it would
  // be refused.
  ASSERT_TRUE(ts::relocate_thumb_store(nullptr, dst.string()).ok());
  EXPECT_EQ(config(), R"({"root":")" + dst.string() + R"("})");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(ts::has_marker(dst));
  EXPECT_EQ(slurp(dst / "drive-1" / "cap" / "0123456789abcdef_0.jpg"), "jpeg");
  auto st = *ts::thumb_store_status();
  EXPECT_EQ(st.root, dst.string());
  EXPECT_FALSE(st.is_default);
  EXPECT_TRUE(st.exists);
  EXPECT_EQ(st.capture_count, 1u);
  // The still and its record count as one master, though the bytes of both are summed.
  EXPECT_EQ(st.master_count, 1u);
  EXPECT_EQ(st.master_bytes, 6u);
  // No temporary file is left behind by the copy.
  for (const auto& p : ts::walkdir(dst)) EXPECT_EQ(p.filename().string().find(".fctmp-"), std::string::npos) << p;

  // Back to the default folder.
  ASSERT_TRUE(ts::delink_thumb_store().ok());
  // The default folder is recorded as null, not by its path.
  EXPECT_EQ(config(), R"({"root":null})");
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(slurp(default_root() / "drive-1" / "cap" / "0123456789abcdef_0.jpg"), "jpeg");
  EXPECT_TRUE(ts::thumb_store_status()->is_default);
  // Again while already there: nothing moves, the config is written.
  ASSERT_TRUE(ts::delink_thumb_store().ok());
  EXPECT_TRUE(fs::exists(default_root() / "drive-1"));
}

// Files the store did not make leave the library impure. The copy takes them along, but then the
// source is not deleted at all, so the store's own files remain there too.
TEST_F(Relocate, ALibraryHoldingUsersFilesIsCopiedButKept) {
  fs::path old = seed();
  write_file(old / "My Photos" / "IMG_0001.jpg", "photo");
  write_file(old / "notes.txt", "mine");
  fs::path dst = home / "Elsewhere";
  ASSERT_TRUE(ts::relocate_thumb_store(nullptr, dst.string()).ok());
  EXPECT_EQ(slurp(old / "My Photos" / "IMG_0001.jpg"), "photo");
  EXPECT_EQ(slurp(old / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(old / "drive-1" / "cap" / "index.json"));
  EXPECT_EQ(slurp(dst / "notes.txt"), "mine");
  EXPECT_FALSE(ts::is_pure_library(old));
}

TEST_F(Relocate, Refusals) {
  fs::path old = seed();
  // Without a marker app_dir could be turned down for not being empty; with it, containment is the
  // ground that remains.
  ts::ensure_root(app_dir()).ok();  // a marked folder that contains the library
  // Containment counts both ways: inside the library, and around it, since app_dir holds
  // Thumbnails. The folder beside home is absolute but under no volume or chosen place, and a
  // relative path has a refusal of its own.
  struct Case {
    fs::path dst;
    std::string error;
  } cases[] = {
      {old / "inner", "Pick a folder outside the current thumbnail library — one can't contain the other."},
      {app_dir(), "Pick a folder outside the current thumbnail library — one can't contain the other."},
      {tmp / "outside-home", "Refusing to write outside a mounted volume, the app's folders or a place you chose."},
      {fs::path("relative/dir"), "Refusing a relative path."},
  };
  for (const auto& c : cases) {
    auto s = ts::relocate_thumb_store(nullptr, c.dst.string());
    ASSERT_FALSE(s.ok()) << c.dst;
    EXPECT_EQ(s.error(), c.error) << c.dst;
  }
  // Through a symbolic link to the current library.
  fs::create_directory_symlink(old, home / "link");
  // By its text this path is outside the library; it falls inside only once the link is resolved,
  // so the check has to compare resolved paths.
  EXPECT_EQ(ts::relocate_thumb_store(nullptr, (home / "link" / "x").string()).error(),
            "Pick a folder outside the current thumbnail library — one can't contain the other.");
  // One hidden file is enough for a folder without a marker to count as not empty.
  write_file(home / "busy" / ".DS_Store", "x");
  EXPECT_EQ(ts::relocate_thumb_store(nullptr, (home / "busy").string()).error(),
            "Destination folder isn't empty. Pick an empty folder or an existing Fennel Crag thumbnail library.");
  write_file(home / "afile", "x");
  EXPECT_FALSE(ts::relocate_thumb_store(nullptr, (home / "afile").string()).ok());
  {
    // The guard marks the capture as being written until this block ends; a move in that time
    // could miss files still to come.
    ts::ActiveCapture writing(ts::capture_dir(old, "drive-1", "cap"));
    EXPECT_EQ(ts::relocate_thumb_store(nullptr, (home / "new").string()).error(),
              "Stills are being written. Try again when that finishes.");
  }
  // The refusals above must leave no trace: no config, no new folder, and the source still in
  // place.
  EXPECT_FALSE(fs::exists(app_dir() / "thumbstore.json"));
  EXPECT_TRUE(fs::exists(old / "drive-1" / "cap" / "index.json"));
  EXPECT_FALSE(fs::exists(home / "new"));
}

TEST_F(Relocate, IntoAnExistingLibraryAndRelink) {
  seed();
  fs::path other = home / "Other";
  ASSERT_TRUE(ts::ensure_root(other).ok());
  // The marker lets a folder with content be a destination; the seeded drive is merged in beside
  // drive-2.
  write_file(other / "drive-2" / "c" / "index.json", "{}");
  ASSERT_TRUE(ts::relocate_thumb_store(nullptr, other.string()).ok());
  EXPECT_TRUE(fs::exists(other / "drive-2" / "c" / "index.json"));
  EXPECT_TRUE(fs::exists(other / "drive-1" / "cap" / "index.json"));

  // Relocating to the root in use: nothing moves, the choice is recorded.
  ASSERT_TRUE(ts::relocate_thumb_store(nullptr, other.string() + "/").ok());
  // The path given differs from the current root by a trailing slash alone. Taken for another
  // folder, the library could be copied onto itself and then deleted.
  EXPECT_TRUE(fs::exists(other / "drive-1"));

  fs::path plain = home / "Plain";
  fs::create_directories(plain);
  EXPECT_EQ(ts::relink_thumb_store(nullptr, plain.string()).error(),
            "That folder isn't a Fennel Crag thumbnail library.");
  fs::path third = home / "Third";
  ASSERT_TRUE(ts::ensure_root(third).ok());
  ASSERT_TRUE(ts::relink_thumb_store(nullptr, third.string()).ok());
  // Relinking switches the root; the library left behind keeps its files.
  EXPECT_EQ(root(), third);
  EXPECT_TRUE(fs::exists(other / "drive-1" / "cap" / "index.json"));
}

TEST_F(Relocate, FreshInstallAndStatusOfAMissingRoot) {
  auto st = *ts::thumb_store_status();
  EXPECT_FALSE(st.exists);
  EXPECT_EQ(st.total_bytes + st.capture_count + st.master_bytes + st.master_count, 0u);
  EXPECT_EQ(st.root, default_root().string());
  // Neither this folder nor its parent exists, and there is no library to copy; the destination is
  // still created and marked.
  fs::path dst = home / "New" / "Deeper";
  ASSERT_TRUE(ts::relocate_thumb_store(nullptr, dst.string()).ok());
  EXPECT_TRUE(ts::has_marker(dst));
  write_file(app_dir() / "thumbstore.json", R"({"root":""})");
  // An empty string is a recorded choice, unlike null, so the status does not call it the default,
  // even though the root then resolves to the default folder.
  EXPECT_FALSE(ts::thumb_store_status()->is_default);
}

TEST_F(Relocate, PureLibraryAndSizes) {
  fs::path r = tmp / "pure";
  fs::create_directories(r);
  EXPECT_TRUE(ts::is_pure_library(r));
  // An upper-case TIF extension is accepted under masters, where the PNG below is not.
  write_file(r / "masters" / "d" / "k_0500.TIF", "x");
  write_file(r / "d" / "c" / "index.json", "{}");
  write_file(r / "d" / "c" / "k_0.jpg", "xy");
  EXPECT_TRUE(ts::is_pure_library(r));
  write_file(r / "masters" / "d" / "k.png", "x");
  EXPECT_FALSE(ts::is_pure_library(r));
  fs::remove(r / "masters" / "d" / "k.png");
  // One item out of pattern is enough: a capture folder without index.json, then a loose file at
  // drive level. Each is removed before the next so that it alone decides the answer.
  fs::create_directories(r / "d" / "noindex");
  EXPECT_FALSE(ts::is_pure_library(r));
  fs::remove(r / "d" / "noindex");
  write_file(r / "d" / "plain.txt", "x");
  EXPECT_FALSE(ts::is_pure_library(r));
  fs::remove(r / "d" / "plain.txt");
  write_file(r / "masters" / "d" / "k_0500.json", "{}");
  // The bytes are 1 for the TIF, 2 for index.json, 2 for k_0.jpg and 2 for the new record, 7 in
  // all.
  EXPECT_EQ(ts::dir_size(r), std::make_pair(uint64_t{7}, uint64_t{1}));
  EXPECT_EQ(ts::dir_size(tmp / "none"), std::make_pair(uint64_t{0}, uint64_t{0}));
  // A link back up the tree does not make the walk endless.
  fs::create_directory_symlink(r, r / "d" / "c" / "loop");
  // Four files and the link make five: folders are not listed, and the link is an entry that is
  // not entered.
  EXPECT_EQ(ts::walkdir(r).size(), 5u);
  EXPECT_TRUE(ts::copy_tree(r, tmp / "copy").ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "copy" / "d" / "c" / "loop"));
}

TEST(ResolveIsh, ClimbsToTheNearestExistingFolder) {
  fc::test::TempDir t;
  fs::create_directories(t / "a");
  fs::create_directory_symlink(t / "a", t / "l");
  // The link leads to a; x and y do not exist, so they are appended unchanged to the resolved
  // part.
  EXPECT_EQ(ts::resolve_ish(t / "l" / "x" / "y"), t / "a" / "x" / "y");
  EXPECT_EQ(ts::resolve_ish(t / "a"), t / "a");
  EXPECT_EQ(ts::resolve_ish("relative-nothing"), fs::path("relative-nothing"));
}

TEST_F(Relocate, AFailedConfigWriteKeepsTheOldLibrary) {
  fs::path old = seed();
  // A folder with content at the config's path cannot be replaced by a file, which makes the write
  // fail.
  fs::create_directories(app_dir() / "thumbstore.json" / "in-the-way");
  fs::path dst = home / "Stills";
  EXPECT_FALSE(ts::relocate_thumb_store(nullptr, dst.string()).ok());
  // The copy and its marker are there, and the library in use was not deleted.
  EXPECT_TRUE(fs::exists(old / "drive-1" / "cap" / "index.json"));
  // Deletion has to come after the config write: until that succeeds the config still names the
  // old root, and deleting earlier would leave it pointing at nothing.
  EXPECT_TRUE(ts::has_marker(dst));
  EXPECT_TRUE(fs::exists(dst / "drive-1" / "cap" / "index.json"));
}
