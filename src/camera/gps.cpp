/*
 * Turns nested binary telemetry, subtitle text and container tags into checked latitude, longitude
 * and altitude values. Telemetry passes through klv_walk at three levels; a Stream keeps the scale
 * and fix state that later items of the same stream depend on, and gps5 or gps9 turns the samples
 * into points. Subtitle text is cut into blocks that bracket_value searches by key, while tags are
 * split at their signs and decoded by iso_component. On all three paths a position must pass
 * valid_position before it is kept. Distance checks and thinning then work on finished point
 * lists.
 */
#include "camera/gps.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"

namespace fc::gps {
namespace fs = std::filesystem;

namespace {

// Reads big-endian, so the bytes 01 02 give 258. The caller must keep at + n inside b and n at 8
// or less; read_numbers and klv_walk work out the available length before they call.
uint64_t be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Zero marks a type that cannot be decoded, and read_numbers returns before dividing by it. A type
// added here also needs a case in element, or its values would read as 0.
size_t element_size(char type) {
  switch (type) {
    case 'b':
    case 'B': return 1;
    case 's':
    case 'S': return 2;
    case 'l':
    case 'L':
    case 'f': return 4;
    case 'd':
    case 'j':
    case 'J': return 8;
    default: return 0;
  }
}

// The cast to a signed type of the same width restores the sign: four FF bytes give -1 as 'l' and
// 4294967295 as 'L'. Floating-point values are rebuilt by copying their bits. 64-bit integers
// beyond 2^53 may be rounded on their way to double.
double element(char type, std::string_view b, size_t at) {
  switch (type) {
    case 'b': return static_cast<int8_t>(be(b, at, 1));
    case 'B': return static_cast<double>(be(b, at, 1));
    case 's': return static_cast<int16_t>(be(b, at, 2));
    case 'S': return static_cast<double>(be(b, at, 2));
    case 'l': return static_cast<int32_t>(be(b, at, 4));
    case 'L': return static_cast<double>(be(b, at, 4));
    case 'f': {
      uint32_t u = static_cast<uint32_t>(be(b, at, 4));
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    case 'd': {
      uint64_t u = be(b, at, 8);
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
    case 'j': return static_cast<double>(static_cast<int64_t>(be(b, at, 8)));
    case 'J': return static_cast<double>(be(b, at, 8));
    default: return 0;
  }
}

// Used for altitude only: a bad altitude becomes 0 and the point stays, whereas a bad latitude or
// longitude drops the point.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// State collected while walking one STRM item. It affects only the samples that come after the
// item that set it, so the order of items in the stream matters.
struct Stream {
  std::vector<double> scale;
  // Starts true so that a stream without a GPSF item still yields its GPS5 points.
  bool fix = true;
};

// Decodes the first three 32-bit integers of each sample and steps by the declared sample size, so
// further fields are passed over. The caller has made sure that size is at least 20, which keeps
// those 12 bytes inside one sample.
void gps5(const Stream& st, uint8_t size, uint16_t repeat, std::string_view payload, std::vector<Point>& out) {
  for (size_t k = 0; k < repeat; ++k) {
    size_t start = k * size;
    std::string_view sample = start <= payload.size() ? payload.substr(start) : std::string_view();
    auto v = read_numbers('l', sample, 3);
    // A short sample means the payload was cut off, and later samples would start even further on,
    // so the loop can end here.
    if (v.size() < 3) return;
    auto div = [&](double x, size_t i) {
      if (st.scale.empty()) return x;
      // A zero divisor counts as 1. With a scale of 10000000, a raw 476062340 becomes 47.606234.
      double d = st.scale[i];
      return x / (d == 0 ? 1.0 : d);
    };
    const size_t n = st.scale.size();
    double lat = div(v[0], 0);
    // A single scale value is shared by all three fields; otherwise longitude has its own.
    double lon = div(v[1], n == 1 ? 0 : 1);
    double alt = div(v[2], n < 3 ? 0 : 2);
    if (valid_position(lat, lon)) out.push_back({lat, lon, finite_or_zero(alt)});
  }
}

// Unlike gps5, takes the fix value from the sample itself and ignores Stream::fix. One rejected
// sample therefore does not affect its neighbours.
void gps9(const Stream& st, uint8_t size, uint16_t repeat, std::string_view payload, std::vector<Point>& out) {
  for (size_t k = 0; k < repeat; ++k) {
    size_t start = k * size;
    if (start + size > payload.size()) break;
    std::string_view sample = payload.substr(start, size);
    auto v = read_numbers('l', sample, 3);
    // Reads bytes 30 and 31 of the sample. The caller's check for a size of at least 32 is what
    // keeps this substr in range.
    auto fix = read_numbers('S', sample.substr(30), 1);
    if (v.size() < 3) continue;
    if (!fix.empty() && fix[0] < 2) continue;
    const auto& s = st.scale;
    double lat = v[0], lon = v[1], alt = v[2];
    if (!s.empty()) lat /= (s[0] == 0 ? 1.0 : s[0]);
    if (s.size() >= 2) lon /= (s[1] == 0 ? 1.0 : s[1]);
    if (s.size() >= 3 && s[2] != 0) alt /= s[2];
    if (valid_position(lat, lon)) out.push_back({lat, lon, finite_or_zero(alt)});
  }
}

}  // namespace

bool valid_position(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (std::fabs(lat) > 90 || std::fabs(lon) > 180) return false;
  // Both values must be near zero to be refused, so a point on the equator at longitude 10 still
  // passes.
  return !(std::fabs(lat) < 0.0000001 && std::fabs(lon) < 0.0000001);
}

void klv_walk(std::string_view bytes, const KlvVisitor& visit) {
  if (bytes.size() < 8) return;
  size_t off = 0;
  // off never passes bytes.size(), so the unsigned subtraction cannot wrap. The remainder must
  // hold a whole 8-byte header: key, type, size and repeat.
  while (bytes.size() - off >= 8) {
    std::string_view key = bytes.substr(off, 4);
    // Zero padding is skipped four bytes at a time, which keeps the walk aligned to the next
    // possible key.
    if (key == std::string_view("\0\0\0\0", 4)) {
      off += 4;
      continue;
    }
    char type = bytes[off + 4];
    uint8_t size = static_cast<uint8_t>(bytes[off + 5]);
    uint16_t repeat = static_cast<uint16_t>(be(bytes, off + 6, 2));
    size_t len = static_cast<size_t>(size) * repeat;  // at most 255 * 65535
    size_t start = off + 8;
    std::string_view payload = bytes.substr(start, std::min(len, bytes.size() - start));
    visit(key, type, size, repeat, payload);
    // Items are padded to a multiple of four, so a 6-byte payload takes up 8 bytes. The visitor
    // has already received whatever part of a truncated item was present before the walk stops
    // below.
    size_t padded = (len + 3) & ~static_cast<size_t>(3);
    if (padded > bytes.size() - start) break;
    off = start + padded;
  }
}

std::vector<double> read_numbers(char type, std::string_view payload, size_t count) {
  std::vector<double> out;
  size_t es = element_size(type);
  if (es == 0) return out;
  size_t n = std::min(count, payload.size() / es);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(element(type, payload, i * es));
  return out;
}

std::vector<Point> parse_gpmf(std::string_view bytes) {
  std::vector<Point> out;
  klv_walk(bytes, [&](std::string_view key, char type, uint8_t, uint16_t, std::string_view devc) {
    // Type 0 marks an item whose payload is itself a list of items, so it is walked again rather
    // than read as numbers.
    if (key != "DEVC" || type != 0) return;
    klv_walk(devc, [&](std::string_view k2, char t2, uint8_t, uint16_t, std::string_view strm) {
      if (k2 != "STRM" || t2 != 0) return;
      // A fresh Stream for each STRM keeps one stream's scale and fix from leaking into the next.
      Stream st;
      klv_walk(strm, [&](std::string_view k, char t, uint8_t size, uint16_t repeat, std::string_view p) {
        if (k == "SCAL") {
          // Dividing the payload length by the element size gives the number of scales: size 4 and
          // repeat 5 with type 'l' give five. Other types leave the previous scale in place.
          size_t es = (t == 'L' || t == 'l' || t == 'f') ? 4 : (t == 'S' || t == 's') ? 2 : 0;
          if (es) st.scale = read_numbers(t, p, static_cast<size_t>(size) * repeat / es);
        } else if (k == "GPSF") {
          auto v = read_numbers(t, p, 1);
          // An unreadable value counts as no fix, and GPS5 items are skipped until a later GPSF
          // says otherwise.
          st.fix = !v.empty() && v[0] >= 2;
        } else if (k == "GPS5") {
          if (t == 'l' && size >= 20 && repeat >= 1 && st.fix) gps5(st, size, repeat, p, out);
        } else if (k == "GPS9") {
          if (size >= 32 && repeat >= 1) gps9(st, size, repeat, p, out);
        }
      });
    });
  });
  return out;
}

std::optional<std::string> srt_sidecar(const std::string& clip_path) {
  fs::path p(clip_path);
  // A bare file name without a directory part gives no sidecar, as there is no parent path to
  // search.
  if (!p.has_stem() || !p.has_parent_path()) return std::nullopt;
  std::string stem = fc::utf8_lossy(p.stem().string());
  fs::path dir = p.parent_path();
  for (const char* ext : {".SRT", ".srt"}) {
    std::string cand = (dir / (stem + ext)).string();
    if (metatext::is_regular_file(cand)) return cand;
  }
  return std::nullopt;
}

std::optional<double> bracket_value(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // The key must start a word: "altitude" is not accepted inside "abs_altitude". The search
    // resumes one character on, so a rejected match does not end it.
    if (at > 0 && is_word(text[at - 1])) continue;
    size_t i = at + key.size();
    while (i < text.size() && is_ws(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && is_ws(text[i])) ++i;
    size_t j = i;
    while (j < text.size() &&
           ((text[j] >= '0' && text[j] <= '9') || text[j] == '+' || text[j] == '-' || text[j] == '.'))
      ++j;
    // When no number follows the colon, the search goes on to the next occurrence of the key.
    if (auto v = metatext::parse_f64(text.substr(i, j - i))) return v;
  }
}

std::vector<Point> parse_dji_srt(std::string_view raw) {
  std::string text = fc::utf8_lossy(raw);
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Dropping the CR of each CRLF lets one blank-line search split both line-ending styles.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm.push_back(text[i]);
  }
  std::vector<Point> out;
  size_t pos = 0;
  while (pos <= norm.size()) {
    size_t end = norm.find("\n\n", pos);
    if (end == std::string::npos) end = norm.size();
    std::string_view block(norm.data() + pos, end - pos);
    pos = end + 2;

    auto lat = bracket_value(block, "latitude");
    auto lon = bracket_value(block, "longitude");
    // This second spelling is looked up only when the first gives no number.
    if (!lon) lon = bracket_value(block, "longtitude");
    if (lat && lon) {
      // A block with both keys but an invalid position is dropped without trying the GPS(...)
      // form.
      if (!valid_position(*lat, *lon)) continue;
      auto alt = bracket_value(block, "rel_alt");
      if (!alt) alt = bracket_value(block, "altitude");
      if (!alt) alt = bracket_value(block, "abs_alt");
      out.push_back({*lat, *lon, alt.value_or(0.0)});
      continue;
    }
    size_t g = block.find("GPS");
    if (g == std::string_view::npos) continue;
    size_t i = g + 3;
    while (i < block.size() && is_ws(block[i])) ++i;
    if (i >= block.size() || block[i] != '(') continue;
    size_t close = block.find(')', i + 1);
    if (close == std::string_view::npos) continue;
    std::string_view inner = block.substr(i + 1, close - i - 1);
    std::vector<double> nums;
    size_t s = 0;
    while (s <= inner.size()) {
      size_t c = inner.find(',', s);
      if (c == std::string_view::npos) c = inner.size();
      if (auto v = metatext::parse_f64(metatext::trim(inner.substr(s, c - s)))) nums.push_back(*v);
      s = c + 1;
    }
    if (nums.size() < 2) continue;
    // This form lists longitude first: "GPS(8.5, 47.3, 12)" becomes latitude 47.3, longitude 8.5,
    // altitude 12.
    double lo = nums[0], la = nums[1];
    double alt = nums.size() >= 3 ? nums[2] : bracket_value(block, "BAROMETER").value_or(0.0);
    if (valid_position(la, lo)) out.push_back({la, lo, alt});
  }
  return out;
}

std::vector<Point> read_dji_srt(const std::string& path) {
  auto bytes = fc::read_regular_file(path, kMaxSrtBytes);
  if (!bytes) return {};
  return parse_dji_srt(*bytes);
}

std::optional<double> iso_component(std::string_view c, size_t d) {
  if (c.empty()) return std::nullopt;
  double sign;
  if (c[0] == '+') sign = 1;
  else if (c[0] == '-') sign = -1;
  else return std::nullopt;
  std::string_view rest = c.substr(1);
  // The rest is unsigned: a second sign is not part of this component's form.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return std::nullopt;
  auto v = metatext::parse_f64(rest);
  if (!v) return std::nullopt;
  size_t dot = rest.find('.');
  // The count of digits before the decimal point selects the layout: d for degrees, d + 2 for
  // degrees and minutes, d + 4 for degrees, minutes and seconds. With d = 2, "+4730.5" is 47
  // degrees 30.5 minutes, or about 47.5083; with d = 3, "-0733000" gives -73.5.
  size_t n = dot == std::string_view::npos ? rest.size() : dot;
  double value;
  if (n == d) {
    value = *v;
  } else if (n == d + 2) {
    double deg = std::trunc(*v / 100);
    value = deg + (*v - deg * 100) / 60;
  } else if (n == d + 4) {
    double deg = std::trunc(*v / 10000);
    double rem = *v - deg * 10000;
    double min = std::trunc(rem / 100);
    value = deg + min / 60 + (rem - min * 100) / 3600;
  } else {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<Location> location_from_tags(const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return std::nullopt;
  // Names are tried in this order, and a tag that is present but unreadable falls through to the
  // next.
  for (const char* name : {"com.apple.quicktime.location.iso6709", "location", "location-eng", "\xC2\xA9xyz"}) {
    auto it = tags.find(name);
    if (it == tags.end()) continue;
    std::string_view v = metatext::trim(it->second);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    size_t crs = v.find("CRS");
    if (crs != std::string_view::npos) v = v.substr(0, crs);
    if (v.empty()) continue;
    std::vector<std::string_view> parts;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < v.size(); ++i) {
      // Each sign starts a new component, so "+47.5-122.25+30.0/" splits into "+47.5", "-122.25"
      // and "+30.0". Text before the first sign is ignored.
      if (v[i] == '+' || v[i] == '-') {
        if (start != std::string_view::npos) parts.push_back(v.substr(start, i - start));
        start = i;
      }
    }
    if (start != std::string_view::npos) parts.push_back(v.substr(start));
    if (parts.size() < 2) continue;
    auto lat = iso_component(parts[0], 2);
    auto lon = iso_component(parts[1], 3);
    if (!lat || !lon || !valid_position(*lat, *lon)) continue;
    Location loc{*lat, *lon, std::nullopt};
    // An altitude that cannot be parsed stays absent without costing the position.
    if (parts.size() >= 3) loc.altitude = metatext::parse_f64(parts[2]);
    return loc;
  }
  return std::nullopt;
}

// Measures straight from the first point, not along the path, so a round trip counts once any
// point on it was far enough away.
bool spans_distance(const std::vector<Point>& points, double metres) {
  if (points.empty()) return false;
  constexpr double rad = M_PI / 180.0;
  double p0 = points[0][0] * rad, l0 = points[0][1] * rad;
  for (const auto& p : points) {
    double p1 = p[0] * rad, l1 = p[1] * rad;
    double a =
        std::pow(std::sin((p1 - p0) / 2), 2) + std::cos(p0) * std::cos(p1) * std::pow(std::sin((l1 - l0) / 2), 2);
    // 12742000 is twice the Earth's mean radius in metres. The clamp keeps rounding errors from
    // pushing the argument outside the range of sqrt and asin.
    double d = 12'742'000.0 * std::asin(std::sqrt(std::min(1.0, std::max(0.0, a))));
    if (d >= metres) return true;
  }
  return false;
}

std::vector<Point> downsample(const std::vector<Point>& points, size_t max) {
  auto rounded = [](const Point& p) {
    return Point{std::round(p[0] * 1'000'000) / 1'000'000, std::round(p[1] * 1'000'000) / 1'000'000,
                 std::round(p[2] * 10) / 10};
  };
  std::vector<Point> out;
  const size_t n = points.size();
  if (max > 1 && max < n) {
    out.reserve(max);
    for (size_t i = 0; i < max; ++i) {
      // Spreads max picks over 0 to n - 1: with 11 points and max 4 the indices are 0, 3, 7 and
      // 10. The max > 1 condition keeps the divisor above zero.
      double idx = std::round(static_cast<double>(i) * static_cast<double>(n - 1) / static_cast<double>(max - 1));
      size_t k = std::min(static_cast<size_t>(idx), n - 1);
      out.push_back(rounded(points[k]));
    }
  } else {
    out.reserve(n);
    for (const auto& p : points) out.push_back(rounded(p));
  }
  return out;
}

std::string format_point(double lat, double lon) {
  return metatext::shortest_decimal(lat) + ", " + metatext::shortest_decimal(lon);
}

}  // namespace fc::gps
