#pragma once
// The container reader: the facts (duration, frame rate, frame count, size, codec, bit depth,
// audio channels, timecode) and common tags (make, model, lens, ISO, white balance, location)
// of a video file, read by running ffprobe once per file version and mapped into a ClipMeta.
// Results are cached for the life of the process by path, size and modification time.
// Nothing here fails: every problem is "no record".
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "camera/clip_meta.hpp"

namespace fc::thumbnail {

// Lower-case tag name to trimmed, non-empty text; the first value stored for a name stays.
using TagMap = std::map<std::string, std::string>;

struct ProbeOutcome {
  std::optional<ClipMeta> meta;
  bool cacheable = false;  // whether this answer may be remembered for the file version
};

// The cached reader, used by every other part of the stills pipeline.
std::optional<ClipMeta> ffprobe_meta(const std::string& path);
// One uncached run of ffprobe and its mapping.
ProbeOutcome ffprobe_meta_outcome(const std::string& path);
// The record of one ffprobe JSON document (-show_format -show_streams).
ClipMeta meta_from_ffprobe(const json& doc);
// Completes a record built from another source with the container's timecode, duration,
// frame rate, frame count, audio channels and codec, each only where absent.
void fill_from_container(ClipMeta& meta, const std::string& path);

// Adds the string members of a JSON object to the tag map, in ascending order of the names.
void collect_tags(const json* value, TagMap& tags);
// The value of the first of the four names present.
std::optional<std::string> first_tag(const TagMap& tags, const std::array<const char*, 4>& names);

// How long one ffprobe run may take (20 seconds unless changed; tests shorten it).
void set_probe_timeout(double seconds);

namespace probe_cache {
inline constexpr size_t kCapacity = 32768;
// "{path}|{size}|{mtime ms}".
std::string key_for(const std::string& path, uint64_t size, int64_t mtime_ms);
size_t size();
// Empties the map first when it holds kCapacity or more entries.
void insert(const std::string& key, const std::optional<ClipMeta>& value);
void clear();
}  // namespace probe_cache

}  // namespace fc::thumbnail
