// ISO 6709 location tags of containers ("+48.8577+002.2950+035.000/"), under each tag name
// the reader looks at, and single components.
#include <map>

#include "camera/gps.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fc::fuzz::view(data, size));
  for (const char* name : {"com.apple.quicktime.location.iso6709", "location", "location-eng", "\xC2\xA9xyz"}) {
    std::map<std::string, std::string> tags{{name, text}};
    (void)fc::gps::location_from_tags(tags);
  }
  for (size_t digits = 0; digits <= 4; ++digits) (void)fc::gps::iso_component(text, digits);
  return 0;
}
