#pragma once
// UTF-8 and ASCII text helpers for strings from outside (file names, tools, devices, camera
// files), which need not be valid UTF-8. A sequence is valid when it is the shortest form of a
// code point up to U+10FFFF that is not a surrogate.
#include <string>
#include <string_view>

namespace fc {

// Decodes the UTF-8 sequence at s[i] (i < s.size()) into cp and returns its length, or 0 when
// no valid sequence starts there (cp is then unspecified).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

bool valid_utf8(std::string_view s);
// The text with each byte that does not start a valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// File names as text, reversibly. A name that is not valid UTF-8 (as other systems write them)
// is given to the pages with each byte that starts no valid sequence written as the private-use
// character U+EF00 + the byte (U+EF80..U+EFFF); a name holding one of those characters itself
// has their bytes written so too, so that the form reads back to the same bytes. A valid name
// without them is its own text.
std::string name_text(std::string_view raw);
// The bytes a name's text stands for: every U+EF80..U+EFFF back to its byte.
std::string name_bytes(std::string_view text);

// Full Unicode lower case of UTF-8 text (ICU's root locale: "İ" becomes "i" and a combining dot,
// a final sigma "ς"), as the pages' toLowerCase gives it. Names are ordered and searched by it.
std::string full_lower(std::string_view s);
// full_lower(s) appended to `out`, reusing its storage (searches over millions of names).
void append_full_lower(std::string& out, std::string_view s);

// Lower-casing of each code point (simple case mapping, as the C.UTF-8 locale knows it);
// bytes outside valid sequences are kept as they are.
std::string utf8_lower(std::string_view s);

// ASCII letters only; every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// The text without ASCII white space (space, \t, \n, \r, \f, \v) at either end.
std::string_view trim_ascii(std::string_view s);

}  // namespace fc
