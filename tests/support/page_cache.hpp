#pragma once
// What of a file the page cache holds, and asking the system to drop it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace fc::test {

// Fraction of the file's pages in the page cache.
inline double resident_fraction(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t n = (static_cast<size_t>(st.st_size) + page - 1) / page;
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  std::vector<unsigned char> v(n);
  ::mincore(m, static_cast<size_t>(st.st_size), v.data());
  ::munmap(m, static_cast<size_t>(st.st_size));
  ::close(fd);
  size_t in = 0;
  for (auto c : v) in += c & 1;
  return static_cast<double>(in) / static_cast<double>(n);
}

// Writes the file's pages out and asks for them to be dropped from the cache.
inline void drop_from_cache(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace fc::test
