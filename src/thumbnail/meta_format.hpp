#pragma once
// Small text forms shared by the clip metadata readers.
#include <optional>
#include <string>

namespace fc::thumbnail {

// The number rounded to two decimals, then trailing zeros and a trailing point removed:
// 35.0 gives "35", 1.25 gives "1.25".
std::string trim_float(double v);

// The start alone when the end is absent or equal to it, otherwise start, " → ", end.
std::string span(const std::string& start, const std::optional<std::string>& end);

}  // namespace fc::thumbnail
