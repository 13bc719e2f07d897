// Stored scan trees (local scans and tree-cache payloads), plain JSON or gzip, and the folded
// views, folder listings and searches answered from them.
#include "catalog/localscan.hpp"
#include "fuzz_support.hpp"

namespace ls = fc::localscan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fc::fuzz::view(data, size);
  bool gz = bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
  auto tree = gz ? ls::parse_stored_gzip(bytes) : ls::parse_stored_full(bytes);
  if (!tree) return 0;
  const ls::StoredFull& t = **tree;
  if (t.size() == 0) return 0;
  (void)ls::view_payload(t);
  (void)ls::kept_files(t, ls::StoredFull::kRoot);
  (void)ls::folded_files(t, "");
  (void)ls::folded_files(t, "/");
  for (uint32_t c = t.first_child(0); c < t.node(0).end && c < t.size(); c = t.next_sibling(c))
    (void)ls::folded_files(t, std::string(t.name(t.node(c))));
  (void)ls::search(t, "a", 5);
  (void)ls::search(t, ".MOV", 100);
  return 0;
}
