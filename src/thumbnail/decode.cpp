/*
 * Turns a clip path into encoded frame pairs or one picture by walking a chain of decoders in
 * which a failure usually means trying the next. decode_clip and load_still_dynamic both refuse
 * placeholder files, then try the vendor decoders, then branch on direct still, video or anything
 * else. Vendor output has its buffer size checked before its pixels are used. The capture path
 * grades while it encodes each pair; the single-picture path takes no look and returns ungraded
 * pixels. ffmpeg results travel through a PNG in a scratch directory, and the existence of that
 * file decides whether a frame was made.
 */
#include "thumbnail/decode.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "bridges/av.hpp"
#include "bridges/kit_loader.hpp"
#include "camera/avframe.hpp"
#include "camera/exif_meta.hpp"
#include "common/meta_text.hpp"
#include "bridges/vendor_libs.hpp"
#include "common/process.hpp"
#include "snapshots/snapshot.hpp"
#include "thumbnail/cam_meta.hpp"
#include "thumbnail/ffprobe_meta.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/tools.hpp"
#include "thumbnail/vendor.hpp"

namespace fc::thumbnail {
namespace fs = std::filesystem;

namespace {

// The limit holds for one ffmpeg run, so a clip grabbed at several positions can take several
// times as long.
constexpr double kFfmpegSeconds = 20;

// Any stat failure counts as absent, a refused permission included; a directory counts as present.
bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Expects a value that is not negative. A side never rounds down to nothing: 0.4 gives 1, and
// 2553.6 gives 2554.
uint32_t round_side(double v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v))); }

// Accepts a decoder's buffer only if it holds width x 3 x height samples, so later code can index
// by size alone. A 1920 x 1080 frame needs 6,220,800 samples; fewer, a zero side or an overflowing
// product gives nothing.
std::optional<Picture> picture_of(Decoded d) {
  uint64_t need = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(d.width) * 3, static_cast<uint64_t>(d.height), &need))
    return std::nullopt;
  if (d.width == 0 || d.height == 0) return std::nullopt;
  Picture p;
  p.width = d.width;
  p.height = d.height;
  p.sixteen_bit = d.sixteen_bit;
  if (d.sixteen_bit) {
    if (d.rgb16.size() < need) return std::nullopt;
    // The check above makes this a trim and never a padding: samples past the last row are
    // dropped.
    d.rgb16.resize(need);
    p.rgb16 = std::move(d.rgb16);
  } else {
    if (d.rgb8.size() < need) return std::nullopt;
    d.rgb8.resize(need);
    p.rgb8 = std::move(d.rgb8);
  }
  return p;
}

// The vendor decoder that reads the clip, in the order the decoders are tried; "" for none.
std::vector<std::string> vendor_order(const std::string& path, const std::string& decoder) {
  std::vector<std::string> out;
  if (decoder == "r3d" || decoder == "braw") out.push_back(decoder);
  // The extension is compared first, so the file is probed for ARRIRAW only when it is an mxf. An
  // mxf listed under another decoder name can therefore get two entries, with arriraw second.
  if (decoder == "arriraw" || (extension_of(path) == "mxf" && is_arriraw(path))) out.emplace_back("arriraw");
  if (decoder == "canonraw") out.emplace_back("canonraw");
  return out;
}

