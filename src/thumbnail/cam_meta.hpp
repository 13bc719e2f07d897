#pragma once
// Camera metadata: vendor metadata text (UTF-8 lines of a snake_case key, a tab and a value,
// one vocabulary for every camera format) read into a CamMeta and merged into a ClipMeta;
// EXIF data of stills merged into a ClipMeta; lens distances formatted. Nothing here fails:
// what cannot be read stays absent. All functions are reentrant and keep no state.
#include <cstdint>
#include <optional>
#include <string>

#include "camera/exif_meta.hpp"
#include "slate/slate.hpp"
#include "camera/clip_meta.hpp"

namespace fc::thumbnail {

struct CamMeta {
  std::optional<double> fps;
  std::optional<std::string> camera, lens, iso, whiteBalance, shutterAngle, ndFilter, reel;
  std::optional<std::string> focusDistance, focusDistanceEnd, lensSerial;
  std::optional<std::string> focalLength, focalLengthEnd, aperture, apertureEnd, shutter;
  std::optional<std::string> cameraSerial, mediaSerial, tint, look, anamorphic;
  std::optional<std::string> localDate, localTime, timecode, dateTaken;
  std::optional<std::string> gpsLatitude, gpsLongitude;
  std::optional<std::string> scene, take, cameraIndex, clipName, notes, director, dop, production;
  std::optional<uint32_t> width, height;
  std::optional<bool> goodTake;
  bool fullReelSeen = false;
};

CamMeta parse_cam_meta(const std::string& text);

// The vendor metadata text of a clip by decoder name: "r3d", "braw", "arriraw", "canonraw"
// ask that bridge; any other decoder asks the ARRI bridge for an .mxf file that it takes for
// ARRIRAW; otherwise nothing.
std::optional<std::string> vendor_metadata_dump(const std::string& path, const std::string& decoder);

// The record with the vendor text merged in; unchanged when the text is absent.
ClipMeta merge_cam_meta(ClipMeta m, const std::optional<std::string>& text);

// Fills each EXIF field that the record does not have yet.
void merge_exif(ClipMeta& m, exif_meta::ExifMeta e);

// The metadata of a still image: its decoded size, then what its EXIF adds.
ClipMeta still_meta(const std::string& path, uint32_t width, uint32_t height);

// Millimetres: "35 mm" for "35.00"; other text as given.
std::string format_mm(const std::string& text);
// A focus distance in millimetres as "25 cm", "1.5 m" or "∞"; absent for non-numbers and 0.
std::optional<std::string> format_focus_mm(const std::string& text);

// How slate-like the picture in an image file is: its text lines (one tile) scored with the
// picture's aspect from the file header (16:9 when unreadable). Unreadable files score 0.
slate::Score look_at(const std::string& path);

}  // namespace fc::thumbnail
