/*
 * Searches a mounted volume for .mhl files and checks files on it against a list of expected XXH64
 * checksums. The list arrives as JSON; verify() confines the mount point to the volumes root and
 * starts workers that draw entries from a shared counter, resolve each path, hash it and store a
 * status in the slot of the same index. A ticker thread reports progress meanwhile. The slots are
 * tallied into the report only after the workers have been joined, and an entry left empty by a
 * cancel adds to no count but the total.
 */
#include "snapshots/mhl.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/command.hpp"
#include "common/app_dirs.hpp"
#include "common/events.hpp"
#include "common/utf8.hpp"
#include "snapshots/bulkdir.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/rungen.hpp"
#include "snapshots/snapshot.hpp"

namespace fc::mhl {
namespace fs = std::filesystem;

namespace {

// This and the folder limit are tested when a folder is entered, before it is opened.
constexpr size_t kMaxResults = 200;
constexpr uint64_t kMaxFolders = 20000;
// The mount point is scanned with this budget and each level down has one less, so folders up to
// six levels below it are listed.
constexpr int kDepth = 6;

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Case is ignored, so "A.MHL" passes, as does a file named just ".mhl".
bool ends_with_mhl(const std::string& name) {
  if (name.size() < 4) return false;
  return iequals_ascii(std::string_view(name).substr(name.size() - 4), ".mhl");
}

struct Finder {
  std::string mount;
  std::vector<std::string> found;
  uint64_t folders = 0;

  // Lists one folder completely, then descends. Subfolders are collected first so that the
  // directory is closed before the recursion and only one is open at a time. `rel` is the path
  // below the mount point, empty at the top.
  void scan(const std::string& abs, const std::string& rel, int budget) {
    if (found.size() >= kMaxResults || folders >= kMaxFolders) return;
    ++folders;
    DIR* d = ::opendir(abs.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, int>> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || snapshot::is_skipped(name)) continue;
      std::string path = join(abs, name);
      // lstat does not follow links, so a linked folder is not entered and the scan can neither
      // loop nor leave the volume through it.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      std::string r = rel.empty() ? name : join(rel, name);
      if (S_ISDIR(st.st_mode)) {
        // Folders whose name starts with a dot are not entered, but a .mhl file with such a name
        // is still listed.
        if (budget > 0 && name[0] != '.') subdirs.emplace_back(r, budget - 1);
      } else if (S_ISREG(st.st_mode) && st.st_size > 0 && ends_with_mhl(name)) {
        found.push_back(fc::name_text(join(mount, r)));
      }
    }
    ::closedir(d);
    for (auto& [r, b] : subdirs) scan(join(mount, r), r, b);
  }
};

// Strictly below the volumes root, compared component by component (/Volumes/AB is not
// inside /Volumes/A), written without "..".
bool inside_volumes(const std::string& p) {
  if (p.empty() || p[0] != '/' || pathpolicy::has_parent_component(p)) return false;
  fs::path vols = fs::path(dirs::volumes_root()).lexically_normal();
  fs::path mine = fs::path(p).lexically_normal();
  // A trailing slash leaves an empty last component: "/Volumes/A/" becomes "/Volumes/A", and the
  // root written with a slash still equals the root.
  if (!mine.has_filename()) mine = mine.parent_path();
  if (!vols.has_filename()) vols = vols.parent_path();
  return mine != vols && pathpolicy::path_within(mine.string(), vols.string());
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return std::string(buf);
  return std::nullopt;
}

// The eight bytes of 16 hex digits in the other order; empty when it is not 16 hex digits.
std::string byte_reversed(const std::string& hex) {
  if (hex.size() != 16) return {};
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  std::string out;
  out.reserve(16);
  // Takes digit pairs from the last to the first: "0123456789abcdef" becomes "efcdab8967452301".
  for (int i = 7; i >= 0; --i) out.append(hex, static_cast<size_t>(i) * 2, 2);
  return out;
}

// Shared by the workers, the ticker and verify(). `expected` is a reference, so the caller's list
// must outlive the run; slots[i] answers expected[i] and stays empty if that entry was never
// finished.
struct Run {
  const std::vector<MhlExpect>& expected;
  std::string base;
  std::optional<std::string> volume_real;  // the mount point resolved; files must stay inside
  uint64_t gen = 0;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> finished{0}, bytes_read{0}, bytes_skipped{0};
  std::mutex cur_mu;
  std::string cur;
  std::vector<std::optional<MhlVerifyEntry>> slots;
  std::vector<std::mutex> slot_mu;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  // The mutexes get their number here because a mutex cannot be moved, so the vector could not
  // grow later.
  explicit Run(const std::vector<MhlExpect>& e) : expected(e), slots(e.size()), slot_mu(e.size()) {}

  void emit_progress() {
    std::lock_guard lk(cur_mu);
    // Bytes of files that were not verified are added in, so the figure can still reach the total
    // when files are missing.
    snapshot::Progress p{finished.load(), 0, bytes_read.load() + bytes_skipped.load(), cur, "hash"};
    events::emit("snapshot://progress", json(p));
  }

