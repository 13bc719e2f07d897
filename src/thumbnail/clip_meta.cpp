/*
 * Turns the metadata record of one clip into a JSON object and, from that, into compact text. The
 * fields pass one after another through two small writers that differ only in how they treat an
 * absent value: one puts null under the key, the other leaves the key out. Both hand the value to
 * a shared converter, which also turns a non-finite floating-point number into null. The GPS track
 * is the one field built by hand. Nothing here keeps state between calls.
 */
#include "thumbnail/clip_meta.hpp"

#include <cmath>

namespace fc::thumbnail {
namespace {

// JSON has no form for NaN or infinity, so such a number becomes null, the same as an absent one.
ojson num(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

template <class T>
ojson val(const std::optional<T>& v) {
  // The test for a value has to come first, because the branches below dereference the optional.
  if (!v) return ojson(nullptr);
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

// Always written, null when absent.
template <class T>
void always(ojson& o, const char* key, const std::optional<T>& v) {
  o[key] = val(v);
}

// Left out when absent.
template <class T>
void omitted(ojson& o, const char* key, const std::optional<T>& v) {
  // Only presence is tested: a floating-point field that holds NaN still gets its key, with null
  // as the value.
  if (v) o[key] = val(v);
}

}  // namespace

ojson to_json(const ClipMeta& m) {
  ojson o = ojson::object();
  omitted(o, "srcSize", m.srcSize);
  omitted(o, "srcMtime", m.srcMtime);
  always(o, "durationS", m.durationS);
  always(o, "width", m.width);
  always(o, "height", m.height);
  always(o, "fps", m.fps);
  always(o, "codec", m.codec);
  always(o, "bitrate", m.bitrate);
  always(o, "audioChannels", m.audioChannels);
  always(o, "frameCount", m.frameCount);
  always(o, "timecode", m.timecode);
  always(o, "colorSpace", m.colorSpace);
  always(o, "bitDepth", m.bitDepth);
  always(o, "camera", m.camera);
  always(o, "lens", m.lens);
  always(o, "iso", m.iso);
  always(o, "whiteBalance", m.whiteBalance);
  always(o, "aperture", m.aperture);
  always(o, "shutter", m.shutter);
  always(o, "focalLength", m.focalLength);
  always(o, "exposureBias", m.exposureBias);
  always(o, "dateTaken", m.dateTaken);
  always(o, "gps", m.gps);
  omitted(o, "altitude", m.altitude);
  // An absent track leaves the key out, while a track without points is written as an empty array.
  if (m.gpsTrack) {
    ojson track = ojson::array();
    // A coordinate that is not finite becomes null in its own slot, so each point keeps three
    // entries and the later ones do not shift.
    for (const auto& p : *m.gpsTrack) track.push_back(ojson::array({num(p[0]), num(p[1]), num(p[2])}));
    o["gpsTrack"] = std::move(track);
  }
  always(o, "orientation", m.orientation);
  always(o, "shutterAngle", m.shutterAngle);
  always(o, "ndFilter", m.ndFilter);
  always(o, "reel", m.reel);
  always(o, "focusDistance", m.focusDistance);
  always(o, "lensSerial", m.lensSerial);
  always(o, "cameraSerial", m.cameraSerial);
  always(o, "mediaSerial", m.mediaSerial);
  always(o, "umid", m.umid);
  always(o, "cameraFirmware", m.cameraFirmware);
  always(o, "codecProfile", m.codecProfile);
  always(o, "audioCodec", m.audioCodec);
  always(o, "timecodeJumps", m.timecodeJumps);
  always(o, "look", m.look);
  always(o, "anamorphic", m.anamorphic);
  always(o, "scene", m.scene);
  always(o, "take", m.take);
  always(o, "goodTake", m.goodTake);
  always(o, "cameraIndex", m.cameraIndex);
  always(o, "clipName", m.clipName);
  always(o, "notes", m.notes);
  always(o, "director", m.director);
  always(o, "dop", m.dop);
  always(o, "production", m.production);
  always(o, "title", m.title);
  always(o, "caption", m.caption);
  always(o, "keywords", m.keywords);
  always(o, "creator", m.creator);
  always(o, "copyright", m.copyright);
  always(o, "credit", m.credit);
  always(o, "rating", m.rating);
  always(o, "label", m.label);
  always(o, "subSec", m.subSec);
  always(o, "timeZone", m.timeZone);
  omitted(o, "heading", m.heading);
  omitted(o, "usageTerms", m.usageTerms);
  omitted(o, "place", m.place);
  omitted(o, "creatorContact", m.creatorContact);
  omitted(o, "comment", m.comment);
  omitted(o, "md5", m.md5);
  omitted(o, "metaSource", m.metaSource);
  return o;
}

std::string to_json_text(const ClipMeta& m) { return dump_compact(to_json(m)); }

}  // namespace fc::thumbnail
