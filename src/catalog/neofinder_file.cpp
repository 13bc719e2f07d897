// Opening and reading catalogue files for the NeoFinder import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "catalog/neofinder_file.hpp"
#include "common/atomic_file.hpp"

namespace fc::neofinder {

Result<CatalogFile> open_catalog(const std::string& path) {
  // c_str() ends at the first NUL, so a path holding one would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return cannot_open("path contains a NUL byte");
  CatalogFile f;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open before the regular-file check
  // below can refuse it.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.fd < 0) return cannot_open(os_error_text(errno));
  struct stat st {};
  // Asking the descriptor rather than the path ties type and size to the file that is read, even
  // if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return cannot_open(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return cannot_open("not a regular file");
  f.size = static_cast<uint64_t>(st.st_size);
  if (f.size > kMaxCatalogBytes)
    return cannot_open("file is larger than " + std::to_string(kMaxCatalogBytes) + " bytes");
  return f;
}

Result<CatalogBytes> read_catalog(const std::string& path) {
  auto f = open_catalog(path);
  if (!f) return err(f.error());
  CatalogBytes b;
  // One byte more than the size, so a file that grew is seen and read on.
  if (!b.reserve(static_cast<size_t>(f->size) + 1)) return cannot_open(os_error_text(ENOMEM));
  for (;;) {
    // The first reserve gives at least 65536 bytes, so a full buffer is never empty and doubling
    // always makes room.
    if (b.room() == 0 && !b.reserve(b.view().size() * 2)) return cannot_open(os_error_text(ENOMEM));
    ssize_t n = ::read(f->fd, b.end(), std::min<size_t>(b.room(), 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_open(os_error_text(errno));
    }
    if (n == 0) break;
    b.grew(static_cast<size_t>(n));
    // The size checked at opening may be outdated, so the limit is applied again to what was
    // really read.
    if (b.view().size() > kMaxCatalogBytes)
      return cannot_open("file is larger than " + std::to_string(kMaxCatalogBytes) + " bytes");
  }
  return b;
}

}  // namespace fc::neofinder
