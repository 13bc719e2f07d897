// In-memory XXH64 throughput: Xxh64Stream beside the xxHash library's streaming XXH64 (the code
// xxhsum runs), fed the same 128 KiB pieces of one buffer, in alternating pairs. Prints one
// line naming the stripe loop in use, then one per pair: "ours-seconds peer-seconds", after
// checking that both digests agree.
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/hash.hpp"

int main(int argc, char** argv) {
  size_t gib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
  const size_t piece = 128 << 10, total = gib << 30;
  std::vector<unsigned char> buf(piece);
  std::mt19937_64 rng(1);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  auto secs = [](auto t0) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  std::printf("%s\n", fc::Xxh64Stream::stripe_loop_in_use());
  for (int i = 0; i < pairs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fc::Xxh64Stream ours;
    for (size_t done = 0; done < total; done += piece) ours.update(buf.data(), piece);
    uint64_t a = ours.digest();
    double ta = secs(t0);
    t0 = std::chrono::steady_clock::now();
    XXH64_state_t* st = XXH64_createState();
    XXH64_reset(st, 0);
    for (size_t done = 0; done < total; done += piece) XXH64_update(st, buf.data(), piece);
    uint64_t b = XXH64_digest(st);
    XXH64_freeState(st);
    double tb = secs(t0);
    if (a != b) {
      std::fprintf(stderr, "digests differ: %016llx %016llx\n", static_cast<unsigned long long>(a),
                   static_cast<unsigned long long>(b));
      return 1;
    }
    std::printf("%.4f %.4f\n", ta, tb);
  }
  return 0;
}
