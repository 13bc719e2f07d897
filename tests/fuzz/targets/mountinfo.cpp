// Mount tables in the kernel's mountinfo text, and the look-ups the drive layers make in them.
#include "platform/mountinfo.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = fc::platform::parse_mountinfo(fc::fuzz::view(data, size));
  for (const auto& e : table) {
    (void)fc::platform::mount_read_only(e);
    (void)fc::platform::mount_at(table, e.mount_point);
  }
  return 0;
}