// The vendor frame loop of a capture: nothing when the first frame fails.
Result<std::optional<ClipDecode>> vendor_loop(const std::string& vendor, const std::string& path, const Look& look,
                                              uint32_t k, bool hires, uint32_t hires_edge,
                                              std::optional<float> squeeze) {
  auto count = vendor_frame_count(vendor, path);
  // Without a known frame count only frame 0 is tried.
  std::vector<uint64_t> frames = count ? frame_indices(*count, k) : std::vector<uint64_t>{0};
  std::vector<FramePair> pairs;
  uint32_t w0 = 0, h0 = 0;
  bool with_look = look.present();
  for (uint64_t f : frames) {
    // Sixteen-bit samples are asked for when a look will be applied, and for arriraw in every
    // case. A present look also switches on the log argument, the same one load_still_dynamic
    // fills from its own flag.
    auto d = vendor_decode_frame(vendor, path, with_look, vendor == "arriraw" || with_look, f, false);
    std::optional<Picture> pic = d.ok() ? picture_of(std::move(*d)) : std::nullopt;
    if (!pic) {
      // The empty result tells decode_clip to go on to the next decoder. After the first good
      // frame a failure only ends the loop, and the frames gathered so far are kept. A failed
      // encode is different: it returns an error that ends the whole decode.
      if (pairs.empty()) return std::optional<ClipDecode>();
      break;
    }
    // The size is taken before the squeeze is applied, so the metadata reports the decoded frame
    // and not the widened one.
    if (pairs.empty()) {
      w0 = pic->width;
      h0 = pic->height;
    }
    // Only the width changes: with a factor of 2, a 2880 x 2160 frame becomes 5760 x 2160.
    if (squeeze) *pic = resize_picture(*pic, round_side(pic->width * *squeeze), pic->height);
    auto pair = encode_pair(*pic, look, hires, hires_edge);
    if (!pair.ok()) return err(pair.error());
    pairs.push_back(std::move(*pair));
  }
  ClipDecode out;
  ClipMeta m;
  m.width = w0;
  m.height = h0;
  out.meta = merge_cam_meta(std::move(m), vendor_metadata_dump(path, vendor));
  std::tie(out.frames, out.hires) = split_pairs(std::move(pairs));
  return std::optional<ClipDecode>(std::move(out));
}

ClipDecode single(std::optional<ClipMeta> meta, FramePair pair) {
  ClipDecode out;
  out.meta = std::move(meta);
  out.frames.push_back(std::move(pair.list));
  if (pair.hires) out.hires.push_back(std::move(*pair.hires));
  return out;
}

std::string ext_label(const std::string& path, const char* none) {
  std::string e = extension_of(path);
  if (e.empty()) return none;
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes; the
  // inner cast prevents that.
  for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

// The ffmpeg arguments of a capture grab, up to and without the output path.
std::vector<std::string> grab_args(const std::string& ffmpeg, const std::string& path, std::optional<double> seek,
                                   const std::string& filter, const GrabOptions& o) {
  std::vector<std::string> a = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
  if (seek) {
    if (o.slice_threads) a.insert(a.end(), {"-thread_type", "slice"});
    // Standing before -i, the seek applies to the input, so ffmpeg jumps there instead of decoding
    // everything up to that time.
    a.insert(a.end(), {"-ss", metatext::fixed(*seek, 3)});
  }
  // The file: prefix keeps ffmpeg from taking a colon in the path for a protocol. The 16-bit
  // format is big-endian because PNG stores its samples that way, and the low compression level
  // saves time on a file that is read back once.
  a.insert(a.end(), {"-i", "file:" + path, "-frames:v", "1", "-vf", filter, "-pix_fmt",
                     o.sixteen_bit ? "rgb48be" : "rgb24", "-compression_level", "1"});
  return a;
}

// Runs one capture grab; an error text, or success when the child ended in time.
Status run_grab(std::vector<std::string> argv, const fs::path& out) {
  // ffmpeg takes the output path as the last argument. Success here does not prove that a frame
  // was written, which is why the callers look for the file afterwards.
  argv.push_back(out.string());
  auto child = spawn_child(argv);
  if (!child.ok()) return err("ffmpeg failed to run: " + child.error());
  return wait_with_timeout(*child, kFfmpegSeconds, "ffmpeg");
}

}  // namespace

// Spreads k positions evenly over 0.12 to 0.88 of the last index. With n = 101 and k = 3 the step
// is 0.38 and the result is 12, 50, 88. A single frame is taken from the middle, and an empty or
// uncounted clip still yields frame 0, so the result is never empty.
std::vector<uint64_t> frame_indices(uint64_t n, uint64_t k) {
  if (n == 0) return {0};
  if (n == 1 || k <= 1) return {(n - 1) / 2};
  std::vector<uint64_t> out;
  double step = 0.76 / static_cast<double>(k - 1);
  for (uint64_t i = 0; i < k; ++i) {
    double pos = std::round((0.12 + static_cast<double>(i) * step) * static_cast<double>(n - 1));
    uint64_t v = std::min<uint64_t>(n - 1, static_cast<uint64_t>(std::max(pos, 0.0)));
    // Positions only rise, so comparing with the last entry finds every duplicate: n = 2 and k = 4
    // round to 0, 0, 1, 1 and give 0, 1.
    if (out.empty() || out.back() != v) out.push_back(v);
  }
  return out;
}

