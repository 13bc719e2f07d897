/*
 * Builds a clip's descriptive metadata from three sources: vendor text dumps, EXIF data and image
 * headers. A dump from vendor_metadata_dump goes through parse_cam_meta, where a table of exact
 * keys comes first and looser substring rules catch the rest, and merge_cam_meta then lays the
 * result over an existing record. For stills, still_meta starts from the decoded size and lets
 * EXIF fill the gaps. Since merge_cam_meta also assigns absent values to many fields while
 * merge_exif touches empty ones only, the order of the two merges changes the result. The slate
 * scoring at the end is separate and needs just a path.
 */
#include "thumbnail/cam_meta.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>
#include <string_view>

#include "camera/arri.hpp"
#include "camera/braw.hpp"
#include "camera/canon.hpp"
#include "common/meta_text.hpp"
#include "camera/r3d.hpp"
#include "common/utf8.hpp"
#include "thumbnail/meta_format.hpp"

namespace fc::thumbnail {
namespace {

using metatext::parse_f64;

bool has(std::string_view key, std::string_view part) { return key.find(part) != std::string_view::npos; }

// Accepts the common yes and no spellings in any case. Anything else gives no answer rather than
// false, so an unknown mark is not reported as a rejected take.
std::optional<bool> circle_take(std::string_view v) {
  std::string s = fc::ascii_lower(metatext::trim(v));
  if (s == "1" || s == "y" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "n" || s == "no" || s == "false") return false;
  return std::nullopt;
}

bool all_digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Microseconds of exposure as "1/48 s" or "2 s"; absent when not a positive number.
std::optional<std::string> exposure_us(const std::string& v) {
  auto n = parse_f64(v);
  // Written as a negated comparison so that NaN is rejected along with zero and negative values,
  // which keeps the division below valid.
  if (!n || !(*n > 0)) return std::nullopt;
  double s = *n / 1'000'000.0;
  // The rounding hides the microsecond truncation: 20833 gives 0.020833 s, whose inverse 48.0008
  // becomes 48, hence "1/48 s".
  if (s < 1.0) return "1/" + metatext::shortest_decimal(std::round(1.0 / s)) + " s";
  return trim_float(s) + " s";
}

// Peels degree signs (two bytes in UTF-8) and the letters of "deg" off the end one at a time, then
// adds a single sign, so differing spellings come out alike. "172.8 deg" loses g, e and d, the
// trim removes the gap, and the result is "172.8°"; "172.8°" comes back unchanged.
std::string strip_angle(std::string v) {
  for (;;) {
    if (v.size() >= 2 && v.compare(v.size() - 2, 2, "\xC2\xB0") == 0) {
      v.resize(v.size() - 2);
      continue;
    }
    if (!v.empty() && (v.back() == 'd' || v.back() == 'e' || v.back() == 'g')) {
      v.pop_back();
      continue;
    }
    break;
  }
  std::string t(metatext::trim(v));
  while (!t.empty() && t.back() == '.') t.pop_back();
  return t + "\xC2\xB0";
}

// The general rules for keys outside the exact table; false when no rule takes the line.
void general_rule(CamMeta& c, const std::string& key, const std::string& value) {
  // The rules run in order and the first that takes the key ends the function. Most of them
  // require their field to be empty, so a general match does not replace a value that is already
  // there.
  if (!c.lens && has(key, "lens")) {
    // Keys with these parts describe a property of the lens, not its name. They are not dropped:
    // they fall through, so a lens key with "focus" and "distance" can still reach the focus
    // distance rule.
    static const char* const excluded[] = {"mount",  "aperture", "focus", "focal",      "distance",
                                           "serial", "owner",    "units", "correction", "converter"};
    bool skip = false;
    for (const char* x : excluded) skip = skip || has(key, x);
    if (!skip) {
      c.lens = value;
      return;
    }
  }
  if (!c.shutterAngle && has(key, "shutter") && (has(key, "degree") || has(key, "angle"))) {
    c.shutterAngle = strip_angle(value);
    return;
  }
  if (!c.ndFilter && (has(key, "nd_stops") || has(key, "nd_filter"))) {
    auto n = parse_f64(value);
    // A numeric zero means no filter and leaves the field empty, so a later line can still fill
    // it. Text that is not a number is kept as it stands.
    if (!(n && *n == 0.0)) c.ndFilter = value;
    return;
  }
  if (has(key, "focus") && has(key, "distance") && !c.focusDistance) {
    c.focusDistance = value;
    return;
  }
  if (has(key, "reel")) {
    // Reel names have a ranking that holds whatever the line order. A "full" key always wins and
    // sets the flag; an "8_character" key replaces what is there unless a full name was seen; any
    // other reel key only fills an empty field.
    if (has(key, "full")) {
      c.reel = value;
      c.fullReelSeen = true;
    } else if ((has(key, "8_character") && !c.fullReelSeen) || !c.reel) {
      c.reel = value;
    }
    return;
  }
  if (!c.iso && has(key, "iso")) {
    c.iso = value;
    return;
  }
  if (!c.whiteBalance && (has(key, "kelvin") || has(key, "color temp") || has(key, "color_temp") ||
                          has(key, "colortemp") || (has(key, "white") && has(key, "bal")))) {
    std::string wb = value;
    // The unit is in the key here, so it is added to the value unless already present: "5600"
    // becomes "5600K", while "5600K" stays.
    if (has(key, "kelvin")) {
      std::string lower = fc::ascii_lower(wb);
      if (lower.empty() || lower.back() != 'k') wb += "K";
    }
    c.whiteBalance = wb;
    return;
  }
  if (!c.camera &&
      ((has(key, "camera") && (has(key, "model") || has(key, "type"))) || (has(key, "sensor") && has(key, "name")))) {
    c.camera = value;
  }
}

}  // namespace

std::string format_mm(const std::string& text) {
  auto n = parse_f64(metatext::trim(text));
  if (n && *n > 0) return trim_float(*n) + " mm";
  return text;
}

std::optional<std::string> format_focus_mm(const std::string& text) {
  auto n = parse_f64(metatext::trim(text));
  if (!n) return std::nullopt;
  double v = *n;
  // This has to come before the metre branch: the largest unsigned 32-bit value and anything above
  // it give the infinity sign instead of a distance of millions of metres.
  if (v >= 4294967295.0) return std::string("\xE2\x88\x9E");
  if (v <= 0) return std::nullopt;
  // Below one metre the result is in centimetres: 250 / 10 gives "25 cm", while 1500 / 1000 gives
  // "1.5 m".
  if (v < 1000) return trim_float(v / 10) + " cm";
  return trim_float(v / 1000) + " m";
}

// Lines may come in any order. For most exact keys the last line wins; fallback keys and most
// general rules yield to a value already set.
CamMeta parse_cam_meta(const std::string& text) {
  CamMeta c;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline is still read. Setting the position to one past the end of the
    // text then stops the loop.
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string key = fc::utf8_lower(line.substr(0, tab));
    std::string value(metatext::trim(line.substr(tab + 1)));
    // An empty value is skipped before any assignment, so it cannot erase what an earlier line
    // supplied.
    if (value.empty()) continue;

    auto is = [&](std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (key == k) return true;
      return false;
    };
    // The result is assigned directly to the frame rate, so a later zero or unreadable line clears
    // an earlier rate.
    auto positive = [&]() -> std::optional<double> {
      auto n = parse_f64(value);
      if (n && *n > 0) return n;
      return std::nullopt;
    };
    auto u32 = [&]() { return metatext::parse_uint<uint32_t>(value); };

    // Exact names must be tested before general_rule, which looks at parts of a key.
    // "white_balance_tint", for example, contains "white" and "bal" and would otherwise be stored
    // as the white balance.
    if (is({"lens_model", "lens_name"})) c.lens = value;
    else if (is({"lens_brand"})) {
      // The brand is a stand-by for a missing lens name: a model line replaces it later, and it
      // never replaces a model read earlier.
      if (!c.lens) c.lens = value;
    } else if (is({"camera_model", "device_model_name"})) c.camera = value;
    else if (is({"white_balance"})) c.whiteBalance = value;
    else if (is({"exposure_index"})) c.iso = value;
    else if (is({"shutter_speed"})) c.shutter = value;
    else if (is({"exposure_time", "exposure_time_us"})) {
      // A stated shutter speed has priority in either order: it overwrites a value derived here,
      // and this branch does nothing once one is set.
      if (!c.shutter) c.shutter = exposure_us(value);
    } else if (is({"sensor_fps", "record_framerate", "capture_frame_rate"})) c.fps = positive();
    else if (is({"lens_focal_length"})) c.focalLength = format_mm(value);
    else if (is({"lens_focal_length_end"})) c.focalLengthEnd = format_mm(value);
    else if (is({"lens_focus_distance"})) {
      // An unreadable or zero distance leaves the earlier start value alone, unlike the end
      // distance, which such a line resets to absent.
      if (auto f = format_focus_mm(value)) c.focusDistance = f;
    } else if (is({"lens_focus_distance_end"})) c.focusDistanceEnd = format_focus_mm(value);
    else if (is({"lens_aperture_label"})) c.aperture = value;
    else if (is({"lens_aperture_label_end"})) c.apertureEnd = value;
    else if (is({"lens_serial_number"})) c.lensSerial = value;
    else if (is({"camera_serial_number", "device_serial_number", "camera_pin"})) c.cameraSerial = value;
    else if (is({"media_serial_number", "magazine_serial_number"})) c.mediaSerial = value;
    else if (is({"green_tint", "white_balance_tint"})) {
      auto n = parse_f64(value);
      // Zero tint is treated as no tint, so the white balance text gets no suffix for it in the
      // merge.
      if (n && *n != 0.0) c.tint = value;
    } else if (is({"look_file", "3d_lut"})) c.look = value;
    else if (is({"pixel_aspect_ratio"})) {
      auto n = parse_f64(value);
      // Ratios up to 1.01 count as square pixels and clear the field, which absorbs small rounding
      // noise around 1.
      c.anamorphic = (n && *n > 1.01) ? std::optional<std::string>(trim_float(*n)) : std::nullopt;
    } else if (is({"timecode", "master_tc", "start_absolute_timecode"})) c.timecode = value;
    else if (is({"date_taken", "creation_date_time"})) c.dateTaken = value;
    else if (is({"local_date"})) c.localDate = value;
    else if (is({"local_time"})) c.localTime = value;
    else if (is({"gps_latitude"})) c.gpsLatitude = value;
    else if (is({"gps_longitude"})) c.gpsLongitude = value;
    else if (is({"scene"})) c.scene = value;
    else if (is({"take"})) c.take = value;
    else if (is({"good_take", "circle_take"})) c.goodTake = circle_take(value);
    else if (is({"camera_index", "camera_number"})) c.cameraIndex = value;
    else if (is({"clip_name", "camera_clip_name", "related_clip_name"})) c.clipName = value;
    else if (is({"notes"})) c.notes = value;
    else if (is({"director"})) c.director = value;
    else if (is({"dop", "cinematographer"})) c.dop = value;
    else if (is({"production"})) c.production = value;
    else if (is({"image_width", "capture_width"})) c.width = u32();
    else if (is({"image_height", "capture_height"})) c.height = u32();
    else general_rule(c, key, value);
  }

