#pragma once
// XXH64 with seed 0, written as 16 lower-case hexadecimal digits.
#include <cstdint>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace fc {

std::string hex16(uint64_t v);

inline uint64_t xxh64(std::string_view bytes, uint64_t seed = 0) {
  return XXH64(bytes.data(), bytes.size(), seed);
}

// Streaming XXH64 over a file's bytes.
class Xxh64Stream {
 public:
  Xxh64Stream() : st_(XXH64_createState()) { XXH64_reset(st_, 0); }
  ~Xxh64Stream() { XXH64_freeState(st_); }
  Xxh64Stream(const Xxh64Stream&) = delete;
  Xxh64Stream& operator=(const Xxh64Stream&) = delete;

  void update(const void* p, size_t n) { XXH64_update(st_, p, n); }
  uint64_t digest() const { return XXH64_digest(st_); }

 private:
  XXH64_state_t* st_;
};

}  // namespace fc
