#pragma once
// The clip metadata probe: the metadata of many clips of one drive, read in parallel without
// decoding pictures. Each clip's sources are chosen by its decoder and file type (camera
// metadata, the container reader, Sony clip XML, DJI subtitles, GoPro telemetry, EXIF and
// photo metadata of stills) and merged in a fixed order. A clip whose metadata cannot be read
// gets no record; the probe itself never fails.
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "camera/clip_meta.hpp"

namespace fc::thumbnail {

struct MetaRequest {
  std::string path;      // absolute path of the clip on the mounted volume
  std::string treePath;  // echoed back
  std::string decoder;   // "r3d", "braw", "canonraw", "arriraw" change what is read
};
void from_json(const json& j, MetaRequest& r);

struct MetaResult {
  std::string treePath;
  std::optional<ClipMeta> meta;
};
void to_json(json& j, const MetaResult& r);  // a list of them is an array of these

// The number of workers for a request: 6 when absent, 1 for 0, else at most the clip count
// and 8.
size_t probe_workers(std::optional<uint64_t> asked, size_t clips);

// Runs the probe on this thread's scoped workers and answers one result per request, in order.
// Unless silent, sends "clipmeta://progress" {"done", "total"} after every finished clip.
std::vector<MetaResult> probe_clip_meta(const std::vector<MetaRequest>& clips, std::optional<uint64_t> workers,
                                        bool silent);

// One clip.
std::optional<ClipMeta> probe_clip_meta_one(const std::string& path, const std::string& decoder);

// GPS points of a GoPro telemetry stream copied out of the clip with ffmpeg (at most 64 MiB).
std::vector<std::array<double, 3>> gopro_points(const std::string& path, uint32_t stream);

}  // namespace fc::thumbnail
