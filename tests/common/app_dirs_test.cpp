#include "common/app_dirs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/invoke.hpp"
#include "support/recording_shell.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using fc::dirs::removable_media_root;

// Where drives are looked for without FC_VOLUMES_ROOT: the desktop's folder for removable
// drives, the first that exists.
TEST(VolumesRoot, TheDesktopsRemovableMediaFolder) {
  fc::test::TempDir tmp;
  struct Case {
    std::vector<std::string> made;
    std::string user, expect;
  } cases[] = {
      {{}, "ann", "/media/ann"},
      {{"media/ann", "run/media/ann"}, "ann", "/media/ann"},
      {{"run/media/ann"}, "ann", "/run/media/ann"},
      {{"media/bob", "run/media/ann"}, "ann", "/run/media/ann"},
      {{"media"}, "", "/media"},
      {{"media/x"}, "../x", "/media"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path root = tmp / std::to_string(i++);
    fs::create_directories(root);
    for (const auto& m : c.made) fs::create_directories(root / m);
    EXPECT_EQ(removable_media_root(c.user, root), root.string() + c.expect) << c.expect;
  }
  EXPECT_FALSE(fc::dirs::user_name().empty());

  // The variable wins; unset (or empty), the folder of the user the agent runs as. The pages
  // get the same answer from the agent.
  {
    fc::test::ScopedEnv v("FC_VOLUMES_ROOT", (tmp / "vols").string());
    EXPECT_EQ(fc::dirs::volumes_root(), (tmp / "vols").string());
    EXPECT_EQ(fc::test::invoke("volumes_root", fc::json::object()).result.value(), (tmp / "vols").string());
  }
  fc::test::ScopedEnv v("FC_VOLUMES_ROOT", "");
  EXPECT_EQ(fc::dirs::volumes_root(), removable_media_root(fc::dirs::user_name()));
  EXPECT_EQ(fc::test::invoke("volumes_root", fc::json::object()).result.value(), fc::dirs::volumes_root());
}

// The desktop folder comes from the desktop's user-dirs.dirs, as the file manager reads it; with
// no usable entry, the home folder. The path plugin's "desktop" answers the same.
TEST(UserDirs, TheDesktopFolderOfUserDirsElseHome) {
  fc::test::TempDir tmp;
  fc::test::ScopedEnv home("HOME", (tmp / "home").string());
  fc::test::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());
  fs::create_directories(tmp / "config");
  const std::string h = (tmp / "home").string();
  struct Case {
    const char* file;  // nullptr: no file
    std::string expect;
  } cases[] = {
      {nullptr, h},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", h},
      {"# XDG_DESKTOP_DIR=\"$HOME/No\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", h + "/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\r\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", h},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", h + "/B"},
      {"XDG_DESKTOP_DIR=\"relative/x\"\n", h},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", h},
  };
  for (const auto& c : cases) {
    fs::remove(tmp / "config/user-dirs.dirs");
    if (c.file) fc::test::write_file(tmp / "config/user-dirs.dirs", c.file);
    EXPECT_EQ(fc::dirs::desktop_dir().value_or("").string(), c.expect) << (c.file ? c.file : "no file");
  }
  fc::test::RecordingShell s;
  auto answer = s.call("library", "plugin:path|resolve_directory", {{"directory", "desktop"}, {"path", "x.csv"}});
  EXPECT_EQ(answer["ok"], (fs::path(h) / "x.csv").string()) << answer;
  fc::test::write_file(tmp / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(s.call("library", "plugin:path|resolve_directory", {{"directory", "desktop"}})["ok"], h + "/Desktop");
}
