#include "common/hash.hpp"

namespace fc {

std::string hex16(uint64_t v) {
  static const char* d = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i) {
    s[static_cast<size_t>(i)] = d[v & 15];
    v >>= 4;
  }
  return s;
}

}  // namespace fc
