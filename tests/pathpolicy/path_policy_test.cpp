#include <gtest/gtest.h>

#include <filesystem>

#include "pathpolicy/path_policy.hpp"
#include "support/sandbox.hpp"
#include "support/tempdir.hpp"

using namespace fc::pathpolicy;
namespace fs = std::filesystem;

class PathPolicy : public ::testing::Test {
 protected:
  fc::test::VolumesSandbox box;
  fc::test::TempDir& tmp = box.tmp;
  const std::string &vols = box.vols, &home = box.home;
  std::string vol;
  void SetUp() override {
    vol = vols + "/Card";
    fs::create_directories(vol + "/DCIM");
    fs::create_directories(tmp / "Volumes2");
    fc::test::write_file(vol + "/DCIM/a.mov", "x");
    fs::create_symlink(vol + "/DCIM/a.mov", vol + "/link.mov");
    fs::create_directory_symlink(tmp.path(), vol + "/escape");
  }
};

TEST_F(PathPolicy, AssertAllowed) {
  struct Case {
    std::string path;
    bool write;
    std::string expect;  // empty: allowed
  } cases[] = {
      {vol + "/DCIM/a.mov", false, ""},
      {vol + "/DCIM/new/deeper/file", false, ""},
      {vol + "/DCIM/../DCIM/a.mov", false, "Refusing a path with a parent-directory traversal."},
      {"DCIM/a.mov", false, "Refusing a relative path."},
      {"", true, "Refusing a relative path."},
      {"/", true, "Refusing a root path."},
      {vol + "/link.mov", false, "Refusing to follow a symlink at that path."},
      {vol, false, "Refusing to read outside a mounted volume."},
      {(tmp / "Volumes2/x").string(), false, "Refusing to read outside a mounted volume."},
      {vol + "/escape/home/x", false, "Refusing to read outside a mounted volume."},
      {home + "/notes.txt", false, "Refusing to read outside a mounted volume."},
      {home + "/notes.txt", true, ""},
      {home + "/a/b/c.txt", true, ""},
      {home, true, "Refusing to write outside a mounted volume or your home folder."},
      {(tmp / "elsewhere.txt").string(), true, "Refusing to write outside a mounted volume or your home folder."},
  };
  for (const auto& c : cases) {
    auto s = assert_allowed(c.path, c.write);
    if (c.expect.empty()) EXPECT_TRUE(s.ok()) << c.path << ": " << (s.ok() ? "" : s.error());
    else {
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error(), c.expect) << c.path;
    }
  }
}

TEST_F(PathPolicy, FolderChecks) {
  EXPECT_TRUE(assert_volume_dir(vol).ok());
  EXPECT_TRUE(assert_volume_dir(vol + "/DCIM").ok());
  EXPECT_EQ(assert_volume_dir(vols).error(), "Refusing to watch anything but a mounted volume.");
  EXPECT_EQ(assert_volume_dir(home).error(), "Refusing to watch anything but a mounted volume.");
  EXPECT_EQ(assert_volume_dir(vol + "/nope").error().rfind("Can't resolve " + vol + "/nope: ", 0), 0u);
  EXPECT_TRUE(assert_writable_dir(vol).ok());
  EXPECT_TRUE(assert_writable_dir(home).ok());
  EXPECT_EQ(assert_writable_dir(vol + "/DCIM/a.mov").error(), vol + "/DCIM/a.mov is not a folder.");
  EXPECT_EQ(assert_writable_dir(vols).error(), "Refusing to write outside a mounted volume or your home folder.");
  EXPECT_EQ(assert_writable_dir((tmp / "Volumes2").string()).error(),
            "Refusing to write outside a mounted volume or your home folder.");
}

// Names that are not UTF-8 reach the pages in their readable form; the page's path finds the
// folder again, unless two folders read the same.
TEST_F(PathPolicy, ReadableNamesOfMountFoldersFindTheirFolders) {
  const std::string bad = vols + "/CARD\xff";
  const std::string shown = vols + "/CARD\xEF\xBF\xBD";
  fs::create_directories(bad + "/DCIM");
  EXPECT_EQ(raw_volume_path(shown), bad);
  EXPECT_EQ(raw_volume_path(shown + "/DCIM/a.mov"), bad + "/DCIM/a.mov");
  EXPECT_EQ(raw_volume_path(vol + "/DCIM"), vol + "/DCIM");                        // nothing to find
  EXPECT_EQ(raw_volume_path(home + "/CARD\xEF\xBF\xBD"), home + "/CARD\xEF\xBF\xBD");  // not a mount folder
  fs::create_directories(vols + "/CARD\xfe");
  EXPECT_EQ(raw_volume_path(shown), shown);  // two candidates: none is guessed
}
