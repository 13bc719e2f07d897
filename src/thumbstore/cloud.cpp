// The cloud stills exchange: WebP copies of stored stills for upload, and frames downloaded
// from the hosted storage written back as list frames and indexed.
#include <webp/decode.h>
#include <webp/encode.h>

#include <map>

#include "bridges/icc.hpp"
#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

// ---- permits ----

namespace {
// The count of unused permits, read and changed only while mu is held. Waiters sleep on cv until
// some come back.
struct Permits {
  std::mutex mu;
  std::condition_variable cv;
  size_t free = kCloudPermits;
};
// Built on first use, which C++ makes thread-safe for a function's static, and shared by the whole
// process.
Permits& CLOUD_PERMITS() {
  static Permits p;
  return p;
}
}  // namespace

// Blocks until at least one permit is free, then takes what is there without waiting for the full
// wish. With 2 free, asking for 4 returns 2, and asking for 0 returns 1. The caller must size its
// work by the returned number and give back exactly that many.
size_t take_permits(size_t wanted) {
  auto& p = CLOUD_PERMITS();
  std::unique_lock<std::mutex> lk(p.mu);
  p.cv.wait(lk, [&] { return p.free > 0; });
  size_t n = wanted == 0 ? 1 : std::min({wanted, p.free, kCloudPermits});
  p.free -= n;
  return n;
}

// A snapshot: another thread may take or return permits as soon as the lock is released.
size_t free_permits() {
  auto& p = CLOUD_PERMITS();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.free;
}

PermitGuard::~PermitGuard() {
  auto& p = CLOUD_PERMITS();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    p.free += n_;
  }
  // Sent after the lock is released, so woken threads do not run straight into it. All waiters are
  // woken because several permits can come back at once and serve more than one of them.
  p.cv.notify_all();
}

// ---- records ----

void from_json(const json& j, ThumbFrameRef& r) {
  // Two spellings are accepted: the pair ["c1", 3] and the object with "key" c1 and "frame" 3 give
  // the same record. Bad input throws.
  if (j.is_array()) {
    if (j.size() != 2) throw std::runtime_error("invalid length " + std::to_string(j.size()) + ", expected 2 values");
    r.key = j.at(0).get<std::string>();
    r.frame = j.at(1).get<int64_t>();
    return;
  }
  if (!j.is_object()) throw std::runtime_error("invalid type: expected struct ThumbFrameRef");
  if (!j.contains("key")) throw std::runtime_error("missing field `key`");
  if (!j.contains("frame")) throw std::runtime_error("missing field `frame`");
  if (!j.at("frame").is_number_integer()) throw std::runtime_error("invalid type for `frame`, expected i64");
  r.key = j.at("key").get<std::string>();
  r.frame = j.at("frame").get<int64_t>();
}

void from_json(const json& j, CloudFrameIn& r) {
  if (j.is_array()) {
    if (j.size() != 4 && j.size() != 5)
      throw std::runtime_error("invalid length " + std::to_string(j.size()) + ", expected 4 or 5 values");
    r.tree_path = j.at(0).get<std::string>();
    r.key = j.at(1).get<std::string>();
    r.webp_base64 = j.at(2).get<std::string>();
    if (!j.at(3).is_number_integer()) throw std::runtime_error("invalid type for `frame`, expected i64");
    r.frame = j.at(3).get<int64_t>();
    // A missing fifth value becomes JSON null, just as a missing "meta" does in the object form,
    // so later code has a single test for "no metadata".
    r.meta = j.size() == 5 ? j.at(4) : ojson();
    return;
  }
  if (!j.is_object()) throw std::runtime_error("invalid type: expected struct CloudFrameIn");
  for (const char* k : {"treePath", "key", "webpBase64", "frame"})
    if (!j.contains(k)) throw std::runtime_error(std::string("missing field `") + k + "`");
  if (!j.at("frame").is_number_integer()) throw std::runtime_error("invalid type for `frame`, expected i64");
  r.tree_path = j.at("treePath").get<std::string>();
  r.key = j.at("key").get<std::string>();
  r.webp_base64 = j.at("webpBase64").get<std::string>();
  r.frame = j.at("frame").get<int64_t>();
  r.meta = j.contains("meta") ? j.at("meta") : ojson();
}

void to_json(json& j, const StoreCloudFramesResult& r) {
  j = json::object();
  j["written"] = r.written;
  j["skipped"] = r.skipped;
  j["failed"] = r.failed;
}

// ---- WebP ----

