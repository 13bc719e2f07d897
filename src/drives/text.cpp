/*
 * Trims and lower-cases through the shared UTF-8 helpers, repairing bytes before lower-casing.
 */
#include "drives/text.hpp"

namespace fc::drives {

std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

std::string unicode_lower(std::string_view s) { return utf8_lower(utf8_lossy(s)); }

}  // namespace fc::drives
