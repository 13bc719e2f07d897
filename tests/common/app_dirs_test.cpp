#include "common/app_dirs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/invoke.hpp"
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
