/*
 * Checks how the library's root is chosen and how a folder is recognised as a library.
 * resolved_root takes the path from thumbstore.json in the app data folder and falls back to the
 * default when read_config has nothing usable. ensure_root creates a folder and its marker, and
 * has_marker reads that marker back. The tests write config and marker files by hand to reach the
 * odd cases, then read the result through these calls.
 */
#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

class Root : public StoreTest {};

TEST_F(Root, ConfigChoosesTheRoot) {
  EXPECT_EQ(root(), default_root());
  struct Case {
    // Text that does not parse falls back to the default, and so do a repeated root key and a byte
    // that is not UTF-8. Unknown keys are ignored, and a relative path is passed on as it stands.
    std::string text;
    std::optional<fs::path> expect;  // none: the default root
  } cases[] = {
      {R"({"root":null})", std::nullopt},
      {R"({"root":""})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"root":"/a","root":"/b"})", std::nullopt},
      {"{\"root\":\"/a\xff\"}", std::nullopt},
      {R"({"root":"/Volumes/Stills","other":1})", fs::path("/Volumes/Stills")},
      {R"({"root":"rel/dir"})", fs::path("rel/dir")},
  };
  for (const auto& c : cases) {
    write_file(app_dir() / "thumbstore.json", c.text);
    EXPECT_EQ(root(), c.expect.value_or(default_root())) << c.text;
  }
  // An empty chosen root still counts as a choice that was read.
  write_file(app_dir() / "thumbstore.json", R"({"root":""})");
  // Both "" and null resolve to the default folder, but only "" comes back from read_config as a
  // value.
  EXPECT_EQ(ts::read_config(), std::optional<std::string>(""));
}

TEST_F(Root, WriteConfigIsCompactAndAtomic) {
  ASSERT_TRUE(ts::write_config(nullptr, std::nullopt).ok());
  EXPECT_EQ(slurp(app_dir() / "thumbstore.json"), R"({"root":null})");
  ASSERT_TRUE(ts::write_config(nullptr, std::string("/x/\"y\"")).ok());
  EXPECT_EQ(slurp(app_dir() / "thumbstore.json"), R"({"root":"/x/\"y\""})");
  // The bad path is refused before the file is touched, so the earlier content must still be
  // there.
  EXPECT_EQ(ts::write_config(nullptr, std::string("/bad\xff")).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(app_dir() / "thumbstore.json"), R"({"root":"/x/\"y\""})");
  // Nothing but the file itself is left in the folder.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(app_dir())) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(Root, UnknownAppDataFolder) {
  // An empty XDG_DATA_HOME gives no folder, so once HOME is gone too there is nothing to build the
  // app data path from.
  ScopedEnv no_xdg("XDG_DATA_HOME", "");
  ::unsetenv("HOME");
  EXPECT_EQ(ts::resolved_root().error(), "unknown path");
  EXPECT_EQ(ts::write_config(nullptr, std::nullopt).error(), "unknown path");
  EXPECT_FALSE(ts::read_config().has_value());
}

TEST_F(Root, Markers) {
  fs::path r = tmp / "lib";
  ASSERT_TRUE(ts::ensure_root(r).ok());
  EXPECT_EQ(slurp(r / ".fennelcrag-library.json"), R"({"version":1,"app_id":"co.fennelcrag.agent"})");
  EXPECT_TRUE(ts::has_marker(r));

  struct Case {
    // The version is required and must fit an unsigned 32-bit number: 7 passes, while -1 and
    // 4294967296, one past the largest, fail. The app_id is compared with case.
    std::string marker;
    bool ok;
  } cases[] = {
      {R"({"version":7,"app_id":"co.fennelcrag.agent"})", true},
      {R"({"app_id":"co.fennelcrag.agent","version":1,"x":[]})", true},
      {R"({"app_id":"co.fennelcrag.agent"})", false},
      {R"({"version":-1,"app_id":"co.fennelcrag.agent"})", false},
      {R"({"version":4294967296,"app_id":"co.fennelcrag.agent"})", false},
      {R"({"version":1,"app_id":"CO.fennelcrag.agent"})", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    fs::path d = tmp / "m";
    fs::remove_all(d);
    write_file(d / ".fennelcrag-library.json", c.marker);
    EXPECT_EQ(ts::has_marker(d), c.ok) << c.marker;
  }

  // A foreign marker stays as it is; the earlier name is recognised and removed on ensure.
  fs::path f = tmp / "foreign";
  write_file(f / ".fennelcrag-library.json", R"({"version":1,"app_id":"other"})");
  write_file(f / "library.json", R"({"version":1,"app_id":"co.fennelcrag.agent"})");
  // Here library.json alone makes the folder count. Once ensure_root removes it, just the foreign
  // marker is left, so the same folder stops counting.
  EXPECT_TRUE(ts::has_marker(f));
  ASSERT_TRUE(ts::ensure_root(f).ok());
  EXPECT_FALSE(fs::exists(f / "library.json"));
  EXPECT_EQ(slurp(f / ".fennelcrag-library.json"), R"({"version":1,"app_id":"other"})");
  EXPECT_FALSE(ts::has_marker(f));

  // A marker path that is a folder is left and does not count.
  fs::path g = tmp / "g";
  fs::create_directories(g / ".fennelcrag-library.json");
  // An ok from ensure_root does not promise that has_marker holds afterwards.
  EXPECT_TRUE(ts::ensure_root(g).ok());
  EXPECT_TRUE(fs::is_directory(g / ".fennelcrag-library.json"));
  EXPECT_FALSE(ts::has_marker(g));

  // A root that cannot be created answers the system's text.
  write_file(tmp / "file", "x");
  // The parent is a plain file, so creating the folder fails with the system's "not a directory"
  // error.
  auto s = ts::ensure_root(tmp / "file" / "sub");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Not a directory"), std::string::npos) << s.error();
}
