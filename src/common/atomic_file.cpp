/*
 * Writes whole files by way of a temporary neighbour and a rename, reads whole files into a
 * string, and makes folders that only their owner can enter. Failures come back as error results,
 * with errno saved before any cleanup, since close and unlink may overwrite it. Both readers hand
 * their descriptor to read_to_end, which closes it on every path, so they must not close it again.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace fc {
namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

void sync_dir(const fs::path& dir) {
  // The parent of a bare file name is empty, which open would refuse, so the current folder stands
  // in.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

std::string unique_suffix() {
  // The process id tells processes apart and the counter tells calls within one apart, across
  // threads too.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << ::getpid() << '-' << counter.fetch_add(1) << '-' << std::hex << (rng() & 0xffffffffu);
  return s.str();
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions opts) {
  fs::path dir = path.parent_path();
  if (opts.create_parents && !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
  }
  // The temporary file sits beside the target because rename cannot cross file systems.
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + unique_suffix());
  // O_EXCL makes the open fail if the name is already taken, so no existing file is overwritten.
  // The umask may narrow the mode further.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.owner_only ? 0600 : 0644);
  if (fd < 0) return err(os_error_text(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(os_error_text(e));
    }
    // A write may take only part of the bytes: if 60 of 100 go out, p moves on 60 and 40 are left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the target's name on
  // contents that were never stored.
  if (opts.sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  // close can still report a delayed write error, and at this point the old target is untouched.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  if (opts.sync) sync_dir(dir);
  return {};
}

Status make_private_dir(const fs::path& dir) {
  if (dir.empty()) return err("No folder was given.");
  // The missing folders, nearest the root first, each made 0700 as it is created.
  std::vector<fs::path> missing;
  std::error_code ec;
  // With only /a present, /a/b/c collects /a/b/c and then /a/b; the loop below walks the list
  // backwards so each parent exists first.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this stop the climb would never end.
    if (p == p.parent_path()) break;
  }
  // EEXIST is accepted because another process may have made the folder meanwhile; the checks
  // below still insist that dir is a folder.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
  return {};
}

namespace {

// Reads fd to its end into out, refusing to hold more than max_bytes; the descriptor is
// closed either way.
Status read_to_end(int fd, uint64_t max_bytes, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds the cap, while a file of exactly max_bytes
    // passes.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return err("file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string out;
  FC_TRY(read_to_end(fd, UINT64_MAX, out));
  return out;
}

Result<std::string> read_regular_file(const fs::path& path, uint64_t max_bytes) {
  // open would stop at the NUL and reach a different, shorter path.
  if (path.native().find('\0') != std::string::npos) return err("path contains a NUL byte");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return err("file is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string out;
  // Reached only after the size check, so the reservation stays within max_bytes.
  out.reserve(static_cast<size_t>(st.st_size));
  FC_TRY(read_to_end(fd, max_bytes, out));
  return out;
}

}  // namespace fc
