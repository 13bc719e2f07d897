#pragma once
// The volume walk and deep verification engine. `run_with` lists a folder tree with five
// listing workers, builds its `FileNode` tree in a fixed order, optionally checksums every file
// with XXH64 on parallel workers (resumable through a `Resume` journal), and answers a
// `SnapshotResult` with counts, problem lists and the tree fingerprint `rollupHash`.
// Names are kept as raw bytes for every file-system call; JSON carries their reversible text
// (fc::name_text), which the commands read back to the same bytes.
// Cancellation follows the run generations of rungen.hpp: a cancelled run answers what it has
// with `cancelled` set.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/landing_fs.hpp"
#include "snapshots/bulkdir.hpp"

namespace fc::snapshot {

struct FileNode;

// A time in milliseconds since the epoch, or none, in 8 bytes: the least 64-bit value stands
// for none (no file system stores a time that far back). Reads like std::optional<int64_t>.
class OptMs {
 public:
  constexpr OptMs() = default;
  constexpr OptMs(std::nullopt_t) {}
  constexpr OptMs(int64_t v) : v_(v) {}
  constexpr OptMs(const std::optional<int64_t>& o) : v_(o ? *o : kNone) {}
  constexpr bool has_value() const { return v_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr int64_t operator*() const { return v_; }
  constexpr int64_t value_or(int64_t d) const { return has_value() ? v_ : d; }
  constexpr operator std::optional<int64_t>() const { return has_value() ? std::optional<int64_t>(v_) : std::nullopt; }
  friend constexpr bool operator==(const OptMs&, const OptMs&) = default;

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  int64_t v_ = kNone;
};

// A text most nodes do not have, in the room of one pointer; empty when absent.
class RareText {
 public:
  RareText() = default;
  RareText(const RareText& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  RareText(RareText&&) noexcept = default;
  RareText& operator=(const RareText& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  RareText& operator=(RareText&&) noexcept = default;
  RareText& operator=(std::string s) {
    if (s.empty()) p_.reset();
    else p_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  bool empty() const { return !p_; }
  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const RareText& a, const RareText& b) { return a.view() == b.view(); }

 private:
  std::unique_ptr<std::string> p_;
};

// A folder's children. Freeing them is iterative (no stack depth per level of the tree).
struct FileNodes : std::vector<FileNode> {
  using std::vector<FileNode>::vector;
  FileNodes() = default;
  FileNodes(std::vector<FileNode>&& v) noexcept;
  FileNodes(const FileNodes&) = default;
  FileNodes(FileNodes&&) noexcept = default;
  FileNodes& operator=(const FileNodes&) = default;
  FileNodes& operator=(FileNodes&&) noexcept = default;
  ~FileNodes();
};

// A walk holds one node per file and folder of a volume, so its layout is kept small.
struct FileNode {
  std::string name;  // raw bytes; for the root the walked path's last component (or the path)
  bool is_dir = false;
  bool dataless = false;             // files: contents not on the drive
  bool unreadable = false;           // folders: could not be listed
  uint64_t size = 0;                 // files
  OptMs last_modified;               // files, ms since the epoch
  OptMs created;                     // files, ms since the epoch
  std::optional<uint64_t> checksum;  // files, after a deep verification
  RareText partial_of;               // files: unfinished copy of this name ("" none)
  FileNodes children;                // folders
};

struct SnapshotResult {
  FileNode tree;
  uint64_t file_count = 0, folder_count = 0, total_bytes = 0, dataless_count = 0;
  std::string rollup_hash;
  bool verified = false;
  uint64_t unreadable_count = 0;
  std::vector<std::string> unreadable, unreadable_reasons;
  uint64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_folder_paths;
  uint64_t removed_count = 0;
  std::vector<std::string> removed;
  uint64_t changed_count = 0;
  std::vector<std::string> changed;
  bool cancelled = false, volume_gone = false;
  uint64_t resumed_count = 0, serial_count = 0;
};

// "snapshot://progress"
struct Progress {
  uint64_t files = 0, folders = 0, bytes = 0;
  std::string current_path;
  std::string phase;  // "walk" or "hash"
};
// "tree-read://progress"
struct TreeReadProgress {
  std::string read_id;
  uint64_t files = 0;
  bool listed = false;
};

// JSON forms (nlohmann's to_json: json(r)), keys in record order; absent FileNode values are
// left out.
void to_json(json& j, const FileNode& n);
void to_json(json& j, const SnapshotResult& r);
void to_json(json& j, SnapshotResult&& r);  // releases the tree as it goes: json(std::move(r))
// The compact text of json(r), byte for byte, written straight from the tree (released as
// it goes) without building a JSON tree: the commands' answer.
std::vector<uint8_t> to_json_text(SnapshotResult&& r);
void to_json(json& j, const Progress& p);
void to_json(json& j, const TreeReadProgress& p);

// The resume journal of one deep verification: one line per file read successfully, so a
// stopped run can be taken up again without reading those files. Lines are buffered and
// written out at least every 2 s; a failing write switches the journal off for the run.
class Resume {
 public:
  struct Entry {
    uint64_t size;
    uint64_t mtime_ms;
    std::string checksum;
  };
  ~Resume();
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;

  // Opens the journal of `key` in the app data folder's "verify-resume", taking over a valid
  // journal of an earlier attempt (first line within 48 h); none when the journal cannot be
  // used (no app data folder, bad key, unwritable file).
  static std::unique_ptr<Resume> open(const std::string& key, uint64_t now_ms);
  // The same, in a given folder (tests).
  static std::unique_ptr<Resume> open_in(const std::string& dir, const std::string& key, uint64_t now_ms);

  const std::unordered_map<std::string, Entry>& entries() const { return entries_; }
  const std::string& path() const { return path_; }
  void record(const std::string& rel, uint64_t size, std::optional<int64_t> mtime_ms, const std::string& checksum);
  void flush();
  // End of a run: kept (flushed) when it was cancelled or the volume went away, else closed
  // and deleted.
  void settle(bool keep);

 private:
  Resume() = default;
  std::string path_;
  std::unordered_map<std::string, Entry> entries_;
  std::mutex mu_;
  FILE* file_ = nullptr;
  char buf_[8192];
  std::chrono::steady_clock::time_point last_flush_;
};

struct RunOptions {
  std::string path;                    // the folder to walk (absolute)
  bool emit_progress = false;          // send "snapshot://progress"
  std::optional<std::string> read_id;  // send "tree-read://progress" with this id
  bool hash = false;                   // deep verification
  bool local = false;                  // local scan of this machine's own disk
  uint32_t workers = 1;                // hash workers
  Resume* resume = nullptr;
};

// Fails only with "Not a directory: {path}". The caller registers its run first.
Result<SnapshotResult> run_with(const RunOptions& opts);

// Names the walk never enters nor lists.
bool is_skipped(std::string_view name);
// True when the file's contents are not on the drive (cloud placeholder).
bool is_dataless(const std::string& path);
// The same test on a listing entry.
bool entry_is_dataless(uint32_t flags, uint64_t blocks, uint64_t size, const std::string& path, bool in_dropbox);

// ---- hashing ----

struct HashTarget {
  std::optional<int64_t> mtime_ms;
  std::string path;  // absolute, raw bytes
  std::string rel;   // relative path, as text (fc::name_text)
  uint64_t size = 0;
  FileNode* node = nullptr;
};

// Every file below `node` that is not marked dataless, depth first in tree order.
void collect_files(FileNode& node, const std::string& abs, const std::string& rel, std::vector<HashTarget>& out);

// Sets `checksum` (16 hexadecimal digits) on every file whose relative path is in `sums`.
void apply_checksums(FileNode& tree, const std::unordered_map<std::string, std::string>& sums);
// Sets `dataless` on every file whose relative path is in `rels`.
void mark_dataless(FileNode& tree, const std::unordered_set<std::string>& rels);

struct HashRead {
  enum Kind { Cancelled, Error, Checksum } kind = Cancelled;
  int error = 0;         // errno of Error
  std::string checksum;  // Checksum
  bool changed = false;  // Checksum
};
// Reads the file end to end (uncached) into `buf`, page-aligned so the kernel's copy into it runs
// at full speed; `expect_size` / `expect_mtime` are checked when given.
HashRead hash_file_into(const std::string& path, std::atomic<uint64_t>* bytes, platform::AlignedBuffer& buf,
                        std::optional<uint64_t> expect_size, std::optional<int64_t> expect_mtime);

enum class Outcome { Checksum, UnreadablePermission, UnreadableMedia, Missing, Changed, Cancelled, Placeholder };
Outcome outcome_of(const HashRead& r);

// The tree fingerprint: XXH64 over the files' (relative path, size, text) sorted.
std::string rollup_hash(const FileNode& root);

// The children order of a folder: folders first, then files, each by its name lower-cased as
// the pages and the stored-tree search lower-case it (full_lower).
std::string sort_key(std::string_view raw_name);

// The largest number of hash workers a run starts.
inline constexpr uint32_t kMaxWorkers = 64;

namespace detail {
// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
std::string join_path(const std::string& dir, std::string_view name);
// The relative path of `name` inside the folder at `rel` ("" for the root).
std::string join_rel(const std::string& rel, std::string_view name);
// Called by each hash worker before it reads a file (tests: to cancel or unplug halfway).
void set_before_hash_hook(std::function<void(const std::string& rel)> hook);
// Called by each listing worker before it lists a folder (tests: to unplug halfway).
void set_before_list_hook(std::function<void(const std::string& path)> hook);
}  // namespace detail

}  // namespace fc::snapshot
