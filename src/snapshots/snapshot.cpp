#include "snapshots/snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "app/command.hpp"
#include "app/power.hpp"
#include "common/atomic_file.hpp"
#include "common/events.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/file_probe.hpp"
#include "platform/mountinfo.hpp"
#include "snapshots/hash_phase.hpp"
#include "snapshots/path_policy.hpp"
#include "snapshots/rungen.hpp"

namespace fc::snapshot {

using bulkdir::Entry;

// ---------------------------------------------------------------- names and placeholders

bool is_skipped(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      ".Trashes", ".DS_Store", ".fseventsd", ".Spotlight-V100", ".TemporaryItems", ".DocumentRevisions-V100",
      ".PKInstallSandboxManager", ".PKInstallSandboxManager-SystemSoftware", ".com.apple.timemachine.donotpresent"};
  for (auto s : kSkipped)
    if (name == s) return true;
  return false;
}

bool is_dataless(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto& p = platform::probe();
  if (p.reports_flags() && (p.flags(path) & platform::kFlagDataless)) return true;
  if (st.st_blocks != 0) return false;
  return p.has_xattr(path, "com.dropbox.placeholder");
}

bool entry_is_dataless(uint32_t flags, uint64_t blocks, uint64_t size, const std::string& path, bool in_dropbox) {
  if (flags & platform::kFlagDataless) return true;
  if (in_dropbox && (flags & platform::kFlagCompressed) && blocks == 0 && size == 0) return true;
  if (blocks != 0) return false;
  return platform::probe().has_xattr(path, "com.dropbox.placeholder");
}

