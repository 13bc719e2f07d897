#pragma once
// ClipMeta: everything known about one clip. Every field is optional and a new record has
// every field absent. It leaves the native side only as JSON, in one fixed key order; 55 keys
// are always written (null when absent) and 11 are left out when absent. Two fields live
// only in memory and never reach JSON. There is no reader: the native side never reads a
// record back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace fc::thumbnail {

// One track point: latitude and longitude in degrees, altitude in metres.
using TrackPoint = std::array<double, 3>;

struct ClipMeta {
  std::optional<uint64_t> srcSize;  // omitted when absent
  std::optional<double> srcMtime;   // omitted when absent
  std::optional<double> durationS;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> fps;
  std::optional<std::string> codec;
  std::optional<uint64_t> bitrate;
  std::optional<uint32_t> audioChannels;
  std::optional<uint64_t> frameCount;
  std::optional<std::string> timecode;
  std::optional<std::string> colorSpace;
  std::optional<uint8_t> bitDepth;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::string> iso;
  std::optional<std::string> whiteBalance;
  std::optional<std::string> aperture;
  std::optional<std::string> shutter;
  std::optional<std::string> focalLength;
  std::optional<std::string> exposureBias;
  std::optional<std::string> dateTaken;
  std::optional<std::string> gps;
  std::optional<double> altitude;                   // omitted when absent
  std::optional<std::vector<TrackPoint>> gpsTrack;  // omitted when absent
  std::optional<uint16_t> orientation;
  std::optional<std::string> shutterAngle;
  std::optional<std::string> ndFilter;
  std::optional<std::string> reel;
  std::optional<std::string> focusDistance;
  std::optional<std::string> lensSerial;
  std::optional<std::string> cameraSerial;
  std::optional<std::string> mediaSerial;
  std::optional<std::string> umid;
  std::optional<std::string> cameraFirmware;
  std::optional<std::string> codecProfile;
  std::optional<std::string> audioCodec;
  std::optional<uint32_t> timecodeJumps;
  std::optional<std::string> look;
  std::optional<std::string> anamorphic;
  std::optional<std::string> scene;
  std::optional<std::string> take;
  std::optional<bool> goodTake;
  std::optional<std::string> cameraIndex;
  std::optional<std::string> clipName;
  std::optional<std::string> notes;
  std::optional<std::string> director;
  std::optional<std::string> dop;
  std::optional<std::string> production;
  std::optional<std::string> title;
  std::optional<std::string> caption;
  std::optional<std::string> keywords;
  std::optional<std::string> creator;
  std::optional<std::string> copyright;
  std::optional<std::string> credit;
  std::optional<int8_t> rating;
  std::optional<std::string> label;
  std::optional<std::string> subSec;
  std::optional<std::string> timeZone;
  std::optional<double> heading;              // omitted when absent
  std::optional<std::string> usageTerms;      // omitted when absent
  std::optional<std::string> place;           // omitted when absent
  std::optional<std::string> creatorContact;  // omitted when absent
  std::optional<std::string> comment;         // omitted when absent
  std::optional<std::string> md5;             // omitted when absent
  std::optional<std::string> metaSource;      // omitted when absent

  // In memory only.
  std::optional<uint32_t> telemetryStream;  // stream index of a GoPro "gpmd" data stream
  bool intraOnly = false;                   // the video codec is intra-frame only
};

// The record as an ordered JSON object (the stored form inside a capture index).
void to_json(json& j, const ClipMeta& m);
// The same object as compact JSON text (the form inside command results).
std::string to_json_text(const ClipMeta& m);
// to_json_text(m) appended to `out`.
void append_json_text(std::string& out, const ClipMeta& m);

}  // namespace fc::thumbnail
