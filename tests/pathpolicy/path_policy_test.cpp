#include <gtest/gtest.h>

#include <filesystem>

#include "common/chosen_paths.hpp"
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
  const std::string write_out = kWriteRefused;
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
      {vol + "/DCIM/new/deeper/file", true, ""},
      {home + "/notes.txt", true, write_out},
      {home + "/a/b/c.txt", true, write_out},
      {home, true, write_out},
      {(tmp / "elsewhere.txt").string(), true, write_out},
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

// What each kind of command may touch once the user has chosen a folder and a save target in
// this run's dialogs: the volumes, the app's own folders and those choices; never the rest of
// the home folder (its shell start-up files, keys, autostart entries), also not through a link
// on a drive.
TEST_F(PathPolicy, ScopesOfEachCommandKind) {
  const std::string app = home + "/.local/share/co.fennelcrag.agent";
  fs::create_directories(app + "/local-scans");
  fs::create_directories(home + "/Reports/2026");
  fs::create_directories(home + "/Documents");
  fs::create_directories(home + "/.ssh");
  fs::create_directories(home + "/NeoFinder Database");
  fc::test::write_file(home + "/.ssh/id_ed25519", "key");
  fc::test::write_file(home + "/.bashrc", "rc");
  fc::test::write_file(home + "/Reports/2026/old.pdf", "pdf");
  fc::test::write_file(home + "/NeoFinder Database/Shoot.nfd", "nf");
  fc::test::write_file(home + "/Documents/other.csv", "csv");
  fs::create_symlink(home + "/.bashrc", vol + "/rc-link");
  fc::test::ScopedEnv data("XDG_DATA_HOME", home + "/.local/share");
  fc::chosen::record(home + "/Reports");             // a folder chosen in an open dialog
  fc::chosen::record(home + "/Documents/list.csv");  // a save dialog's answer, not written yet
  const std::vector<std::string> named = {home + "/NeoFinder Database"};

  // Allowed per kind: read (read_text_file), write (the writes and the reads with write rights),
  // dir (copy targets, stills folders), stat (stat_file), catalog (the NeoFinder commands).
  struct Case {
    std::string path;
    bool read, write, dir, stat, catalog;
  } cases[] = {
      {vol + "/DCIM/a.mov", true, true, false, true, true},
      {vol + "/DCIM", true, true, true, true, true},
      {app + "/local-scans", false, true, true, true, true},
      {app + "/local-scans/x.json", false, true, false, true, true},
      {home + "/Reports", false, true, true, true, true},
      {home + "/Reports/2026/old.pdf", false, true, false, true, true},
      {home + "/Reports/2026/new/report.pdf", false, true, false, false, false},  // missing: stat fails later
      {home + "/Documents/list.csv", false, true, false, true, true},
      {home + "/Documents/other.csv", false, false, false, false, false},
      {home + "/Documents", false, false, false, false, false},
      {home + "/NeoFinder Database/Shoot.nfd", false, false, false, false, true},
      {home + "/.bashrc", false, false, false, false, false},
      {home + "/.ssh/id_ed25519", false, false, false, false, false},
      {home + "/.config/autostart/x.desktop", false, false, false, false, false},
      {home, false, false, false, false, false},
      {vol + "/rc-link", false, false, false, false, false},
      {vol + "/escape/home/.bashrc", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assert_allowed(c.path, false).ok(), c.read) << "read " << c.path;
    EXPECT_EQ(assert_allowed(c.path, true).ok(), c.write) << "write " << c.path;
    if (fs::is_directory(c.path)) {
      EXPECT_EQ(assert_writable_dir(c.path).ok(), c.dir) << "dir " << c.path;
    }
    if (fs::exists(c.path) || fs::is_symlink(c.path)) {
      EXPECT_EQ(assert_examinable(c.path).ok(), c.stat) << "stat " << c.path;
      EXPECT_EQ(assert_readable(c.path, named).ok(), c.catalog) << "catalog " << c.path;
    }
  }
  EXPECT_EQ(assert_examinable(home + "/.bashrc").error(), kReadRefused);
  EXPECT_EQ(assert_writable_dir(home + "/Documents").error(), kWriteRefused);
  // A link at the path is followed for metadata only, and judged by where it leads.
  fs::create_symlink(vol + "/DCIM/a.mov", home + "/Reports/to-card");
  EXPECT_TRUE(assert_examinable(home + "/Reports/to-card").ok());
  EXPECT_FALSE(assert_allowed(home + "/Reports/to-card", true).ok());

  // Nothing outlives the run's choices.
  fc::chosen::forget_all();
  EXPECT_FALSE(assert_allowed(home + "/Reports/2026/old.pdf", true).ok());
  EXPECT_FALSE(assert_allowed(home + "/Documents/list.csv", true).ok());
  EXPECT_TRUE(assert_allowed(app + "/local-scans/x.json", true).ok());
}

