#pragma once
// Ordinary video through the video bridge (bridges/av): the facts of a clip and single frames.
// Every use records the time; a background thread, "fc-av-idle", started at the first use,
// empties the bridge's caches once nothing has used them for two minutes. Nothing here fails
// loudly: every failure, a path holding a NUL byte included, is an absent answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fc::avframe {

struct VideoInfo {
  double duration = 0;  // seconds; 0 when unknown
  double fps = 0;       // nominal frames per second; 0 when unknown
  int32_t width = 0;    // display size after the stream's rotation, both above 0
  int32_t height = 0;
  float pixel_aspect = 1;  // horizontal over vertical pixel spacing
};

// Packed 8-bit RGB rows, top first, and the time of the frame delivered.
struct FrameImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  double actual_time = 0;
};

std::optional<VideoInfo> info(const std::string& path);

// A frame no larger than max_edge on its long side (0: full size) at `time` seconds; a
// tolerance of 0 asks for the exact frame.
std::optional<FrameImage> frame_image(const std::string& path, uint32_t max_edge, double time, double tolerance);

// Whether the idle purge is due: `last_touch` is the whole seconds since start at the last use
// plus one (0: nothing used since the last purge); `now` the whole seconds since start.
bool idle_purge_due(uint64_t now, uint64_t last_touch);

}  // namespace fc::avframe
