/*
 * Provides text and file helpers: UTF-8 decoding, white-space handling, case mapping, number
 * parsing and formatting, and a size-capped file read. The UTF-8 functions rest on one strict
 * decoder and differ in how they treat a bad byte: reject the text, replace the byte, copy it, or
 * stop there. Splitting and trimming return views into the caller's text, which must outlive them.
 * The one piece of shared state is a locale created on first use.
 */
#include "camera/meta_text.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "common/atomic_file.hpp"

namespace fc::metatext {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decode(std::string_view s, size_t i, char32_t& out) {
  // The caller guarantees i < s.size(), since the first byte is read unchecked. On a return of 0,
  // out keeps its old value and must not be used.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len = 0;
  // min is the smallest code point that needs the chosen length, which exposes overlong forms: C0
  // AF decodes to 0x2F, below 0x80, and is refused. A valid case is E2 82 AC: 0x2, then 0x82, then
  // 0x20AC, which is above 0x800.
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // Reached by a continuation byte without a lead (80 to BF) and by F8 and above.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Besides overlong forms this refuses values past the end of Unicode and the UTF-16 surrogates,
  // which have no valid UTF-8 form.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Inverse of decode, without checks: cp must already be a valid code point. U+00B0 takes the
// two-byte branch, giving 0xC0 | 2 = C2 and 0x80 | 0x30 = B0.
void encode(char32_t cp, std::string& out) {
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

// Built once, with thread-safe initialisation, and kept for the life of the process. It covers
// character types only and leaves the global locale alone. The result is null when the system
// knows neither name, so callers must test it.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// A bad byte is reported as U+FFFD with length 1, so a loop that adds the returned length makes
// progress on broken text too.
size_t next_code_point(std::string_view s, size_t i, char32_t& cp) {
  size_t n = decode(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

// start is npos between words, so runs of white space and white space at either end yield no empty
// parts. Invalid bytes count as part of a word.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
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

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, cp);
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
    size_t n = decode(s, i, cp);
    if (n == 0) {
      // One replacement character per bad byte, not per broken sequence: a text ending in a
      // cut-off E2 82 gets two. The result can thus grow beyond the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The same set is spelled out as byte patterns in delimiter_at in sony_xml.cpp; a change here has
// to be made there as well. Zero-width space (U+200B) is not in it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // Leading.
  for (;;) {
    if (s.empty()) return s;
    char32_t cp;
    size_t n = decode(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  for (;;) {
    if (s.empty()) return s;
    // At most three steps back, as a sequence has at most four bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t n = decode(s, start, cp);
    // The sequence must end exactly at the end of the text. For "a" followed by a stray 80, the
    // step back lands on "a" with length 1, one short of the end, so trimming stops and the stray
    // byte stays.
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

// Bytes from 0x80 up are left alone, so UTF-8 text stays intact and keeps its length.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Maps code point by code point, so the byte length may change. Invalid bytes are copied as they
// are, and without a UTF-8 locale only ASCII letters are lowered.
std::string unicode_lower(std::string_view s) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else if (loc) {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {
// The whole string must be one finite number: "24p" and "0x10" stop early and give nothing, as do
// surrounding spaces and out-of-range values. from_chars ignores the locale, so the decimal
// separator is "." everywhere.
template <class F>
std::optional<F> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars refuses a leading "+", so it is removed here. The second sign test is needed
  // because "+-1" would otherwise be read as -1.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  F v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // from_chars accepts "inf" and "nan", which are refused here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }

// Without a precision, to_chars writes the fewest digits that read back as the same double, here
// without an exponent: 23.976 gives "23.976" and 24.0 gives "24".
std::string shortest_decimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fixed(v, 6);
  return std::string(buf, r.ptr);
}

std::string fixed(double v, int decimals) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0) return {};
  // snprintf returns the length the full text would have had, so the copy is capped at what fits
  // in the buffer.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Halves round away from zero. For 23.976 and 2 decimals: 2397.6 rounds to 2398, giving 23.98.
double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t cap) {
  // c_str() would end at the NUL and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return err("path contains a NUL byte");
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then turns it away. fstat on the open descriptor makes the check and the read concern
  // the same file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return err("file is larger than " + std::to_string(cap) + " bytes");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    // The size from fstat is only a snapshot, so the cap is enforced again on the bytes actually
    // read. A file of exactly cap bytes passes.
    if (out.size() + static_cast<size_t>(n) > cap) {  // grew while being read
      ::close(fd);
      return err("file is larger than " + std::to_string(cap) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// stat follows links, so a link to a regular file counts. A failing stat, as for a missing path,
// gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace fc::metatext
