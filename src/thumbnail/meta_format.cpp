/*
 * Turns numbers and start/end pairs into short display text for clip metadata.
 */
#include "thumbnail/meta_format.hpp"

#include "common/meta_text.hpp"

namespace fc::thumbnail {

std::string trim_float(double v) {
  std::string s = metatext::fixed(v, 2);
  // Zeros go only when a point exists, so "100" would stay whole.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string span(const std::string& start, const std::optional<std::string>& end) {
  if (!end || *end == start) return start;
  return start + " \u2192 " + *end;
}

}  // namespace fc::thumbnail
