// The local-scan store: saving a walk of a local folder, its index and history, and the commands
// that answer folded views, folder listings and searches of the stored scans.
#include "catalog/localscan.hpp"

#include <malloc.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "commands/command.hpp"
#include "power/power.hpp"
#include "common/atomic_file.hpp"
#include "common/events.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "snapshots/bulkdir.hpp"
#include "snapshots/rungen.hpp"
#include "snapshots/snapshot.hpp"

namespace fc::localscan {

namespace {

constexpr const char* kTarget = "desktop_lib::localscan";
constexpr size_t kHistoryCap = 500;

// Logs the seconds since `start`, so successive labels of one operation show running totals, not
// the cost of each step. Silent unless the environment variable is set and the target logs at
// Info.
void timing(std::chrono::steady_clock::time_point start, const char* label) {
  if (!std::getenv("FC_LOCALSCAN_TIMING")) return;
  if (log::threshold_for(kTarget) < log::Level::Info) return;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.2f", s);
  log::info(kTarget, std::string("[localscan] ") + buf + "s " + label);
}

// One lock per volume folder: saves, retirements and view writes of a folder never interleave.
std::mutex& folder_lock(const fs::path& vol) {
  // `mu` guards only the map. Entries are never erased and each mutex sits behind a unique_ptr, so
  // the returned reference stays valid after `mu` is released.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[vol.string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Must build the same key that full_tree holds a tree under, or forget_full would miss the held
// tree.
std::string held_key(const fs::path& vol, const std::string& id) { return vol.string() + "::" + id; }

// Fills `m` from one stored row. A required key that is missing or of the wrong type refuses the
// row, and so does a negative or fractional count; volumeUsedBytes may be absent or null.
bool row_from(const json& o, LocalScanMeta& m) {
  if (!o.is_object()) return false;
  auto s = [&](const char* k, std::string& dst) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  auto u = [&](const char* k, uint64_t& dst) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    dst = it->get<uint64_t>();
    return true;
  };
  if (!s("id", m.id) || !s("scannedAt", m.scanned_at) || !u("fileCount", m.file_count) ||
      !u("folderCount", m.folder_count) || !u("totalBytes", m.total_bytes) || !s("rootPath", m.root_path))
    return false;
  if (auto it = o.find("volumeUsedBytes"); it != o.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return false;
    m.volume_used_bytes = it->get<uint64_t>();
  }
  return true;
}

// Stamps are compared as text, so the order is by time only for stamps of one format that sorts
// that way. Rows with equal stamps keep their order.
void sort_newest_first(std::vector<LocalScanMeta>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const LocalScanMeta& a, const LocalScanMeta& b) { return a.scanned_at > b.scanned_at; });
}

}  // namespace

void to_json(json& o, const LocalScanMeta& m) {
  o = json::object();
  o["id"] = m.id;
  o["scannedAt"] = m.scanned_at;
  o["fileCount"] = m.file_count;
  o["folderCount"] = m.folder_count;
  o["totalBytes"] = m.total_bytes;
  o["rootPath"] = m.root_path;
  if (m.volume_used_bytes) o["volumeUsedBytes"] = *m.volume_used_bytes;
}

