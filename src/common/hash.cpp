/*
 * Computes XXH64 over bytes that arrive in pieces. update runs whole 32-byte stripes through four
 * lanes, using one of two interchangeable loops, and buffers the remainder of under 32 bytes.
 * digest folds lanes, length and remainder together without changing the state, so more bytes may
 * be added after it. The loop is picked once per process from what the processor offers.
 */
#include "common/hash.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FC_XXH64_AVX512 1
#endif

namespace fc {

std::string hex16(uint64_t v) {
  static const char* d = "0123456789abcdef";
  std::string s(16, '0');
  // Filled from the right, lowest four bits first, so leading zeros stay: 0xAB becomes
  // 00000000000000ab.
  for (int i = 15; i >= 0; --i) {
    s[static_cast<size_t>(i)] = d[v & 15];
    v >>= 4;
  }
  return s;
}

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// Little-endian reads, as the digest is defined.
inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  // memcpy because p may have any alignment, where reading through a cast pointer would be
  // undefined.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  return std::rotl(acc, 31) * kP1;
}
inline uint64_t merge_round(uint64_t h, uint64_t acc) {
  h ^= round(0, acc);
  return h * kP1 + kP4;
}

const unsigned char* stripes_plain(uint64_t* acc, const unsigned char* p, size_t n) {
  // Rounds down to whole stripes: 70 bytes give 64, and the last 6 are left to the caller.
  const unsigned char* end = p + n / 32 * 32;
  uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  for (; p < end; p += 32) {
    a0 = round(a0, read64(p));
    a1 = round(a1, read64(p + 8));
    a2 = round(a2, read64(p + 16));
    a3 = round(a3, read64(p + 24));
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
  return p;
}

#ifdef FC_XXH64_AVX512
// The four lanes side by side in one 256-bit register; the input's multiply by kP2 does not
// depend on the lanes, so only add, rotate and one multiply stand between one stripe and the
// next.
__attribute__((target("avx512f,avx512vl,avx512dq"))) const unsigned char* stripes_avx512(uint64_t* acc,
                                                                                         const unsigned char* p,
                                                                                         size_t n) {
  const unsigned char* end = p + n / 32 * 32;
  const __m256i p1 = _mm256_set1_epi64x(static_cast<long long>(kP1));
  const __m256i p2 = _mm256_set1_epi64x(static_cast<long long>(kP2));
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
  for (; p < end; p += 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    a = _mm256_add_epi64(a, _mm256_mullo_epi64(in, p2));
    a = _mm256_mullo_epi64(_mm256_rol_epi64(a, 31), p1);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a);
  return p;
}

bool has_avx512() {
  // Needed if this runs before the static constructors; harmless otherwise.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

// The vector loop pays only where the 64-bit vector multiply is as quick as the scalar one:
// on AMD's processors with AVX-512 (3 cycles). Intel's takes 15, which leaves the loop at
// about half the plain one's speed.
bool vector_loop_pays() { return has_avx512() && __builtin_cpu_is("amd"); }
#endif

const Xxh64Stream::StripeLoop& loop_in_use() {
#ifdef FC_XXH64_AVX512
  using Loop = Xxh64Stream::StripeLoop;
  static const Loop loop = vector_loop_pays() ? Loop{"avx512", stripes_avx512} : Loop{"plain", stripes_plain};
#else
  static const Xxh64Stream::StripeLoop loop{"plain", stripes_plain};
#endif
  return loop;
}

}  // namespace

size_t Xxh64Stream::stripe_loops(StripeLoop* out, size_t max) {
  size_t n = 0;
#ifdef FC_XXH64_AVX512
  // The bound is checked for each entry, so a max of 1 yields just the first loop and a max of 0
  // writes nothing.
  if (n < max && has_avx512()) out[n++] = {"avx512", stripes_avx512};
#endif
  if (n < max) out[n++] = {"plain", stripes_plain};
  return n;
}

const char* Xxh64Stream::stripe_loop_in_use() { return loop_in_use().name; }

// The lanes' starting values for seed 0; the last one wraps below zero, as unsigned arithmetic
// allows.
Xxh64Stream::Xxh64Stream() : acc_{kP1 + kP2, kP2, 0, 0 - kP1}, mem_{} {}

void Xxh64Stream::update(const void* data, size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  // Counts buffered bytes too: digest mixes in the full length and tells from it whether a stripe
  // has run.
  total_ += n;
  if (mem_n_ + n < 32) {
    // With n at 0 the pointer may be null, which memcpy does not accept.
    if (n) std::memcpy(mem_ + mem_n_, p, n);
    mem_n_ += n;
    return;
  }
  auto stripes = loop_in_use().run;
  if (mem_n_) {
    // Completes the held stripe first, to keep byte order. With 20 bytes held and 20 new ones, 12
    // fill the stripe and the other 8 are buffered below.
    size_t fill = 32 - mem_n_;
    std::memcpy(mem_ + mem_n_, p, fill);
    stripes(acc_, mem_, 32);
    p += fill;
    n -= fill;
    mem_n_ = 0;
  }
  const unsigned char* rest = stripes(acc_, p, n);
  mem_n_ = n - static_cast<size_t>(rest - p);
  if (mem_n_) std::memcpy(mem_, rest, mem_n_);
}

uint64_t Xxh64Stream::digest() const {
  uint64_t h;
  // From 32 bytes on at least one stripe has gone through the lanes; below that they hold just
  // their starting values and are left out.
  if (total_ >= 32) {
    h = std::rotl(acc_[0], 1) + std::rotl(acc_[1], 7) + std::rotl(acc_[2], 12) + std::rotl(acc_[3], 18);
    for (uint64_t a : acc_) h = merge_round(h, a);
  } else {
    h = kP5;  // the seed, 0, plus kP5
  }
  h += total_;
  const unsigned char* p = mem_;
  size_t left = mem_n_;
  // At most 31 bytes remain, taken as eights, then one four, then single bytes: 31 is 3 * 8 + 4 +
  // 3.
  for (; left >= 8; p += 8, left -= 8) {
    h ^= round(0, read64(p));
    h = std::rotl(h, 27) * kP1 + kP4;
  }
  if (left >= 4) {
    h ^= static_cast<uint64_t>(read32(p)) * kP1;
    h = std::rotl(h, 23) * kP2 + kP3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) {
    h ^= *p * kP5;
    h = std::rotl(h, 11) * kP1;
  }
  // The final mix lets high bits reach the low ones, so every input bit can affect the whole
  // digest.
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

}  // namespace fc
