#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "catalog/localscan.hpp"
#include "common/events.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "fake_probe.hpp"
#include "loop_volume.hpp"
#include "snapshots/rungen.hpp"
#include "snapshots/snapshot.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

using namespace fc;
using namespace fc::snapshot;
namespace fs = std::filesystem;

namespace {

void set_mtime_ms(const fs::path& p, int64_t ms) {
  struct timespec ts[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

SnapshotResult walk(const fs::path& p, bool local = false) {
  RunOptions o;
  o.path = p.string();
  o.local = local;
  auto r = run_with(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : SnapshotResult{};
}

// Collects events while alive.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  EventLog() {
    events::set_sink([this](std::string_view n, const json& p) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(n), p);
    });
  }
  ~EventLog() { events::set_sink(nullptr); }
  std::vector<json> named(const std::string& n) {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (auto& [k, v] : events)
      if (k == n) out.push_back(v);
    return out;
  }
};

std::vector<std::string> names(const FileNode& n) {
  std::vector<std::string> out;
  for (const auto& c : n.children) out.push_back(c.name);
  return out;
}

bool can_set_user_xattr(const fs::path& p) {
  return ::setxattr(p.c_str(), "user.fc-probe", "1", 1, 0) == 0 && ::removexattr(p.c_str(), "user.fc-probe") == 0;
}

}  // namespace

TEST(Walk, FingerprintVectors) {
  fc::test::TempDir tmp;
  fs::create_directory(tmp / "empty");
  auto r = walk(tmp / "empty");
  EXPECT_EQ(r.rollup_hash, "ef46db3751d8e999");
  EXPECT_EQ(r.file_count + r.folder_count + r.total_bytes, 0u);
  EXPECT_TRUE(r.tree.is_dir);
  EXPECT_TRUE(r.tree.children.empty());
  EXPECT_EQ(r.tree.name, "empty");

  fc::test::write_file(tmp / "one/a.txt", "abc");
  set_mtime_ms(tmp / "one/a.txt", 1700000000000);
  r = walk(tmp / "one");
  EXPECT_EQ(r.rollup_hash, "096acf07a07e3462");
  EXPECT_EQ(r.file_count, 1u);
  EXPECT_EQ(r.total_bytes, 3u);

  // One touched file changes the fingerprint.
  set_mtime_ms(tmp / "one/a.txt", 1700000000001);
  EXPECT_NE(walk(tmp / "one").rollup_hash, "096acf07a07e3462");
}

TEST(Walk, FingerprintIgnoresListingOrder) {
  FileNode a{.name = "a.mov", .size = 1, .last_modified = 5};
  FileNode b{.name = "b.mov", .dataless = true, .size = 2, .last_modified = 6};
  FileNode sub{.name = "S", .is_dir = true, .children = {a}};
  FileNode x{.name = "R", .is_dir = true, .children = {sub, b}};
  FileNode y{.name = "R", .is_dir = true, .children = {b, sub}};
  EXPECT_EQ(rollup_hash(x), rollup_hash(y));
  y.children[0].dataless = false;
  EXPECT_NE(rollup_hash(x), rollup_hash(y));
}

namespace {

// The fingerprint as its definition reads: every file's (relative path, size, text), all
// sorted at once, then digested.
std::string reference_rollup(const FileNode& root) {
  struct Item {
    std::string rel;
    uint64_t size;
    std::string text;
  };
  std::vector<Item> items;
  std::function<void(const FileNode&, const std::string&)> gather = [&](const FileNode& d, const std::string& rel) {
    for (const auto& c : d.children) {
      std::string r = rel.empty() ? fc::name_text(c.name) : rel + "/" + fc::name_text(c.name);
      if (c.is_dir) {
        gather(c, r);
        continue;
      }
      std::string text = c.checksum ? hex16(*c.checksum) : std::to_string(c.last_modified.value_or(0));
      if (c.dataless && !c.checksum) text += ":cloud";
      items.push_back({r, c.size, text});
    }
  };
  gather(root, "");
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.rel, a.size, a.text) < std::tie(b.rel, b.size, b.text);
  });
  Xxh64Stream h;
  for (const auto& it : items) {
    h.update(it.rel.data(), it.rel.size());
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(it.size >> (8 * i));
    h.update(le, 8);
    h.update(it.text.data(), it.text.size());
  }
  return hex16(h.digest());
}

}  // namespace

