/*
 * Exercises the store that keeps copies of picked .cube files, from naming and import to removal,
 * and the listing of built-in tables. Import and removal run by command name through test::invoke,
 * so the tests see the JSON values and error texts that the commands return. Those tests first
 * build a Home, which points HOME and XDG_DATA_HOME into a temporary folder and records that
 * folder as chosen. Without that record an import from there would count as a path outside the
 * permitted places.
 */
#include "common/chosen_paths.hpp"
#include "camera/lut_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "camera/builtin_luts.hpp"
#include "common/hash.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace fc::lut_store {
namespace {
namespace fs = std::filesystem;

const std::string kLut = "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n";

// Member order matters: dir is built first because both environment overrides take their paths
// from it, and it is destroyed last. The destructor body runs before any member goes, so the
// chosen paths are forgotten while the folder still exists.
struct Home {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.str()};
  test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  fs::path luts() const { return dir / "data" / "co.fennelcrag.agent" / "luts"; }
  // The .cube files here stand for ones the user picked in the import dialog.
  Home() { fc::chosen::record(dir.str()); }
  ~Home() { fc::chosen::forget_all(); }
};

// The stem is reduced to plain characters, underscores at both ends are trimmed, and a hash of the
// contents follows. "Day Look (final)" becomes "Day_Look__final_" and then loses its last
// underscore. A stem with nothing left falls back to "lut". The two-byte é yields one underscore,
// so replacement goes by character and not by byte.
TEST(LutStore, StoredNames) {
  std::string h = hex16(xxh64(kLut));
  EXPECT_EQ(stored_name("Day Look (final)", kLut), "Day_Look__final-" + h + ".cube");
  EXPECT_EQ(stored_name("(1)", kLut), "1-" + h + ".cube");
  EXPECT_EQ(stored_name("__%%__", kLut), "lut-" + h + ".cube");
  EXPECT_EQ(stored_name("caf\xc3\xa9-noir", kLut), "caf_-noir-" + h + ".cube");
  EXPECT_EQ(stored_name("", kLut), "lut-" + h + ".cube");
}

TEST(LutStore, ImportTwiceWritesOnceAndRemoveOnlyInside) {
  Home home;
  std::string src = (home.dir / "My Look.cube").string();
  test::write_file(src, kLut);
  auto r = test::invoke("import_lut", {{"src", src}});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  json j = r.result.value();
  std::string stored = j["path"];
  EXPECT_EQ(fs::path(stored).parent_path(), home.luts());
  EXPECT_EQ(fs::path(stored).filename(), "My_Look-" + hex16(xxh64(kLut)) + ".cube");
  EXPECT_EQ(j["sourcePath"], src);
  EXPECT_EQ(j["name"], "My Look.cube");
  // Sorted keys would put "name" first, so this holds only while the object keeps insertion order.
  EXPECT_EQ(j.begin().key(), "path");
  struct stat st1 {};
  ASSERT_EQ(::stat(stored.c_str(), &st1), 0);
  auto again = test::invoke("import_lut", {{"src", src}});
  EXPECT_EQ(again.result.value()["path"], stored);
  struct stat st2 {};
  ::stat(stored.c_str(), &st2);
  // A temporary file renamed over the stored one would bring a new inode number.
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not rewritten
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(home.luts())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A refused removal is a successful call with the value false, not an error.
  EXPECT_EQ(test::invoke("remove_lut_file", {{"path", src}}).result.value(), false);
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(test::invoke("remove_lut_file", {{"path", home.luts().string()}}).result.value(), false);
  EXPECT_TRUE(fs::is_directory(home.luts()));
  fs::create_directory(home.luts() / "sub");
  EXPECT_EQ(test::invoke("remove_lut_file", {{"path", (home.luts() / "sub").string()}}).result.value(), false);
  // This path starts with the store's folder as text but resolves to its parent. The "sub" folder
  // has to exist for the ".." steps to resolve on disk.
  EXPECT_EQ(test::invoke("remove_lut_file", {{"path", (home.luts() / "sub" / ".." / "..").string()}}).result.value(),
            false);
  EXPECT_EQ(test::invoke("remove_lut_file", {{"path", stored}}).result.value(), true);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(test::invoke("remove_lut_file", {{"path", stored}}).result.value(), false);
}

TEST(LutStore, ImportErrors) {
  Home home;
  test::write_file(home.dir / "notes.cube", "hello world\n");
  auto r = test::invoke("import_lut", {{"src", (home.dir / "notes.cube").string()}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), "Not a usable .cube: no LUT_1D_SIZE / LUT_3D_SIZE (>=2) found");
  // A lone 0xE9 byte is not valid UTF-8. The table after it is well formed, so the failure must
  // come from reading the text, hence the "Couldn't read" prefix.
  test::write_file(home.dir / "latin1.cube", "TITLE \"caf\xe9\"\n" + kLut);
  r = test::invoke("import_lut", {{"src", (home.dir / "latin1.cube").string()}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().rfind("Couldn't read " + (home.dir / "latin1.cube").string() + ": ", 0), 0u);
  r = test::invoke("import_lut", {{"src", (home.dir / "gone.cube").string()}});
  EXPECT_EQ(r.result.error(),
            "Couldn't read " + (home.dir / "gone.cube").string() + ": No such file or directory (os error 2)");
  // A FIFO is refused at once, and a path outside home and volumes is never opened.
  std::string fifo = (home.dir / "pipe.cube").string();
  // Nothing opens the other end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(test::invoke("import_lut", {{"src", fifo}}).result.ok());
  r = test::invoke("import_lut", {{"src", "/etc/passwd"}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(
      r.result.error(),
      "Couldn't read /etc/passwd: Refusing to read outside a mounted volume, the app's folders or a place you chose.");
  // The store folder may be absent or empty; either way no failed import left a file in it.
  EXPECT_FALSE(fs::exists(home.luts()) && !fs::is_empty(home.luts()));
}

TEST(BuiltinLutsCmd, ListsPresentFilesInTableOrder) {
  auto r = test::invoke("builtin_luts");
  ASSERT_TRUE(r.result.ok());
  json a = r.result.value();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["id"], "builtin-arri-logc4-rec709");
  EXPECT_EQ(a[0]["name"], "LogC4 \u2192 Rec.709");
  EXPECT_EQ(a[1]["expects"], "S-Log3/SGamut3");
  EXPECT_EQ(a[2]["brand"], "Sony");
  EXPECT_TRUE(fs::is_regular_file(a[2]["path"].get<std::string>()));

  test::TempDir empty;
  EXPECT_TRUE(builtin_luts::list_in(empty.str(), std::nullopt).empty());
  // The content is not a usable table, yet the entry is listed: listing depends on the file being
  // there, not on parsing it.
  test::write_file(empty / "luts" / "Sony_SLog3-SGamut3Cine-to-LC709.cube", "x");
  auto one = builtin_luts::list_in(std::nullopt, empty.str());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "builtin-sony-slog3-lc709");
  // "brand" would come first in sorted order, so this too relies on insertion order.
  EXPECT_EQ(json(one[0]).begin().key(), "id");
}

}  // namespace
}  // namespace fc::lut_store
