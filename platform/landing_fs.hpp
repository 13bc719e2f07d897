#pragma once
// The one narrow file-system interface through which backup copies are written, flushed, read
// back and landed. Every call answers 0 or the errno value of its failure, so that a test
// double can fail any single step on demand (a full disk, a vanished device, a refused rename
// or link) or change the disk between two steps. `landing_fs()` is the instance in use: the
// real POSIX one unless a test installed another with `set_landing_fs`.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fc::platform {

// A heap buffer aligned for uncached (O_DIRECT) transfers; its size is a multiple of 4096.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  // Grows (never shrinks) to at least n bytes, zero-filled.
  void grow(size_t n);
  char* data() { return p_; }
  size_t size() const { return n_; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

// A descriptor opened for an uncached read-back.
struct ReadBackFile {
  int fd = -1;
  bool direct = false;  // reads bypass the cache (O_DIRECT); else the cache was dropped first
};

class LandingFs {
 public:
  virtual ~LandingFs() = default;

  // Opens for reading, following links.
  virtual int open_read(const std::string& path, int& fd) = 0;
  // Creates exclusively, write-only, never through a final link; mode before the umask.
  virtual int create_excl(const std::string& path, mode_t mode, int& fd) = 0;
  virtual int fstat(int fd, struct stat& st) = 0;
  virtual int stat(const std::string& path, struct stat& st) = 0;
  virtual int lstat(const std::string& path, struct stat& st) = 0;
  // One read of at most n bytes (retried while interrupted); got = 0 at the end of the file.
  virtual int read(int fd, void* buf, size_t n, size_t& got) = 0;
  // Writes all n bytes.
  virtual int write_all(int fd, const void* buf, size_t n) = 0;
  // Starts writing the file's dirty pages of [off, off + n) to the disk without waiting for
  // them; a hint that lets the writing of a copy overlap its reading. The flush that follows
  // reports any failure.
  virtual int start_writeback(int fd, uint64_t off, uint64_t n) = 0;
  // Commits the file's bytes to permanent storage: fsync of the file, then of its folder.
  virtual int full_fsync(int fd, const std::string& path) = 0;
  virtual int close(int fd) = 0;
  virtual int unlink(const std::string& path) = 0;
  // Creates the folder and every missing parent, mode 0777 before the umask.
  virtual int mkdirs(const std::string& path) = 0;
  virtual int realpath(const std::string& path, std::string& out) = 0;
  virtual int set_xattr(int fd, const std::string& name, const std::string& value) = 0;
  // Removes an attribute without following a final link.
  virtual int remove_xattr(const std::string& path, const std::string& name) = 0;
  // Atomic rename that fails with EEXIST when something is at `to` (RENAME_NOREPLACE).
  virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;
  // Atomic swap of two existing names (RENAME_EXCHANGE).
  virtual int rename_exchange(const std::string& a, const std::string& b) = 0;
  virtual int rename_plain(const std::string& from, const std::string& to) = 0;
  // Hard link of `from` at `to`, never following a final link of `from`.
  virtual int link(const std::string& from, const std::string& to) = 0;
  // Drops the cached pages of a descriptor whose bytes are on the disk.
  virtual int drop_cache(int fd) = 0;
  // Opens for a read-back that reaches the medium: O_DIRECT where the volume allows it, else
  // a normal descriptor whose cached pages were flushed and dropped.
  virtual int open_read_back(const std::string& path, ReadBackFile& f) = 0;
  // One read of a read-back descriptor into an aligned buffer; n is a multiple of 4096.
  virtual int read_back(ReadBackFile& f, char* buf, size_t n, size_t& got) = 0;
  // Copies permissions and extended attributes (except `skip_attr`) from one file to another.
  virtual int copy_metadata(const std::string& from, const std::string& to, const std::string& skip_attr) = 0;
  // Sets only the modification time, leaving the access time alone.
  virtual int set_mtime(const std::string& path, const struct timespec& mtime) = 0;
};

// The POSIX implementation.
LandingFs& real_landing_fs();
// The instance in use by every copy, restore and re-arrangement started from now on.
LandingFs& landing_fs();
// Installs another instance (tests); nullptr restores the real one. The instance must outlive
// every run that picked it up.
void set_landing_fs(LandingFs* fs);

}  // namespace fc::platform