  void ticker() {
    std::unique_lock lk(done_mu);
    while (!done_cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return done; })) {
      // Unlocked while sending, so verify() can set `done` without waiting for an event to go out.
      lk.unlock();
      emit_progress();
      lk.lock();
    }
  }

  // The path to read for one entry; none when the entry counts as missing.
  std::optional<std::string> resolve(const std::string& joined) {
    // Refused before the file system is asked; a NUL byte would cut the path short in c_str() and
    // test a different file.
    if (pathpolicy::has_parent_component(joined) || joined.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted here; the resolved path must
    // then lie within the resolved volume. That resolved path is returned and is the one that gets
    // opened.
    if (::stat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto real = real_path(joined);
    if (!real || !volume_real || !pathpolicy::path_within(*real, *volume_real)) return std::nullopt;
    return real;
  }

  void worker() {
    snapshot::MY_GEN = gen;
    platform::AlignedBuffer buf;
    for (;;) {
      if (snapshot::cancelled()) break;
      size_t i = next.fetch_add(1);
      if (i >= expected.size()) break;
      const MhlExpect& e = expected[i];
      // Leading slashes are removed so the entry is joined below the base: "/A/b.mov" is read as
      // "A/b.mov". An entry of slashes alone ends at the base folder, is no regular file and
      // counts as missing.
      size_t s = e.path.find_first_not_of('/');
      std::string stripped = s == std::string::npos ? std::string() : e.path.substr(s);
      {
        std::lock_guard lk(cur_mu);
        cur = stripped;
      }
      MhlVerifyEntry out{e.path, "", e.xxhash64, std::nullopt};
      auto path = resolve(join(base, stripped));
      if (!path) {
        out.status = "missing";
      } else if (snapshot::is_dataless(*path)) {
        out.status = "placeholder";
      } else {
        // No expected size or time is passed; the size in the list is used for progress only.
        auto hr = snapshot::hash_file_into(*path, &bytes_read, buf, std::nullopt, std::nullopt);
        // Leaves the slot empty, so a half-read file gets no status.
        if (hr.kind == snapshot::HashRead::Cancelled) continue;
        if (hr.kind == snapshot::HashRead::Error) {
          out.status = hr.error == EDEADLK ? "placeholder" : "unreadable";
        } else {
          out.status = checksum_matches(hr.checksum, e.xxhash64) ? "ok" : "mismatch";
          out.actual = std::move(hr.checksum);
        }
      }
      // A file that was hashed has its bytes counted during the read; the others add their listed
      // size here instead.
      if (out.status != "ok" && out.status != "mismatch") bytes_skipped.fetch_add(e.size);
      {
        std::lock_guard lk(slot_mu[i]);
        slots[i] = std::move(out);
      }
      finished.fetch_add(1);
    }
  }
};

}  // namespace

// Accepts an object or an array of path, checksum and optional size. Anything else throws
// std::invalid_argument with a message naming the problem.
void from_json(const json& j, MhlExpect& e) {
  auto need_string = [](const json& v, const char* what) {
    if (!v.is_string()) throw std::invalid_argument(std::string("invalid type for `") + what + "`, expected a string");
    return v.get<std::string>();
  };
  auto take_size = [](const json& v) -> uint64_t {
    if (v.is_null()) return 0;
    // The sign is tested only for values not stored as unsigned, because a large unsigned one
    // would look negative when read as int64_t.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0))
      throw std::invalid_argument("invalid value for `size`, expected u64");
    return v.get<uint64_t>();
  };
  // Clears values from an earlier use, so a missing size falls back to the default.
  e = MhlExpect{};
  if (j.is_array()) {
    if (j.size() < 2)
      throw std::invalid_argument("invalid length " + std::to_string(j.size()) + ", expected 2 or 3 elements");
    if (j.size() > 3) throw std::invalid_argument("trailing elements: expected at most 3 elements");
    e.path = need_string(j[0], "path");
    e.xxhash64 = need_string(j[1], "xxhash64");
    if (j.size() == 3) e.size = take_size(j[2]);
    return;
  }
  if (!j.is_object()) throw std::invalid_argument("invalid type, expected an object or an array");
  auto p = j.find("path");
  if (p == j.end()) throw std::invalid_argument("missing field `path`");
  auto x = j.find("xxhash64");
  if (x == j.end()) throw std::invalid_argument("missing field `xxhash64`");
  e.path = need_string(*p, "path");
  e.xxhash64 = need_string(*x, "xxhash64");
  if (auto s = j.find("size"); s != j.end()) e.size = take_size(*s);
}

void to_json(json& j, const MhlVerifyEntry& e) {
  j = json::object();
  j["path"] = e.path;
  j["status"] = e.status;
  j["expected"] = e.expected;
  j["actual"] = opt(e.actual);
}

void to_json(json& j, const MhlVerifyReport& r) {
  j = json::object();
  j["total"] = r.total;
  j["ok"] = r.ok;
  j["mismatch"] = r.mismatch;
  j["missing"] = r.missing;
  j["unreadable"] = r.unreadable;
  j["placeholder"] = r.placeholder;
  json problems = json::array();
  for (const auto& p : r.problems) problems.push_back(json(p));
  j["problems"] = std::move(problems);
  j["cancelled"] = r.cancelled;
}

