#pragma once
// What the NeoFinder import's files share (not for use outside src/catalog/neofinder_*.cpp):
// minute stamps, and a catalogue file opened or read whole within the import's limits.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/neofinder_import.hpp"
#include "common/result.hpp"

namespace fc::neofinder {

inline bool valid_minutes(uint32_t m) { return m >= 1 && m <= kMaxMinutes; }
inline int64_t local_seconds(uint32_t m) { return int64_t(m) * 60 - kEpoch1960Offset; }

// The bytes of a catalogue file, read straight into memory of their own that is mapped in one
// go: a catalogue of a million items is over 100 MB, and faulting that in page by page (or
// copying it through a small buffer) costs more than reading it. (Huge pages are not asked
// for: on a busy machine the kernel compacts memory to find them, which costs far more.)
class CatalogBytes {
 public:
  CatalogBytes() = default;
  CatalogBytes(CatalogBytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  CatalogBytes& operator=(CatalogBytes&&) = delete;
  ~CatalogBytes() {
    if (p_) ::munmap(p_, cap_);
  }
  std::string_view view() const { return {p_, size_}; }

  // Room for at least `bytes`, keeping what was read; false when no memory.
  bool reserve(size_t bytes) {
    constexpr size_t kStep = 1u << 16;
    size_t cap = (bytes + kStep - 1) / kStep * kStep;
    if (cap <= cap_) return true;
    void* p = p_ ? ::mremap(p_, cap_, cap, MREMAP_MAYMOVE)
                 : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return false;
    p_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }
  char* end() { return p_ + size_; }
  size_t room() const { return cap_ - size_; }
  void grew(size_t n) { size_ += n; }

 private:
  char* p_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

inline Error cannot_open(const std::string& why) { return err("This catalog couldn't be opened: " + why + "."); }

// An open catalogue file and its size when opened.
struct CatalogFile {
  int fd = -1;
  uint64_t size = 0;
  CatalogFile() = default;
  CatalogFile(CatalogFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  CatalogFile& operator=(CatalogFile&&) = delete;
  ~CatalogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The catalogue file opened, or the could-not-open sentence. Only a regular file of at most
// kMaxCatalogBytes is opened, without blocking (the checks and texts of read_regular_file).
Result<CatalogFile> open_catalog(const std::string& path);
// The catalogue file's bytes, or the could-not-open sentence.
Result<CatalogBytes> read_catalog(const std::string& path);

inline uint32_t le32_at(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
inline uint32_t le32_at(std::string_view s, size_t at) { return le32_at(s.data() + at); }

}  // namespace fc::neofinder
