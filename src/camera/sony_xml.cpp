/*
 * Turns the XML that sits beside a clip into a ClipMeta record. sidecar_meta finds the file, reads
 * it and checks its encoding, then parse_nrt_xml pulls out tags, attributes and name/value lists
 * with the small scanners above it. Values that are missing or malformed leave their field unset
 * rather than failing the whole record. Scanner results that are views point into the XML text,
 * which must stay alive while they are used. fill_missing then merges such a record into one from
 * another source, where the existing values win.
 */
#include "camera/sony_xml.hpp"

#include <cmath>
#include <filesystem>

#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"

namespace fc::sony_xml {
namespace fs = std::filesystem;
using thumbnail::ClipMeta;

namespace {

// The code point starting at text[i] has the White_Space property, or is "/" or ">".
bool delimiter_at(std::string_view text, size_t i) {
  // Tells a complete tag name from a longer one that begins the same way: in "<DeviceSetting" the
  // character after "Device" is "S", so it is no Device tag. The caller guarantees that i lies
  // inside the text.
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '/' || c == '>') return true;
  if (c < 0x80) return metatext::is_unicode_space(c);
  // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
  // U+202F, U+205F, U+3000.
  std::string_view rest = text.substr(i, 3);
  // Tested apart from the three-byte forms because such a character may be the last two bytes of
  // the text.
  if (rest.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(rest[1]);
    return d == 0x85 || d == 0xA0;
  }
  if (rest.size() == 3) {
    unsigned char d = static_cast<unsigned char>(rest[1]), e = static_cast<unsigned char>(rest[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return true;
    // E2 80 80 to E2 80 8A are U+2000 to U+200A; A8, A9 and AF as last byte are U+2028, U+2029 and
    // U+202F.
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return true;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return true;
  }
  return false;
}

// The attribute text of the first opening tag of `name` at or after `from`, and the offset
// of the ">" that closes it.
std::optional<std::pair<std::string_view, size_t>> next_tag(std::string_view text, std::string_view name, size_t from) {
  // The needle starts with "<", so a closing tag such as "</Lens>" cannot match.
  std::string needle = "<" + std::string(name);
  while (from <= text.size()) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t after = at + needle.size();
    if (after >= text.size()) return std::nullopt;
    if (delimiter_at(text, after)) {
      size_t close = text.find('>', after);
      if (close == std::string_view::npos) return std::nullopt;
      // For a self-closing tag the returned text still ends in "/", which does not disturb attr
      // because it looks for quoted values.
      return std::make_pair(text.substr(after, close - after), close);
    }
    // The name was only the start of a longer one, so the search resumes just past this "<".
    from = at + 1;
  }
  return std::nullopt;
}

std::optional<double> decimal(std::string_view s) { return metatext::parse_f64(s); }

// A value that is found is not empty, because collect takes its values from attr, which drops
// empty ones.
std::optional<std::string> item(const std::map<std::string, std::string>& t, const char* k) {
  auto it = t.find(k);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Strips the prefix as often as it is repeated: "LUT:LUT:Day" gives "Day". A bare "LUT:" gives
// nothing.
std::optional<std::string> look_text(std::string_view src) {
  while (src.substr(0, 4) == "LUT:") src.remove_prefix(4);
  std::string_view t = metatext::trim(src);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Reverses the stored order: "12304510" is frame 12, second 30, minute 45, hour 10 and gives
// "10:45:30:12". The digit test has to come first, since pair computes with the characters
// unchecked.
std::optional<std::string> timecode(const std::string& v) {
  if (v.size() != 8) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  auto pair = [&](int i) { return (v[i] - '0') * 10 + (v[i + 1] - '0'); };
  // Pairs in the order frames, seconds, minutes, hours; any two digits serve as frames.
  int ss = pair(2), mm = pair(4), hh = pair(6);
  if (ss > 59 || mm > 59 || hh > 23) return std::nullopt;
  return v.substr(6, 2) + ":" + v.substr(4, 2) + ":" + v.substr(2, 2) + ":" + v.substr(0, 2);
}

// "YYYY-MM-DDThh:mm:ss+09:00" becomes "YYYY-MM-DD hh:mm:ss". A zone offset or fraction is cut off,
// not applied. The date part is checked only by the position of the "T", at offset 10.
std::optional<std::string> creation_date(const std::string& v) {
  size_t t = v.find('T');
  if (t == std::string::npos || t != 10) return std::nullopt;
  std::string_view rest = std::string_view(v).substr(t + 1);
  // The first 8 characters after the "T" must be 8 bytes: 8 ASCII characters.
  size_t bytes = 0, chars = 0;
  // Lengths come from the lead byte, so a multi-byte character among the eight pushes bytes past 8
  // and the value is refused. bytes may also run past the end of rest; the test after the loop
  // catches that before anything is cut.
  while (bytes < rest.size() && chars < 8) {
    unsigned char c = static_cast<unsigned char>(rest[bytes]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    bytes += len;
    ++chars;
  }
  if (chars < 8 || bytes != 8) return std::nullopt;
  return v.substr(0, 10) + " " + std::string(rest.substr(0, 8));
}

}  // namespace

// A tag without attributes gives an empty view, which is different from nullopt for a tag that is
// not there.
std::optional<std::string_view> find_tag(std::string_view text, std::string_view name) {
  auto t = next_tag(text, name, 0);
  if (!t) return std::nullopt;
  return t->first;
}

std::vector<std::string_view> each_tag(std::string_view text, std::string_view name) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (auto t = next_tag(text, name, from)) {
    out.push_back(t->first);
    // Continues at the closing ">", so the tags come out in document order; parse_nrt_xml relies
    // on that when it takes the first LtcChange.
    from = t->second;
  }
  return out;
}

// Only double-quoted values are recognised. A value that is empty or all white space counts as
// absent, so callers need no separate test for empty strings.
std::optional<std::string> attr(std::string_view attrs, std::string_view name) {
  std::string needle = std::string(name) + "=\"";
  size_t at = attrs.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + needle.size();
  size_t end = attrs.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view v = metatext::trim(attrs.substr(start, end - start));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// The prefix carries its trailing space ("<Item "), which keeps longer tag names out. Elements
// lacking either attribute are skipped, and for a repeated name the last value wins.
std::map<std::string, std::string> collect(std::string_view text, std::string_view prefix,
                                           std::string_view value_attr) {
  std::map<std::string, std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(prefix, from);
    if (at == std::string_view::npos) break;
    size_t start = at + prefix.size();
    size_t close = text.find('>', start);
    if (close == std::string_view::npos) break;
    std::string_view attrs = text.substr(start, close - start);
    auto k = attr(attrs, "name");
    auto v = attr(attrs, value_attr);
    if (k && v) out[*k] = *v;
    from = start;
  }
  return out;
}

// Reads the leading digits and dots and ignores the rest: "59.94p" gives 59.94. A label that
// starts with a letter gives nothing, and so does a run like "1.2.3", which is not one number.
std::optional<double> parse_fps(std::string_view label) {
  size_t n = 0;
  while (n < label.size() && ((label[n] >= '0' && label[n] <= '9') || label[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  return decimal(label.substr(0, n));
}

ClipMeta parse_nrt_xml(std::string_view text) {
  ClipMeta m;
  auto items = collect(text, "<Item ", "value");
  auto metas = collect(text, "<Meta ", "content");

  if (auto vf = find_tag(text, "VideoFrame")) {
    if (auto codec = attr(*vf, "videoCodec")) {
      m.codec = codec;
      m.codecProfile = codec;
    }
    // The capture rate comes first; the format rate steps in when the capture rate is missing or
    // cannot be read. This block has to run before Duration, which divides by m.fps.
    std::optional<double> fps;
    if (auto cap = attr(*vf, "captureFps")) fps = parse_fps(*cap);
    if (!fps)
      if (auto fmt = attr(*vf, "formatFps")) fps = parse_fps(*fmt);
    m.fps = fps;
  }
  if (auto vl = find_tag(text, "VideoLayout")) {
    if (auto p = attr(*vl, "pixel")) m.width = metatext::parse_uint<uint32_t>(*p);
    if (auto h = attr(*vl, "numOfVerticalLine")) m.height = metatext::parse_uint<uint32_t>(*h);
    if (auto pa = attr(*vl, "pixelAspect")) {
      size_t colon = pa->find(':');
      if (colon != std::string::npos) {
        auto a = decimal(std::string_view(*pa).substr(0, colon));
        auto b = decimal(std::string_view(*pa).substr(colon + 1));
        // "2.0:1.0" gives "2.00", while square pixels at "1.0:1.0" leave the field unset. The test
        // on b rules out division by zero.
        if (a && b && *b > 0) {
          double r = *a / *b;
          if (std::isfinite(r) && r > 1.0) m.anamorphic = metatext::fixed(r, 2);
        }
      }
    }
  }
  if (auto d = find_tag(text, "Duration")) {
    if (auto v = attr(*d, "value")) {
      m.frameCount = metatext::parse_uint<uint64_t>(*v);
      // 240 frames at 24 fps give 10 seconds. A rate of 0 can be parsed, hence the test before
      // dividing.
      if (m.frameCount && m.fps && *m.fps > 0) m.durationS = static_cast<double>(*m.frameCount) / *m.fps;
    }
  }
  auto ltc = each_tag(text, "LtcChange");
  if (!ltc.empty()) {
    // The first entry supplies the clip's timecode; later ones serve only for counting jumps.
    if (auto v = attr(ltc.front(), "value")) m.timecode = timecode(*v);
    uint32_t jumps = 0;
    for (auto t : ltc) {
      auto st = attr(t, "status");
      // An entry without a status is not counted. With entries but no jumps the field is set to 0,
      // whereas without entries it is not touched.
      if (st && *st != "increment" && *st != "start" && *st != "end") ++jumps;
    }
    m.timecodeJumps = jumps;
  }
  if (auto cd = find_tag(text, "CreationDate"))
    if (auto v = attr(*cd, "value")) m.dateTaken = creation_date(*v);
  if (auto af = find_tag(text, "AudioFormat"))
    if (auto v = attr(*af, "numOfChannel")) m.audioChannels = metatext::parse_uint<uint32_t>(*v);
  {
    std::vector<std::string> codecs;
    for (auto t : each_tag(text, "AudioRecPort")) {
      auto c = attr(t, "audioCodec");
      if (!c) continue;
      // Ports that share a codec are listed once, in order of first appearance, so two ports with
      // the same codec yield a single name and not a pair.
      bool seen = false;
      for (const auto& x : codecs) seen = seen || x == *c;
      if (!seen) codecs.push_back(*c);
    }
    if (!codecs.empty()) {
      std::string joined;
      for (size_t i = 0; i < codecs.size(); ++i) joined += (i ? ", " : "") + codecs[i];
      m.audioCodec = joined;
    }
  }
  if (auto tm = find_tag(text, "TargetMaterial")) {
    if (auto u = attr(*tm, "umidRef")) {
      std::string up = fc::ascii_upper(*u);
      // Accepted only with at least 32 characters, all of them hex digits, and stored in upper
      // case; otherwise the field stays unset.
      bool hex = up.size() >= 32;
      for (char c : up) hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
      if (hex) m.umid = up;
    }
  }
  if (auto dev = find_tag(text, "Device")) {
    auto make = attr(*dev, "manufacturer");
    auto model = attr(*dev, "modelName");
    if (make && model) m.camera = *make + " " + *model;
    else if (make) m.camera = make;
    else if (model) m.camera = model;
    m.cameraSerial = attr(*dev, "serialNo");
    // The search covers the whole text and takes its first Element tag, but only when a Device tag
    // was found.
    if (auto el = find_tag(text, "Element")) m.cameraFirmware = attr(*el, "software");
  }
  if (auto lens = find_tag(text, "Lens")) m.lens = attr(*lens, "modelName");

  if (!items.empty()) {
    m.iso = item(items, "ISOSensitivity");
    if (auto wb = item(items, "WhiteBalance")) m.whiteBalance = *wb + "K";
    if (auto sa = item(items, "ShutterSpeedAngle")) {
      if (auto v = decimal(*sa)) {
        // The value is in hundredths of a degree: 17280 gives "172.80" and then "172.8". For 18000
        // the text is "180.00"; stripping zeros stops at the dot, so the zero of 180 survives, and
        // the dot goes next. The appended bytes are the UTF-8 degree sign.
        std::string s = metatext::fixed(*v / 100.0, 2);
        while (!s.empty() && s.back() == '0') s.pop_back();
        while (!s.empty() && s.back() == '.') s.pop_back();
        m.shutterAngle = s + "\xC2\xB0";
      }
    }
    if (auto nd = item(items, "NeutralDensityFilterWheelSetting")) {
      auto n = metatext::parse_uint<uint32_t>(*nd);
      // 8 gives "1/8"; 0 and 1 leave the field unset.
      if (n && *n > 1) m.ndFilter = "1/" + std::to_string(*n);
    }
    auto g = item(items, "CaptureGammaEquation");
    auto p = item(items, "CaptureColorPrimaries");
    // Equal gamma and primaries are written once, different ones as "gamma / primaries".
    if (g && p) m.colorSpace = (*g == *p) ? *g : *g + " / " + *p;
    else if (g) m.colorSpace = g;
    else if (p) m.colorSpace = p;
  }
  {
    std::optional<std::string> src;
    if (!items.empty()) {
      src = item(items, "PreCDLTransform");
      if (!src) src = item(items, "MonitoringDescriptions");
    }
    // An Item value decides the look even when nothing remains of it after look_text; the
    // RelatedTo tags are consulted only when neither Item exists.
    if (src) {
      m.look = look_text(*src);
    } else {
      size_t from = 0;
      for (;;) {
        size_t at = text.find("<RelatedTo", from);
        if (at == std::string_view::npos) break;
        // 10 is the length of "<RelatedTo" and has to change with that literal.
        size_t start = at + 10;
        size_t close = text.find('>', start);
        if (close == std::string_view::npos) break;
        std::string_view attrs = text.substr(start, close - start);
        auto rel = attr(attrs, "rel");
        auto file = attr(attrs, "file");
        // The first RelatedTo with rel "LUT" and a file ends the search, whether or not look_text
        // finds a name in it.
        if (rel && *rel == "LUT" && file) {
          m.look = look_text(*file);
          break;
        }
        from = start;
      }
    }
  }
  if (!metas.empty()) {
    m.scene = item(metas, "Scene");
    m.take = item(metas, "Take");
    m.reel = item(metas, "Reel");
    m.cameraIndex = item(metas, "CameraIndex");
    m.director = item(metas, "DirectorName");
    m.dop = item(metas, "DirectorOfPhotographyName");
    m.production = item(metas, "Production");
    if (!m.production) m.production = item(metas, "Project");
    if (auto c = item(metas, "Circle")) {
      std::string l = fc::ascii_lower(*c);
      // Compared in lower case, so "Yes" and "TRUE" count too. Other values leave the field as it
      // was instead of setting it to false.
      if (l == "1" || l == "yes" || l == "true") m.goodTake = true;
    }
  }
  return m;
}

// For "C0001.MP4" this tries "C0001M01.xml" and then "C0001M01.XML", since names may be
// case-sensitive. The second is tried only when the first is not a regular file, not when reading
// the first fails.
std::optional<ClipMeta> sidecar_meta(const std::string& clip_path) {
  fs::path p(clip_path);
  std::string stem = p.stem().string();
  if (!fc::valid_utf8(stem) || stem.empty()) return std::nullopt;
  fs::path dir = p.parent_path();
  std::string first = (dir / (stem + "M01.xml")).string();
  std::string chosen;
  if (metatext::is_regular_file(first)) {
    chosen = first;
  } else {
    std::string second = (dir / (stem + "M01.XML")).string();
    if (!metatext::is_regular_file(second)) return std::nullopt;
    chosen = second;
  }
  auto bytes = fc::read_regular_file(chosen, kMaxSidecarBytes);
  // The scanners work on bytes and copy values straight into the record, so the encoding is
  // checked once here for all fields.
  if (!bytes || !fc::valid_utf8(*bytes)) return std::nullopt;
  return parse_nrt_xml(*bytes);
}

// The sidecar record is taken by value, so its strings can be moved out without touching the
// caller's copy unless the caller moved it in. The fields are listed by hand: one added to
// ClipMeta is not merged until it gets its own line here.
void fill_missing(ClipMeta& t, ClipMeta s) {
  auto fill = [](auto& dst, auto& src) {
    if (!dst && src) dst = std::move(src);
  };
  fill(t.durationS, s.durationS);
  fill(t.width, s.width);
  fill(t.height, s.height);
  fill(t.fps, s.fps);
  fill(t.codec, s.codec);
  fill(t.audioChannels, s.audioChannels);
  fill(t.frameCount, s.frameCount);
  fill(t.timecode, s.timecode);
  fill(t.colorSpace, s.colorSpace);
  fill(t.camera, s.camera);
  fill(t.lens, s.lens);
  fill(t.iso, s.iso);
  fill(t.whiteBalance, s.whiteBalance);
  fill(t.dateTaken, s.dateTaken);
  fill(t.shutterAngle, s.shutterAngle);
  fill(t.ndFilter, s.ndFilter);
  fill(t.reel, s.reel);
  fill(t.cameraSerial, s.cameraSerial);
  fill(t.mediaSerial, s.mediaSerial);
  fill(t.umid, s.umid);
  fill(t.cameraFirmware, s.cameraFirmware);
  fill(t.codecProfile, s.codecProfile);
  fill(t.audioCodec, s.audioCodec);
  fill(t.timecodeJumps, s.timecodeJumps);
  fill(t.look, s.look);
  fill(t.anamorphic, s.anamorphic);
  fill(t.scene, s.scene);
  fill(t.take, s.take);
  fill(t.goodTake, s.goodTake);
  fill(t.cameraIndex, s.cameraIndex);
  fill(t.director, s.director);
  fill(t.dop, s.dop);
  fill(t.production, s.production);
}

}  // namespace fc::sony_xml
