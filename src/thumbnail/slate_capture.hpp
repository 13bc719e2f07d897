#pragma once
// Slate capture: a few frames from the first ten seconds of a clip (ffmpeg samples for video
// files, vendor frames for camera RAW clips) are scored as clapperboards; the first frame that
// scores high enough is answered as a JPEG crop of the board. capture_slate itself is declared
// with the batch (thumbnail/batch.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "thumbnail/batch.hpp"

namespace fc::thumbnail {

using SampleList = std::vector<std::pair<double, std::filesystem::path>>;

// A failed sampling run: ffmpeg exited unsuccessfully (rejected), or a message.
struct SampleFailure {
  bool rejected = false;
  std::string message;
};

// Samples the frames at `times` (seconds) of the clip from `start` on into scratch/<prefix>NNNN.jpg.
std::variant<SampleList, SampleFailure> slate_sample_window(const std::string& path,
                                                            const std::filesystem::path& scratch,
                                                            const std::vector<double>& times, double start,
                                                            const std::string& prefix);

// A found slate, nothing in these samples (no value), or the error "cancelled".
Result<std::optional<SlateCapture>> examine_frames(const SampleList& samples, std::optional<double> duration);

}  // namespace fc::thumbnail