// All or nothing: one row that row_from refuses makes the whole file read as empty, so callers
// never work with part of a list.
std::vector<LocalScanMeta> read_rows(const fs::path& file) {
  auto text = read_file(file);
  if (!text.ok()) return {};
  auto doc = parse_ojson_strict(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<LocalScanMeta> rows;
  for (const auto& o : *doc) {
    LocalScanMeta m;
    if (!row_from(o, m)) return {};
    rows.push_back(std::move(m));
  }
  return rows;
}

Status write_rows(const fs::path& file, const std::vector<LocalScanMeta>& rows) {
  json arr = json::array();
  for (const auto& r : rows) arr.push_back(json(r));
  return write_file_atomic(file, dump_compact(arr), {.owner_only = true});
}

std::vector<LocalScanMeta> read_index(const fs::path& vol) { return read_rows(vol / "index.json"); }
Status write_index(const fs::path& vol, const std::vector<LocalScanMeta>& rows) {
  return write_rows(vol / "index.json", rows);
}

// The caller chooses what survives by putting it at rows[0], and must write the index itself when
// the answer is true. It must also hold the folder's lock, since files, history and index change
// together.
Result<bool> retire_beyond_cap(const fs::path& vol, std::vector<LocalScanMeta>& rows) {
  if (rows.size() < 2) return false;
  std::vector<LocalScanMeta> retired(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
  rows.resize(1);
  auto history = read_rows(vol / "history.json");
  std::error_code ec;
  for (const auto& r : retired) {
    if (r.id == rows[0].id) continue;  // a repeated row of the kept scan: its files stay
    fs::remove(gz_file(vol, r.id), ec);
    fs::remove(plain_file(vol, r.id), ec);
    fs::remove(view_file(vol, r.id), ec);
    forget_full(held_key(vol, r.id));
  }
  // Drops older history entries of the ids being retired, so retiring an id again replaces its
  // entry. This also covers a repeat after a failed index write, when the same rows are still in
  // the index.
  std::erase_if(history, [&](const LocalScanMeta& h) {
    return std::any_of(retired.begin(), retired.end(), [&](const LocalScanMeta& r) { return r.id == h.id; });
  });
  for (auto& r : retired) history.push_back(std::move(r));
  sort_newest_first(history);
  // Cut after the sort, so the oldest go: 500 stored rows and 1 retired row make 501, and the last
  // one is dropped.
  if (history.size() > kHistoryCap) history.resize(kHistoryCap);
  FC_TRY(write_rows(vol / "history.json", history));
  return true;
}

std::optional<uint64_t> used_bytes(const std::string& path) {
  // c_str() would end at the NUL, and statvfs would then measure a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  uint64_t blocks = st.f_blocks, free = st.f_bfree;
  // Clamped at 0 so that a free count above the total cannot wrap around. With 1000 blocks, 400
  // free and a fragment size of 4096, the answer is 600 * 4096 = 2457600.
  uint64_t used = blocks > free ? blocks - free : 0;
  return used * static_cast<uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
}

// ---------------------------------------------------------------- the stored full scan

void write_file_node(const snapshot::FileNode& root, std::string& out, const std::function<void(std::string&)>& flush) {
  // One open directory on the explicit stack: `next` is the index of the child to write next.
  struct Frame {
    const snapshot::FileNode* n;
    size_t next;
  };
  // Writes a node's opening part. A file is closed at once and answers false; a directory answers
  // true with its children list still open, and the loop closes it with "]}" when its frame runs
  // out of children.
  auto head = [&](const snapshot::FileNode& n) {
    out.append("{\"name\":");
    json_string(out, fc::name_text(n.name));
    if (!n.is_dir) {
      out.append(",\"kind\":\"file\",\"size\":");
      out.append(std::to_string(n.size));
      if (n.last_modified) out.append(",\"lastModified\":").append(std::to_string(*n.last_modified));
      if (n.created) out.append(",\"created\":").append(std::to_string(*n.created));
      if (n.checksum) out.append(",\"checksum\":\"").append(hex16(*n.checksum)).append("\",\"algo\":\"xxhash64\"");
      if (n.dataless) out.append(",\"dataless\":true");
      if (!n.partial_of.empty()) {
        out.append(",\"partialOf\":");
        json_string(out, n.partial_of);
      }
      out.push_back('}');
      return false;
    }
    out.append(",\"kind\":\"directory\"");
    if (n.unreadable) out.append(",\"unreadable\":true");
    out.append(",\"children\":[");
    return true;
  };
  std::vector<Frame> stack;
  if (head(root)) stack.push_back({&root, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.n->children.size()) {
      out.append("]}");
      stack.pop_back();
      continue;
    }
    const auto& c = f.n->children[f.next];
    // Puts a comma before every child but the first. The increment has to happen before the push
    // below, which may reallocate the stack and leave `f` dangling; `c` lives in the tree and
    // stays valid.
    if (f.next++) out.push_back(',');
    if (head(c)) stack.push_back({&c, 0});
    // Checked after each child, so `out` can pass 1 MiB by the length of one node. What remains at
    // the end is left in `out` for the caller, and without a `flush` the whole text gathers there.
    if (out.size() >= (1 << 20) && flush) flush(out);
  }
}

Status write_scan_file(const fs::path& file, const snapshot::SnapshotResult& r, const std::string& scanned_at,
                       const std::string& root_path) {
  // The keys after the tree come from the snapshot engine's own JSON form of the result.
  snapshot::SnapshotResult rest;
  // Copies everything but the tree, so that the JSON form below is built from the totals and lists
  // alone and not from the whole tree. A field left out here would be stored with its default
  // value.
  rest.file_count = r.file_count;
  rest.folder_count = r.folder_count;
  rest.total_bytes = r.total_bytes;
  rest.dataless_count = r.dataless_count;
  rest.rollup_hash = r.rollup_hash;
  rest.verified = r.verified;
  rest.unreadable_count = r.unreadable_count;
  rest.unreadable = r.unreadable;
  rest.unreadable_reasons = r.unreadable_reasons;
  rest.unreadable_folders = r.unreadable_folders;
  rest.unreadable_folder_paths = r.unreadable_folder_paths;
  rest.removed_count = r.removed_count;
  rest.removed = r.removed;
  rest.changed_count = r.changed_count;
  rest.changed = r.changed;
  rest.cancelled = r.cancelled;
  rest.volume_gone = r.volume_gone;
  rest.resumed_count = r.resumed_count;
  rest.serial_count = r.serial_count;
  ojson tail = json(rest);
  // The tree is streamed separately under this key, so the empty one must not appear a second
  // time.
  tail.erase("tree");
  std::string tail_text = dump_compact(tail);  // {"fileCount":...}

  GzFileWriter w(file);
  FC_TRY(w.open());
  std::string buf;
  buf.reserve((1 << 20) + 4096);
  auto flush = [&](std::string& b) {
    // No status is checked here: the writer keeps its first failure and finish() answers it.
    w.write(b);
    b.clear();
  };
  buf.append("{\"tree\":");
  write_file_node(r.tree, buf, flush);
  // Splices the members in without their braces: {"fileCount":3} has 15 characters, so 13 are
  // taken from position 1. A bare {} has 2 and adds nothing, not even the comma.
  if (tail_text.size() > 2) {
    buf.push_back(',');
    buf.append(tail_text, 1, tail_text.size() - 2);
  }
  buf.append(",\"scannedAt\":");
  json_string(buf, scanned_at);
  buf.append(",\"rootPath\":");
  json_string(buf, root_path);
  buf.push_back('}');
  flush(buf);
  return w.finish();
}

// ---------------------------------------------------------------- saving a scan

Result<std::optional<LocalScanMeta>> analyze_and_save(const std::string& path, const std::string& volume_key,
                                                      const std::string& id, const std::string& scanned_at) {
  auto start = std::chrono::steady_clock::now();
  snapshot::TaskRun run = snapshot::begin_task_run();
  power::power_assert_begin();
  // Undoes the power assertion and the run's generation on every return below, including the early
  // ones that FC_TRY makes.
  struct Release {
    ~Release() {
      power::power_assert_end();
      snapshot::MY_GEN = 0;
    }
  } release;
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  // Measured before the walk, so the figure belongs to the start of the scan and does not include
  // the file saved later.
  auto used = used_bytes(path);

  snapshot::RunOptions o;
  o.path = path;
  o.emit_progress = true;
  o.hash = false;
  o.local = true;
  o.workers = 1;
  auto walked = snapshot::run_with(o);
  if (!walked.ok()) return err(walked.error());
  timing(start, "walked (listing + tree)");
  // Held on the heap so that the tree can be freed before the function returns.
  auto result = std::make_unique<snapshot::SnapshotResult>(std::move(*walked));
  // A cancelled walk leaves before the event and before any file or row is touched, so the
  // previous scan stays as it was.
  if (result->cancelled) return std::optional<LocalScanMeta>();

  events::emit("localscan://saving", json(nullptr));

  LocalScanMeta row;
  row.id = id;
  row.scanned_at = scanned_at;
  row.file_count = result->file_count;
  row.folder_count = result->folder_count;
  row.total_bytes = result->total_bytes;
  row.root_path = path;
  row.volume_used_bytes = used;

  fs::path vol = volume_dir(*base, volume_key);
  {
    // Held from the scan file to the index, so that no other save or listing of this folder sees
    // the new file without its row.
    std::lock_guard lk(folder_lock(vol));
    FC_TRY(make_private_dir(vol.parent_path()));
    FC_TRY(make_private_dir(vol));
    std::error_code ec;
    FC_TRY(write_scan_file(gz_file(vol, id), *result, scanned_at, path));
    // The new scan replaces whatever was stored under its id, view and held tree included.
    fs::remove(view_file(vol, id), ec);
    // Dropped only after the new file is in place; otherwise folder listings and searches of this
    // id could go on being answered from the old tree.
    forget_full(held_key(vol, id));

    auto rows = read_index(vol);
    // Saving under an existing id replaces its row instead of adding a second one.
    std::erase_if(rows, [&](const LocalScanMeta& m) { return m.id == id; });
    sort_newest_first(rows);
    // The scan just written is the current one whatever its stamp: it goes first and the older
    // rows are retired behind it.
    rows.insert(rows.begin(), row);
    auto retired = retire_beyond_cap(vol, rows);
    if (!retired.ok()) return err(retired.error());
    FC_TRY(write_index(vol, rows));
    timing(start, "written");
  }
  // The tree goes first, so that malloc_trim has freed heap pages to hand back to the system.
  result.reset();
  timing(start, "tree freed");
  ::malloc_trim(0);
  timing(start, "memory released");
  return std::optional<LocalScanMeta>(row);
}

namespace {

// Wraps text that is already JSON as raw bytes, so it is neither parsed nor escaped again.
json bytes_answer(std::string_view s) { return json::binary(std::vector<uint8_t>(s.begin(), s.end())); }

struct Folders {
  fs::path vol;
};

Result<Folders> folders_for(const std::string& volume_key) {
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  return Folders{volume_dir(*base, volume_key)};
}

app::CommandResult analyze_and_save_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  auto volume_key = c.arg<std::string>("volumeKey");
  auto id = c.arg<std::string>("id");
  auto scanned_at = c.arg<std::string>("scannedAt");
  auto r = analyze_and_save(path, volume_key, id, scanned_at);
  if (!r.ok()) return err(r.error());
  // Null tells the caller that the walk was cancelled, as distinct from an error.
  if (!*r) return json(nullptr);
  return json(**r);
}

// Answers the stored view when it can be read and decompressed. Otherwise the view is folded from
// the full tree and stored for the next call, so a missing or damaged view file only costs time.
app::CommandResult load_local_scan_cmd(const app::Call& c) {
  auto volume_key = c.arg<std::string>("volumeKey");
  auto id = c.arg<std::string>("id");
  auto start = std::chrono::steady_clock::now();
  auto f = folders_for(volume_key);
  if (!f.ok()) return err(f.error());
  // Logs from its destructor, so that both the quick and the rebuilt answer are timed.
  struct Log {
    std::chrono::steady_clock::time_point s;
    ~Log() { timing(s, "load_local_scan (view)"); }
  } log_line{start};
  if (auto gz = read_file(view_file(f->vol, id)); gz.ok()) {
    if (auto text = gunzip_bytes(*gz); text.ok()) return bytes_answer(*text);
  }
  auto full = full_tree(f->vol, id);
  if (!full.ok()) return err(full.error());
  std::string view = view_payload(**full);
  {
    // Taken only once the view is built, so loading a large tree does not hold up saves. A failed
    // write is ignored because the answer is already in memory.
    std::lock_guard lk(folder_lock(f->vol));
    // Only a scan that is still stored gets its view file.
    if (fs::exists(gz_file(f->vol, id)) || fs::exists(plain_file(f->vol, id)))
      (void)write_gz_bytes(view_file(f->vol, id), view);
  }
  return bytes_answer(view);
}

// Supplies the files that the folded view leaves out of one folder, which is why it needs the full
// tree and not the view file.
app::CommandResult local_scan_folder_cmd(const app::Call& c) {
  auto volume_key = c.arg<std::string>("volumeKey");
  auto id = c.arg<std::string>("id");
  auto path = c.arg<std::string>("path");
  auto f = folders_for(volume_key);
  if (!f.ok()) return err(f.error());
  auto full = full_tree(f->vol, id);
  if (!full.ok()) return err(full.error());
  return bytes_answer(folded_files(**full, path));
}

app::CommandResult search_local_scan_cmd(const app::Call& c) {
  auto volume_key = c.arg<std::string>("volumeKey");
  auto id = c.arg<std::string>("id");
  auto query = c.arg<std::string>("query");
  auto start = std::chrono::steady_clock::now();
  auto f = folders_for(volume_key);
  if (!f.ok()) return err(f.error());
  auto full = full_tree(f->vol, id);
  if (!full.ok()) return err(full.error());
  // Keeps at most the 2000 largest matches.
  std::string out = search(**full, query, 2000);
  timing(start, "search_local_scan");
  return bytes_answer(out);
}

app::CommandResult list_local_scans_cmd(const app::Call& c) {
  auto volume_key = c.arg<std::string>("volumeKey");
  auto f = folders_for(volume_key);
  if (!f.ok()) return err(f.error());
  std::lock_guard lk(folder_lock(f->vol));
  auto rows = read_index(f->vol);
  // Listing also trims: an index with several rows is cut to its first, and the index is rewritten
  // only when that happened.
  auto retired = retire_beyond_cap(f->vol, rows);
  if (!retired.ok()) return err(retired.error());
  if (*retired) FC_TRY(write_index(f->vol, rows));
  json arr = json::array();
  for (const auto& r : rows) arr.push_back(json(r));
  return arr;
}

app::CommandResult volume_used_bytes_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  // A path that cannot be measured gives an empty optional, not an error.
  return opt(used_bytes(path));
}

}  // namespace

// The commands that walk, load or search whole trees are registered as kBackground; the two kMain
// ones read only small row files or call statvfs.
FC_COMMANDS({{"analyze_and_save", analyze_and_save_cmd, app::kBackground},
             {"load_local_scan", load_local_scan_cmd, app::kBackground},
             {"local_scan_folder", local_scan_folder_cmd, app::kBackground},
             {"search_local_scan", search_local_scan_cmd, app::kBackground},
             {"list_local_scans", list_local_scans_cmd, app::kMain},
             {"volume_used_bytes", volume_used_bytes_cmd, app::kMain}});

}  // namespace fc::localscan