// What the walks and the decoders may read from a page's path: the areas of the other reads, a
// path on a drive that was pulled (the command then says what it finds), and a named folder.
TEST_F(PathPolicy, SourcesOfWalksAndDecoders) {
  const std::string app = home + "/.local/share/co.fennelcrag.agent";
  fs::create_directories(app + "/stills");
  fs::create_directories(home + "/Footage");
  fs::create_directories(home + "/Chosen/Day1");
  fs::create_directories(home + "/.ssh");
  fc::test::write_file(home + "/Footage/a.mov", "x");
  fc::test::write_file(home + "/.ssh/id_ed25519", "key");
  fs::create_directory_symlink(home + "/.ssh", vol + "/keys");
  fc::test::ScopedEnv data("XDG_DATA_HOME", home + "/.local/share");
  fc::chosen::record(home + "/Chosen");
  const std::vector<std::string> named = {home + "/Footage"};
  const std::string out = kReadRefused;
  struct Case {
    std::string path;
    std::string expect;      // empty: allowed
    std::string with_named;  // when the named folder changes the answer; else as `expect`
  } cases[] = {
      {vol, "", ""},  // a drive's own mount folder
      {vol + "/DCIM", "", ""},
      {vol + "/DCIM/a.mov", "", ""},
      {vol + "/DCIM/gone.mov", "", ""},  // missing on a drive: the command says so
      {vols + "/Pulled", "", ""},        // the drive is gone with its mount folder
      {vols + "/Pulled/DCIM/a.mov", "", ""},
      {app + "/stills", "", ""},
      {home + "/Chosen/Day1", "", ""},
      {vols, out, out},  // the volumes root itself is no drive
      {home, out, out},
      {home + "/.ssh", out, out},
      {home + "/.ssh/id_ed25519", out, out},
      {home + "/Footage/a.mov", out, ""},
      {home + "/Footage/none.mov", out, out},  // a named folder gives only what exists
      {vol + "/keys", out, out},               // a link on a drive judged by its target
      {vol + "/keys/id_ed25519", out, out},
      {vol + "/escape/home/.ssh", out, out},
      {(tmp / "Volumes2/x").string(), out, out},
      {"/etc/passwd", out, out},
      {vol + "/DCIM/../../home/.ssh", "Refusing a path with a parent-directory traversal.",
       "Refusing a path with a parent-directory traversal."},
      {"Footage/a.mov", "Refusing a relative path.", "Refusing a relative path."},
  };
  for (const auto& c : cases) {
    for (bool with : {false, true}) {
      auto s = with ? assert_source(c.path, named) : assert_source(c.path);
      const std::string& expect = with ? c.with_named : c.expect;
      if (expect.empty())
        EXPECT_TRUE(s.ok()) << c.path << (with ? " (named)" : "") << ": " << (s.ok() ? "" : s.error());
      else EXPECT_EQ(s.ok() ? std::string("allowed") : s.error(), expect) << c.path << (with ? " (named)" : "");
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
  EXPECT_EQ(assert_writable_dir(home).error(), kWriteRefused);
  fc::chosen::record(home);
  EXPECT_TRUE(assert_writable_dir(home).ok());
  EXPECT_EQ(assert_writable_dir(vol + "/DCIM/a.mov").error(), vol + "/DCIM/a.mov is not a folder.");
  EXPECT_EQ(assert_writable_dir(vols).error(), kWriteRefused);
  EXPECT_EQ(assert_writable_dir((tmp / "Volumes2").string()).error(), kWriteRefused);
}

// Names that are not UTF-8 reach the pages in their readable form; the page's path finds the
// folder again, unless two folders read the same.
TEST_F(PathPolicy, ReadableNamesOfMountFoldersFindTheirFolders) {
  const std::string bad = vols + "/CARD\xff";
  const std::string shown = vols + "/CARD\xEF\xBF\xBD";
  fs::create_directories(bad + "/DCIM");
  EXPECT_EQ(raw_volume_path(shown), bad);
  EXPECT_EQ(raw_volume_path(shown + "/DCIM/a.mov"), bad + "/DCIM/a.mov");
  EXPECT_EQ(raw_volume_path(vol + "/DCIM"), vol + "/DCIM");                            // nothing to find
  EXPECT_EQ(raw_volume_path(home + "/CARD\xEF\xBF\xBD"), home + "/CARD\xEF\xBF\xBD");  // not a mount folder
  fs::create_directories(vols + "/CARD\xfe");
  EXPECT_EQ(raw_volume_path(shown), shown);  // two candidates: none is guessed
}
