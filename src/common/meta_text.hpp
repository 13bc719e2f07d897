#pragma once
// Text and number helpers shared by the camera metadata readers (the UTF-8 and ASCII basics
// are in common/utf8.hpp). Every reader here takes bytes from outside (cameras, drones, other
// tools), so the number readers accept only finite values and whole-token syntax, and files
// are read with fc::read_regular_file.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"

namespace fc::metatext {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length; an invalid byte gives
// length 1 and U+FFFD.
size_t next_code_point(std::string_view s, size_t i, char32_t& cp);

// Splits the text at runs of Unicode white space.
std::vector<std::string_view> split_ws(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end (invalid UTF-8 is never trimmed).
std::string_view trim(std::string_view s);
// The text without ASCII spaces and tabs at either end.
std::string_view trim_space_tab(std::string_view s);

// A decimal number in the usual syntax (optional sign, digits, fraction, exponent) that
// spans the whole text; nothing for any other text and for values that are not finite or
// overflow the type (NaN, infinities and huge exponents are refused).
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

// An optional "+" followed by ASCII digits and nothing else, fitting T.
template <class T>
std::optional<T> parse_uint(std::string_view s) {
  static_assert(std::is_unsigned_v<T>);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The shortest decimal that reads back as the same double, in fixed notation (no exponent,
// no fractional part for whole values): 52 for 52.0, 0.0000001 for 1e-7.
std::string shortest_decimal(double v);
// printf-style fixed notation with the given number of decimals.
std::string fixed(double v, int decimals);
// Rounded to the given decimals, halves away from zero.
double round_to(double v, int decimals);

// True when the path names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

}  // namespace fc::metatext
