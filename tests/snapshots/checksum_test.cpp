// The streaming XXH64 of file checksums against the one-shot digest of the xxHash library.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/hash.hpp"

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

uint64_t streamed(const std::string& s, const std::vector<size_t>& cuts) {
  fc::Xxh64Stream h;
  size_t at = 0;
  for (size_t c : cuts) {
    h.update(s.data() + at, c - at);
    at = c;
  }
  h.update(s.data() + at, s.size() - at);
  return h.digest();
}

}  // namespace

// Every length through a few stripes (each tail of 0-31 bytes, with and without whole stripes),
// fed whole, a byte at a time and in cuts that straddle stripe boundaries.
TEST(Checksum, StreamMatchesOneShotDigestHoweverSplit) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 200; ++len) {
    std::string s = random_bytes(len, static_cast<unsigned>(len));
    uint64_t want = fc::xxh64(s);
    EXPECT_EQ(streamed(s, {}), want) << len;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < len; ++i) bytes.push_back(i);
    EXPECT_EQ(streamed(s, bytes), want) << len;
    for (int trial = 0; trial < 4 && len > 1; ++trial) {
      std::vector<size_t> cuts;
      for (size_t at = 0;;) {
        at += 1 + rng() % 45;
        if (at >= len) break;
        cuts.push_back(at);
      }
      EXPECT_EQ(streamed(s, cuts), want) << len;
    }
  }
  // Long input as a file is read: in big pieces that do not fall on stripes, and empty updates.
  std::string big = random_bytes((3 << 20) + 13, 99);
  EXPECT_EQ(streamed(big, {0, 0, 1, 131072, 131072, (1 << 20) + 5, 3 << 20}), fc::xxh64(big));
  EXPECT_EQ(fc::hex16(streamed("abc", {})), "44bc2cf5ad770999");
  EXPECT_EQ(fc::hex16(streamed("", {})), "ef46db3751d8e999");
}

// Each stripe loop this processor can run consumes the same stripes into the same lanes, at
// every length and alignment of the input.
TEST(Checksum, StripeLoopsAgree) {
  fc::Xxh64Stream::StripeLoop loops[4];
  size_t n = fc::Xxh64Stream::stripe_loops(loops, 4);
  ASSERT_GE(n, 1u);
  EXPECT_STREQ(loops[n - 1].name, "plain");
  std::string s = random_bytes(4096 + 64, 5);
  auto base = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t off : {0, 1, 7, 8, 31}) {
    for (size_t len : {0, 31, 32, 33, 95, 4096}) {
      uint64_t want[4] = {1, 2, 3, 4};
      const unsigned char* want_end = loops[n - 1].run(want, base + off, len);
      EXPECT_EQ(want_end, base + off + len / 32 * 32);
      for (size_t k = 0; k + 1 < n; ++k) {
        uint64_t acc[4] = {1, 2, 3, 4};
        EXPECT_EQ(loops[k].run(acc, base + off, len), want_end) << loops[k].name;
        for (int l = 0; l < 4; ++l) EXPECT_EQ(acc[l], want[l]) << loops[k].name << " " << off << " " << len;
      }
    }
  }
}