std::vector<double> time_fractions(double d, uint64_t k) {
  // The negated comparison also catches NaN. One second or less, or an unknown length passed as 0,
  // gives the midpoint alone.
  if (k < 2 || !(d > 1.0)) return {0.5};
  std::vector<double> out;
  double step = 0.76 / static_cast<double>(k - 1);
  for (uint64_t i = 0; i < k; ++i) out.push_back(0.12 + static_cast<double>(i) * step);
  return out;
}

// ---- frame-pair grabs ----

Result<FramePair> decode_file_pair(const std::string& file, const Look& look, bool hires, uint32_t hires_edge) {
  auto pic = decode_picture_file(file);
  if (!pic.ok()) return err(pic.error());
  return encode_pair(*pic, look, hires, hires_edge);
}

Result<FramePair> ffmpeg_jpeg(const std::string& path, const Look& look, uint32_t grab_size, bool hires,
                              uint32_t hires_edge, AnamorphicSetting a, const GrabOptions& o) {
  if (path.empty() || !file_exists(path)) return err("file not found");
  auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return err("ffmpeg not available");
  auto dir = scratch_dir();
  if (!dir.ok()) return err(dir.error());
  fs::path out = dir->path() / "frame.png";
  std::string filter = video_filter(grab_size, a.mode, o, a.factor);
  // The thumbnail filter picks a representative frame from a batch. It goes first in the chain so
  // that the choice is made before the other filters run. Quick seek leaves it out and takes the
  // frame at the seek point.
  if (!o.quick_seek) filter = "thumbnail," + filter;
  std::optional<double> seek;
  if (o.quick_seek) seek = 3.0;
  FC_TRY(run_grab(grab_args(*ffmpeg, path, seek, filter, o), out));
  if (o.quick_seek && !file_exists(out)) {
    // Shorter than 3 seconds: once more from the start, whatever that run gives.
    auto argv = grab_args(*ffmpeg, path, seek, filter, o);
    // Removes the seek option together with its value, two neighbouring entries. The bound
    // guarantees that the value exists, and the loop stops at once because the erase shifts the
    // later entries.
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-ss") {
        argv.erase(argv.begin() + static_cast<long>(i), argv.begin() + static_cast<long>(i) + 2);
        break;
      }
    (void)run_grab(argv, out);
  }
  // The status of the second run was dropped, so the file alone decides for both runs.
  if (!file_exists(out)) return err("ffmpeg produced no frame");
  return decode_file_pair(out.string(), look, hires, hires_edge);
}

std::optional<FramePair> ffmpeg_fraction_pair(const std::string& ffmpeg, const std::string& path, double seconds,
                                              uint32_t grab_size, AnamorphicSetting a, const GrabOptions& o,
                                              const Look& look, bool hires, uint32_t hires_edge) {
  auto dir = scratch_dir();
  if (!dir.ok()) return std::nullopt;
  fs::path out = dir->path() / "frame.png";
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
  // Frame threading works on several frames at once, which is wasted when one is wanted;
  // decode_clip asks for slice threading when the metadata marks the clip as intra-only.
  if (o.slice_threads) argv.insert(argv.end(), {"-thread_type", "slice"});
  argv.insert(argv.end(), {"-ss", metatext::fixed(seconds, 3), "-i", "file:" + path, "-frames:v", "1", "-vf",
                           video_filter(grab_size, a.mode, o, a.factor), "-pix_fmt",
                           o.sixteen_bit ? "rgb48be" : "rgb24", "-compression_level", "1"});
  // Both tests are needed: a seek past the end can finish without an error and still leave no
  // file.
  if (!run_grab(argv, out).ok() || !file_exists(out)) return std::nullopt;
  auto pair = decode_file_pair(out.string(), look, hires, hires_edge);
  if (!pair.ok()) return std::nullopt;
  return std::move(*pair);
}

Result<FramePair> quicklook_jpeg(const std::string& path, const Look& look, uint32_t size, bool hires,
                                 uint32_t hires_edge) {
  auto pic = quicklook_still_image(path, size);
  if (!pic.ok()) return err(pic.error());
  return encode_pair(*pic, look, hires, hires_edge);
}

// ---- decode_clip ----