  // This waits until all lines are read, because a direct date key may come after the local one
  // and takes precedence over it.
  if (!c.dateTaken && c.localDate) {
    std::string_view d = metatext::trim(*c.localDate);
    if (all_digits(d, 8)) {
      std::string date =
          std::string(d.substr(0, 4)) + "-" + std::string(d.substr(4, 2)) + "-" + std::string(d.substr(6, 2));
      if (c.localTime) {
        std::string_view t = metatext::trim(*c.localTime);
        // The time is added only when it is exactly six digits, as in 142530 becoming "14:25:30".
        // Otherwise the date stands alone.
        if (all_digits(t, 6))
          date +=
              " " + std::string(t.substr(0, 2)) + ":" + std::string(t.substr(2, 2)) + ":" + std::string(t.substr(4, 2));
      }
      c.dateTaken = date;
    }
  }
  return c;
}

ClipMeta merge_cam_meta(ClipMeta m, const std::optional<std::string>& text) {
  if (!text) return m;
  CamMeta c = parse_cam_meta(*text);
  // These fields are assigned even when the text lacks them, so whatever the incoming record held
  // is lost. Values from another source must be merged afterwards to survive.
  m.shutterAngle = c.shutterAngle;
  m.ndFilter = c.ndFilter;
  m.reel = c.reel;
  // An end distance counts only together with a start distance; alone it is dropped. Focal length
  // and aperture below follow the same rule.
  m.focusDistance =
      c.focusDistance ? std::optional<std::string>(span(*c.focusDistance, c.focusDistanceEnd)) : std::nullopt;
  m.camera = c.camera;
  m.lens = c.lens;
  m.iso = c.iso;
  m.whiteBalance = c.whiteBalance;
  m.lensSerial = c.lensSerial;

  // From here to the frame rate, an absent value keeps what the record already had.
  if (c.focalLength) m.focalLength = span(*c.focalLength, c.focalLengthEnd);
  if (c.aperture) m.aperture = span(*c.aperture, c.apertureEnd);
  if (c.shutter) m.shutter = c.shutter;
  if (c.fps) m.fps = c.fps;

  m.cameraSerial = c.cameraSerial;
  m.mediaSerial = c.mediaSerial;
  m.look = c.look;
  if (c.anamorphic) m.anamorphic = c.anamorphic;

  // Must follow the white balance assignment above. With "5600K" and a tint of 3 the text becomes
  // "5600K (tint 3)"; a tint without a white balance is not shown.
  if (m.whiteBalance && c.tint) m.whiteBalance = *m.whiteBalance + " (tint " + *c.tint + ")";
  // Width and height are replaced as a pair, so the record never combines one side from the text
  // with the other from elsewhere.
  if (c.width && c.height) {
    m.width = c.width;
    m.height = c.height;
  }
  if (c.timecode) m.timecode = c.timecode;
  if (c.dateTaken) m.dateTaken = c.dateTaken;
  // One coordinate alone is useless, so the position changes only when both are present.
  if (c.gpsLatitude && c.gpsLongitude) m.gps = *c.gpsLatitude + ", " + *c.gpsLongitude;

  m.scene = c.scene;
  m.take = c.take;
  m.goodTake = c.goodTake;
  m.cameraIndex = c.cameraIndex;
  m.clipName = c.clipName;
  m.notes = c.notes;
  m.director = c.director;
  m.dop = c.dop;
  m.production = c.production;
  return m;
}

