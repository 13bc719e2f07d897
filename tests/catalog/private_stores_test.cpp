// The app's private stores (the offline queue, the local scans, the tree cache) say what the user
// keeps on their drives: every file in them is mode 0600 and every folder 0700, also a folder an
// older version left readable by others, whatever the process's umask lets through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/invoke.hpp"
#include "support/tempdir.hpp"

using fc::json;
namespace fs = std::filesystem;
using fc::test::invoke;

namespace {

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

}  // namespace

TEST(PrivateStores, QueueLocalScansAndTreeCacheAreTheUsersAlone) {
  fc::test::TempDir tmp;
  fc::test::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  Umask um(022);
  const fs::path app = tmp / "data/co.fennelcrag.agent";
  // An older version's tree cache, open to everyone.
  fs::create_directories(app / "tree-cache");
  fs::permissions(app / "tree-cache", fs::perms(0755), fs::perm_options::replace);

  auto ok = [](const fc::test::Invoked& r) {
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
  };
  ok(invoke("queue_push", json{{"id", "scan-1"},
                               {"driveId", "d1"},
                               {"scannedAt", "2026-01-02T03:04:05Z"},
                               {"rowJson", R"({"drive_id":"d1"})"},
                               {"uid", nullptr}}));
  fs::path folder = tmp / "footage";
  fc::test::write_file(folder / "Day1" / "A001.MOV", "abc");
  ok(invoke(
      "analyze_and_save",
      json{{"path", folder.string()}, {"volumeKey", "vol-1"}, {"id", "s1"}, {"scannedAt", "2026-01-02T03:04:05Z"}}));
  ok(invoke("load_local_scan", json{{"volumeKey", "vol-1"}, {"id", "s1"}}));  // writes its view
  const std::string payload = R"({"tree":{"name":"D","kind":"directory","children":[]},"fileCount":0})";
  ok(invoke("tree_cache_write", json{{"key", "8a3c54a4-8f0e-4a43-9b0a-5d2d0b1f7c11"}, {"payload", payload}}));
  ok(invoke("tree_cache_view", json{{"key", "8a3c54a4-8f0e-4a43-9b0a-5d2d0b1f7c11"}, {"minBytes", 0}}));

  size_t files = 0;
  for (const char* store : {"snapshot-queue", "local-scans", "tree-cache"}) {
    ASSERT_TRUE(fs::is_directory(app / store)) << store;
    EXPECT_EQ(mode_of(app / store), fs::perms(0700)) << store;
    for (const auto& e : fs::recursive_directory_iterator(app / store)) {
      if (e.is_directory()) {
        EXPECT_EQ(mode_of(e.path()), fs::perms(0700)) << e.path();
      } else {
        ++files;
        EXPECT_EQ(mode_of(e.path()), fs::perms(0600)) << e.path();
      }
    }
  }
  // queue: index and row; local scans: tree, view, index (and history); tree cache: payload, view.
  EXPECT_GE(files, 7u);
}