Result<ClipDecode> decode_clip(const std::string& path, const std::string& decoder, const Look& look, uint32_t k,
                               bool hires, uint32_t hires_edge, AnamorphicSetting anamorphic, bool quick) {
  // Checked before anything else, so that no decoder opens a file whose contents are not on the
  // drive.
  if (snapshot::is_dataless(path)) return err(kPlaceholderText);
  // The working size never drops below 1024: a hi-res edge of 2160 gives 2160, one of 800 gives
  // 1024.
  uint32_t grab = hires ? std::max<uint32_t>(hires_edge, 1024) : 1024;
  AnamorphicSetting a = resolve_clip_desqueeze(path, decoder, anamorphic);
  std::optional<float> squeeze = vendor_squeeze_factor(path, decoder, a);

  for (const auto& vendor : vendor_order(path, decoder)) {
    auto r = vendor_loop(vendor, path, look, k, hires, hires_edge, squeeze);
    // An error stops here, while an empty result moves on to the next decoder and then to the
    // general paths below.
    if (!r.ok()) return err(r.error());
    if (*r) return std::move(**r);
  }

  // A still that fails to decode or encode leaves this branch and reaches the metadata and preview
  // code at the end. The video branch returns on every path.
  if (is_direct_still(path)) {
    if (auto pic = decode_picture_file(path); pic.ok()) {
      if (auto pair = encode_pair(*pic, look, hires, hires_edge); pair.ok())
        return single(still_meta(path, pic->width, pic->height), std::move(*pair));
    }
  } else if (is_video(path)) {
    std::optional<ClipMeta> meta = ffprobe_meta(path);
    std::optional<double> d = meta ? meta->durationS : std::nullopt;
    GrabOptions o;
    if (meta) {
      // The deeper grab is made only where grading can use it: a 10-bit clip with a look gets 16
      // bits, the same clip without one stays at 8.
      o.sixteen_bit = look.present() && meta->bitDepth && *meta->bitDepth > 8;
      // Set only when the file names no colour space and is at least 720 lines high.
      o.bt709_tag = !meta->colorSpace && meta->height && *meta->height > 719;
      o.slice_threads = meta->intraOnly;
    }
    o.quick_seek = quick;
    std::vector<double> fractions = time_fractions(d.value_or(0), k);

    // The frame bridge delivers 8-bit pictures, so a 16-bit grab goes straight to ffmpeg. A known
    // duration is needed to turn fractions into times.
    if (d && !o.sixteen_bit) {
      // Each position is decoded, the file's decoder let go, and the picture encoded and freed
      // before the next is decoded: a 4K decoder's frames, the encoders' buffers and the
      // other positions' pictures are never held at once.
      std::vector<FramePair> pairs;
      for (double f : fractions) {
        auto pic = av_still_image(path, grab, a, f);
        // Closed before the result is tested, so a failed decode lets go of the decoder too.
        fc_av_close(path.c_str());
        if (!pic) break;
        auto pair = encode_pair(*pic, look, hires, hires_edge);
        pic.reset();
        if (!pair.ok()) break;
        pairs.push_back(std::move(*pair));
      }
      // All positions or none: after one failure the pairs made here are dropped and ffmpeg starts
      // again from the first position.
      if (pairs.size() == fractions.size()) {
        ClipDecode out;
        out.meta = std::move(meta);
        std::tie(out.frames, out.hires) = split_pairs(std::move(pairs));
        return out;
      }
    }
    std::vector<FramePair> pairs;
    if (auto ffmpeg = find_tool("ffmpeg")) {
      // Here a failed position is merely skipped, so the clip may end up with fewer frames than
      // asked for. A fraction of 0.12 in a 50 second clip seeks to 6 seconds. Without a duration
      // one grab over the file has to do.
      if (d) {
        for (double f : fractions)
          if (auto p = ffmpeg_fraction_pair(*ffmpeg, path, std::max(f * *d, 0.0), grab, a, o, look, hires, hires_edge))
            pairs.push_back(std::move(*p));
      } else if (auto p = ffmpeg_jpeg(path, look, grab, hires, hires_edge, a, o); p.ok()) {
        pairs.push_back(std::move(*p));
      }
    }
    if (!pairs.empty()) {
      ClipDecode out;
      out.meta = std::move(meta);
      std::tie(out.frames, out.hires) = split_pairs(std::move(pairs));
      return out;
    }
    auto ql = quicklook_jpeg(path, look, grab, hires, hires_edge);
    if (ql.ok()) return single(std::move(meta), std::move(*ql));
    return err("no preview for this video");
  }

  // Other files (and stills that did not decode).
  std::optional<ClipMeta> meta;
  // Read before the previews are tried, so the metadata goes along with whichever of them
  // succeeds.
  exif_meta::ExifMeta e = exif_meta::read(path);
  if (!e.empty()) {
    ClipMeta m;
    merge_exif(m, std::move(e));
    meta = std::move(m);
  }
  auto ql = quicklook_jpeg(path, look, grab, hires, hires_edge);
  if (ql.ok()) return single(std::move(meta), std::move(*ql));
  auto ff = ffmpeg_jpeg(path, look, grab, hires, hires_edge, a, GrabOptions{});
  if (ff.ok()) return single(std::move(meta), std::move(*ff));
  // When both fail, the preview generator's error is reported and ffmpeg's is dropped.
  return err(ql.error());
}