// Names that sort differently once joined into paths ("a" beside "a-b", "a.b", "a0"), names that
// read alike once invalid bytes are replaced (folders whose files interleave, files that tie on
// path and differ by size or text), checksums, placeholders and unknown times.
TEST(Walk, FingerprintOrderIsThatOfWholePaths) {
  auto file = [](std::string name, uint64_t size, std::optional<int64_t> mtime) {
    return FileNode{.name = std::move(name), .size = size, .last_modified = mtime};
  };
  auto dir = [](std::string name, std::vector<FileNode> kids) {
    return FileNode{.name = std::move(name), .is_dir = true, .children = std::move(kids)};
  };
  FileNode sum = file("summed", 4, 9);
  sum.checksum = 0x0123456789abcdefULL;
  FileNode cloud = file("cloud", 0, 10);
  cloud.dataless = true;
  FileNode both = file("both", 0, std::nullopt);
  both.dataless = true;
  both.checksum = 7;
  FileNode root =
      dir("R", {dir("a", {file("x", 1, 1), dir("b", {file("y", 2, 2)})}), file("a-b", 3, 3), file("a.b", 3, 30),
                file("a0", 3, 300), file("a", 1, 1),
                dir("dup\xff", {file("b", 1, 1), file("d", 2, 2), file("same", 5, 100), dir("k", {file("z", 1, 1)})}),
                dir("dup\xfe", {file("a", 1, 1), file("c", 2, 2), file("same", 5, 99), dir("k", {file("w", 1, 1)})}),
                file("dup\xfd", 7, 7), file("dup\xfc", 7, 70), file("dup\xfb", 6, 700),
                file("\xc3\x89t\xc3\xa9", 1, std::nullopt), file("\xc3\xa9t\xc3\xa9", 1, 1), file("Z", 1, 1),
                dir("empty", {}), sum, cloud, both, file("10", 1, 1), file("9", 1, 1)});
  EXPECT_EQ(rollup_hash(root), reference_rollup(root));
  // The order of children never matters.
  std::reverse(root.children.begin(), root.children.end());
  EXPECT_EQ(rollup_hash(root), reference_rollup(root));

  // A tree large enough to be fed in runs side by side: copies of the tree above beside files
  // whose paths fall between them, and folders that read alike where one is large and where
  // none is.
  auto copies = [&](std::string name, int n) {
    FileNode d = dir(std::move(name), {});
    for (int i = 0; i < n; ++i) {
      FileNode c = root;
      c.name = "c" + std::to_string(i);
      d.children.push_back(std::move(c));
      d.children.push_back(file("c" + std::to_string(i) + "-f", i, i));
    }
    return d;
  };
  FileNode large = dir("L", {copies("x\xff", 200), dir("x\xfe", {file("c1-f", 1, 5), file("c1", 2, 2)}),
                             copies("y\xff", 3), copies("y\xfe", 2), file("x\xfd", 1, 1)});
  for (int i = 0; i < 150; ++i) large.children.push_back(copies("m" + std::to_string(i), 1));
  EXPECT_EQ(rollup_hash(large), reference_rollup(large));
}