namespace detail {

std::string join_path(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string join_rel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string p;
  p.reserve(rel.size() + 1 + name.size());
  p = rel;
  p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace detail

namespace {

bool is_dropbox_listing(const std::vector<Entry>& es) {
  bool a = false, b = false;
  for (const auto& e : es) {
    if (e.name == ".dropbox") a = true;
    else if (e.name == ".dropbox.cache") b = true;
  }
  return a && b;
}

}  // namespace

std::string sort_key(std::string_view raw_name) { return utf8_lower(bulkdir::lossy_utf8(raw_name)); }

// ---------------------------------------------------------------- JSON forms

namespace {

// An object with room for `n` keys. Ordered objects are vectors of (const key, value) pairs,
// which a reallocation copies rather than moves: without room, adding keys after a large
// value (the tree) would copy that value whole each time the vector grows.
template <class J>
J object_with_room(size_t n) {
  J o = J::object();
  auto& m = o.template get_ref<typename J::object_t&>();
  if constexpr (requires { m.reserve(n); }) m.reserve(n);
  return o;
}

// With `consume`, each folder's children are released once converted, so a large tree and its
// JSON form are never both whole in memory.
template <class J, bool consume = false>
J node_to(std::conditional_t<consume, FileNode&, const FileNode&> n) {
  J o = object_with_room<J>(n.is_dir ? 4 : 9);
  o["name"] = bulkdir::lossy_utf8(n.name);
  o["kind"] = n.is_dir ? "directory" : "file";
  if (!n.is_dir) {
    o["size"] = n.size;
    if (n.last_modified) o["lastModified"] = *n.last_modified;
    if (n.created) o["created"] = *n.created;
    if (n.checksum) {
      o["checksum"] = hex16(*n.checksum);
      o["algo"] = "xxhash64";
    }
    if (n.dataless) o["dataless"] = true;
  } else if (n.unreadable) {
    o["unreadable"] = true;
  }
  if (!n.is_dir && !n.partial_of.empty()) o["partialOf"] = n.partial_of;
  if (n.is_dir) {
    J kids = J::array();
    kids.template get_ref<typename J::array_t&>().reserve(n.children.size());
    for (auto& c : n.children) kids.push_back(node_to<J, consume>(c));
    if constexpr (consume) std::vector<FileNode>().swap(n.children);
    o["children"] = std::move(kids);
  }
  return o;
}

template <class J, bool consume = false>
J result_to(std::conditional_t<consume, SnapshotResult&, const SnapshotResult&> r) {
  J o = object_with_room<J>(22);
  o["tree"] = node_to<J, consume>(r.tree);
  o["fileCount"] = r.file_count;
  o["folderCount"] = r.folder_count;
  o["totalBytes"] = r.total_bytes;
  o["datalessCount"] = r.dataless_count;
  o["rollupHash"] = r.rollup_hash;
  o["algo"] = "xxhash64";
  o["agentVersion"] = FC_VERSION;
  o["verified"] = r.verified;
  o["unreadableCount"] = r.unreadable_count;
  o["unreadable"] = r.unreadable;
  o["unreadableReasons"] = r.unreadable_reasons;
  o["unreadableFolders"] = r.unreadable_folders;
  o["unreadableFolderPaths"] = r.unreadable_folder_paths;
  o["removedCount"] = r.removed_count;
  o["removed"] = r.removed;
  o["changedCount"] = r.changed_count;
  o["changed"] = r.changed;
  o["cancelled"] = r.cancelled;
  o["volumeGone"] = r.volume_gone;
  o["resumedCount"] = r.resumed_count;
  o["serialCount"] = r.serial_count;
  return o;
}

}  // namespace

ojson to_ojson(const FileNode& n) { return node_to<ojson>(n); }
ojson to_ojson(const SnapshotResult& r) { return result_to<ojson>(r); }
json to_json(const SnapshotResult& r) { return result_to<json>(r); }
json to_json(SnapshotResult&& r) { return result_to<json, true>(r); }

json to_json(const Progress& p) {
  json o = json::object();
  o["files"] = p.files;
  o["folders"] = p.folders;
  o["bytes"] = p.bytes;
  o["currentPath"] = p.current_path;
  o["phase"] = p.phase;
  return o;
}

json to_json(const TreeReadProgress& p) {
  json o = json::object();
  o["readId"] = p.read_id;
  o["files"] = p.files;
  o["listed"] = p.listed;
  return o;
}

// ---------------------------------------------------------------- fingerprint

namespace {

struct Item {
  std::string rel;
  uint64_t size;
  std::string text;
};

void gather_items(const FileNode& dir, const std::string& rel, std::vector<Item>& out) {
  for (const auto& c : dir.children) {
    std::string r = detail::join_rel(rel, bulkdir::lossy_utf8(c.name));
    if (c.is_dir) {
      gather_items(c, r, out);
      continue;
    }
    std::string text;
    if (c.checksum) {
      text = hex16(*c.checksum);
    } else {
      text = std::to_string(c.last_modified.value_or(0));
    }
    if (c.dataless && !c.checksum) text += ":cloud";
    out.push_back({std::move(r), c.size, std::move(text)});
  }
}

}  // namespace

std::string rollup_hash(const FileNode& root) {
  std::vector<Item> items;
  gather_items(root, "", items);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (int c = a.rel.compare(b.rel)) return c < 0;
    if (a.size != b.size) return a.size < b.size;
    return a.text < b.text;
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

// ---------------------------------------------------------------- the walk

namespace {

constexpr int kListingWorkers = 5;
constexpr uint32_t kMaxDepth = 512;

struct Walk {
  // options
  std::string root;
  bool local = false;
  bool emit = false;
  std::optional<std::string> read_id;
  uint64_t gen = 0;
  std::unordered_set<std::string> excluded;

  // listing phase
  struct Item {
    std::string path;
    uint32_t depth;
    bool dropbox;
  };
  std::mutex qmu;
  std::condition_variable qcv;
  std::vector<Item> queue;
  size_t working = 0;
  std::atomic<uint64_t> files{0}, folders{0}, bytes{0};
  std::mutex cur_mu;
  std::string cur;
  std::mutex tbl_mu;
  std::unordered_map<std::string, std::vector<Entry>> listings;
  std::mutex failed_mu;
  std::unordered_set<std::string> failed;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  // tree pass
  uint64_t t_files = 0, t_folders = 0, t_bytes = 0, t_dataless = 0, t_unreadable = 0;
  std::vector<std::string> unreadable_paths;
  std::unordered_set<uint64_t> seen_ids;

  std::string rel_of(const std::string& dir) const {
    if (dir == root) return "";
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
      size_t skip = root.size();
      if (root.back() != '/') ++skip;
      return bulkdir::lossy_utf8(std::string_view(dir).substr(skip));
    }
    return bulkdir::lossy_utf8(dir);
  }

  void fill_dataless(std::vector<Entry>& es, const std::string& dir, bool dropbox) {
    for (auto& e : es) {
      if (e.kind != bulkdir::kFile || is_skipped(e.name)) continue;
      if (e.flags & platform::kFlagDataless) e.dataless = true;
      else if (e.blocks != 0 && !(dropbox && (e.flags & platform::kFlagCompressed) && e.size == 0)) e.dataless = false;
      else e.dataless = entry_is_dataless(e.flags, e.blocks, e.size, detail::join_path(dir, e.name), dropbox);
    }
  }

  void list_worker() {
    MY_GEN = gen;
    for (;;) {
      Item item;
      {
        std::unique_lock lk(qmu);
        for (;;) {
          if (cancelled()) {
            qcv.notify_all();
            return;
          }
          if (!queue.empty()) {
            item = std::move(queue.back());
            queue.pop_back();
            ++working;
            break;
          }
          if (working == 0) {
            qcv.notify_all();
            return;
          }
          qcv.wait(lk);
        }
      }
      auto listing = bulkdir::list_dir(item.path);
      if (!listing.listed) {
        std::lock_guard lk(failed_mu);
        failed.insert(item.path);
      }
      bool dropbox = item.dropbox || is_dropbox_listing(listing.entries);
      std::vector<Item> found;
      uint64_t f = 0, d = 0, b = 0;
      for (const auto& e : listing.entries) {
        if (is_skipped(e.name)) continue;
        if (e.kind == bulkdir::kFile) {
          ++f;
          b += e.size;
        } else if (e.kind == bulkdir::kFolder) {
          ++d;
          uint32_t depth = item.depth + 1;
          std::string p = detail::join_path(item.path, e.name);
          if (depth < kMaxDepth && !excluded.count(p)) found.push_back({std::move(p), depth, dropbox});
        }
      }
      fill_dataless(listing.entries, item.path, dropbox);
      files.fetch_add(f, std::memory_order_relaxed);
      folders.fetch_add(d, std::memory_order_relaxed);
      bytes.fetch_add(b, std::memory_order_relaxed);
      if (emit) {
        std::unique_lock lk(cur_mu, std::try_to_lock);
        if (lk.owns_lock()) cur = rel_of(item.path);
      }
      {
        std::lock_guard lk(tbl_mu);
        listings[item.path] = std::move(listing.entries);
      }
      {
        std::lock_guard lk(qmu);
        for (auto& it : found) queue.push_back(std::move(it));
        --working;
      }
      qcv.notify_all();
    }
  }

  bool wait_done(std::chrono::milliseconds d) {
    std::unique_lock lk(done_mu);
    return done_cv.wait_for(lk, d, [&] { return done; });
  }

  void walk_ticker() {
    {
      std::lock_guard lk(done_mu);
      if (done) return;
    }
    while (!wait_done(std::chrono::milliseconds(250))) {
      std::lock_guard lk(cur_mu);
      Progress p{files.load(), folders.load(), bytes.load(), cur, "walk"};
      events::emit("snapshot://progress", to_json(p));
    }
  }

  void tree_read_ticker() {
    for (;;) {
      bool d;
      {
        std::lock_guard lk(done_mu);
        d = done;
      }
      events::emit("tree-read://progress", to_json(TreeReadProgress{*read_id, files.load(), d}));
      if (d) return;
      wait_done(std::chrono::milliseconds(200));
    }
  }

  void listing_phase() {
    queue.push_back({root, 0, false});
    std::vector<std::thread> threads;
    if (emit) threads.emplace_back([this] { walk_ticker(); });
    if (read_id) threads.emplace_back([this] { tree_read_ticker(); });
    std::vector<std::thread> workers;
    for (int i = 0; i < kListingWorkers; ++i) workers.emplace_back([this] { list_worker(); });
    for (auto& t : workers) t.join();
    {
      std::lock_guard lk(done_mu);
      done = true;
    }
    done_cv.notify_all();
    for (auto& t : threads) t.join();
  }

  FileNode tree_pass(const std::string& abs, const std::string& rel, uint32_t depth, bool parent_dropbox,
                     FileNode node) {
    node.is_dir = true;
    std::vector<Entry> es;
    bool listed_now = true;
    {
      auto it = listings.find(abs);
      if (it != listings.end()) {
        es = std::move(it->second);
        listings.erase(it);
      } else {
        auto l = bulkdir::list_dir(abs);
        es = std::move(l.entries);
        listed_now = l.listed;
        if (!l.listed) ++t_unreadable;
      }
    }
    if (failed.count(abs) || !listed_now) {
      node.unreadable = true;
      if (unreadable_paths.size() < 200) unreadable_paths.push_back(rel.empty() ? "/" : rel);
    }
    bool dropbox = parent_dropbox || is_dropbox_listing(es);

    std::vector<FileNode> dirs, files_v;
    for (auto& e : es) {
      if (cancelled()) break;
      if (is_skipped(e.name)) continue;
      if (e.kind == bulkdir::kFolder) {
        ++t_folders;
        FileNode child;
        child.name = e.name;
        child.is_dir = true;
        std::string child_abs = detail::join_path(abs, e.name);
        if (depth + 1 > kMaxDepth - 1 || excluded.count(child_abs)) {
          dirs.push_back(std::move(child));
        } else {
          std::string child_rel = detail::join_rel(rel, bulkdir::lossy_utf8(e.name));
          dirs.push_back(tree_pass(child_abs, child_rel, depth + 1, dropbox, std::move(child)));
        }
      } else if (e.kind == bulkdir::kFile) {
        FileNode f;
        uint64_t size = e.size;
        if (local) {
          size = seen_ids.insert(e.file_id).second ? e.blocks * 512 : 0;
        }
        bool cloud = e.dataless ? *e.dataless
                                : entry_is_dataless(e.flags, e.blocks, e.size, detail::join_path(abs, e.name), dropbox);
        ++t_files;
        t_bytes += size;
        if (cloud) {
          ++t_dataless;
          f.dataless = true;
        }
        if (e.name.size() >= 10 && e.name.compare(e.name.size() - 10, 10, ".fcpartial") == 0) {
          auto v = platform::probe().get_xattr(detail::join_path(abs, e.name), "com.fennelcrag.partial-of", 1024);
          if (v && !v->empty() && v->size() <= 255 && fc::valid_utf8(*v) &&
              v->find('/') == std::string::npos)
            f.partial_of = *v;
        }
        f.name = std::move(e.name);
        f.size = size;
        f.last_modified = e.mtime_ms;
        f.created = e.crtime_ms;
        files_v.push_back(std::move(f));
      }
    }
    auto order = [](std::vector<FileNode>& v) {
      std::vector<std::pair<std::string, size_t>> keys;
      keys.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) keys.emplace_back(sort_key(v[i].name), i);
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<FileNode> out;
      out.reserve(v.size());
      for (auto& k : keys) out.push_back(std::move(v[k.second]));
      v = std::move(out);
    };
    order(dirs);
    order(files_v);
    node.children = std::move(dirs);
    node.children.reserve(node.children.size() + files_v.size());
    for (auto& f : files_v) node.children.push_back(std::move(f));
    return node;
  }
};

std::string root_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  return last.empty() ? path : last;
}

// Mount points strictly below `root` (local mode leaves other volumes out).
std::unordered_set<std::string> mounts_below(const std::string& root) {
  std::unordered_set<std::string> out;
  for (const auto& m : platform::read_mountinfo()) {
    if (path_within(m.mount_point, root) && std::filesystem::path(m.mount_point).lexically_normal() !=
                                                std::filesystem::path(root).lexically_normal())
      out.insert(m.mount_point);
  }
  return out;
}

}  // namespace

