#pragma once
// XXH64 with seed 0, written as 16 lower-case hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace fc {

std::string hex16(uint64_t v);

inline uint64_t xxh64(std::string_view bytes, uint64_t seed = 0) { return XXH64(bytes.data(), bytes.size(), seed); }

// Streaming XXH64 (seed 0) over a file's bytes; the same digest as xxh64 of all the bytes at
// once, however they are split. The 32-byte stripes that make up nearly all of a long input go
// through one vector multiply per stripe for all four lanes where the processor's 64-bit
// vector multiply (AVX-512 VL and DQ) is quick, else through the plain four-lane loop.
class Xxh64Stream {
 public:
  Xxh64Stream();
  Xxh64Stream(const Xxh64Stream&) = delete;
  Xxh64Stream& operator=(const Xxh64Stream&) = delete;

  void update(const void* p, size_t n);
  uint64_t digest() const;

  // Every stripe loop this processor can run, the plain one last (for tests, which check each
  // against the others), and the name of the one update runs. Each consumes the whole 32-byte
  // stripes of [p, p + n) into the four lanes and returns the end of what it consumed.
  using Stripes = const unsigned char* (*)(uint64_t* lanes, const unsigned char* p, size_t n);
  struct StripeLoop {
    const char* name;
    Stripes run;
  };
  static size_t stripe_loops(StripeLoop* out, size_t max);
  static const char* stripe_loop_in_use();

 private:
  uint64_t acc_[4];
  uint64_t total_ = 0;
  unsigned char mem_[32];  // the start of a stripe not yet complete
  size_t mem_n_ = 0;
};

}  // namespace fc
