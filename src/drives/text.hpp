#pragma once
// Text helpers for device and volume strings, which come from tools, sysfs and the kernel and
// need not be valid UTF-8.
#include <string>
#include <string_view>

namespace fc::drives {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// White space (ASCII and Unicode spaces are not distinguished: ASCII only) cut at both ends.
std::string trim(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);
// Unicode lower-casing of valid UTF-8 (simple case mapping); invalid bytes replaced first.
std::string unicode_lower(std::string_view s);

}  // namespace fc::drives
