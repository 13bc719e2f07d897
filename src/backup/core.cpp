// What every run of the backup subsystem shares: error kinds, progress, the run context and
// the guard of unfinished copies.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "backup/backupcopy.hpp"
#include "common/events.hpp"
#include "common/hash.hpp"
#include "platform/file_probe.hpp"

namespace fc::backupcopy {
namespace fs = std::filesystem;

// Supplies the parts that the copying threads of a run have in common. Low-level errors are sorted
// into plain, placeholder and fatal ones, and RunCtx can raise a plain one to fatal when a device
// number shows that a drive has gone. Progress holds the counters and limits how often they are
// sent out. Unfinished copies get a name derived from their destination and are deleted by their
// guard unless it was disarmed. RunCtx must be built while the backup drive is present, because
// later checks compare with the device number it records.
uint64_t mono_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

const std::string& partial_attr() {
  static const std::string name = platform::xattr_name(kPartialAttrName);
  return name;
}

// The same destination gives the same name each time. The low 48 bits of the hash fill 12 hex
// digits from the right, so 0x2a becomes .fcp-00000000002a.fcpartial.
std::string partial_name_for(const std::string& dest) {
  uint64_t h = xxh64(dest) & 0xFFFFFFFFFFFFull;
  static const char* hx = "0123456789abcdef";
  std::string digits(12, '0');
  for (int i = 11; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = hx[h & 15];
    h >>= 4;
  }
  return ".fcp-" + digits + ".fcpartial";
}

// Next to the destination, because a rename can't cross from one volume to another.
std::string partial_path_for(const std::string& dest) {
  fs::path parent = fs::path(dest).parent_path();
  if (parent.empty()) return partial_name_for(dest);
  return (parent / partial_name_for(dest)).string();
}

std::string FileErr::message() const {
  if (kind == Kind::placeholder) return kPlaceholderSentence;
  return msg;
}

// A full or vanished drive would fail the following files too, so those errors are fatal. EDEADLK
// means a placeholder just when it comes from reading.
FileErr io_err(int errnum, std::string msg, bool reading) {
  if (errnum == ENOSPC || errnum == EDQUOT) return FileErr::fatal("The backup is full. " + msg);
  if (errnum == ENXIO || errnum == ENODEV) return FileErr::fatal("A drive went away. " + msg);
  if (errnum == EDEADLK && reading) return FileErr::placeholder();
  return FileErr::plain(std::move(msg));
}

void to_json(json& j, const SkippedFile& s) {
  j = json::object();
  j["rel"] = s.rel;
  j["reason"] = s.reason;
}

// ---- progress ----

Progress::Progress(bool emit, uint64_t ft, uint64_t bt, bool rb)
    : emit_events(emit), files_total(ft), bytes_total(bt), read_back(rb), start_ns_(static_cast<int64_t>(mono_ns())) {}

int64_t Progress::elapsed_ms() const { return (static_cast<int64_t>(mono_ns()) - start_ns_) / 1000000; }

void Progress::send(const std::string& current, const std::string& phase) {
  events.fetch_add(1, std::memory_order_relaxed);
  if (!emit_events) return;
  ojson p;
  p["files_done"] = files_done.load();
  p["files_total"] = files_total;
  p["bytes_done"] = bytes_done.load();
  p["bytes_total"] = bytes_total;
  p["bytes_verified"] = bytes_verified.load();
  p["read_back"] = read_back;
  p["files_written"] = files_written.load();
  p["current"] = current;
  p["phase"] = phase;
  // A progress event that can't be delivered must not end the copy.
  try {
    events::emit("backupcopy://progress", json(p));
  } catch (...) {
  }
}

void Progress::send_limited(const std::string& current, const std::string& phase) {
  int64_t now = elapsed_ms();
  int64_t last = last_emit_ms.load(std::memory_order_relaxed);
  int64_t gap = now - last;
  if (gap < 0) gap = 0;
  if (gap < 200) return;
  // Several threads may get here after the same 200 ms, and the exchange lets one of them send.
  // With the last event at 1000, a call at 1150 returns early and one at 1200 may send.
  if (!last_emit_ms.compare_exchange_strong(last, now)) return;
  send(current, phase);
}

// ---- run context ----

RunCtx::RunCtx(platform::LandingFs& f, std::string canonical_root) : fs(f), root(std::move(canonical_root)) {
  struct stat st {};
  // If this fails, root_dev stays empty and the later checks for a vanished backup drive are
  // skipped.
  if (!root.empty() && fs.stat(root, st) == 0) root_dev = st.st_dev;
}

std::optional<FileErr> RunCtx::ensure_dir(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    if (made_.count(dir)) return std::nullopt;
  }
  // Runs without the lock, so a slow drive doesn't hold up threads that need other folders. Two
  // threads may make the same folder, and the second insert changes nothing.
  if (int e = fs.mkdirs(dir)) return io_err(e, "Couldn't make the folder " + dir + ": " + sys_text(e), false);
  std::string canon;
  if (int e = fs.realpath(dir, canon)) return io_err(e, "Couldn't resolve " + dir + ": " + sys_text(e), false);
  // Tested on the resolved path, as a link along the way can lead out of the backup. A refused
  // folder isn't remembered.
  if (!root.empty() && !starts_with_path(canon, root)) return FileErr::plain("That destination is outside the backup.");
  std::lock_guard lk(mu_);
  made_.insert(dir);
  return std::nullopt;
}

std::optional<FileErr> RunCtx::check_root(const std::string& rel) const {
  if (!root_dev) return std::nullopt;
  struct stat st {};
  // A mount folder left behind still answers stat, but with another device number.
  if (fs.stat(root, st) == 0 && st.st_dev == *root_dev) return std::nullopt;
  return FileErr::fatal("The backup drive went away. " + rel + " was not copied.");
}

FileErr RunCtx::escalate(FileErr e, const std::string& source) const {
  if (e.kind != FileErr::Kind::plain) return e;
  if (root_dev) {
    struct stat st {};
    if (fs.stat(root, st) != 0 || st.st_dev != *root_dev) return FileErr::fatal("The backup drive went away. " + e.msg);
  }
  const std::pair<std::string, dev_t>* best = nullptr;
  size_t best_depth = 0;
  for (const auto& m : source_mounts) {
    if (!starts_with_path(source, m.first)) continue;
    size_t depth = 0;
    for (const auto& part : fs::path(m.first)) depth += part.empty() ? 0 : 1;
    // The deepest matching mount wins: for /Volumes/A/x, /Volumes/A with 3 parts beats / with 1.
    if (!best || depth > best_depth) {
      best = &m;
      best_depth = depth;
    }
  }
  if (best) {
    struct stat st {};
    if (fs.stat(best->first, st) != 0 || st.st_dev != best->second)
      return FileErr::fatal("The source drive went away. " + e.msg);
  }
  return e;
}

// ---- guard ----

PartialGuard& PartialGuard::operator=(PartialGuard&& o) noexcept {
  if (this != &o) {
    // The file guarded until now is deleted before the other guard's file is taken over. Disarming
    // the other one leaves a single owner.
    if (armed_ && fs_) fs_->unlink(path_);
    fs_ = o.fs_;
    path_ = std::move(o.path_);
    armed_ = o.armed_;
    o.armed_ = false;
  }
  return *this;
}

PartialGuard::~PartialGuard() {
  if (armed_ && fs_) fs_->unlink(path_);
}

}  // namespace fc::backupcopy
