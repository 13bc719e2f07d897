#pragma once
// The capture batch behind generate_thumbnails: a list of clips turned into stills over scoped
// worker threads that share one atomic clip index, with per-clip events, cancellation, and,
// with a persist target, the clips' frame files and capture index in the stills library
// (checkpoints every 200 finished clips and a final write, also after a cancel).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "camera/clip_meta.hpp"
#include "thumbnail/decode.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbnail {

struct ClipRequest {
  std::string path;
  std::string decoder;
  std::optional<uint64_t> lut;
  std::optional<uint64_t> cdl;
  std::optional<std::string> colorMode;
  std::optional<std::string> sourceColorSpace;
  std::optional<double> posterFraction;
  std::optional<std::string> anamorphic;
  std::optional<std::string> treePath;
  std::optional<uint64_t> size;
  std::optional<double> mtime;
  bool slateOnly = false;
};
void from_json(const json& j, ClipRequest& r);

struct LutSpec {
  std::string path;
};
void from_json(const json& j, LutSpec& r);

struct PersistTarget {
  std::string driveId;
  std::string captureId;
  std::optional<std::string> scanId;
  std::optional<std::string> capturedAt;
  bool merge = false;
  bool replace = false;
};
void from_json(const json& j, PersistTarget& r);

struct PersistCtx {
  std::filesystem::path folder;
  PersistTarget target;
};
// The context of a target, or none when the library root cannot be resolved.
std::optional<PersistCtx> make_persist_ctx(const PersistTarget& t);

struct ThumbResult {
  std::string path;
  std::vector<std::string> frames;
  std::vector<std::string> hiresFrames;
  std::optional<ClipMeta> meta;
  std::optional<std::string> error;
};
void to_json(json& j, const ThumbResult& r);

struct BatchOptions {
  std::vector<LutSpec> luts;
  std::vector<std::string> cdls;
  uint32_t frames_per_clip = 3;        // 1..5
  std::optional<uint32_t> hires_edge;  // 513..8192, none: no hi-res stills
  AnamorphicSetting anamorphic;
  bool return_frames = true;
  size_t concurrency = 4;  // 1..12
  bool detect_slate = false;
  bool preview = false;
  bool quick = false;
};

// Normalisations of the command's arguments.
uint32_t clamp_frames_per_clip(std::optional<uint64_t> v);
std::optional<uint32_t> clamp_hires_edge(std::optional<uint64_t> v);
size_t clamp_concurrency(std::optional<uint64_t> v, unsigned cores);

uint64_t clip_cost_with_slate(const std::string& ext, const std::string& decoder, uint32_t frames, bool slate);
uint64_t request_cost(const ClipRequest& clip, uint32_t frames, bool slate);

// Clips whose processing began, in clip order. With a persist context, `store_error` (when
// given) receives why the capture's index could not be written at the end.
std::vector<ThumbResult> run_thumbnail_batch(const std::vector<ClipRequest>& clips, const BatchOptions& options,
                                             const std::optional<PersistCtx>& persist,
                                             std::string* store_error = nullptr);

// A found slate: JPEG crop, position, score and whether the crop is a part of the frame.
struct SlateCapture {
  std::string jpeg;
  double fraction = 0;
  float score = 0;
  bool cropped = false;
};
// Looks for a clapperboard in the clip: a slate, none, or an error.
Result<std::optional<SlateCapture>> capture_slate(const std::string& path, const std::string& decoder,
                                                  std::optional<double> duration);

}  // namespace fc::thumbnail