std::optional<std::string> cloud_webp(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels) {
  // The pixels must be tightly packed rows of width * channels bytes. The buffer's length is not
  // passed in, so the caller has to guarantee it.
  if (!pixels || width == 0 || height == 0 || (channels != 3 && channels != 4)) return std::nullopt;
  // The WebP format allows at most 16383 pixels a side. Checking first also keeps the casts and
  // the row size below within int.
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return std::nullopt;
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::nullopt;
  // Lossy at quality 80. Method 6 is the encoder's slowest and most thorough setting, so each
  // picture costs more processor time in exchange for a smaller upload.
  config.lossless = 0;
  config.quality = 80;
  config.method = 6;
  config.autofilter = 1;
  config.use_sharp_yuv = 1;
  if (!WebPValidateConfig(&config)) return std::nullopt;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return std::nullopt;
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  // Imported as ARGB so that the encoder makes the YUV planes itself, with sharp conversion.
  pic.use_argb = 1;
  int ok = channels == 3 ? WebPPictureImportRGB(&pic, pixels, static_cast<int>(width * 3))
                         : WebPPictureImportRGBA(&pic, pixels, static_cast<int>(width * 4));
  if (!ok) {
    WebPPictureFree(&pic);
    return std::nullopt;
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  ok = WebPEncode(&config, &pic);
  std::optional<std::string> out;
  // The bytes are copied out before the writer is cleared, since clearing frees the memory they
  // lie in. Both clean-up calls run whether or not the encoding worked.
  if (ok && writer.size > 0) out = std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return out;
}

namespace {

// The path is passed on as a C string, which ends at the first zero byte; a path with one inside
// would name a different file.
bool path_ok(const fs::path& p) {
  const std::string& s = p.native();
  return fc::valid_utf8(s) && s.find('\0') == std::string::npos;
}

std::optional<imageio::Image> system_thumb(const fs::path& path, int32_t max_edge) {
  if (!path_ok(path)) return std::nullopt;
  int32_t w = 0, h = 0;
  uint8_t* buf = nullptr;
  uint64_t n = fc_imageio_thumb_rgba(path.c_str(), max_edge, &w, &h, &buf);
  std::optional<imageio::Image> out;
  // The picture is accepted only when the byte count fits its size exactly: 1280 x 720 needs
  // 3,686,400 bytes. The sides are widened to 64 bits before multiplying so that the product
  // cannot overflow.
  if (n > 0 && buf && w >= 1 && h >= 1 && n == static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4) {
    imageio::Image img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.channels = 4;
    img.px.assign(buf, buf + n);
    out = std::move(img);
  }
  fc_icc_free(buf);
  return out;
}

std::optional<std::string> webp_of(const imageio::Image& img) {
  if (img.channels != 3 && img.channels != 4) return std::nullopt;
  return cloud_webp(img.px.data(), img.width, img.height, img.channels);
}

std::optional<std::string> webp_of_jpeg_file(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  auto img = imageio::decode(*bytes, imageio::Format::Jpeg);
  if (!img) return std::nullopt;
  return webp_of(*img);
}

// Makes an RGB picture for a 1280-pixel edge from the stored hi-res still. The system's thumbnail
// is tried first; if it gives nothing, the file is read and decoded here and then scaled.
std::optional<imageio::Image> cloud_hd_from_hires(const fs::path& folder, const std::string& k, uint64_t n) {
  auto file = hires_file(folder, k, n);
  if (!file) return std::nullopt;
  if (auto t = system_thumb(*file, 1280)) return imageio::to_rgb(*t);
  auto bytes = read_file(*file);
  if (!bytes) return std::nullopt;
  std::optional<imageio::Image> img;
  // HEIC takes a detour: the system bridge turns it into a JPEG in memory, which is then decoded
  // like any other.
  if (file->extension() == ".heic") {
    if (bytes->empty()) return std::nullopt;
    uint8_t* buf = nullptr;
    uint64_t len = fc_imageio_transcode(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), 0, &buf, 0.95f);
    if (len > 0 && buf) {
      auto d = imageio::decode(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)),
                               imageio::Format::Jpeg);
      if (d) img = std::move(*d);
    }
    // Released only after decoding, because the string_view given to the decoder points into this
    // buffer.
    fc_icc_free(buf);
  } else {
    auto d = imageio::decode(*bytes);
    if (d) img = std::move(*d);
  }
  if (!img) return std::nullopt;
  return imageio::fit_lanczos3(*img, 1280);
}

}  // namespace

std::optional<std::string> imageio_thumb_webp(const fs::path& path, int32_t max_edge) {
  auto t = system_thumb(path, max_edge);
  if (!t) return std::nullopt;
  return cloud_webp(t->px.data(), t->width, t->height, 4);
}

