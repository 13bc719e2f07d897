/*
 * Looks for a clapperboard in a few early frames of a clip and answers it as a JPEG. capture_slate
 * makes a scratch folder and picks a route: video files are sampled by ffmpeg in up to two
 * windows, while RAW clips are read frame by frame through the vendor decoder. A picture is scored
 * as a JPEG file and, if promising, scored again on a closer crop; the first frame accepted ends
 * the search. Rectangles are fractions of the frame, and cancellation is reported as an error.
 */
#include "thumbnail/slate_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/atomic_file.hpp"
#include "slate/slate.hpp"
#include "thumbnail/cam_meta.hpp"
#include "thumbnail/decode.hpp"
#include "thumbnail/encode.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/grab.hpp"
#include "thumbnail/tools.hpp"
#include "thumbnail/vendor.hpp"
#include "thumbnail/work_context.hpp"

namespace fc::thumbnail {
namespace {

namespace fs = std::filesystem;
using Found = std::optional<SlateCapture>;

constexpr int kSlateQuality = 92;
constexpr uint32_t kLookEdge = 4096;
constexpr uint32_t kCropEdge = 1600;
// Score a first look needs before a second look is tried; kAccept is what the better of the two
// must reach.
constexpr int kFirstLook = 6;
constexpr int kAccept = 15;

std::string shortest(double v) { return fmt::format("{}", v); }

Status write_jpeg(const Picture& pic, const fs::path& out) {
  auto bytes = encode_rgb8_jpeg(to_rgb8(pic), kSlateQuality);
  if (!bytes.ok()) return err(bytes.error());
  AtomicWriteOptions o;
  // These JPEGs are working files for the scorer, so they are not forced to disk.
  o.sync = false;
  return write_file_atomic(out, *bytes, o);
}

// Turns fractions of region into fractions of the whole frame: region {0.2, 0.2, 0.5, 0.5} with r
// {0.5, 0, 0.5, 1} gives {0.45, 0.2, 0.25, 0.5}.
slate::Rect map_back(const slate::Rect& region, const slate::Rect& r) {
  return {region.x + region.w * r.x, region.y + region.h * r.y, region.w * r.w, region.h * r.h};
}

struct SlateLook {
  slate::Rect box;
  int points = 0;
  std::optional<slate::Rect> board;
};

// The second look through the refine crop beside first_file; the first look stands when the
// crop scores fewer points or cannot be written.
SlateLook second_look(const Picture& pic, const fs::path& first_file, const SlateLook& first) {
  slate::Rect region = slate::refine_region(first.box);
  std::string stem = first_file.stem().string();
  if (stem.empty()) stem = "probe";
  fs::path refine = first_file.parent_path() / fmt::format("{}_refine.jpg", stem);
  Picture crop = crop_to_rect(pic, CropRect{region.x, region.y, region.w, region.h});
  if (crop.width == 0 || crop.height == 0 || !write_jpeg(crop, refine).ok()) return first;
  slate::Score s = look_at(refine.string());
  // A tie goes to the second look, which is also the only place where a board gets set.
  if (!s.box || static_cast<int>(s.score) < first.points) return first;
  SlateLook out{map_back(region, *s.box), static_cast<int>(s.score), std::nullopt};
  if (auto b = slate::choose_board(*s.box, slate::board_rects(refine.string()))) out.board = map_back(region, *b);
  return out;
}

// The answer's picture: the board crop when it is a sensible part of the frame, else the frame.
std::optional<SlateCapture> finish(const Picture& pic, const SlateLook& look, double fraction) {
  slate::Rect c = slate::board_crop_box(look.box, look.board);
  // The tests against zero come first so that the divisions never meet it. A box of 0.5 by 0.4
  // covers 0.2 of the frame and is cropped; 0.9 by 0.8 covers 0.72, over the 0.6 limit, so the
  // whole frame is answered.
  bool use = c.h > 0 && c.w > 0 && c.w / c.h < 40 && c.h / c.w < 40 && c.h > 0.01 && c.w > 0.02 && c.w * c.h < 0.6;
  Picture out = use ? crop_to_rect(pic, CropRect{c.x, c.y, c.w, c.h}) : pic;
  if (out.width > kCropEdge || out.height > kCropEdge) out = fit_picture(out, kCropEdge);
  auto bytes = encode_rgb8_jpeg(bake_lut_to_rgb8(out, Look{}), kSlateQuality);
  if (!bytes.ok()) return std::nullopt;
  return SlateCapture{std::move(*bytes), fraction, static_cast<float>(look.points), use};
}

// First look, second look, acceptance and crop of one picture whose first-look file exists.
std::optional<SlateCapture> examine_picture(const Picture& full, const fs::path& file, double fraction) {
  slate::Score s = look_at(file.string());
  if (!s.box || static_cast<int>(s.score) < kFirstLook) return std::nullopt;
  SlateLook l = second_look(full, file, SlateLook{*s.box, static_cast<int>(s.score), std::nullopt});
  if (l.points < kAccept) return std::nullopt;
  return finish(full, l, fraction);
}

Result<Found> video_procedure(const std::string& path, const fs::path& scratch, std::optional<double> duration) {
  auto first = slate_sample_window(path, scratch, {0.5, 1.5, 2.5, 4.0}, 0, "h");
  if (auto* f = std::get_if<SampleFailure>(&first))
    return err(f->rejected ? "ffmpeg slate sample failed (Rejected)" : f->message);
  const auto& samples = std::get<SampleList>(first);
  const bool known = duration && *duration > 0;
  // The earliest sample lies at 0.5 s, so a clip known to be shorter has nothing to find, while
  // for a longer or unknown one the missing frames are an error.
  if (samples.empty()) {
    if (known && *duration < 0.5) return Found{};
    return err("ffmpeg wrote no sample frames");
  }
  auto r = examine_frames(samples, duration);
  if (!r.ok() || *r) return r;
  // The second window has its first sample at 6 s. An unknown duration does not stop here, so the
  // window is tried.
  if (known && *duration < 6) return Found{};
  auto second = slate_sample_window(path, scratch, {6.0, 8.0, 10.0}, 5.5, "l");
  // A rejection now means no slate rather than an error, because ffmpeg has already delivered
  // samples from the first window.
  if (auto* f = std::get_if<SampleFailure>(&second)) {
    if (f->rejected) return Found{};
    return err(f->message);
  }
  return examine_frames(std::get<SampleList>(second), duration);
}

Result<Found> raw_procedure(const std::string& path, const std::string& decoder, const fs::path& scratch) {
  static const uint64_t kFrames[] = {0, 12, 48, 96, 144, 192, 240};
  const bool arri = decoder == "arriraw" || extension_of(path) == "mxf";
  for (uint64_t F : kFrames) {
    if (cancelled()) return err("cancelled");
    auto pic = vendor_frame_dynamic(path, decoder, F, false);
    if (!pic) {
      if (cancelled()) return err("cancelled");
      // A missing later frame ends the search as nothing found; a missing frame 0 goes to the
      // general still decoder instead.
      if (F != 0) return Found{};
      auto still = load_still_dynamic(path, decoder, kLookEdge, false, AnamorphicSetting{}, false, 0, false);
      if (!still.ok()) return err(fmt::format("no decoder for the slate probe: {}", still.error()));
      fs::path file = scratch / fs::path("vendor0.png").replace_extension("jpg");
      if (!write_jpeg(*still, file).ok()) return Found{};
      return Found{examine_picture(*still, file, 0)};
    }
    Picture look_pic = (pic->width > kLookEdge || pic->height > kLookEdge) ? fit_picture(*pic, kLookEdge) : *pic;
    fs::path file = scratch / fs::path(fmt::format("vendor{}.png", F)).replace_extension("jpg");
    if (!fs::exists(file) && !write_jpeg(look_pic, file).ok()) continue;
    slate::Score s = look_at(file.string());
    if (!s.box || static_cast<int>(s.score) < kFirstLook) continue;
    Picture full = *pic;
    // Only a frame that passed the first look is fetched again with the flag set, and the first
    // picture serves if that fails. The box still fits because it is held in fractions, not
    // pixels.
    if (!arri)
      if (auto f = vendor_frame_dynamic(path, decoder, F, true)) full = std::move(*f);
    SlateLook l = second_look(full, file, SlateLook{*s.box, static_cast<int>(s.score), std::nullopt});
    if (l.points < kAccept) continue;
    if (auto c = finish(full, l, 0)) return Found{std::move(*c)};
  }
  if (cancelled()) return err("cancelled");
  return Found{};
}

}  // namespace

std::variant<SampleList, SampleFailure> slate_sample_window(const std::string& path, const fs::path& scratch,
                                                            const std::vector<double>& times, double start,
                                                            const std::string& prefix) {
  auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return SampleFailure{false, "ffmpeg not available"};
  std::string expr;
  for (double t : times) {
    if (!expr.empty()) expr += "+";
    // Times become frame numbers at two frames per second from start: 0.5, 1.5, 2.5 and 4.0 give
    // 1, 3, 5 and 8; with a start of 5.5, the times 6, 8 and 10 give 1, 5 and 9. The backslash
    // keeps the comma inside eq() from ending the filter.
    expr += fmt::format("eq(n\\,{})", static_cast<long long>(std::round((t - start) * 2)));
  }
  // Reads half a second past the last time so that its frame is included; times must be non-empty
  // and ascending.
  const double d = times.back() - start + 0.5;
  std::vector<std::string> argv = {*ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
  if (start > 0) argv.insert(argv.end(), {"-ss", shortest(start)});
  argv.insert(argv.end(), {"-t", shortest(d), "-i", path, "-vf", fmt::format("fps=2,select='{}'", expr), "-fps_mode",
                           "passthrough", "-q:v", "2", (scratch / (prefix + "%04d.jpg")).string()});
  ChildOutput out = output_with_timeout_why(argv, 120, "ffmpeg slate sample");
  if (!out.ok) {
    if (!out.transient) return SampleFailure{true, ""};
    return SampleFailure{false, "ffmpeg slate sample failed (Transient)"};
  }
  SampleList list;
  // Output files are numbered from 1 in the order of times, so file i + 1 belongs to times[i]. A
  // clip that ends early yields fewer files, and the missing ones are left out.
  for (size_t i = 0; i < times.size(); ++i) {
    fs::path f = scratch / fmt::format("{}{:04}.jpg", prefix, i + 1);
    std::error_code ec;
    if (fs::exists(f, ec)) list.emplace_back(times[i], f);
  }
  return list;
}

Result<std::optional<SlateCapture>> examine_frames(const SampleList& samples, std::optional<double> duration) {
  for (const auto& [time, path] : samples) {
    if (cancelled()) return err("cancelled");
    auto pic = decode_picture_file(path);
    if (!pic.ok()) continue;
    // A sample at 4 s of a 20 s clip gives 0.2; an unknown or zero duration gives 0.
    double fraction = duration && *duration > 0 ? std::clamp(time / *duration, 0.0, 1.0) : 0.0;
    fs::path file = fs::path(path).replace_extension("jpg");
    std::error_code ec;
    if (!fs::exists(file, ec) && !write_jpeg(*pic, file).ok()) continue;
    if (auto c = examine_picture(*pic, file, fraction)) return Found{std::move(*c)};
  }
  return Found{};
}

Result<std::optional<SlateCapture>> capture_slate(const std::string& path, const std::string& decoder,
                                                  std::optional<double> duration) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return err("file not found");
  auto scratch = scratch_dir();
  if (!scratch.ok()) return err(scratch.error());
  // The scratch folder is removed with everything in it when `scratch` goes.
  if (uses_vendor_decoder(path, decoder)) return raw_procedure(path, decoder, scratch->path());
  return video_procedure(path, scratch->path(), duration);
}

}  // namespace fc::thumbnail
