#pragma once
// Backup copies: every file is written into a hidden unfinished copy beside its destination,
// checksummed (XXH64) from the bytes as they are written, flushed, optionally read back from
// the medium, and only then given its name. A landing never overwrites anything silently: a
// planned replacement first keeps the older file at its superseded path, and a copy that fails
// its verification lands under an ".unverified" name instead.
//
// Also here: the destination checks and queries, the damaged-file restore, re-arranging of
// folders with a journal, and the removal of leftovers of interrupted copies.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/fs_type.hpp"
#include "platform/landing_fs.hpp"

namespace fc::backupcopy {

// ---- unfinished copies ----

// The attribute that names the file an unfinished copy stands for (its value: the
// destination's file name), as the agent names it; the volume walk reads the same one.
inline constexpr const char* kPartialAttrName = "com.fennelcrag.partial-of";
// Its name on this system ("user." + the name on Linux).
const std::string& partial_attr();
// Files of this size or more are tagged on every volume.
inline constexpr uint64_t kBigFile = 268435456;

// ".fcp-" + 12 hex digits (low 48 bits of XXH64 of `dest` as given) + ".fcpartial", in the
// destination's parent folder.
std::string partial_path_for(const std::string& dest);
std::string partial_name_for(const std::string& dest);

// ---- destination checks ----

enum class DestFsKind { native, exfat, fat, network };
enum class UnwritableKind { name, path, size };

DestFsKind dest_fs_of(const std::string& type_name);
const char* unwritable_kind_name(UnwritableKind k);

// Fails with "Copying to a network drive isn't supported yet." on a network volume.
Status refuse_network(const std::string& path);

struct Unwritable {
  UnwritableKind kind;
  std::string reason;
};
// Why a file of `size` bytes at `dest` cannot be stored under `root` on a volume of `kind`;
// nullopt when it can. `extra_len`: the byte length of a further path the copy creates.
std::optional<Unwritable> unwritable_reason(DestFsKind kind, const std::string& root, const std::string& dest,
                                            uint64_t size, std::optional<size_t> extra_len);

// True when `path`'s nearest existing ancestor resolves inside the canonical `root`.
bool resolves_inside(const std::string& root, const std::string& path);

// Lower-case type name of the volume under `path`; "" when unknown. (From the drive layer.)
std::string fs_type_or_empty(const std::string& path);
// True when the volume type compares names case-insensitively.
bool case_insensitive_type(const std::string& type_name);

struct DestSpace {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t fsid = 0;
  uint64_t block_size = 1;
  std::string fs_type;
  bool network = false;
};
void to_json(json& j, const DestSpace& s);
Result<DestSpace> space_at(const std::string& path);

// ---- copy records ----

struct CopyItem {
  std::string source;
  std::string dest;
  std::string rel;
  uint64_t size = 0;
  std::optional<std::string> checksum;
  bool replace_existing = false;
  std::optional<std::string> superseded_to;
};
void from_json(const json& j, CopyItem& it);

// Whether a planned replacement still applies: true when the backup file is gone, or the
// source is newer by 2 s or more. On a destination that does not keep modification times
// (`times_kept` false) the times say nothing: the checksums the plan compared decide.
Result<bool> replace_still_warranted(const CopyItem& item, bool times_kept = true);

// How far a time read back may be from the one set and still count as kept: FAT stores
// modification times in steps of 2 s.
inline constexpr int64_t kTimeSlackMs = 2000;
// Whether the file system at `dir` keeps a modification time set on a file: one small probe
// file is created, given a time long past, read back and removed. None when the probe could
// not be written.
std::optional<bool> keeps_times(platform::LandingFs& fs, const std::string& dir);

struct SkippedFile {
  std::string rel;
  std::string reason;
};
void to_json(json& j, const SkippedFile& s);

// The error of one file.
struct FileErr {
  enum class Kind { plain, placeholder, fatal };
  Kind kind = Kind::plain;
  std::string msg;
  static FileErr plain(std::string m) { return {Kind::plain, std::move(m)}; }
  static FileErr fatal(std::string m) { return {Kind::fatal, std::move(m)}; }
  static FileErr placeholder() { return {Kind::placeholder, {}}; }
  std::string message() const;
  bool is_fatal() const { return kind == Kind::fatal; }
};
inline constexpr const char* kPlaceholderSentence = "A cloud placeholder. Its contents are not on this drive.";

// Classifies an operating-system error: a full disk or quota and a vanished device stop the
// run; a deadlock while reading is a cloud placeholder.
FileErr io_err(int errnum, std::string msg, bool reading);

// Atomic nanosecond counters of the steps of a run.
struct Timings {
  std::atomic<uint64_t> plan{0}, open{0}, read{0}, write{0}, hash{0}, file_sync{0}, batch_sync{0}, read_back{0},
      rename{0}, metadata{0}, emit{0};
};

uint64_t mono_ns();
// Adds the time from its creation to its end to one counter.
struct StepTimer {
  std::atomic<uint64_t>& acc;
  uint64_t t0 = mono_ns();
  ~StepTimer() { acc.fetch_add(mono_ns() - t0, std::memory_order_relaxed); }
};
// Runs f and adds its elapsed time to the counter.
template <class F>
auto timed(std::atomic<uint64_t>& acc, F&& f) -> decltype(f()) {
  StepTimer s{acc};
  return f();
}

// Progress of one run, shared by all its threads.
class Progress {
 public:
  Progress(bool emit, uint64_t files_total, uint64_t bytes_total, bool read_back);
  std::atomic<uint64_t> bytes_done{0}, files_done{0}, bytes_verified{0}, files_written{0};
  const bool emit_events;
  const uint64_t files_total, bytes_total;
  const bool read_back;
  std::atomic<int64_t> last_emit_ms{0};
  std::atomic<uint64_t> events{0};