// ---- single pictures ----

std::optional<Picture> av_still_image(const std::string& path, uint32_t L, AnamorphicSetting a, double fraction) {
  auto info = avframe::info(path);
  if (!info || !(info->duration > 0)) return std::nullopt;
  float p = info->pixel_aspect;
  float e = 1;
  switch (a.mode) {
    case Anamorphic::Off: e = 1; break;
    case Anamorphic::Auto: e = p; break;
    case Anamorphic::Factor: e = a.factor; break;
    // The file's own aspect wins when it is a plausible squeeze; otherwise the requested factor is
    // used.
    case Anamorphic::Fill: e = (p > 1.01f && p < 4.0f) ? p : a.factor; break;
  }
  float r = p > 0 ? e / p : e;
  // A picture that will be widened is requested larger, so the final fit scales down instead of
  // up: r = 2 and L = 1024 ask for 2048.
  uint32_t max_dim = r > 1 ? static_cast<uint32_t>(std::ceil(r * static_cast<float>(L))) : L;
  auto img = avframe::frame_image(path, max_dim, fraction * info->duration, 0);
  if (!img || img->width == 0 || img->height == 0) return std::nullopt;
  Picture pic;
  pic.width = img->width;
  pic.height = img->height;
  pic.rgb8 = std::move(img->rgb);
  // Ratios within 0.01 of 1 are not worth a resample, and those outside 0.25 to 4 are ignored as
  // implausible.
  if (r >= 0.25f && r <= 4.0f && std::fabs(r - 1) > 0.01f)
    pic = resize_picture(pic, round_side(static_cast<double>(r) * pic.width), pic.height);
  return fit_picture(std::move(pic), L);
}

Picture finish_vendor_frame(Picture pic, const std::string& path, const std::string& decoder, AnamorphicSetting a,
                            uint32_t L) {
  auto s = vendor_squeeze_factor(path, decoder, a);
  if (!s) return fit_picture(pic, L);
  // Widening and fitting are folded into one resample. A 2880 x 2160 frame with factor 2 and L =
  // 1920 has a target width of 5760, so m is 1/3 and the result is 1920 x 720. The cap of 1 on m
  // keeps a small frame from being enlarged beyond its squeeze.
  float l = static_cast<float>(std::max<long>(std::lround(*s * static_cast<float>(pic.width)), 1));
  float m = std::min(static_cast<float>(L) / std::max(l, static_cast<float>(pic.height)), 1.0f);
  uint32_t tw = std::max<uint32_t>(static_cast<uint32_t>(std::lround(l * m)), 1);
  uint32_t th = std::max<uint32_t>(static_cast<uint32_t>(std::lround(m * static_cast<float>(pic.height))), 1);
  return resize_picture(pic, tw, th);
}

std::optional<Picture> vendor_frame_dynamic(const std::string& path, const std::string& decoder, uint64_t frame,
                                            bool full) {
  bool arri = decoder == "arriraw" || (extension_of(path) == "mxf" && is_arriraw(path));
  if (decoder == "braw" || decoder == "r3d" || decoder == "canonraw") {
    auto d = vendor_decode_frame(decoder, path, false, false, frame, full);
    // Only 8-bit frames are accepted from these decoders.
    if (!d.ok() || d->sixteen_bit) return std::nullopt;
    return picture_of(std::move(*d));
  }
  if (arri) {
    // ARRIRAW is always decoded in 16 bits and at full resolution, whatever the caller's full flag
    // says.
    auto d = vendor_decode_frame("arriraw", path, false, true, frame, true);
    if (!d.ok()) return std::nullopt;
    return picture_of(std::move(*d));
  }
  return std::nullopt;
}