// The commands answer text written straight from the tree; it must be the JSON form's compact
// text byte for byte, whatever the names and lists hold.
TEST(Walk, AnswerTextIsTheCompactJsonForm) {
  auto file = [](std::string name, uint64_t size, std::optional<int64_t> mtime) {
    return FileNode{.name = std::move(name), .size = size, .last_modified = mtime};
  };
  FileNode sum = file("sum\"q\\b", 4, -5);
  sum.checksum = 0x00000000000000ffULL;
  sum.created = 0;
  FileNode cloud = file("cloud\x7f\t\n\r\b\f\x01\x1f", 0, std::nullopt);
  cloud.dataless = true;
  FileNode part = file("x.fcpartial", 1, 2);
  part.partial_of = "clip \xc3\xa9.mov";
  FileNode unread{.name = "bad\xff\xfe dir", .is_dir = true, .unreadable = true};
  SnapshotResult r;
  r.tree = FileNode{.name = "/",
                    .is_dir = true,
                    .children = {unread, FileNode{.name = "\xf0\x9f\x8e\xac", .is_dir = true, .children = {sum, part}},
                                 cloud, file("", 18446744073709551615ULL, 9223372036854775807LL)}};
  r.file_count = 3;
  r.total_bytes = 18446744073709551615ULL;
  r.rollup_hash = "0123456789abcdef";
  r.verified = true;
  r.unreadable = {"a/\x02", "bad\xc3"};
  r.unreadable_reasons = {"permission", "media"};
  r.unreadable_folder_paths = {"/"};
  r.removed = {"\"quoted\""};
  r.changed = {"back\\slash", ""};
  r.cancelled = true;
  r.serial_count = 2;
  std::string want = dump_compact(json(r));
  auto text = to_json_text(std::move(r));
  EXPECT_EQ(std::string(text.begin(), text.end()), want);

  // Through the command, the answer reads back as the same tree.
  fc::test::TempDir tmp;
  fc::test::write_file(tmp / "V/A/b.mov", "abc");
  fc::test::write_file(tmp / "V/c\x01.mov", "de");
  fc::test::ScopedEnv vols("FC_VOLUMES_ROOT", tmp.str());
  auto via_cmd = fc::test::invoke("read_tree_now", {{"path", (tmp / "V").string()}});
  ASSERT_TRUE(via_cmd.result.ok());
  EXPECT_EQ(dump_compact(via_cmd.result.value()), dump_compact(json(walk(tmp / "V"))));
}

// Large answers are written in pieces side by side: whatever the tree's shape, the pieces must
// join up to the same text, with the heads and ends of the folders cut open in their places.
TEST(Walk, AnswerTextOfLargeTreesOfEveryShape) {
  auto file = [](std::string name, uint64_t i) {
    FileNode f{.name = std::move(name), .size = i * 7, .last_modified = static_cast<int64_t>(i)};
    if (i % 5 == 0) f.created = static_cast<int64_t>(i) * 3;
    if (i % 11 == 0) f.checksum = i * 0x9e3779b97f4a7c15ULL;
    if (i % 13 == 0) f.dataless = true;
    if (i % 17 == 0) f.partial_of = "of \"" + std::to_string(i) + "\".mov";
    return f;
  };
  auto dir = [](std::string name) { return FileNode{.name = std::move(name), .is_dir = true}; };
  // Names with escapes and bytes that are not UTF-8, so a cut through any of them shows.
  auto odd = [](size_t i) { return "n\"" + std::to_string(i) + (i % 3 ? "\xff\n" : "\xc3\xa9\\"); };
  struct Case {
    const char* shape;
    std::function<FileNode()> make;
  } cases[] = {
      {"wide: many small folders",
       [&] {
         FileNode root = dir("wide");
         for (size_t d = 0; d < 300; ++d) {
           FileNode& sub = root.children.emplace_back(dir(odd(d)));
           for (size_t f = 0; f < 12; ++f) sub.children.push_back(file(odd(f), d * 12 + f));
         }
         return root;
       }},
      {"deep: a chain with files at every level",
       [&] {
         FileNode root = dir("deep");
         FileNode* at = &root;
         for (size_t d = 0; d < 200; ++d) {
           for (size_t f = 0; f < 20; ++f) at->children.push_back(file(odd(f), d * 20 + f));
           at->children.push_back(dir(odd(d)));
           if (d % 7 == 0) at->children.back().unreadable = true;
           at = &at->children.back();
         }
         return root;
       }},
      {"lopsided: one huge folder beside small ones and files",
       [&] {
         FileNode root = dir("/");
         root.children.push_back(dir("empty"));
         FileNode& big = root.children.emplace_back(dir("big"));
         for (size_t f = 0; f < 5000; ++f) big.children.push_back(file(odd(f), f));
         for (size_t f = 0; f < 3; ++f) root.children.push_back(file("top" + std::to_string(f), f));
         return root;
       }},
  };
  for (const auto& c : cases) {
    SnapshotResult r;
    r.tree = c.make();
    r.file_count = 6000;
    r.rollup_hash = "0123456789abcdef";
    r.changed = {"a\x01"};
    std::string want = dump_compact(json(r));
    auto text = to_json_text(std::move(r));
    EXPECT_EQ(std::string(text.begin(), text.end()), want) << c.shape;
  }
}

