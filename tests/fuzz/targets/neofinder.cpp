// NeoFinder catalogues: the decoder at both depths. A catalogue decoded fully is also checked to
// refer only into its own bytes.
#include <cstdlib>

#include "catalog/neofinder.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fc::fuzz::view(data, size);
  (void)fc::neofinder::decode(bytes, false);
  auto c = fc::neofinder::decode(bytes, true);
  if (!c) return 0;
  if (c->depth.size() != c->items.size()) std::abort();
  for (const auto& t : c->thumbs)
    if (t.offset > size || t.length > size - t.offset) std::abort();
  for (const auto& it : c->items)
    if (it.meta && it.meta->digest && it.meta->digest->data() != nullptr &&
        (it.meta->digest->data() < bytes.data() ||
         it.meta->digest->data() + it.meta->digest->size() > bytes.data() + size))
      std::abort();
  return 0;
}
