#pragma once
// Frame encoding for every still the stills pipeline hands on: the look (a LUT with its colour
// mode and an ASC CDL, the CDL first) baked into the picture, the fit to its size class, and
// the encodings (JPEG with the sRGB profile, HEIC for the stills library, base64 text for the
// pages). Also the anamorphic de-squeeze setting: its text form, the squeeze of camera RAW
// clips and the per-clip resolution of "fill". Stateless apart from the sRGB profile, which is
// fetched once per process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/cdl.hpp"
#include "camera/lut.hpp"
#include "common/result.hpp"
#include "thumbnail/grab.hpp"

namespace fc::thumbnail {

// Qualities and boxes of the size classes.
inline constexpr uint32_t kListEdge = 512;
inline constexpr int kListQuality = 84;
inline constexpr int kHiresQuality = 95;
inline constexpr float kHeicQuality = 0.75f;
inline constexpr uint32_t kPreviewEdge = 1024;
inline constexpr uint32_t kMasterPreviewEdge = 2048;
inline constexpr uint32_t kMaxHiresEdge = 8192;

struct Look {
  std::shared_ptr<const lut::Lut> lut;  // none: no LUT
  lut::ColorMode mode;                  // meaningful only with a LUT
  std::optional<cdl::Cdl> cdl;
  bool present() const { return lut || cdl; }
};

// A hi-res still is optional beside every list frame.
struct FramePair {
  std::string list;                  // base64 JPEG, fit 512
  std::optional<std::string> hires;  // base64 hi-res still when requested
};

struct AnamorphicSetting {
  Anamorphic mode = Anamorphic::Off;
  float factor = 1;
  bool operator==(const AnamorphicSetting&) const = default;
};

// The ICC profile of sRGB from the ICC bridge, fetched once; empty when the bridge gives none.
const std::string& srgb_profile();

// The 8-bit RGB conversion of a picture (16-bit samples scaled v × 255 / 65535, rounded).
Picture to_rgb8(const Picture& pic);
// Fitted into edge × edge (never enlarged), Lanczos3, keeping the bit depth.
Picture fit_picture(const Picture& pic, uint32_t edge);
// The same, taking over the pixels of a picture that fits already instead of copying them.
Picture fit_picture(Picture&& pic, uint32_t edge);
// Resampled to exactly width × height, Lanczos3, keeping the bit depth.
Picture resize_picture(const Picture& pic, uint32_t width, uint32_t height);

// The look baked into an 8-bit RGB picture: the CDL first, then the LUT.
Picture bake_lut_to_rgb8(const Picture& pic, const Look& look);

// Baseline JPEG, 4:4:4, JFIF aspect 1:1, with the sRGB profile; quality clamped to 1..100.
// Errors: "jpeg encode failed: " and the encoder's text.
Result<std::string> encode_rgb8_jpeg(const Picture& rgb8, int quality);
Result<std::string> encode_dynamic_jpeg_base64(const Picture& pic, const Look& look, int quality);
// HEIC at quality 0.75 through the store's encoder; JPEG quality 95 when that gives nothing.
Result<std::string> encode_hires_store_bytes(const Picture& pic, const Look& look);
// For the store when HIRES_FOR_STORE is set on this thread, else JPEG quality 95; base64.
Result<std::string> encode_hires_b64(const Picture& pic, const Look& look);
// The list frame (fit 512, quality 84) and, when asked, the hi-res still (fit hires_edge).
Result<FramePair> encode_pair(const Picture& pic, const Look& look, bool hires, uint32_t hires_edge);
std::pair<std::vector<std::string>, std::vector<std::string>> split_pairs(std::vector<FramePair> pairs);

// A .cube file read under the LUT library's size cap and parsed; nothing (with a warning) when
// it cannot be read or parsed, nothing silently for no path or a blank one.
std::optional<lut::Lut> load_lut(const std::optional<std::string>& path);
// A look from the texts of a request.
Look make_look(const std::optional<std::string>& lut_path, const std::optional<std::string>& cdl_path,
               const std::optional<std::string>& color_mode, const std::optional<std::string>& source_space);

struct CropRect {
  double x = 0, y = 0, width = 1, height = 1;
};
Picture crop_to_rect(const Picture& pic, const CropRect& rect);

// "auto", "off", a factor, or "fill:" and a factor; bad text means auto, none means off.
AnamorphicSetting parse_anamorphic(const std::optional<std::string>& text);
// As the capture index stores it: none for off, "auto", "2", "fill:1.5".
std::optional<std::string> anamorphic_text(const AnamorphicSetting& a);
// Strictly between 1.01 and 4.
bool valid_squeeze(float f);
std::optional<float> vendor_squeeze_factor(const std::string& path, const std::string& decoder,
                                           const AnamorphicSetting& a);
AnamorphicSetting resolve_clip_desqueeze(const std::string& path, const std::string& decoder,
                                         const AnamorphicSetting& a);

// Fit 2048, no look, JPEG quality 95 with the profile, written whole through a temporary name.
Status write_master_preview(const Picture& pic, const std::filesystem::path& out);

}  // namespace fc::thumbnail
