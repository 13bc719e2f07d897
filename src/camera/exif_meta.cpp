/*
 * Gathers camera data from still images and turns it into display text. read tries Exiv2 first,
 * with from_exif picking the tags, and only if that yields nothing takes the ImageIO summary
 * through from_summary. Both routes share the same formatting helpers, so a value looks alike
 * whichever one supplied it. photo_meta reads descriptive fields from a summary of the same line
 * form, one key, a tab and a value. The imageio functions at the end copy the bridge's C strings
 * and release them.
 */
#include "camera/exif_meta.hpp"

#include <cmath>
#include <exiv2/exiv2.hpp>
#include <string_view>

#include "bridges/exif.hpp"
#include "common/meta_text.hpp"
#include "common/utf8.hpp"

namespace fc::exif_meta {
namespace {

using metatext::parse_f64;
using metatext::shortest_decimal;

// The pointer leads into d, so it is valid only while d exists and is not changed.
const Exiv2::Value* find(const Exiv2::ExifData& d, const char* key) {
  auto it = d.findKey(Exiv2::ExifKey(key));
  if (it == d.end()) return nullptr;
  return &it->value();
}

// A text tag without surrounding white space and double quotes; absent when empty.
std::optional<std::string> ascii(const Exiv2::ExifData& d, const char* key) {
  auto t = fc_exif_text(find(d, key));
  if (!t) return std::nullopt;
  std::string_view v = metatext::trim(*t);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  // The second trim removes blanks that stood inside the quotes, and a value of only quotes and
  // blanks ends up absent. The views point into t, hence the copy on return.
  v = metatext::trim(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// An exposure time in seconds as "1/250", "2.5" or "4" (no unit).
std::string exposure_text(double t) {
  // Handling zero and negative times first keeps the division below from meeting zero. For
  // example, 0.004 gives 1 / 0.004 = 250 and so "1/250".
  if (t <= 0) return "0";
  if (t < 1) return "1/" + shortest_decimal(std::round(1.0 / t));
  double whole = std::round(t);
  // The tolerance lets a time such as 3.9999999 show as "4"; 2.5 falls through to one decimal.
  if (std::fabs(t - whole) <= 0.000001) return shortest_decimal(whole);
  return metatext::fixed(t, 1);
}

// A small negative such as -0.001 rounds to minus zero, which is shown as "0".
std::string two_decimals(double v) {
  std::string s = shortest_decimal(metatext::round_to(v, 2));
  return s == "-0" ? "0" : s;
}

// The display text of the EXIF IFD's numeric tags, from their raw values.
std::optional<std::string> display(const Exiv2::ExifData& d, const char* key) {
  const Exiv2::Value* v = find(d, key);
  if (!v) return std::nullopt;
  std::string_view k(key);
  // The ISO value is read as an integer; the other keys are read as rationals and formatted below,
  // the exposure time in its own way.
  if (k == "Exif.Photo.ISOSpeedRatings") {
    auto n = fc_exif_integer(v);
    if (!n) return std::nullopt;
    return std::to_string(*n);
  }
  auto r = fc_exif_rational(v);
  if (!r) return std::nullopt;
  if (k == "Exif.Photo.ExposureTime") return exposure_text(*r);
  return two_decimals(*r);
}

// Coordinates that are not finite or lie beyond 90 and 180 degrees give no text. Six decimals are
// always written, so 48.5 and 2.25 become "48.500000, 2.250000".
std::optional<std::string> gps_text(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) return std::nullopt;
  return metatext::fixed(lat, 6) + ", " + metatext::fixed(lon, 6);
}

// An absent reference, or one longer than a single letter, counts as no match, so the callers then
// leave the coordinate positive.
bool is_ref(const std::optional<std::string>& ref, char a, char b) {
  return ref && ref->size() == 1 && ((*ref)[0] == a || (*ref)[0] == b);
}

std::optional<uint16_t> orientation_code(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  uint16_t o = static_cast<uint16_t>(*v & 0xFFFF);
  // Orientation 1 means upright in EXIF and is treated as absent, like 0 and anything above 8; a 6
  // is passed on.
  if (o >= 2 && o <= 8) return o;
  return std::nullopt;
}

// The fallback key is used only when the first gives no integer. A value too large for 32 bits is
// dropped, not cut down or looked up again under the fallback.
std::optional<uint32_t> dimension(const Exiv2::ExifData& d, const char* key, const char* fallback) {
  auto v = fc_exif_integer(find(d, key));
  if (!v) v = fc_exif_integer(find(d, fallback));
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<double> gps_coordinate(const Exiv2::ExifData& d, const char* key) {
  const Exiv2::Value* v = find(d, key);
  // Unsigned rationals as cameras write them, signed ones as some phones do, or floats: any
  // number is read (fc_exif_rational refuses the rest).
  if (!v || v->count() < 3) return std::nullopt;
  auto a = fc_exif_rational(v, 0), b = fc_exif_rational(v, 1), c = fc_exif_rational(v, 2);
  if (!a || !b || !c) return std::nullopt;
  // Degrees, minutes and seconds become decimal degrees: 48, 51, 30 gives 48 + 0.85 + 0.008333 =
  // 48.858333. The sign is left to the caller, which knows the reference tag.
  return *a + *b / 60 + *c / 3600;
}

ExifMeta from_exif(const Exiv2::ExifData& d) {
  ExifMeta m;
  m.width = dimension(d, "Exif.Photo.PixelXDimension", "Exif.Image.ImageWidth");
  m.height = dimension(d, "Exif.Photo.PixelYDimension", "Exif.Image.ImageLength");
  m.camera = compose_camera(ascii(d, "Exif.Image.Make"), ascii(d, "Exif.Image.Model"));
  m.lens = ascii(d, "Exif.Photo.LensModel");
  m.iso = display(d, "Exif.Photo.ISOSpeedRatings");
  if (auto a = display(d, "Exif.Photo.FNumber"))
    m.aperture = (a->rfind("f/", 0) == 0 || a->rfind("F", 0) == 0) ? *a : "f/" + *a;
  if (auto s = display(d, "Exif.Photo.ExposureTime")) m.shutter = *s + " s";
  if (auto f = display(d, "Exif.Photo.FocalLength")) m.focalLength = *f + " mm";
  if (auto b = fc_exif_rational(find(d, "Exif.Photo.ExposureBiasValue"))) {
    const Exiv2::Value* v = find(d, "Exif.Photo.ExposureBiasValue");
    // Only the two rational types are accepted here; a bias stored as another number type is left
    // out, unlike the GPS values.
    if (v->typeId() == Exiv2::signedRational || v->typeId() == Exiv2::unsignedRational)
      m.exposureBias = format_bias(*b);
  }
  // The time of capture is preferred, and the general date tag serves only when it is absent.
  auto date = ascii(d, "Exif.Photo.DateTimeOriginal");
  if (!date) date = ascii(d, "Exif.Image.DateTime");
  if (date) m.dateTaken = format_date(*date);
  auto lat = gps_coordinate(d, "Exif.GPSInfo.GPSLatitude");
  auto lon = gps_coordinate(d, "Exif.GPSInfo.GPSLongitude");
  // Both coordinates are needed for a position. EXIF keeps the hemisphere in a separate tag, so
  // 33.5 with "S" becomes -33.5, and gps_text checks the range after the sign is set.
  if (lat && lon) {
    double la = is_ref(ascii(d, "Exif.GPSInfo.GPSLatitudeRef"), 'S', 's') ? -*lat : *lat;
    double lo = is_ref(ascii(d, "Exif.GPSInfo.GPSLongitudeRef"), 'W', 'w') ? -*lon : *lon;
    m.gps = gps_text(la, lo);
  }
  m.orientation = orientation_code(fc_exif_integer(find(d, "Exif.Image.Orientation")));
  return m;
}

// Calls f(key, value) for each line of a summary with a tab and a non-empty trimmed value.
template <class F>
void each_line(const std::string& text, F f) {
  // The views given to f point into the text and must be copied to be kept. The last line needs no
  // line break, and a carriage return before the break is dropped. The split is at the first tab,
  // so later tabs stay in the value.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view value = metatext::trim(line.substr(tab + 1));
    if (value.empty()) continue;
    f(line.substr(0, tab), value);
  }
}

// Counts code points, not bytes, so the cut does not fall inside a multi-byte character.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  char32_t cp;
  while (i < s.size() && count < n) {
    i += metatext::next_code_point(s, i, cp);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Rejects serial numbers that carry no information, such as "0000000" or "---", while "00A1"
// passes.
bool has_letter_or_nonzero_digit(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9')) return true;
  return false;
}

}  // namespace

// Leaves out the make when the model already starts with it, ignoring case: "ACME" and "Acme X1"
// give "Acme X1", but "ACME" and "X1" give "ACME X1". With only one of them present, that one is
// returned.
std::optional<std::string> compose_camera(const std::optional<std::string>& make,
                                          const std::optional<std::string>& model) {
  if (make && model) {
    std::string lm = fc::utf8_lower(*model), lk = fc::utf8_lower(*make);
    if (lm.rfind(lk, 0) == 0) return *model;
    return *make + " " + *model;
  }
  if (make) return make;
  return model;
}

// Changes only the first two colons before the first space, so "YYYY:MM:DD hh:mm:ss" becomes
// "YYYY-MM-DD hh:mm:ss" with the time intact. A space with nothing after it is dropped.
std::string format_date(const std::string& s) {
  size_t sp = s.find(' ');
  std::string date = sp == std::string::npos ? s : s.substr(0, sp);
  int replaced = 0;
  for (char& c : date)
    if (c == ':' && replaced < 2) {
      c = '-';
      ++replaced;
    }
  if (sp != std::string::npos && sp + 1 < s.size()) return date + " " + s.substr(sp + 1);
  return date;
}

std::string format_bias(double v) {
  double r = metatext::round_to(v, 2);
  std::string s = shortest_decimal(r);
  if (s == "-0") s = "0";
  // The sign is decided on the rounded value: 0.333 gives "+0.33 EV", but 0.001 rounds to zero and
  // gives "0 EV" without a plus.
  if (r > 0) s = "+" + s;
  return s + " EV";
}

ExifMeta from_summary(const std::string& summary) {
  ExifMeta m;
  // Make, model and the GPS parts are collected here and combined after the loop, because their
  // lines may come in any order. If a key occurs twice the later line wins, and a number that
  // cannot be read clears its field.
  std::optional<std::string> make, model, lat_ref, lon_ref;
  std::optional<double> lat, lon;
  each_line(summary, [&](std::string_view key, std::string_view value) {
    std::string v(value);
    auto number = [&] { return parse_f64(v); };
    if (key == "make") make = v;
    else if (key == "model") model = v;
    else if (key == "lens") m.lens = v;
    else if (key == "iso") m.iso = v;
    else if (key == "fnumber") {
      auto n = number();
      m.aperture = n ? std::optional<std::string>("f/" + two_decimals(*n)) : std::nullopt;
    } else if (key == "exposure_time") {
      auto n = number();
      m.shutter = n ? std::optional<std::string>(exposure_text(*n) + " s") : std::nullopt;
    } else if (key == "focal_length") {
      auto n = number();
      m.focalLength = n ? std::optional<std::string>(two_decimals(*n) + " mm") : std::nullopt;
    } else if (key == "exposure_bias") {
      auto n = number();
      m.exposureBias = n ? std::optional<std::string>(format_bias(*n)) : std::nullopt;
    } else if (key == "date_taken") {
      m.dateTaken = format_date(v);
    } else if (key == "orientation") {
      m.orientation = orientation_code(metatext::parse_uint<uint16_t>(v));
    } else if (key == "pixel_width") {
      m.width = metatext::parse_uint<uint32_t>(v);
    } else if (key == "pixel_height") {
      m.height = metatext::parse_uint<uint32_t>(v);
    } else if (key == "gps_lat") {
      lat = number();
    } else if (key == "gps_lon") {
      lon = number();
    } else if (key == "gps_lat_ref") {
      lat_ref = v;
    } else if (key == "gps_lon_ref") {
      lon_ref = v;
    }
  });
  m.camera = compose_camera(make, model);
  if (lat && lon) {
    double la = is_ref(lat_ref, 'S', 's') ? -*lat : *lat;
    double lo = is_ref(lon_ref, 'W', 'w') ? -*lon : *lon;
    m.gps = gps_text(la, lo);
  }
  return m;
}

ExifMeta read(const std::string& path) {
  ExifMeta m;
  // A path with a NUL byte would be cut short as a C string and could name another file.
  if (path.find('\0') == std::string::npos && metatext::is_regular_file(path)) {
    try {
      // The library is set up before its first use in this function, and only files recognised as
      // stills are opened.
      fc_exiv2_init();
      if (fc_exiv2_still_type(path)) {
        auto img = Exiv2::ImageFactory::open(path);
        if (img.get()) {
          img->readMetadata();
          m = from_exif(img->exifData());
        }
      }
    } catch (const std::exception&) {
      m = ExifMeta{};  // not a container the reader knows, or broken metadata
    }
  }
  // The summary is a fallback for an entirely empty record; a partly filled one is returned as it
  // is, without merging. This also covers files that were not recognised as stills or made Exiv2
  // throw.
  if (m.empty())
    if (auto s = imageio::dump(path)) m = from_summary(*s);
  return m;
}

PhotoMeta photo_meta(const std::string& summary) {
  PhotoMeta p;
  static const char* const kDefaultCaptions[] = {"default", "sony dsc", "screenshot", "dcim\\100media",
                                                 "olympus digital camera"};
  each_line(summary, [&](std::string_view key, std::string_view value) {
    // Caps each value at 2000 characters before any field sees it.
    std::string v = first_chars(value, 2000);
    if (key == "title") p.title = v;
    else if (key == "label") p.label = v;
    else if (key == "credit") p.credit = v;
    else if (key == "creator") p.creator = v;
    else if (key == "keywords") p.keywords = v;
    else if (key == "time_zone") p.timeZone = v;
    else if (key == "copyright") p.copyright = v;
    else if (key == "color_space") p.colorSpace = v;
    else if (key == "caption") {
      // Captions that cameras or systems fill in by themselves are ignored. The comparison uses
      // the lower-cased text, so entries in the list must be lower case.
      std::string l = fc::utf8_lower(v);
      bool stock = false;
      for (const char* c : kDefaultCaptions) stock = stock || l == c;
      if (!stock) p.caption = v;
    } else if (key == "camera_serial") {
      if (has_letter_or_nonzero_digit(v)) p.cameraSerial = v;
    } else if (key == "lens_serial") {
      if (has_letter_or_nonzero_digit(v)) p.lensSerial = v;
    } else if (key == "sub_sec") {
      // The digits stay text, so leading zeros survive: "05" is not the same fraction of a second
      // as "5".
      bool digits = !v.empty();
      for (char c : v) digits = digits && c >= '0' && c <= '9';
      if (digits) p.subSec = v;
    } else if (key == "white_balance") {
      p.whiteBalance = v == "0"   ? std::optional<std::string>("Auto")
                       : v == "1" ? std::optional<std::string>("Manual")
                                  : std::nullopt;
    } else if (key == "bit_depth") {
      // A depth of 0 or one that does not parse as an eight-bit number is absent.
      auto n = metatext::parse_uint<uint8_t>(v);
      p.bitDepth = (n && *n != 0) ? n : std::nullopt;
    } else if (key == "rating") {
      auto n = parse_f64(v);
      std::optional<int8_t> r;
      if (n) {
        // Rounds first, so 4.6 counts as 5, then accepts only -1 and 1 to 5; a 0 or 6 leaves the
        // rating absent. The check also keeps the cast to int8_t in range.
        double x = std::clamp(std::round(*n), -128.0, 127.0);
        if (x == -1 || (x >= 1 && x <= 5)) r = static_cast<int8_t>(x);
      }
      p.rating = r;
    }
  });
  return p;
}

namespace imageio {

std::optional<std::string> dump(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::string p = fc::utf8_lossy(path);
  char* s = fc_imageio_exif(p.c_str());
  if (!s) return std::nullopt;
  // The text is copied before the bridge's string is released; each non-null result must go back
  // through fc_imageio_free.
  std::string out = fc::utf8_lossy(s);
  fc_imageio_free(s);
  return out;
}

std::optional<std::string> photo_dump(const std::string& path, const std::optional<std::string>& xmp_sidecar) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (xmp_sidecar && xmp_sidecar->find('\0') != std::string::npos) return std::nullopt;
  std::string p = fc::utf8_lossy(path);
  // The converted sidecar path is held in a variable of its own because the bridge gets a bare
  // pointer into it, which must stay valid during the call; null stands for no sidecar.
  std::optional<std::string> side;
  if (xmp_sidecar) side = fc::utf8_lossy(*xmp_sidecar);
  char* s = fc_imageio_photo(p.c_str(), side ? side->c_str() : nullptr);
  if (!s) return std::nullopt;
  std::string out = fc::utf8_lossy(s);
  fc_imageio_free(s);
  return out;
}

}  // namespace imageio
}  // namespace fc::exif_meta
