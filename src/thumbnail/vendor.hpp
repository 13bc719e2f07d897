#pragma once
// The camera makers' RAW decoders as the stills pipeline calls them, by decoder name ("r3d",
// "braw", "arriraw", "canonraw"), over the bridges in src/camera. Without a maker's kit every
// count and frame is absent, so RAW clips take the fall-backs of their file type. The vendor
// metadata text is `vendor_metadata_dump` (thumbnail/cam_meta.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fc::thumbnail {

// One decoded vendor frame: interleaved RGB, 8-bit samples in rgb8 or 16-bit in rgb16.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  bool sixteen_bit = false;
  std::vector<uint8_t> rgb8;
  std::vector<uint16_t> rgb16;
};

bool is_vendor_decoder(const std::string& decoder);
// ARRIRAW that the ARRI decoder can read (asked for ".mxf" files).
bool is_arriraw(const std::string& path);
// The clip's frame count; none on failure (and for a count of 0).
std::optional<uint64_t> vendor_frame_count(const std::string& decoder, const std::string& path);
// One frame; log asks for camera-log output, sixteen_bit for 16-bit samples, full for full
// resolution.
Result<Decoded> vendor_decode_frame(const std::string& decoder, const std::string& path, bool log, bool sixteen_bit,
                                    uint64_t frame, bool full);

// True for the four vendor decoder names, and for ".mxf" files (any case) that is_arriraw takes.
bool uses_vendor_decoder(const std::string& path, const std::string& decoder);
}  // namespace fc::thumbnail
