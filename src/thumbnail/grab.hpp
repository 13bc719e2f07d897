#pragma once
// Single pictures from outside programs: ffmpeg for video, and the desktop's preview
// generators (the freedesktop thumbnailers, standing in for the system preview generator)
// for anything they can preview. Every grab runs one child process that writes an image file
// into a scratch folder of its own; the image is read back and the folder removed, whatever
// the outcome.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fc::thumbnail {

// An RGB picture in memory, rows top first and packed: 8-bit samples in rgb8, or 16-bit
// samples (host byte order) in rgb16 when sixteen_bit.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  bool sixteen_bit = false;
  std::vector<uint8_t> rgb8;
  std::vector<uint16_t> rgb16;
};

// How a frame's pixel aspect is undone: not at all, by the stream's sample aspect ratio, or by
// a given factor (factor and fill).
enum class Anamorphic { Off, Auto, Factor, Fill };

struct GrabOptions {
  bool sixteen_bit = false;    // ffmpeg writes 16-bit RGB
  bool bt709_tag = false;      // the frame is tagged BT.709 before scaling
  bool slice_threads = false;  // "-thread_type slice"
  bool quick_seek = false;     // the whole-file grab looks 3 seconds in
};

// A new scratch folder "fc_thumb_<pid>_<n>" in the temporary folder, made exclusively with
// mode 0700 (an existing name is skipped); removed with everything in it when the object goes.
class ScratchDir {
 public:
  static Result<ScratchDir> make();
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The folder path as scratch_dir makes it, or "scratch dir: " and the system's text.
Result<ScratchDir> scratch_dir();

// The first plain file the folder listing returns; unreadable entries are skipped, an
// unreadable folder gives nothing.
std::optional<std::filesystem::path> first_file_in(const std::filesystem::path& folder);

// The "-vf" text: the width limited to long_edge (the height follows), after undoing the
// pixel aspect and, with the BT.709 tag option, tagging the frame first.
std::string video_filter(uint32_t long_edge, Anamorphic mode, const GrabOptions& options, float factor);

// One frame for the single-frame commands, at fraction × duration (0 when the duration is
// unknown), no wider than long_edge; 16-bit when asked and the stream has more than 8 bits.
Result<Picture> ffmpeg_still_image(const std::string& path, uint32_t long_edge, bool sixteen_bit, Anamorphic mode,
                                   double fraction, float factor);

// The desktop's preview of the file, no larger than `size`.
Result<Picture> quicklook_still_image(const std::string& path, uint32_t size);

// Decodes an image file written by a child (format by extension).
Result<Picture> decode_picture_file(const std::filesystem::path& file);

// The thumbnailer's command line for a MIME type: the first entry in the thumbnailers folders
// of $XDG_DATA_HOME and $XDG_DATA_DIRS whose MimeType list names it and whose TryExec (if any)
// is found; its Exec line split into arguments, not yet filled in.
std::optional<std::vector<std::string>> thumbnailer_for(const std::string& mime);
// The MIME type of a file name from shared-mime-info's glob lists; nothing when none matches.
std::optional<std::string> mime_type_of(const std::string& path);

}  // namespace fc::thumbnail
