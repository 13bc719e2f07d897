/*
 * Decodes, checks, repairs and case-folds UTF-8, and converts file-name bytes to text and back.
 * decode_utf8 is the strict core: the validating, replacing, lower-casing and name-escaping loops
 * step through text with it and differ in what they do when it returns 0. Lower-casing comes in an
 * ASCII form, a one-to-one form using the C library's locale, and a full form using ICU. The
 * locale is shared by the whole process, while each thread has its own ICU case map.
 */
#include "common/utf8.hpp"

#include <locale.h>
#include <unicode/ucasemap.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstring>

namespace fc {

namespace {

// Created once on first use and kept for the life of the process. It is null when the system knows
// neither name, and utf8_lower then leaves non-ASCII characters as they are.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Returns the sequence length, or 0 for invalid input, in which case cp is left untouched.
// Requires i < s.size(). Example: E2 82 AC starts with v = 2, becomes 0x82, then 0x20AC, and
// returns 3.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the minimum of 0x80), values past the Unicode
  // range, and surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

// Does not check cp, so passing a surrogate would write bytes that decode_utf8 refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // ASCII runs eight bytes at a time (texts can be hundreds of megabytes).
    uint64_t w;
    // A byte outside ASCII has its top bit set, so one mask tests all eight. memcpy permits the
    // load at an unaligned offset. Twenty ASCII bytes take two jumps and four single steps.
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i, cp);
    // Each bad byte gets its own U+FFFD, so a cut-off E2 82 yields two of them.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

struct CaseMap {
  UCaseMap* map = nullptr;
  CaseMap() {
    UErrorCode ec = U_ZERO_ERROR;
    // The root locale applies rules of no particular language, so results do not depend on the
    // user's settings.
    map = ucasemap_open("root", 0, &ec);
    if (U_FAILURE(ec)) map = nullptr;
  }
  ~CaseMap() {
    if (map) ucasemap_close(map);
  }
};

}  // namespace

// Lowers ASCII in place, and at the first other byte redoes the whole of s through ICU. s must not
// point into out, because out may reallocate while s is still being read.
void append_full_lower(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  bool ascii = true;
  for (size_t i = at; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
  }
  if (ascii) return;
  thread_local CaseMap cm;
  // ICU lengths are 32-bit. A quarter of the maximum keeps the buffer of three times the size plus
  // 8 within range.
  if (!cm.map || s.size() > INT32_MAX / 4) return;
  out.resize(at + s.size() * 3 + 8);
  UErrorCode ec = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(cm.map, out.data() + at, static_cast<int32_t>(out.size() - at), s.data(),
                                   static_cast<int32_t>(s.size()), &ec);
  // On overflow n holds the length needed. The error code must be cleared before the retry, since
  // ICU functions return at once when handed a failure.
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(at + static_cast<size_t>(n));
    ec = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(cm.map, out.data() + at, static_cast<int32_t>(out.size() - at), s.data(),
                             static_cast<int32_t>(s.size()), &ec);
  }
  if (U_FAILURE(ec)) {
    out.resize(at);
    out.append(s);
    return;
  }
  out.resize(at + static_cast<size_t>(n));
}

std::string full_lower(std::string_view s) {
  std::string out;
  append_full_lower(out, s);
  return out;
}

// Maps each code point to exactly one other, unlike full_lower, where U+0130 becomes "i" plus a
// combining dot. Invalid bytes are copied through.
std::string utf8_lower(std::string_view s) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(lower(static_cast<char>(cp)));
    } else if (loc) {
      append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// U+EF80..U+EFFF in UTF-8: EE BE 80 .. EE BF BF.
bool escape_char_at(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEE &&
         (static_cast<unsigned char>(s[i + 1]) & 0xFE) == 0xBE && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

}  // namespace

// Makes any byte string valid UTF-8 in a way name_bytes can undo: a byte that does not decode
// becomes U+EF00 plus its value, so FF becomes U+EFFF.
std::string name_text(std::string_view raw) {
  // Characters in the escape range start with byte EE, so valid text without that byte needs no
  // change.
  if (raw.find('\xEE') == std::string_view::npos && valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(raw, i, cp);
    // A genuine character from the escape range is escaped byte by byte, becoming three escapes;
    // otherwise name_bytes would turn it into a single byte.
    if (n && !(cp >= 0xEF80 && cp <= 0xEFFF)) {
      out.append(raw.substr(i, n));
      i += n;
      continue;
    }
    // A byte that starts no valid sequence, or one byte of an escape character itself.
    append_utf8(out, 0xEF00 + static_cast<unsigned char>(raw[i]));
    ++i;
  }
  return out;
}

std::string name_bytes(std::string_view text) {
  if (text.find('\xEE') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (escape_char_at(text, i)) {
      // Rebuilds the low seven bits. For EE BF BF that is 0x40 | 0x3F = 0x7F, and the top bit set
      // below gives FF.
      unsigned b =
          ((static_cast<unsigned char>(text[i + 1]) & 0x01) << 6) | (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      out.push_back(static_cast<char>(0x80 | b));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace fc
