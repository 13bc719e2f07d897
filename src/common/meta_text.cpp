/*
 * Turns raw text into tokens and finite numbers, and formats numbers back to text. The white-space
 * functions walk UTF-8 through decode_utf8 and share is_unicode_space as their one definition of
 * space. They return views into the caller's buffer, which must outlive them. Nothing here keeps
 * state between calls, so the order of calls does not matter.
 */
#include "common/meta_text.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "common/utf8.hpp"

namespace fc::metatext {

// Returns at least 1 even for a bad byte, so a scanning loop moves on. Requires i < s.size().
size_t next_code_point(std::string_view s, size_t i, char32_t& cp) {
  size_t n = decode_utf8(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no word is open; otherwise this is the offset where the current word began.
  size_t start = std::string_view::npos;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = next_code_point(s, i, cp);
    bool space = is_unicode_space(cp) && cp != 0xFFFD;
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // Leading.
  for (;;) {
    if (s.empty()) return s;
    char32_t cp;
    size_t n = decode_utf8(s, 0, cp);
    // A failed decode leaves cp unset, so n must be tested first.
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  for (;;) {
    if (s.empty()) return s;
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t n = decode_utf8(s, start, cp);
    // The sequence must end exactly at the end of the text: for bytes 20 80 the space decodes with
    // length 1 of 2, so nothing is cut.
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {
template <class F>
std::optional<F> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes no leading plus, so it is removed here; "+-1" must not then pass as -1.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  F v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which end here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }

std::string shortest_decimal(double v) {
  // Room enough: the largest finite double has 309 digits before the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fixed(v, 6);
  return std::string(buf, r.ptr);
}

std::string fixed(double v, int decimals) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0) return {};
  // snprintf returns the length it wanted, which can exceed what the buffer holds.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace fc::metatext
