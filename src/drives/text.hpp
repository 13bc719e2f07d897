#pragma once
// Text helpers for device and volume strings, which come from tools, sysfs and the kernel and
// need not be valid UTF-8. The UTF-8 and ASCII basics are in common/utf8.hpp.
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace fc::drives {

// White space (ASCII and Unicode spaces are not distinguished: ASCII only) cut at both ends.
std::string trim(std::string_view s);
// Unicode lower-casing of valid UTF-8 (simple case mapping); invalid bytes replaced first.
std::string unicode_lower(std::string_view s);

}  // namespace fc::drives
