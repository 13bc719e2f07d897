#pragma once
// Decoder choice and frame extraction for one clip: the camera makers' RAW decoders, direct
// image decoding, the video frame bridge, ffmpeg and the desktop's preview generators, tried
// in that order with their fall-backs. decode_clip makes the stills of a capture (several
// frames as frame pairs, plus what the chosen path learned of the clip's metadata);
// load_still_dynamic decodes one picture for the single-frame commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "camera/clip_meta.hpp"
#include "thumbnail/encode.hpp"
#include "thumbnail/grab.hpp"

namespace fc::thumbnail {

inline constexpr const char* kPlaceholderText = "not on this drive — cloud placeholder, contents not downloaded";

struct ClipDecode {
  std::optional<ClipMeta> meta;
  std::vector<std::string> frames;  // base64 list JPEGs in frame order
  std::vector<std::string> hires;   // base64 hi-res stills of those frames
};

// Frame numbers for k frames of an n-frame clip, spread from 12 % to 88 %, duplicates dropped.
std::vector<uint64_t> frame_indices(uint64_t n, uint64_t k);
// Positions (0..1) of the frames of a video of d seconds.
std::vector<double> time_fractions(double d, uint64_t k);

Result<ClipDecode> decode_clip(const std::string& path, const std::string& decoder, const Look& look,
                               uint32_t frames_per_clip, bool hires, uint32_t hires_edge, AnamorphicSetting anamorphic,
                               bool quick);

Result<Picture> load_still_dynamic(const std::string& path, const std::string& decoder, uint32_t long_edge,
                                   bool sixteen_bit, AnamorphicSetting anamorphic, bool full_resolution,
                                   double fraction, bool log);

std::optional<Picture> av_still_image(const std::string& path, uint32_t long_edge, AnamorphicSetting anamorphic,
                                      double fraction);
Picture finish_vendor_frame(Picture pic, const std::string& path, const std::string& decoder,
                            AnamorphicSetting anamorphic, uint32_t long_edge);
std::optional<Picture> vendor_frame_dynamic(const std::string& path, const std::string& decoder, uint64_t frame,
                                            bool full_resolution);
std::string frame_failure_message(const std::string& path, const std::string& error);

// ---- frame-pair grabs ----

// Decodes an image file written by a child and encodes it as a frame pair.
Result<FramePair> decode_file_pair(const std::string& file, const Look& look, bool hires, uint32_t hires_edge);
// One ffmpeg run over the whole file: the thumbnail filter's pick, or 3 s in with quick seek.
Result<FramePair> ffmpeg_jpeg(const std::string& path, const Look& look, uint32_t grab_size, bool hires,
                              uint32_t hires_edge, AnamorphicSetting anamorphic, const GrabOptions& options);
// One ffmpeg run at a time in seconds; nothing on any failure.
std::optional<FramePair> ffmpeg_fraction_pair(const std::string& ffmpeg, const std::string& path, double seconds,
                                              uint32_t grab_size, AnamorphicSetting anamorphic,
                                              const GrabOptions& options, const Look& look, bool hires,
                                              uint32_t hires_edge);
// The desktop's preview of the file as a frame pair.
Result<FramePair> quicklook_jpeg(const std::string& path, const Look& look, uint32_t size, bool hires,
                                 uint32_t hires_edge);

}  // namespace fc::thumbnail
