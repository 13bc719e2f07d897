/*
 * Lists a folder's direct entries with their kind, size, times and flags, by a fast route or a
 * slower portable one. The fast route reads raw directory records in batches and calls statx only
 * when the record's type does not already settle the kind; the slow one takes names from readdir
 * and calls statx for each name that is not skipped. Both fill entries through the same helpers.
 * If the fast route fails midway its partial result is dropped and the slow one starts from an
 * empty list, so the two are never mixed.
 */
#include "snapshots/bulkdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/file_probe.hpp"
#include "snapshots/snapshot.hpp"

namespace fc::bulkdir {

namespace {

constexpr size_t kBatchBytes = 262144;

// Closes its descriptor when it goes out of scope. A copy would close the same descriptor twice,
// so build it in place.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The maximal-subpart rule: an invalid sequence's longest valid prefix is one replacement.
size_t invalid_run(std::string_view s, size_t i) {
  // The lead byte sets the length and the range of the second byte, which excludes overlong forms,
  // surrogates and values above U+10FFFF. For E2 82 41, 82 fits but 41 does not, so the run is 2
  // and the 41 is decoded afresh. For E0 80, 80 is below A0, so the run is 1.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 1;
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
  }
  return k;
}

// Each field is copied only if statx reports it as filled in, so an inode number already taken
// from the directory record survives otherwise.
void fill_from_statx(Entry& e, const struct statx& sx) {
  if (sx.stx_mask & STATX_TYPE) {
    if (S_ISREG(sx.stx_mode)) e.kind = kFile;
    else if (S_ISDIR(sx.stx_mode)) e.kind = kFolder;
    else e.kind = kOther;
  }
  if (sx.stx_mask & STATX_INO) e.file_id = sx.stx_ino;
  // Folders stop here, which keeps their size and blocks at 0 and their times unset.
  if (e.kind == kFolder) return;
  if (sx.stx_mask & STATX_SIZE) e.size = sx.stx_size;
  if (sx.stx_mask & STATX_BLOCKS) e.blocks = sx.stx_blocks;
  if ((sx.stx_mask & STATX_MTIME) && sx.stx_mtime.tv_sec >= 0)
    e.mtime_ms = to_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // A creation time of 0 seconds counts as unknown, while a modification time of 0 is kept.
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec > 0)
    e.crtime_ms = to_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if ((sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (sx.stx_attributes & STATX_ATTR_COMPRESSED))
    e.flags |= platform::kFlagCompressed;
}

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_BTIME;

// The name is resolved against the open folder, and a link is described itself, not its target.
bool stat_entry(int dirfd, const std::string& name, Entry& e) {
  struct statx sx {};
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, kStatxMask, &sx) != 0)
    return false;
  fill_from_statx(e, sx);
  return true;
}

void add_probe_flags(const std::string& dir, Entry& e) {
  auto& p = platform::probe();
  if (p.reports_flags()) e.flags |= p.flags(dir == "/" ? "/" + e.name : dir + "/" + e.name);
}

}  // namespace

// The division truncates: 5 s and 1999999 ns give 5001.
int64_t to_ms(int64_t sec, int64_t nsec) { return sec * 1000 + (nsec < 0 ? 0 : nsec / 1000000); }

std::optional<int64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string lossy_utf8(std::string_view raw) {
  if (valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size();) {
    char32_t cp;
    size_t n = decode_utf8(raw, i, cp);
    if (n) {
      out.append(raw.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // The run is at least 1, so the loop always advances.
      i += invalid_run(raw, i);
    }
  }
  return out;
}

std::string Entry::text_name() const { return name_text(name); }

std::optional<std::vector<Entry>> read(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return std::nullopt;
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::nullopt;
  // One zero-filled batch buffer per thread, reused for every folder that thread lists.
  thread_local std::unique_ptr<char[]> batch(new char[kBatchBytes]());
  char* const buf = batch.get();
  std::vector<Entry> out;
  for (;;) {
    long n = ::syscall(SYS_getdents64, d.fd, buf, kBatchBytes);
    if (n < 0) {
      // Saved first, since the calls below may change errno.
      int e = errno;
      if (e == EINTR) continue;
      if (std::getenv("FC_BULK_DEBUG"))
        log::warn("desktop_lib::bulkdir", "getdents64 " + dir + ": " + os_error_text(e));
      return std::nullopt;
    }
    if (n == 0) return out;
    size_t records = 0;
    // Counts the records to reserve space once per batch; the second pass reports malformed ones.
    detail::for_each_dirent(buf, static_cast<size_t>(n), [&](uint64_t, uint8_t, std::string_view) { ++records; });
    out.reserve(out.size() + records);
    bool ok =
        detail::for_each_dirent(buf, static_cast<size_t>(n), [&](uint64_t ino, uint8_t type, std::string_view name) {
          if (name == "." || name == "..") return;
          Entry e;
          e.name.assign(name);
          e.file_id = ino;
          switch (type) {
            case DT_DIR: e.kind = kFolder; break;
            case DT_LNK:
            case DT_FIFO:
            case DT_SOCK:
            case DT_CHR:
            case DT_BLK: e.kind = kOther; break;
            default:
              // Regular files (and file systems that do not give the type) need their metadata.
              if (!stat_entry(d.fd, e.name, e)) return;  // an entry that fails alone is dropped
          }
          add_probe_flags(dir, e);
          out.push_back(std::move(e));
        });
    if (!ok) return std::nullopt;
  }
}

std::vector<Entry> read_slow(const std::string& dir) {
  std::vector<Entry> out;
  DIR* dp = ::opendir(dir.c_str());
  if (!dp) return out;
  int dfd = ::dirfd(dp);
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dp);
    if (!de) break;
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = std::move(name);
    // Skipped names stay in the list as kOther, without a metadata read.
    if (snapshot::is_skipped(e.name)) {
      e.kind = kOther;
      out.push_back(std::move(e));
      continue;
    }
    if (!stat_entry(dfd, e.name, e)) continue;
    add_probe_flags(dir, e);
    out.push_back(std::move(e));
  }
  ::closedir(dp);
  return out;
}

Listing list_dir(const std::string& dir) {
  if (auto fast = read(dir)) return {std::move(*fast), true};
  DIR* dp = ::opendir(dir.c_str());
  // Meaningful only when opendir failed, and read before another call can overwrite it.
  int e = errno;
  if (dp) {
    ::closedir(dp);
    return {read_slow(dir), true};
  }
  if (e == EDEADLK) return {read_slow(dir), true};
  return {{}, false};
}

}  // namespace fc::bulkdir
