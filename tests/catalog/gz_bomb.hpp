#pragma once
// A small gzip stream that inflates to `mib` MiB of zeros and more (it has no end): the same
// fully flushed deflate block of 1 MiB of zeros repeated after the gzip header.
#include <zlib.h>

#include <string>

namespace fc::test {

inline std::string gzip_of_zeros(int mib) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out(2 << 20, '\0');
  auto pass = [&] {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    return out.substr(0, out.size() - z.avail_out);
  };
  std::string gz = pass();  // header and the first block
  std::string block = pass();
  deflateEnd(&z);
  for (int i = 1; i < mib; ++i) gz += block;
  return gz;
}

}  // namespace fc::test