// Children are ordered by the lower case the pages' toLowerCase gives (full Unicode mapping),
// the one the stored-tree search uses too.
TEST(Walk, NamesOrderByTheFullLowerCase) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"\xC4\xB0x.mov", "i\xCC\x87x.mov"},                   // "İx.mov": i and a combining dot above
      {"\xCE\x91\xCE\xA3 1.mov", "\xCE\xB1\xCF\x82 1.mov"},  // "ΑΣ 1.mov": a final sigma
      {"\xC3\x89T\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"ABC", "abc"},
      {"A\xFF", "a\xEE\xBF\xBF"},  // not UTF-8: its text, as the pages see it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_key(c.name), c.key) << c.name;
    EXPECT_EQ(fc::localscan::lower(fc::name_text(c.name)), c.key) << c.name;
  }
  fc::test::TempDir tmp;
  for (const char* n : {"\xC4\xB0x.mov", "ix.mov", "iy.mov"}) fc::test::write_file(tmp / "D" / n, "x");
  EXPECT_EQ(names(walk(tmp / "D").tree), (std::vector<std::string>{"ix.mov", "iy.mov", "\xC4\xB0x.mov"}));
}

TEST(Walk, TreeShapeOrderAndWhatIsLeftOut) {
  fc::test::TempDir tmp;
  auto d = tmp / "Drive";
  fc::test::write_file(d / "B.mov", "bb");
  fc::test::write_file(d / "a.mov", "a");
  fc::test::write_file(d / "\xC3\x89t\xC3\xA9.mov", "e");  // "Été" sorts by "été"
  fs::create_directories(d / "Z");
  fs::create_directories(d / "y");
  fc::test::write_file(d / ".Trashes/501/old.mov", "xxxxxxxx");
  fc::test::write_file(d / ".DS_Store", "ds");
  fc::test::write_file(d / ".hidden", "h");
  fs::create_directory_symlink("/usr", d / "usr-link");
  ::mkfifo((d / "pipe").c_str(), 0644);
  auto r = walk(d);
  EXPECT_EQ(names(r.tree), (std::vector<std::string>{"y", "Z", ".hidden", "a.mov", "B.mov", "\xC3\x89t\xC3\xA9.mov"}));
  EXPECT_EQ(r.file_count, 4u);
  EXPECT_EQ(r.folder_count, 2u);
  EXPECT_EQ(r.total_bytes, 5u);

  auto j = json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tree",
                                            "fileCount",
                                            "folderCount",
                                            "totalBytes",
                                            "datalessCount",
                                            "rollupHash",
                                            "algo",
                                            "agentVersion",
                                            "verified",
                                            "unreadableCount",
                                            "unreadable",
                                            "unreadableReasons",
                                            "unreadableFolders",
                                            "unreadableFolderPaths",
                                            "removedCount",
                                            "removed",
                                            "changedCount",
                                            "changed",
                                            "cancelled",
                                            "volumeGone",
                                            "resumedCount",
                                            "serialCount"}));
  const auto& file = j["tree"]["children"][3];
  std::vector<std::string> fkeys;
  for (auto& [k, v] : file.items()) fkeys.push_back(k);
  EXPECT_EQ(fkeys[0], "name");
  EXPECT_EQ(fkeys[1], "kind");
  EXPECT_EQ(fkeys[2], "size");
  EXPECT_EQ(fkeys[3], "lastModified");
  EXPECT_EQ(j["tree"]["children"][0].dump(), R"({"name":"y","kind":"directory","children":[]})");
}

TEST(Walk, DepthLimit) {
  fc::test::TempDir tmp;
  fs::path p = tmp / "root";
  for (int i = 0; i < 515; ++i) p /= "d";
  fc::test::write_file(p / "deep.mov", "x");
  auto r = walk(tmp / "root");
  EXPECT_EQ(r.folder_count, 512u);
  EXPECT_EQ(r.file_count, 0u);
  const FileNode* n = &r.tree;
  int depth = 0;
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 512);
}