  // Sends one event now.
  void send(const std::string& current, const std::string& phase);
  // Sends when 200 ms have passed since the last event sent by any thread.
  void send_limited(const std::string& current, const std::string& phase);
  int64_t elapsed_ms() const;

 private:
  int64_t start_ns_;
};

// Per-run context.
class RunCtx {
 public:
  RunCtx(platform::LandingFs& fs, std::string canonical_root);
  platform::LandingFs& fs;
  const std::string root;
  std::optional<dev_t> root_dev;
  bool tag_all = true;
  std::vector<std::pair<std::string, dev_t>> source_mounts;

  // Creates a folder (and its parents) below the root, once per run.
  std::optional<FileErr> ensure_dir(const std::string& dir);
  // A failure when the backup root is no longer the volume the run began on. On Linux a mount
  // point stays behind as an empty folder of the disk beneath it when a drive goes away, so
  // without this test the rest of a run would land there and be reported as copied.
  std::optional<FileErr> check_root(const std::string& rel) const;
  // Turns a plain failure into a run-stopping one when the backup or the source drive is gone.
  FileErr escalate(FileErr e, const std::string& source) const;

 private:
  std::mutex mu_;
  std::set<std::string> made_;
};

// Removes an unfinished copy that did not land, unless disarmed.
class PartialGuard {
 public:
  PartialGuard() = default;
  PartialGuard(platform::LandingFs* fs, std::string path) : fs_(fs), path_(std::move(path)), armed_(true) {}
  PartialGuard(PartialGuard&& o) noexcept : fs_(o.fs_), path_(std::move(o.path_)), armed_(o.armed_) {
    o.armed_ = false;
  }
  PartialGuard& operator=(PartialGuard&& o) noexcept;
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;
  ~PartialGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const std::string& path() const { return path_; }

 private:
  platform::LandingFs* fs_ = nullptr;
  std::string path_;
  bool armed_ = false;
};

struct Written {
  std::string partial;
  std::string checksum;
  PartialGuard guard;
  std::optional<struct timespec> src_mtime;
  size_t index = 0;
  uint64_t bytes = 0;
  bool big = false;
};

// What one write ended with: written, cancelled (nullopt value with no error) or an error.
struct WriteResult {
  std::optional<Written> written;
  std::optional<FileErr> error;
  bool cancelled() const { return !written && !error; }
};

// Reads one source file at a time ahead of its writer, on a thread of its own, into a ring of
// aligned chunks, so the source drive keeps reading while the copy is being written. Reads go
// through the landing layer; nothing is read past the file the writer is on.
class ReadAhead {
 public:
  struct Chunk {
    const char* data = nullptr;
    size_t size = 0;  // 0 (without error) at the end of the file
    int error = 0;
  };
  explicit ReadAhead(platform::LandingFs& fs);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Starts reading fd from its current offset; the time spent reading is added to `read_ns`.
  void begin(int fd, std::atomic<uint64_t>& read_ns);
  // The next chunk of the file, in order; it stays valid until the next call or `end`.
  Chunk next();
  // Stops reading the file; on return the reading thread no longer touches its descriptor.
  void end();

