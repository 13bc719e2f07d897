// XML property lists (ioreg and diskutil output), and the value rules over what they hold.
#include "drives/plist.hpp"
#include "fuzz_support.hpp"

namespace plist = fc::drives::plist;

namespace {
void visit(const plist::Value& v, int depth) {
  if (depth > 64) return;
  if (v.is_dict()) {
    for (const auto& k : v.keys) {
      (void)plist::text(v, k);
      (void)plist::number(v, k);
      (void)plist::flag(v, k);
      (void)v.get(k);
    }
  }
  for (const auto& item : v.items) visit(item, depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = plist::parse_xml(fc::fuzz::view(data, size));
  if (v) visit(*v, 0);
  return 0;
}