// A tree far deeper than any walk makes is freed without a stack frame per level.
TEST(Walk, DeepTreesAreFreedIteratively) {
  auto root = std::make_unique<FileNode>();
  FileNode* n = root.get();
  for (int i = 0; i < 2000000; ++i) {
    n->is_dir = true;
    n->children.emplace_back();
    n->children.emplace_back().name = "leaf";
    n = &n->children.front();
  }
  root.reset();
  EXPECT_EQ(root, nullptr);
}

TEST(Walk, NonUtf8NamesStayReadable) {
  fc::test::TempDir tmp;
  auto d = tmp / "Drive";
  const std::string odd = "Reel\xff";
  fc::test::write_file(d / odd / "clip.mov", "frames");
  fc::test::write_file(d / (odd + ".mov"), "zz");
  RunOptions o;
  o.path = d.string();
  o.hash = true;
  o.workers = 2;
  auto r = run_with(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file_count, 2u);
  EXPECT_EQ(r->unreadable_folders, 0u);
  EXPECT_EQ(r->unreadable_count + r->removed_count, 0u);
  auto j = json(r->tree);
  EXPECT_EQ(j["children"][0]["name"], "Reel\xEE\xBF\xBF");  // U+EFFF: the byte FF, reversibly
  EXPECT_TRUE(j["children"][0]["children"][0].contains("checksum"));
  EXPECT_TRUE(j["children"][1].contains("checksum"));
}

TEST(Walk, NotADirectory) {
  fc::test::TempDir tmp;
  fc::test::write_file(tmp / "f", "x");
  fc::test::ScopedEnv vols("FC_VOLUMES_ROOT", tmp.str());
  EventLog log;
  for (const auto& p : {tmp / "f", tmp / "missing"}) {
    auto r = fc::test::invoke("snapshot_and_hash", {{"path", p.string()}});
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(), "Not a directory: " + p.string());
  }
  EXPECT_TRUE(log.named("snapshot://progress").empty());
}

TEST(Walk, CommandsSendProgress) {
  fc::test::TempDir tmp;
  fc::test::ScopedEnv vols("FC_VOLUMES_ROOT", tmp.str());
  fc::test::write_file(tmp / "Drive/A/b.mov", "bbb");
  {
    EventLog log;
    auto r = fc::test::invoke("snapshot_and_hash", {{"path", (tmp / "Drive").string()}});
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.result.value()["fileCount"], 1);
    EXPECT_EQ(r.result.value()["verified"], false);
    // The version the answer carries (the creator tool of the lists the pages write) is the
    // configuration's.
    EXPECT_EQ(r.result.value()["agentVersion"], fc::config::build_app_context({})->config.identity.version);
    auto ev = log.named("snapshot://progress");
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back(), (json{{"files", 1}, {"folders", 1}, {"bytes", 3}, {"currentPath", ""}, {"phase", "walk"}}));
    EXPECT_TRUE(log.named("tree-read://progress").empty());
  }
  {
    EventLog log;
    auto r = fc::test::invoke("read_tree_now", {{"path", (tmp / "Drive").string()}, {"readId", "r1"}});
    ASSERT_TRUE(r.result.ok());
    auto ev = log.named("tree-read://progress");
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back(), (json{{"readId", "r1"}, {"files", 1}, {"listed", true}}));
    EXPECT_FALSE(ev.front()["listed"]);
    EXPECT_TRUE(log.named("snapshot://progress").empty());
  }
  {
    EventLog log;
    ASSERT_TRUE(fc::test::invoke("read_tree_now", {{"path", (tmp / "Drive").string()}}).result.ok());
    EXPECT_TRUE(log.named("tree-read://progress").empty());
  }
}

TEST(Walk, CancelledWalkAnswersWhatItHas) {
  fc::test::TempDir tmp;
  for (int i = 0; i < 50; ++i) fc::test::write_file(tmp / ("D/f" + std::to_string(i)), "x");
  TaskRun run = begin_task_run();
  cancel_snapshot();
  auto r = walk(tmp / "D");
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(r.file_count, 50u);
}