 private:
  void run();
  platform::LandingFs& fs_;
  std::vector<platform::AlignedBuffer> bufs_;
  std::vector<Chunk> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t>* read_ns_ = nullptr;
  int fd_ = -1;
  uint64_t filled_ = 0, taken_ = 0;  // chunks read and chunks handed over, of this file
  bool holding_ = false, active_ = false, at_end_ = false, busy_ = false, quit_ = false;
  std::thread thread_;
};

WriteResult write_partial(const CopyItem& item, size_t index, Progress& prog, Timings& t, RunCtx& ctx,
                          ReadAhead& reader);

bool changed_while_copying(const struct stat& before, const struct stat& after, uint64_t bytes);

// The checksum of a file read back from the medium; nullopt value without error when cancelled.
struct HashResult {
  std::optional<std::string> checksum;
  std::optional<FileErr> error;
};
HashResult hash_file_uncached(platform::LandingFs& fs, const std::string& path, Progress& prog,
                              const std::string& current, platform::AlignedBuffer& buf);

// Atomic rename that never replaces: true landed, false something is at `to`.
Result<bool> rename_no_replace(platform::LandingFs& fs, const std::string& from, const std::string& to);

// Moves the unfinished copy to `dest`, keeping the file that was there at `superseded`.
std::optional<FileErr> land_replacing(platform::LandingFs& fs, const std::string& partial, const std::string& dest,
                                      const std::string& superseded, const std::string& rel, PartialGuard& guard);
std::optional<FileErr> land_two_step(platform::LandingFs& fs, const std::string& partial, const std::string& dest,
                                     const std::string& superseded, const std::string& rel, PartialGuard& guard);

struct Landed {
  std::string path;
  std::optional<std::string> superseded;
  std::optional<int64_t> src_mtime_ms;
  std::optional<int64_t> dest_mtime_ms;
  bool metadata_ok = false;
  bool time_kept = true;  // the landed file's modification time reads back as the source's
};
// The landings of one written file whose verification ended.
Result<Landed> land_plain(platform::LandingFs& fs, Written& w, const CopyItem& item, Timings& t);
Result<Landed> land_replacing_item(platform::LandingFs& fs, Written& w, const CopyItem& item, Timings& t, RunCtx& ctx);
Result<Landed> land_unverified(platform::LandingFs& fs, Written& w, const CopyItem& item, Timings& t);
// The ".unverified" name of attempt k (1-based) for a file name.
std::string unverified_name(const std::string& name, int k);

void untag_landed(platform::LandingFs& fs, const std::string& path);
bool carry_metadata(platform::LandingFs& fs, const std::string& source, const std::string& landed,
                    const std::optional<struct timespec>& src_mtime);

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(platform::LandingFs& fs, const std::string& path);

// ---- the copy run ----

// Runs one copy (the command copy_backup_files without its claim of the copy slot).
Result<ojson> copy_inner(bool emit, const std::vector<CopyItem>& items, const std::string& root, uint32_t workers,
                         bool read_back, uint64_t gen);

// ---- maintenance ----

std::string damaged_aside_path(const std::string& target);
std::string unused_journal_path(const std::string& folder, const std::string& name);

// ---- helpers shared by the files of this module ----

std::string sys_text(int errnum);  // "<strerror> (os error N)"
// Case-sensitive component-wise prefix test on paths as given.
bool starts_with_path(const std::string& path, const std::string& prefix);
std::string parent_of(const std::string& path);
std::string file_name_of(const std::string& path);
std::optional<int64_t> to_ms(const struct timespec& ts);

}  // namespace fc::backupcopy