Result<Picture> load_still_dynamic(const std::string& path, const std::string& decoder, uint32_t L, bool sixteen,
                                   AnamorphicSetting a, bool full, double fraction, bool log) {
  if (snapshot::is_dataless(path)) return err(kPlaceholderText);
  // NaN and infinity become 0 before the clamp, because clamp cannot bring NaN into range.
  double clamped = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  for (const auto& vendor : vendor_order(path, decoder)) {
    uint64_t n = vendor_frame_count(vendor, path).value_or(0);
    // Half way through 101 frames is frame 50. An unknown count, or a single frame, gives frame 0.
    uint64_t frame = n >= 2 ? std::min<uint64_t>(n - 1, static_cast<uint64_t>(std::round(clamped * double(n - 1)))) : 0;
    bool arri = vendor == "arriraw";
    auto d = vendor_decode_frame(vendor, path, log, arri || sixteen, frame, arri || full);
    if (!d.ok()) continue;
    if (auto pic = picture_of(std::move(*d))) return finish_vendor_frame(std::move(*pic), path, decoder, a, L);
  }
  if (is_direct_still(path)) {
    auto pic = decode_picture_file(path);
    // A direct still that fails ends here with its own error; unlike decode_clip, no preview is
    // tried.
    if (!pic.ok()) return err(pic.error());
    return fit_picture(*pic, L);
  }
  if (is_video(path)) {
    // The bridge's pictures are 8-bit, so a 16-bit request skips it.
    if (!sixteen)
      if (auto pic = av_still_image(path, L, a, fraction)) return std::move(*pic);
    auto ff = ffmpeg_still_image(path, L, sixteen, a.mode, fraction, a.factor);
    if (ff.ok()) return ff;
    auto ql = quicklook_still_image(path, L);
    if (ql.ok()) return ql;
    return err(frame_failure_message(path, ff.error()));
  }
  // For other files the preview generator comes before ffmpeg, the reverse of the video order, and
  // its error is the one reported.
  auto ql = quicklook_still_image(path, L);
  if (ql.ok()) return ql;
  auto ff = ffmpeg_still_image(path, L, sixteen, a.mode, fraction, a.factor);
  if (ff.ok()) return ff;
  return err(frame_failure_message(path, ql.error()));
}

std::string frame_failure_message(const std::string& path, const std::string& error) {
  // The cause is recognised by words in the error text, so rewording the timeout or cancel
  // messages changes which explanation the user sees.
  if (error.find("timed out") != std::string::npos)
    return "Timed out reading a frame from this " + ext_label(path, "video") +
           " file. The drive is probably busy with              another decode. Try again in a moment.";
  if (error.find("cancelled") != std::string::npos) return "Stopped before this frame finished decoding.";
  // Every backend is compiled in (compiled_vendor_backends), but each decodes only once its
  // maker's kit loads from its SDK folder: the formats named are those whose kit is not there.
  struct Format {
    const char* name;
    const char* env;
    const vendor_libs::KitLib& kit;
  };
  static const Format formats[] = {{"REDCODE", vendor_libs::kR3dDirEnv, vendor_libs::kR3dKit},
                                   {"Blackmagic RAW", vendor_libs::kBrawDirEnv, vendor_libs::kBrawKit},
                                   {"ARRIRAW", vendor_libs::kArriDirEnv, vendor_libs::kArriKit},
                                   {"Canon Cinema RAW", vendor_libs::kCanonDirEnv, vendor_libs::kCanonKit}};
  std::string ext = ext_label(path, "camera RAW");
  std::string names;
  // Each kit is asked to load on every call, so the list follows what can be loaded at that
  // moment. If only two kits fail, the text reads like REDCODE, ARRIRAW.
  for (const Format& f : formats)
    if (!bridges::load_kit_for(f.env, f.kit.file, f.kit.symbol))
      names += (names.empty() ? "" : ", ") + std::string(f.name);
  if (names.empty())
    return "Couldn't decode a frame from this " + ext +
           " file. No decoder in this build can read its video essence — some camera formats (Sony X-OCN) need a "
           "vendor SDK the app doesn't integrate yet. The file is still fully indexed and tracked.";
  return "Couldn't decode a frame from this " + ext + " file. Formats like " + names +
         " decode only through their camera maker's SDK, which isn't enabled in this build.";
}

}  // namespace fc::thumbnail