// Takes the EXIF record by value, which lets the helper move strings out of it without touching
// the caller's copy. Existing values always win.
void merge_exif(ClipMeta& m, exif_meta::ExifMeta e) {
  if (e.empty()) return;
  auto fill = [](auto& dst, auto& src) {
    if (!dst && src) dst = std::move(src);
  };
  fill(m.camera, e.camera);
  fill(m.lens, e.lens);
  fill(m.iso, e.iso);
  fill(m.aperture, e.aperture);
  fill(m.shutter, e.shutter);
  fill(m.focalLength, e.focalLength);
  fill(m.exposureBias, e.exposureBias);
  fill(m.dateTaken, e.dateTaken);
  fill(m.gps, e.gps);
  fill(m.width, e.width);
  fill(m.height, e.height);
  fill(m.orientation, e.orientation);
}

ClipMeta still_meta(const std::string& path, uint32_t width, uint32_t height) {
  ClipMeta m;
  // Setting the decoded size before the EXIF merge makes it final, since the merge skips filled
  // fields.
  m.width = width;
  m.height = height;
  merge_exif(m, exif_meta::read(path));
  return m;
}

std::optional<std::string> vendor_metadata_dump(const std::string& path, const std::string& decoder) {
  if (decoder == "r3d") return r3d::metadata_dump(path);
  if (decoder == "braw") return braw::metadata_dump(path);
  if (decoder == "arriraw") return arri::metadata_dump(path);
  if (decoder == "canonraw") return canon::metadata_dump(path);
  std::string_view p(path);
  size_t dot = p.rfind('.');
  // A slash after the last dot means the dot belongs to a folder name, as in "/a.b/clip", and the
  // file has no extension.
  if (dot == std::string_view::npos || p.find('/', dot) != std::string_view::npos) return std::nullopt;
  // The extension test comes first, so the file is probed for ARRIRAW only when it ends in mxf, in
  // any case.
  if (ascii_lower(p.substr(dot + 1)) == "mxf" && arri::is_arriraw(path)) return arri::metadata_dump(path);
  return std::nullopt;
}

}  // namespace fc::thumbnail