ClipEntry cloud_clip_entry(const ClipEntry* existing, const std::string& tree_path, const std::string& key,
                           uint32_t frames, const ojson& meta) {
  // What is already indexed wins: path and key stay, the frame count never shrinks, and metadata
  // is filled in only where there was none. An entry with 5 frames offered 3 keeps 5; offered 8 it
  // becomes 8.
  if (existing) {
    ClipEntry e = *existing;
    e.frames = std::max(e.frames, frames);
    if (!e.has_meta()) e.meta = meta;
    return e;
  }
  ClipEntry e;
  e.path = tree_path;
  e.key = key;
  e.frames = frames;
  e.meta = meta;
  return e;
}

// ---- commands ----

Result<std::vector<std::optional<std::string>>> read_thumbs_webp_batch(App app, std::string_view drive_id,
                                                                       std::string_view capture_id,
                                                                       const std::vector<ThumbFrameRef>& frames) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  const fs::path folder = capture_dir(*root, drive_id, capture_id);
  std::function<std::optional<std::string>(const ThumbFrameRef&)> work =
      [&folder](const ThumbFrameRef& f) -> std::optional<std::string> {
    std::string k = safe_seg(f.key);
    std::optional<std::string> webp;
    // A negative frame number asks for the clip's slate picture, which has no hi-res route.
    if (f.frame < 0) {
      webp = webp_of_jpeg_file(folder / slate_name(k));
    } else {
      auto n = static_cast<uint64_t>(f.frame);
      // Three sources are tried from best to plainest: the system's thumbnail of the hi-res still,
      // the hi-res still decoded here, and the list frame's JPEG. If all fail this request yields
      // none, and the batch goes on.
      if (auto hi = hires_file(folder, k, n)) webp = imageio_thumb_webp(*hi, 1280);
      if (!webp) {
        if (auto pic = cloud_hd_from_hires(folder, k, n)) webp = webp_of(*pic);
      }
      if (!webp) webp = webp_of_jpeg_file(folder / frame_name(k, n));
    }
    if (!webp) return std::nullopt;
    return detail::b64_encode(*webp);
  };
  try {
    return run_bounded<ThumbFrameRef, std::optional<std::string>>(frames, work);
  } catch (const std::exception& e) {
    return err(std::string("webp batch task failed: ") + e.what());
  }
}

namespace {

// Decodes one downloaded frame into a JPEG list frame; sizes are checked before decoding.
std::optional<std::string> cloud_frame_jpeg(const std::string& b64) {
  if (b64.size() > kMaxCloudBase64) return std::nullopt;
  auto bytes = detail::b64_decode(b64);
  if (!bytes) return std::nullopt;
  int w = 0, h = 0;
  // WebPGetInfo reads the sides from the header without unpacking pixels, so a small download that
  // claims a huge picture is turned away before memory is spent on it.
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &w, &h)) return std::nullopt;
  if (w <= 0 || h <= 0 || static_cast<uint32_t>(w) > kMaxCloudEdge || static_cast<uint32_t>(h) > kMaxCloudEdge)
    return std::nullopt;
  auto img = imageio::decode(*bytes, imageio::Format::Webp);
  if (!img) return std::nullopt;
  auto jpeg = imageio::encode_jpeg(imageio::to_rgb(*img), 90);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

}  // namespace

