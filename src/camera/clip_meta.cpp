/*
 * Turns a clip record into JSON, either as an object or directly as text. visit holds the single
 * list of fields and hands each key and value to a visitor; ToJson collects them in an ordered
 * object, ToText appends them to the caller's string. Since both walk the same list, they share
 * key order and the choice between null and left out. A new field therefore needs a line in visit,
 * while a new value type must be handled by both visitors in the same way.
 */
#include "camera/clip_meta.hpp"

#include <cmath>

#include "common/utf8.hpp"

namespace fc::thumbnail {
namespace {

// JSON has no NaN or infinity, so those become null.
ojson num(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

template <class T>
ojson val(const std::optional<T>& v) {
  if (!v) return ojson(nullptr);
  // Floating-point values go through num for the null rule, and the eight-bit integers, which are
  // character types in C++, are widened to be stored as plain numbers.
  if constexpr (std::is_floating_point_v<T>) {
    return num(*v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return ojson(static_cast<unsigned>(*v));
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return ojson(static_cast<int>(*v));
  } else {
    return ojson(*v);
  }
}

// Every field in its JSON order: always(key, v) is written null when absent, omitted(key, v)
// is left out when absent, track(key, v) is the GPS track (left out when absent).
template <class V>
void visit(const ClipMeta& m, V& v) {
  // The order of these calls is the key order of both outputs.
  v.omitted("srcSize", m.srcSize);
  v.omitted("srcMtime", m.srcMtime);
  v.always("durationS", m.durationS);
  v.always("width", m.width);
  v.always("height", m.height);
  v.always("fps", m.fps);
  v.always("codec", m.codec);
  v.always("bitrate", m.bitrate);
  v.always("audioChannels", m.audioChannels);
  v.always("frameCount", m.frameCount);
  v.always("timecode", m.timecode);
  v.always("colorSpace", m.colorSpace);
  v.always("bitDepth", m.bitDepth);
  v.always("camera", m.camera);
  v.always("lens", m.lens);
  v.always("iso", m.iso);
  v.always("whiteBalance", m.whiteBalance);
  v.always("aperture", m.aperture);
  v.always("shutter", m.shutter);
  v.always("focalLength", m.focalLength);
  v.always("exposureBias", m.exposureBias);
  v.always("dateTaken", m.dateTaken);
  v.always("gps", m.gps);
  v.omitted("altitude", m.altitude);
  v.track("gpsTrack", m.gpsTrack);
  v.always("orientation", m.orientation);
  v.always("shutterAngle", m.shutterAngle);
  v.always("ndFilter", m.ndFilter);
  v.always("reel", m.reel);
  v.always("focusDistance", m.focusDistance);
  v.always("lensSerial", m.lensSerial);
  v.always("cameraSerial", m.cameraSerial);
  v.always("mediaSerial", m.mediaSerial);
  v.always("umid", m.umid);
  v.always("cameraFirmware", m.cameraFirmware);
  v.always("codecProfile", m.codecProfile);
  v.always("audioCodec", m.audioCodec);
  v.always("timecodeJumps", m.timecodeJumps);
  v.always("look", m.look);
  v.always("anamorphic", m.anamorphic);
  v.always("scene", m.scene);
  v.always("take", m.take);
  v.always("goodTake", m.goodTake);
  v.always("cameraIndex", m.cameraIndex);
  v.always("clipName", m.clipName);
  v.always("notes", m.notes);
  v.always("director", m.director);
  v.always("dop", m.dop);
  v.always("production", m.production);
  v.always("title", m.title);
  v.always("caption", m.caption);
  v.always("keywords", m.keywords);
  v.always("creator", m.creator);
  v.always("copyright", m.copyright);
  v.always("credit", m.credit);
  v.always("rating", m.rating);
  v.always("label", m.label);
  v.always("subSec", m.subSec);
  v.always("timeZone", m.timeZone);
  v.omitted("heading", m.heading);
  v.omitted("usageTerms", m.usageTerms);
  v.omitted("place", m.place);
  v.omitted("creatorContact", m.creatorContact);
  v.omitted("comment", m.comment);
  v.omitted("md5", m.md5);
  v.omitted("metaSource", m.metaSource);
}

// The ordered JSON object.
struct ToJson {
  ojson o = ojson::object();
  template <class T>
  void always(const char* key, const std::optional<T>& v) {
    o[key] = val(v);
  }
  template <class T>
  void omitted(const char* key, const std::optional<T>& v) {
    if (v) o[key] = val(v);
  }
  void track(const char* key, const std::optional<std::vector<TrackPoint>>& t) {
    if (!t) return;
    ojson a = ojson::array();
    // A non-finite coordinate becomes null inside its point, so each point keeps three entries and
    // their positions.
    for (const auto& p : *t) a.push_back(ojson::array({num(p[0]), num(p[1]), num(p[2])}));
    o[key] = std::move(a);
  }
};

// The same object written straight as compact text, byte for byte what dump_compact gives
// for ToJson's object (numbers through the JSON library's own shortest form).
struct ToText {
  std::string& out;
  // Tracks the comma between top-level keys, so one ToText serves one object. If both leading
  // omitted fields are absent, the text starts with "durationS" and no comma before it.
  bool first = true;

  // Writes the key without escaping, which holds as long as keys are plain literals like those in
  // visit.
  void key(const char* k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  }
  void put(double v) {
    if (!std::isfinite(v)) {
      out += "null";
      return;
    }
    // to_chars writes no terminating zero, so the length comes from the returned end pointer.
    // Whole numbers keep a fraction, as in "24.0", just as the library's own dump writes them.
    char buf[64];
    char* e = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(e - buf));
  }
  // As a non-template overload this wins over the template below for bool; without it true would
  // be written as 1.
  void put(bool v) { out += v ? "true" : "false"; }
  void put(const std::string& s) {
    if (valid_utf8(s)) json_string(out, s);
    else out += dump_compact(ojson(s));  // the library's replacement of bad bytes
  }
  // Takes the integer types. Choosing the 64-bit type by signedness writes a rating of -1 as -1
  // and keeps the full range of uint64_t.
  template <class T>
  void put(T v) {
    if constexpr (std::is_signed_v<T>) out += std::to_string(int64_t(v));
    else out += std::to_string(uint64_t(v));
  }
  template <class T>
  void always(const char* k, const std::optional<T>& v) {
    key(k);
    if (v) put(*v);
    else out += "null";
  }
  template <class T>
  void omitted(const char* k, const std::optional<T>& v) {
    // Nothing may be written for an absent value, not even the key, or the comma state would be
    // wrong for the next field.
    if (v) always(k, v);
  }
  void track(const char* k, const std::optional<std::vector<TrackPoint>>& t) {
    if (!t) return;
    key(k);
    out += '[';
    for (size_t i = 0; i < t->size(); ++i) {
      if (i) out += ',';
      out += '[';
      for (int c = 0; c < 3; ++c) {
        if (c) out += ',';
        // The double overload gives null for a non-finite coordinate, matching ToJson.
        put((*t)[i][c]);
      }
      out += ']';
    }
    out += ']';
  }
};

}  // namespace

void to_json(json& j, const ClipMeta& m) {
  ToJson v;
  visit(m, v);
  j = std::move(v.o);
}

// Adds the braces that ToText leaves out, and appends without clearing, so text already in `out`
// stays in front.
void append_json_text(std::string& out, const ClipMeta& m) {
  out += '{';
  ToText v{out};
  visit(m, v);
  out += '}';
}

std::string to_json_text(const ClipMeta& m) {
  std::string out;
  append_json_text(out, m);
  return out;
}

}  // namespace fc::thumbnail
