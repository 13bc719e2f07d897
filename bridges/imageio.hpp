#pragma once
// The image bridge: decoding, thumbnails and encoding of stills over the system's image
// libraries (libjpeg-turbo, libpng, libtiff, giflib, libwebp, libheif, lcms2).
//
// The flat functions hand out buffers allocated with malloc; the caller copies the bytes and
// returns the buffer through fc_icc_free (bridges/icc.hpp). Every function reports failure
// only by answering 0, and then stores nothing through its out-pointers. No exception leaves
// a bridge function.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes the first image of `bytes` and re-encodes it as HEIC (heic != 0) or JPEG (heic == 0)
// at the lossy `quality` (0 to 1). Answers the new length and stores the buffer in *out.
uint64_t fc_imageio_transcode(const uint8_t* bytes, uint64_t len, int32_t heic, uint8_t** out, float quality);

// A thumbnail of the file's first image (colour converted from an embedded ICC profile to
// sRGB), turned upright by its orientation, at most `max_edge`
// pixels on its long edge and never larger than the image, as 8-bit sRGB RGBA rows with the
// colour premultiplied by alpha. Answers width * height * 4.
uint64_t fc_imageio_thumb_rgba(const char* path, int32_t max_edge, int32_t* out_width, int32_t* out_height,
                               uint8_t** out);

// Encodes 8-bit sRGB rows (channels 3: RGB; 4: RGBX, the fourth byte ignored) as HEIC
// (heic != 0) or JPEG at `quality` (0 to 1). Answers the encoded length.
uint64_t fc_imageio_encode_rgba(const uint8_t* pixels, int32_t width, int32_t height, int32_t bytes_per_row,
                                int32_t channels, int32_t heic, uint8_t** out, float quality);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

// The codecs behind the bridge, also used directly by native code that needs pixels.
namespace fc::imageio {

// One decoded picture: 8-bit samples, `channels` per pixel (1 grey, 2 grey+alpha, 3 RGB,
// 4 RGBA with straight alpha), rows top first and packed.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  std::vector<uint8_t> px;
  bool empty() const { return width == 0 || height == 0; }
};

enum class Format { Unknown, Jpeg, Png, Tiff, Webp, Heif, Gif, Bmp };

// The format the bytes start with (magic numbers only).
Format sniff(std::string_view bytes);

// Decodes the first image of the bytes (JPEG, PNG, TIFF, WebP, HEIF, GIF or uncompressed BMP)
// in the format they hold, or in `as` when given.
// Greyscale stays greyscale; deeper samples are reduced to 8 bits; JPEG and HEIF colour
// tagged with an RGB ICC profile is converted to sRGB.
Result<Image> decode(std::string_view bytes, Format as = Format::Unknown);

// JPEG decode that may scale by 1/2, 1/4 or 1/8 while decoding, keeping the long edge at
// least `min_long_edge` (0: full size).
Result<Image> decode_jpeg(std::string_view bytes, uint32_t min_long_edge = 0);

// The EXIF orientation code (1..8) of a JPEG's first APP1 segment; 1 when there is none.
int jpeg_orientation(std::string_view bytes);
// The picture turned by an EXIF orientation code.
Image apply_orientation(const Image& img, int orientation);

// Conversions between channel layouts (grey expands, alpha is dropped or set opaque).
Image to_rgb(const Image& img);
Image to_rgba(const Image& img);

// How a JPEG is written: chroma sampling, and an ICC profile for the APP2 segments.
struct JpegOptions {
  bool full_chroma = false;  // 4:4:4 instead of 4:2:0
  std::string icc;           // embedded when not empty
};

// Baseline JPEG of an RGB, RGBA or grey picture at quality 1..100, with a JFIF header of
// pixel aspect 1:1 and no density unit (4:2:0 for colour unless the options say otherwise).
// Sides above 65535 cannot be encoded.
Result<std::string> encode_jpeg(const Image& img, int quality);
Result<std::string> encode_jpeg(const Image& img, int quality, const JpegOptions& opts);
// HEIC of the picture at quality 1..100; fails when no HEVC encoder is available.
Result<std::string> encode_heic(const Image& img, int quality);

// 8-bit rows held by the caller, encoded where they lie: `channels` per pixel (1 grey or 3 RGB
// for JPEG, 3 for HEIC), `stride` bytes from the start of one row to the next.
struct Rows {
  const uint8_t* px = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  size_t stride = 0;
};
Result<std::string> encode_jpeg(const Rows& rows, int quality, const JpegOptions& opts);
Result<std::string> encode_heic(const Rows& rows, int quality);
// True when this build can write HEIC.
bool heic_encoder_available();

// A picture with 16-bit samples (host byte order), `channels` per pixel, rows top first and
// packed.
struct Image16 {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  std::vector<uint16_t> px;
};

// The size of a picture fitted into max_edge x max_edge: unchanged when both sides fit,
// otherwise scaled by min(max_edge / width, max_edge / height), each side rounded (halves away
// from zero) and at least 1.
std::pair<uint32_t, uint32_t> fit_size(uint32_t width, uint32_t height, uint32_t max_edge);
// Resampled to exactly width x height with a Lanczos filter of radius 3.
Image resize_lanczos3(const Image& img, uint32_t width, uint32_t height);
Image16 resize_lanczos3(const Image16& img, uint32_t width, uint32_t height);
// The same over packed rows held by the caller (stride width * channels), read where they lie;
// an empty picture for rows that are not packed.
Image resize_lanczos3(const Rows& rows, uint32_t width, uint32_t height);
// Fits the picture into max_edge x max_edge keeping its aspect ratio (fit_size), never
// enlarging. A picture that already fits is answered unchanged.
Image fit_lanczos3(const Image& img, uint32_t max_edge);
Image16 fit_lanczos3(const Image16& img, uint32_t max_edge);

// The sample depth a PNG's header declares (1, 2, 4, 8 or 16); 0 when the bytes are no PNG.
int png_bit_depth(std::string_view bytes);
// Decodes a 16-bit PNG as 16-bit RGB (grey expanded, alpha dropped); fails for other depths.
Result<Image16> decode_png16(std::string_view bytes);

}  // namespace fc::imageio
#endif
