#pragma once
// The single-frame commands of the still viewer: a graded preview of one frame, the clip's
// timeline, the poster frame of a stored clip, still export with optional master stills, and
// the lookup of a clip's master stills and their previews.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "thumbnail/encode.hpp"

namespace fc::shell {
class Host;
}

namespace fc::thumbnail {

struct ClipTimeline {
  uint64_t frameCount = 0;
  double fps = 0;
  double durationS = 0;
  std::optional<std::string> timecode;
};
void to_json(json& j, const ClipTimeline& t);

ClipTimeline clip_timeline(const std::string& path, const std::string& decoder);
ClipTimeline vendor_timeline(const std::string& path, uint64_t frames);

// "key": 16 lower-case hexadecimal digits, as thumbstore::clip_key makes them.
bool is_clip_key(const std::string& key);

// Writes a JPEG (quality 97) or an uncompressed TIFF (8 or 16 bits) through a temporary name
// in the target's folder, synced and renamed over it; answers the bits per sample written.
Result<uint8_t> write_still(const Picture& pic, bool jpeg, bool sixteen_bit, const Look& look,
                            const std::filesystem::path& out, bool log);
// The TIFF bytes: little-endian, uncompressed interleaved RGB, the sRGB profile unless log.
Result<std::string> encode_tiff(const Picture& pic, bool log);

// The base64 JPEG preview of a master still in the stills library; made from the still (and
// kept beside it) when the preview is missing.
Result<std::string> read_master_preview(const shell::Host* app, std::string_view drive_id, std::string_view key,
                                        double fraction);

}  // namespace fc::thumbnail