std::vector<std::string> find_mhl_files(const std::string& mount_point) {
  if (!pathpolicy::assert_volume_dir(mount_point).ok()) return {};
  Finder f;
  f.mount = mount_point;
  f.scan(mount_point, "", kDepth);
  // readdir gives no fixed order, so sorting makes the result repeatable.
  std::sort(f.found.begin(), f.found.end());
  return f.found;
}

// Accepts the expected digits in either byte order, without regard to case. An expected value that
// is not 16 hex digits can match only as written.
bool checksum_matches(const std::string& actual, const std::string& expected) {
  if (iequals_ascii(actual, expected)) return true;
  std::string rev = byte_reversed(expected);
  return !rev.empty() && iequals_ascii(actual, rev);
}

Result<MhlVerifyReport> verify(const std::string& mount_point, const std::vector<MhlExpect>& expected,
                               std::optional<uint32_t> workers, const std::optional<std::string>& base_dir,
                               bool for_copy) {
  // Resolved, as finding resolves it: a mount point that is a link to a folder outside the
  // volumes is refused, so no file outside a volume is read.
  if (!inside_volumes(mount_point) || !pathpolicy::assert_volume_dir(mount_point).ok())
    return err("The drive is not mounted under " + dirs::volumes_root() + ".");
  auto run = std::make_unique<Run>(expected);
  run->base = mount_point;
  // A base folder outside the mount point, or written with "..", is not an error: the entries are
  // then looked up from the mount point.
  if (base_dir && !pathpolicy::has_parent_component(*base_dir) && pathpolicy::path_within(*base_dir, mount_point))
    run->base = *base_dir;
  // If this cannot be resolved, resolve() turns down every entry and they all count as missing.
  run->volume_real = real_path(mount_point);

  snapshot::TaskRun task = snapshot::begin_task_run();
  run->gen = task.gen();
  // A copy's read-back stands in the copy's slot until its last reader has finished.
  if (for_copy && !snapshot::claim_copy_gen(run->gen)) return err("A copy is running. Try again when it finishes.");
  struct CopySlot {
    bool held;
    ~CopySlot() {
      if (held) snapshot::release_copy_gen();
    }
  } copy_slot{for_copy};
  size_t n = workers.value_or(6);
  // Never more threads than entries, and at least one: an empty list still starts a worker, which
  // finds nothing to draw and ends.
  n = std::clamp<size_t>(std::min<size_t>(n, expected.size()), 1, snapshot::kMaxWorkers);
  {
    std::thread tick([&] { run->ticker(); });
    std::vector<std::thread> ts;
    for (size_t k = 0; k < n; ++k) ts.emplace_back([&] { run->worker(); });
    for (auto& t : ts) t.join();
    {
      std::lock_guard lk(run->done_mu);
      // Set only after the workers are joined, and under the lock, so the ticker runs as long as
      // they do and cannot miss the signal.
      run->done = true;
    }
    run->done_cv.notify_all();
    tick.join();
    // The ticker ends without sending, so the final figures go out here.
    run->emit_progress();
  }

  MhlVerifyReport r;
  r.total = expected.size();
  // Asked by number because this thread has not set MY_GEN.
  r.cancelled = snapshot::is_cancelled(run->gen);
  for (size_t i = 0; i < run->slots.size(); ++i) {
    std::lock_guard lk(run->slot_mu[i]);
    auto& s = run->slots[i];
    if (!s) continue;
    if (s->status == "ok") ++r.ok;
    else if (s->status == "mismatch") ++r.mismatch;
    else if (s->status == "missing") ++r.missing;
    else if (s->status == "unreadable") ++r.unreadable;
    else ++r.placeholder;
    // The entry is moved away last, after its status has been counted. Problems keep the order of
    // the list whichever worker finished first.
    if (s->status != "ok") r.problems.push_back(std::move(*s));
  }
  return r;
}

// ---------------------------------------------------------------- commands

namespace {

app::CommandResult find_mhl_files_cmd(const app::Call& c) {
  auto mount = c.arg<std::string>("mountPoint");
  return json(find_mhl_files(mount));
}

app::CommandResult verify_mhl_cmd(const app::Call& c) {
  auto mount = c.arg<std::string>("mountPoint");
  auto expected = c.arg<std::vector<MhlExpect>>("expected");
  auto workers = c.arg<std::optional<uint32_t>>("workers");
  auto base = c.arg<std::optional<std::string>>("baseDir");
  auto for_copy = c.arg<std::optional<bool>>("forCopy");
  // Without `forCopy` the call is an ordinary verification and leaves the copy slot alone.
  auto r = verify(mount, expected, workers, base, for_copy.value_or(false));
  if (!r) return err(r.error());
  return json(*r);
}

}  // namespace

FC_COMMANDS({{"find_mhl_files", find_mhl_files_cmd, app::kBackground},
             {"verify_mhl", verify_mhl_cmd, app::kBackground}});

}  // namespace fc::mhl