// Works in three steps: sort the incoming frames, write the new ones to disk, then index them
// under the lock. Each failed decode or write is only counted, so one bad frame does not stop the
// rest.
Result<StoreCloudFramesResult> store_cloud_frames(App app, std::string_view drive_id, std::string_view capture_id,
                                                  const std::optional<std::string>& captured_at,
                                                  const std::optional<std::string>& scan_id,
                                                  const std::vector<CloudFrameIn>& frames) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  FC_TRY(ensure_root(*root));
  const fs::path folder = capture_dir(*root, drive_id, capture_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(detail::ec_text(ec));
  // Lives until the function returns, so it spans the frame writes as well as the index update.
  ActiveCapture active(folder);

  StoreCloudFramesResult res;
  std::vector<CloudFrameIn> to_write, present;
  uint64_t dropped = 0;
  std::string first_dropped;
  for (const auto& f : frames) {
    if (!f.tree_path.empty() && f.tree_path[0] == '/') {
      if (dropped++ == 0) first_dropped = f.tree_path;
      continue;
    }
    if (f.frame < 0) {
      ++res.skipped;
      continue;
    }
    // A frame already on disk is not written again but is still remembered for indexing. Frames
    // that an earlier call stored without managing to index are therefore picked up when they are
    // sent again.
    if (fs::exists(folder / frame_name(safe_seg(f.key), static_cast<uint64_t>(f.frame)), ec)) {
      present.push_back(f);
      ++res.skipped;
      continue;
    }
    to_write.push_back(f);
  }
  res.skipped += dropped;
  if (dropped > 0)
    log::info("desktop_lib::thumbstore", "[thumbstore] dropped " + std::to_string(dropped) +
                                             " cloud frame(s) whose tree_path is absolute (e.g. " + first_dropped +
                                             ")");

  std::function<uint8_t(const CloudFrameIn&)> work = [&folder](const CloudFrameIn& f) -> uint8_t {
    auto jpeg = cloud_frame_jpeg(f.webp_base64);
    if (!jpeg) return 0;
    return write_frame(folder, safe_seg(f.key), static_cast<uint64_t>(f.frame), *jpeg) ? 1 : 0;
  };
  std::vector<uint8_t> results;
  try {
    results = run_bounded<CloudFrameIn, uint8_t>(to_write, work);
  } catch (const std::exception& e) {
    return err(std::string("cloud frames task failed: ") + e.what());
  }
  for (uint8_t r : results) (r ? res.written : res.failed)++;

  // Frames that no index lists are reported as failed, though their files stay on disk: 5 written
  // and 1 failed become 0 and 6. The caller gets these counts and not an error.
  auto not_indexed = [&](const std::string& warn) {
    log::warn("desktop_lib::thumbstore", warn);
    res.failed += res.written;
    res.written = 0;
    return res;
  };
  return with_index_lock(folder, [&]() -> Result<StoreCloudFramesResult> {
    auto existing = read_capture_index_strict(folder);
    // An index that exists but cannot be read ends the work here, so it is not replaced by a new
    // one holding only these clips. An absent index is no error and passes.
    if (!existing) return not_indexed("[thumbstore] cloud frames not indexed: " + existing.error());
    struct Group {  // NOLINT(bugprone-exception-escape): its moves only move a text and a JSON value
      std::string tree_path;
      ojson meta;
    };
    std::vector<std::string> order;
    std::map<std::string, Group> groups;
    // Collects the frames by clip key. The first frame of a key sets the path, and the first
    // non-null metadata is kept. The separate order list is needed because std::map iterates by
    // key and not by arrival.
    auto add = [&](const CloudFrameIn& f) {
      auto [it, fresh] = groups.try_emplace(f.key, Group{f.tree_path, ojson()});
      if (fresh) order.push_back(f.key);
      if (it->second.meta.is_null() && !f.meta.is_null()) it->second.meta = f.meta;
    };
    // Newly sent frames go first, so their path and metadata take precedence over those of frames
    // that were already there.
    for (const auto& f : to_write) add(f);
    for (const auto& f : present) add(f);
    std::vector<ClipEntry> entries;
    uint32_t most = 0;
    for (const auto& key : order) {
      // The count is taken from the folder after the writes and not from the number of frames
      // received, so earlier frames count as well. A clip with a count of 0 gets no entry.
      uint32_t n = contiguous_frames(folder, key);
      if (n == 0) continue;
      const ClipEntry* old = nullptr;
      if (existing->has_value())
        for (const auto& c : (*existing)->clips)
          if (c.key == key) {
            old = &c;
            break;
          }
      entries.push_back(cloud_clip_entry(old, groups[key].tree_path, key, n, groups[key].meta));
      most = std::max(most, n);
    }
    // With nothing to add, an existing index stays untouched and no empty one is created.
    if (entries.empty()) return res;
    auto merged = merge_into_capture(folder, std::move(entries), {}, true);
    if (!merged) return not_indexed("[thumbstore] cloud frames not indexed: " + merged.error());
    CaptureIndex idx;
    if (existing->has_value()) {
      // An existing capture keeps its own identity and state; the scan_id and captured_at
      // arguments are used only when the index is new. The frames per clip can only rise: 4 before
      // and 6 now give 6, while 6 before and 4 now stay 6.
      const CaptureIndex& old = **existing;
      idx.version = old.version;
      idx.scan_id = old.scan_id;
      idx.captured_at = old.captured_at;
      idx.slate_detected = old.slate_detected;
      idx.partial = old.partial;
      idx.started_by_replace = old.started_by_replace;
      idx.frames_per_clip = std::max(old.frames_per_clip, most);
    } else {
      idx.version = 2;
      idx.scan_id = scan_id;
      idx.captured_at = captured_at;
      idx.frames_per_clip = most;
    }
    idx.capture_id = std::string(capture_id);
    idx.drive_id = std::string(drive_id);
    idx.luts = std::move(merged->luts);
    idx.clips = std::move(merged->clips);
    if (Status s = write_capture_index(folder, idx); !s)
      return not_indexed("[thumbstore] cloud capture index write failed: " + s.error());
    return res;
  });
}

}  // namespace fc::thumbstore