// Stopped while a worker still lists a folder the tree pass has not reached: the pass gives up
// that folder, and the worker's listing must still land somewhere alive.
TEST(Walk, StopWhileFoldersAreBeingListed) {
  fc::test::TempDir tmp;
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 20; ++f) fc::test::write_file(tmp / ("D/d" + std::to_string(d) + "/f" + std::to_string(f)), "");
  TaskRun run = begin_task_run();
  std::atomic<int> listed{0};
  detail::set_before_list_hook([&](const std::string&) {
    if (listed.fetch_add(1) != 10) return;
    cancel_snapshot();
    // Hold this listing back long enough for the tree pass to see the stop and unwind.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  auto r = walk(tmp / "D");
  detail::set_before_list_hook(nullptr);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(r.file_count, 800u);
}

TEST(Walk, PlaceholdersAndUnfinishedCopies) {
  fc::test::TempDir tmp;
  auto d = tmp / "Drive";
  fc::test::write_file(d / "cloud.mov", "");
  fc::test::write_file(d / "plain-empty.mov", "");
  fc::test::write_file(d / "online.mov", "data");
  fc::test::write_file(d / "Dropbox/.dropbox", "");
  fs::create_directories(d / "Dropbox/.dropbox.cache");
  fc::test::write_file(d / "Dropbox/compressed.mov", "");
  fc::test::write_file(d / "elsewhere/compressed.mov", "");
  fc::test::write_file(d / "x.fcpartial", "part");
  fc::test::write_file(d / "y.fcpartial", "part");
  fc::test::FakeProbe probe;
  probe.set_flags((d / "online.mov").string(), platform::kFlagDataless);
  probe.set_flags((d / "Dropbox/compressed.mov").string(), platform::kFlagCompressed);
  probe.set_flags((d / "elsewhere/compressed.mov").string(), platform::kFlagCompressed);
  bool xattrs = can_set_user_xattr(d / "cloud.mov");
  if (xattrs) {
    ASSERT_TRUE(probe.set_xattr((d / "cloud.mov").string(), "com.dropbox.placeholder", "1"));
    ASSERT_TRUE(probe.set_xattr((d / "x.fcpartial").string(), "com.fennelcrag.partial-of", "clip.mov"));
    ASSERT_TRUE(probe.set_xattr((d / "y.fcpartial").string(), "com.fennelcrag.partial-of", "a/clip.mov"));
  }
  auto r = walk(d);
  auto j = json(r.tree);
  auto file = [&](const std::string& rel) -> ojson {
    ojson n = j;
    size_t pos = 0;
    while (pos <= rel.size()) {
      size_t s = rel.find('/', pos);
      std::string part = rel.substr(pos, s == std::string::npos ? std::string::npos : s - pos);
      for (auto& c : n["children"])
        if (c["name"] == part) {
          n = c;
          break;
        }
      if (s == std::string::npos) break;
      pos = s + 1;
    }
    return n;
  };
  EXPECT_EQ(file("online.mov").value("dataless", false), true);
  EXPECT_EQ(file("Dropbox/compressed.mov").value("dataless", false), true);
  EXPECT_FALSE(file("elsewhere/compressed.mov").contains("dataless"));
  EXPECT_FALSE(file("plain-empty.mov").contains("dataless"));
  EXPECT_EQ(r.dataless_count, xattrs ? 3u : 2u);
  EXPECT_TRUE(is_dataless((d / "online.mov").string()));
  EXPECT_FALSE(is_dataless((d / "plain-empty.mov").string()));
  EXPECT_FALSE(is_dataless((d / "nothing-here").string()));
  if (!xattrs) GTEST_SKIP() << "this file system refuses user.* attributes";
  EXPECT_EQ(file("cloud.mov").value("dataless", false), true);
  EXPECT_TRUE(is_dataless((d / "cloud.mov").string()));
  EXPECT_EQ(file("x.fcpartial")["partialOf"], "clip.mov");
  EXPECT_FALSE(file("y.fcpartial").contains("partialOf"));
}

TEST(Walk, UnreadableFolders) {
  fc::test::TempDir tmp;
  auto d = tmp / "Drive";
  for (int i = 0; i < 250; ++i) fs::create_directories(d / ("f" + std::to_string(i)));
  fc::test::run_unprivileged(tmp.path(), [&] {
    for (int i = 0; i < 250; ++i) fs::permissions(d / ("f" + std::to_string(i)), fs::perms::none);
    auto r = walk(d);
    EXPECT_EQ(r.unreadable_folders, 250u);
    EXPECT_EQ(r.unreadable_folder_paths.size(), 200u);
    for (int i = 0; i < 250; ++i) fs::permissions(d / ("f" + std::to_string(i)), fs::perms::owner_all);
    fs::permissions(d, fs::perms::none);
    r = walk(d);
    EXPECT_TRUE(r.tree.unreadable);
    EXPECT_EQ(r.unreadable_folder_paths, std::vector<std::string>{"/"});
    fs::permissions(d, fs::perms::owner_all);
  });
}

// A card pulled while it is being walked: the folders listed after it went are not the card's
// folders, and the walk answers that the volume went away instead of a shorter tree.
TEST(Walk, VolumePulledDuringTheWalkIsNoSnapshot) {
  fc::test::TempDir tmp;
  std::string why;
  auto v = fc::test::LoopVolume::make(fc::test::LoopVolume::Kind::Ext4, tmp / "card.img", tmp / "CARD", 32, &why);
  if (!v) GTEST_SKIP() << why;
  for (int f = 0; f < 40; ++f) {
    auto dir = tmp / "CARD" / ("A" + std::to_string(f)) / "CLIP";
    fs::create_directories(dir);
    for (int i = 0; i < 25; ++i) fc::test::write_file((dir / ("c" + std::to_string(i) + ".mov")).string(), "x");
  }
  std::atomic<int> listed{0};
  detail::set_before_list_hook([&](const std::string&) {
    if (listed.fetch_add(1) == 6) v->unmount();
  });
  auto r = walk(tmp / "CARD");
  detail::set_before_list_hook(nullptr);
  ASSERT_GE(listed.load(), 7);
  EXPECT_TRUE(r.volume_gone);
  EXPECT_TRUE(r.cancelled);
  // The folder left behind is the machine's own, and an ordinary walk of it is no card.
  auto left = walk(tmp / "CARD");
  EXPECT_FALSE(left.volume_gone);
  EXPECT_EQ(left.file_count, 0u);
}

TEST(Walk, LocalModeCountsAllocationOnceAndLeavesMountsOut) {
  fc::test::TempDir tmp;
  auto d = tmp / "Mac";
  fc::test::write_file(d / "big.bin", std::string(1 << 20, 'x'));
  fs::create_hard_link(d / "big.bin", d / "link.bin");
  auto r = walk(d, true);
  struct stat st {};
  ASSERT_EQ(::stat((d / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(r.total_bytes, static_cast<uint64_t>(st.st_blocks) * 512);
  EXPECT_EQ(r.file_count, 2u);
  EXPECT_EQ(r.rollup_hash, "");

  std::string why;
  fs::create_directories(d / "mnt");
  auto vol = fc::test::LoopVolume::make(fc::test::LoopVolume::Kind::Ext4, tmp / "img", d / "mnt", 16, &why);
  if (!vol) GTEST_SKIP() << why;
  fc::test::write_file(d / "mnt/inside.mov", "x");
  r = walk(d, true);
  EXPECT_EQ(r.file_count, 2u);
  bool found = false;
  for (const auto& c : r.tree.children)
    if (c.name == "mnt") {
      found = true;
      EXPECT_TRUE(c.children.empty());
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(walk(d).file_count, 3u);  // a volume walk goes inside
}

TEST(Walk, ChecksumsAndPlaceholdersByRelativePath) {
  FileNode clip{.name = "c.mov", .size = 1};
  FileNode a{.name = "A", .is_dir = true, .children = {clip}};
  FileNode root{.name = "R", .is_dir = true, .children = {a, FileNode{.name = "b.mov"}}};
  apply_checksums(root, {{"A/c.mov", "00000000000000FF"}, {"c.mov", "1111111111111111"}});
  mark_dataless(root, {"b.mov", "A"});
  auto j = json(root);
  EXPECT_EQ(j["children"][0]["children"][0]["checksum"], "00000000000000ff");
  EXPECT_EQ(j["children"][0]["children"][0]["algo"], "xxhash64");
  EXPECT_EQ(j["children"][1]["dataless"], true);
  EXPECT_FALSE(j["children"][0].contains("dataless"));
}
