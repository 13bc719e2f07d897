#pragma once
// Still-image metadata: the camera's own description of a picture in EXIF, IPTC and XMP.
// `read` fills an ExifMeta from an EXIF reader over the file and falls back to the image
// metadata bridge's technical summary when the reader yields nothing; `photo_meta` reads the
// bridge's photo summary (serials, white balance, rights and description fields). Nothing
// here fails: what cannot be read stays absent.
#include <cstdint>
#include <optional>
#include <string>

namespace fc::exif_meta {

struct ExifMeta {
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::string> iso;
  std::optional<std::string> aperture;      // begins with "f/" or "F"
  std::optional<std::string> shutter;       // ends in " s"
  std::optional<std::string> focalLength;   // ends in " mm"
  std::optional<std::string> exposureBias;  // signed, ends in " EV"
  std::optional<std::string> dateTaken;     // date with "-" separators
  std::optional<std::string> gps;           // "lat, lon", six decimals each
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint16_t> orientation;  // 2 to 8 only

  bool empty() const {
    return !camera && !lens && !iso && !aperture && !shutter && !focalLength && !exposureBias && !dateTaken && !gps &&
           !width && !height && !orientation;
  }
};

struct PhotoMeta {
  std::optional<std::string> cameraSerial;
  std::optional<std::string> lensSerial;
  std::optional<std::string> whiteBalance;  // "Auto" or "Manual"
  std::optional<std::string> subSec;
  std::optional<std::string> timeZone;
  std::optional<std::string> colorSpace;
  std::optional<uint8_t> bitDepth;
  std::optional<std::string> creator;
  std::optional<std::string> copyright;
  std::optional<std::string> caption;
  std::optional<std::string> title;
  std::optional<std::string> keywords;
  std::optional<std::string> credit;
  std::optional<int8_t> rating;  // -1 or 1 to 5
  std::optional<std::string> label;
};

// The EXIF fields of the file; every field absent when it cannot be opened or holds none.
ExifMeta read(const std::string& path);

// Reads the technical summary text of the image metadata bridge into an ExifMeta (the
// fall-back of `read`).
ExifMeta from_summary(const std::string& summary);

// Reads the photo summary text of the image metadata bridge.
PhotoMeta photo_meta(const std::string& summary);

// Composes make and model: the model alone when it begins with the make (ignoring case),
// otherwise "make model"; either alone when the other is missing.
std::optional<std::string> compose_camera(const std::optional<std::string>& make,
                                          const std::optional<std::string>& model);

// EXIF "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DD HH:MM:SS".
std::string format_date(const std::string& exif_date);

// Exposure compensation: rounded to two decimals, shortest form, "+" for positive values,
// "0" for zero and negative zero, then " EV".
std::string format_bias(double v);

namespace imageio {
// The technical summary of the file, or nothing.
std::optional<std::string> dump(const std::string& path);
// The photo summary of the file and of an optional XMP sidecar, or nothing.
std::optional<std::string> photo_dump(const std::string& path, const std::optional<std::string>& xmp_sidecar);
}  // namespace imageio

}  // namespace fc::exif_meta
