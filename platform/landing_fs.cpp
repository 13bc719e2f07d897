/*
 * Implements the landing interface with direct POSIX and Linux calls, turning each failure into an
 * errno value as the result. Durability takes two steps, the file's fsync and then its folder's,
 * and a read-back avoids the page cache through O_DIRECT or by dropping cached pages. An atomic
 * pointer chooses between the shared real instance and an installed override, which is not owned
 * here.
 */
#include "platform/landing_fs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace fc::platform {
namespace {

// Goes through syscall, so no C library wrapper is needed. A kernel or volume without support for
// the flags answers with an error, never with a plain rename.
int renameat2_call(const std::string& from, const std::string& to, unsigned flags) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  return errno;
}

// A bare name such as "a.txt" has an empty parent, so "." is returned to give fsync_dir something
// it can open.
std::string parent_dir(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

int fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some volumes (FUSE, vfat) cannot sync a folder; the file's own sync is what matters.
    if (errno != EINVAL && errno != ENOTSUP && errno != EROFS) rc = errno;
    break;
  }
  ::close(fd);
  return rc;
}

class PosixLandingFs final : public LandingFs {
 public:
  int open_read(const std::string& path, int& fd) override {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
  }
  // With O_EXCL, anything already at the path gives EEXIST, a dangling link included.
  int create_excl(const std::string& path, mode_t mode, int& fd) override {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd < 0 ? errno : 0;
  }
  int fstat(int fd, struct stat& st) override { return ::fstat(fd, &st) == 0 ? 0 : errno; }
  int stat(const std::string& path, struct stat& st) override { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }
  int lstat(const std::string& path, struct stat& st) override { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }
  // got is set only on success, so callers must check the result before using it.
  int read(int fd, void* buf, size_t n, size_t& got) override {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) {
        got = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  // Only queues data pages: neither metadata nor the drive's own cache is flushed, so full_fsync
  // is still needed.
  int start_writeback(int fd, uint64_t off, uint64_t n) override {
    if (::sync_file_range(fd, static_cast<off64_t>(off), static_cast<off64_t>(n), SYNC_FILE_RANGE_WRITE) == 0) return 0;
    return errno;
  }
  // A write may take fewer bytes than asked: if 3000 of 8192 are accepted, the next pass sends the
  // remaining 5192.
  int write_all(int fd, const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // No progress and no error would loop forever, so it counts as an I/O failure.
      if (w == 0) return EIO;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return 0;
  }
  int full_fsync(int fd, const std::string& path) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return errno;
    }
    // The file's sync does not cover its directory entry; without this one, a crash could lose the
    // name.
    return fsync_dir(parent_dir(path));
  }
  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one just opened by another thread.
  int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
  int mkdirs(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec) return 0;
    // A failure must never be returned as 0, so an error without a value becomes EIO.
    return ec.value() ? ec.value() : EIO;
  }
  int realpath(const std::string& path, std::string& out) override {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return errno;
    out = buf;
    return 0;
  }
  int set_xattr(int fd, const std::string& name, const std::string& value) override {
    return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
  }
  int remove_xattr(const std::string& path, const std::string& name) override {
    return ::lremovexattr(path.c_str(), name.c_str()) == 0 ? 0 : errno;
  }
  int rename_noreplace(const std::string& from, const std::string& to) override {
    return renameat2_call(from, to, RENAME_NOREPLACE);
  }
  int rename_exchange(const std::string& a, const std::string& b) override {
    return renameat2_call(a, b, RENAME_EXCHANGE);
  }
  int rename_plain(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int link(const std::string& from, const std::string& to) override {
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
  }
  // posix_fadvise returns the error number and leaves errno alone. Dirty pages are not dropped, so
  // the file must be flushed first.
  int drop_cache(int fd) override { return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }
  int open_read_back(const std::string& path, ReadBackFile& f) override {
    f = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd >= 0) {
      f.fd = fd;
      f.direct = true;
      return 0;
    }
    // These codes mean the volume refuses O_DIRECT. Other failures, such as a missing file, are
    // returned without trying the fallback.
    if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    return open_cached_fallback(path, f);
  }
  // Reads once, and on a refused direct transfer switches the descriptor to cached reads and tries
  // again. Clearing f.direct lets this happen only once per file, so a later EINVAL is returned.
  int read_back(ReadBackFile& f, char* buf, size_t n, size_t& got) override {
    for (;;) {
      ssize_t r = ::read(f.fd, buf, n);
      if (r >= 0) {
        got = static_cast<size_t>(r);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EINVAL && f.direct) {
        // The volume accepted O_DIRECT at open but refuses the transfer (some FUSE mounts):
        // go on with the cache dropped, from the same offset.
        off_t at = ::lseek(f.fd, 0, SEEK_CUR);
        int flags = ::fcntl(f.fd, F_GETFL);
        // The failed read did not move the offset, so a refusal at 8192 resumes at 8192.
        if (at < 0 || flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_DIRECT) != 0) return EINVAL;
        f.direct = false;
        ::fsync(f.fd);
        ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
        continue;
      }
      return errno;
    }
  }
  // Keeps going after a failed step and returns the first error it recorded, so one refused
  // attribute does not stop the others. An unreadable source ends it at once.
  int copy_metadata(const std::string& from, const std::string& to, const std::string& skip_attr) override {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return errno;
    int rc = 0;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) rc = errno;
    ssize_t len = ::listxattr(from.c_str(), nullptr, 0);
    if (len < 0) {
      if (errno != ENOTSUP && errno != EOPNOTSUPP) rc = rc ? rc : errno;
      return rc;
    }
    // The extra byte keeps the buffer non-empty when there are no attributes; a size of 0 would
    // ask for the length again.
    std::vector<char> names(static_cast<size_t>(len) + 1);
    len = ::listxattr(from.c_str(), names.data(), names.size());
    if (len < 0) return rc ? rc : errno;
    // The list is a run of NUL-terminated names. For "user.a" and "user.bc", len is 15 and i goes
    // 0, 7, 15.
    for (ssize_t i = 0; i < len;) {
      std::string name(names.data() + i);
      i += static_cast<ssize_t>(name.size()) + 1;
      if (name.empty() || name == skip_attr) continue;
      ssize_t vl = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
      // An attribute that disappears or cannot be read after the listing is skipped without an
      // error.
      if (vl < 0) continue;
      std::vector<char> val(static_cast<size_t>(vl));
      vl = ::getxattr(from.c_str(), name.c_str(), val.data(), val.size());
      if (vl < 0) continue;
      if (::lsetxattr(to.c_str(), name.c_str(), val.data(), static_cast<size_t>(vl), 0) != 0 && !rc &&
          errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM)
        rc = errno;
    }
    return rc;
  }
  int set_mtime(const std::string& path, const struct timespec& mtime) override {
    struct timespec ts[2];
    // UTIME_OMIT leaves the access time as it is. A final link gets the new time itself, not its
    // target.
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = mtime;
    return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

 private:
  // The fsync comes first because POSIX_FADV_DONTNEED leaves dirty pages in the cache.
  static int open_cached_fallback(const std::string& path, ReadBackFile& f) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    f.fd = fd;
    f.direct = false;
    return 0;
  }
};

std::atomic<LandingFs*> g_override{nullptr};

}  // namespace

AlignedBuffer::~AlignedBuffer() { std::free(p_); }

// Rounds up to whole 4096-byte blocks: 5000 becomes 8192. Growing discards the old contents and
// invalidates earlier data() pointers. If the allocation fails, it throws before the old buffer is
// touched.
void AlignedBuffer::grow(size_t n) {
  n = (n + 4095) / 4096 * 4096;
  if (n <= n_) return;
  void* p = nullptr;
  if (::posix_memalign(&p, 4096, n) != 0) throw std::bad_alloc();
  std::memset(p, 0, n);
  std::free(p_);
  p_ = static_cast<char*>(p);
  n_ = n;
}

LandingFs& real_landing_fs() {
  static PosixLandingFs fs;
  return fs;
}

LandingFs& landing_fs() {
  // The acquire pairs with the release in set_landing_fs, so a thread that sees the pointer also
  // sees the finished object behind it.
  LandingFs* o = g_override.load(std::memory_order_acquire);
  return o ? *o : real_landing_fs();
}

void set_landing_fs(LandingFs* fs) { g_override.store(fs, std::memory_order_release); }

}  // namespace fc::platform