namespace fc::thumbnail {
namespace {

// Width and height from a PNG or JPEG header; nothing for other files or damaged headers.
std::optional<std::pair<uint32_t, uint32_t>> header_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<unsigned char> head(64 * 1024);
  size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  // Shrinks the buffer to the bytes read, so its size agrees with the bound n used by the checks
  // below.
  head.resize(n);
  auto be16 = [&](size_t i) { return static_cast<uint32_t>(head[i] << 8 | head[i + 1]); };
  auto be32 = [&](size_t i) { return be16(i) << 16 | be16(i + 2); };
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // In a PNG the 8-byte signature is followed by the first chunk's length and type, 4 bytes each.
  // Width therefore starts at 16 and height at 20, and 24 bytes are needed.
  if (n >= 24 && std::equal(png, png + 8, head.begin())) return std::pair{be32(16), be32(20)};
  if (n < 4 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
  size_t i = 2;
  // The furthest read below is the second width byte at i + 8, which this condition keeps inside
  // the buffer. A frame header beyond the first 64 KiB is not found.
  while (i + 9 < n) {
    if (head[i] != 0xFF) return std::nullopt;
    unsigned char m = head[i + 1];
    // JPEG allows extra 0xFF fill bytes before a marker, so step one byte and look again.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    uint32_t len = be16(i + 2);
    // Start-of-frame markers lie in C0 to CF, but C4, C8 and CC in that range have other uses and
    // carry no picture size.
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    // After the marker come two length bytes and one precision byte, then height at 5 and width at
    // 7, so the pair is built in reverse file order.
    if (sof) return std::pair{be16(i + 7), be16(i + 5)};
    if (len < 2) return std::nullopt;
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 puts
    // the next marker at 2 + 2 + 16 = 20.
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

slate::Score look_at(const std::string& path) {
  auto lines = slate::text_lines(path, 1);
  if (!lines) return {};
  double aspect = 16.0 / 9.0;
  // A zero side in the header is ignored, which avoids a division by zero and keeps the 16:9
  // default.
  if (auto sz = header_size(path); sz && sz->first > 0 && sz->second > 0)
    aspect = static_cast<double>(sz->first) / sz->second;
  return slate::score(*lines, aspect);
}

}  // namespace fc::thumbnail