Result<SnapshotResult> run_with(const RunOptions& opts) {
  struct stat st {};
  if (::stat(opts.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err("Not a directory: " + bulkdir::lossy_utf8(opts.path));
  std::optional<dev_t> dev = st.st_dev;

  auto w = std::make_unique<Walk>();
  w->root = opts.path;
  w->local = opts.local;
  w->emit = opts.emit_progress;
  w->read_id = opts.read_id;
  w->gen = MY_GEN;
  if (opts.local) w->excluded = mounts_below(opts.path);

  auto t0 = std::chrono::steady_clock::now();
  w->listing_phase();
  if (opts.local && std::getenv("FC_LOCALSCAN_TIMING")) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char buf[128];
    std::snprintf(buf, sizeof buf, "[localscan] listing %.2fs (%zu folders)", secs, w->listings.size());
    log::info("desktop_lib::snapshot", buf);
  }
  w->t_unreadable = w->failed.size();

  SnapshotResult r;
  FileNode root;
  root.name = root_name(opts.path);
  r.tree = w->tree_pass(opts.path, "", 0, false, std::move(root));
  w->listings.clear();
  r.file_count = w->t_files;
  r.folder_count = w->t_folders;
  r.total_bytes = w->t_bytes;
  r.dataless_count = w->t_dataless;
  r.unreadable_folders = w->t_unreadable;
  r.unreadable_folder_paths = std::move(w->unreadable_paths);
  r.verified = opts.hash;

  Progress fin{r.file_count, r.folder_count, r.total_bytes, "", "walk"};
  if (opts.emit_progress) events::emit("snapshot://progress", to_json(fin));

  if (opts.hash && !cancelled()) {
    uint32_t workers = std::min(opts.workers, kMaxWorkers);
    internal::run_hash_phase(r, opts.path, dev, workers, opts.resume, opts.emit_progress, w->gen);
  }
  r.cancelled = cancelled() || r.volume_gone;
  if (opts.resume) opts.resume->settle(r.cancelled);
  if (!opts.local) r.rollup_hash = rollup_hash(r.tree);
  if (opts.emit_progress) events::emit("snapshot://progress", to_json(fin));
  return r;
}

// ---------------------------------------------------------------- commands

namespace {

app::CommandResult snapshot_and_hash_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  TaskRun run = begin_task_run();
  RunOptions o;
  o.path = path;
  o.emit_progress = true;
  auto r = run_with(o);
  if (!r.ok()) return err(r.error());
  return to_json(std::move(*r));
}

app::CommandResult read_tree_now_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  auto read_id = c.arg<std::optional<std::string>>("readId");
  MY_GEN = 0;
  power::power_assert_begin();
  struct Release {
    ~Release() { power::power_assert_end(); }
  } release;
  RunOptions o;
  o.path = path;
  o.read_id = read_id;
  auto r = run_with(o);
  if (!r.ok()) return err(r.error());
  return to_json(std::move(*r));
}

}  // namespace

FC_COMMANDS({{"snapshot_and_hash", snapshot_and_hash_cmd}, {"read_tree_now", read_tree_now_cmd}});

}  // namespace fc::snapshot
