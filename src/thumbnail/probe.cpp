/*
 * Reads metadata for a list of clips on several threads and answers one result per request, in
 * request order. The command decodes the requests, blanks the paths that policy refuses and starts
 * the workers, which take clip indexes from a shared counter and fill one slot per clip. Each clip
 * goes to the vendor, still or video reader according to its decoder and extension. Within a
 * reader the sources run in a set order, because later ones mostly fill gaps or replace particular
 * fields. Cancelling is noticed between clips, and clips not reached are still answered, without
 * metadata.
 */
#include "thumbnail/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/command.hpp"
#include "camera/exif_meta.hpp"
#include "camera/gps.hpp"
#include "common/meta_text.hpp"
#include "camera/sony_xml.hpp"
#include "common/events.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/snapshot.hpp"
#include "thumbnail/cam_meta.hpp"
#include "thumbnail/ffprobe_meta.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/tools.hpp"
#include "thumbnail/vendor.hpp"
#include "thumbnail/work_context.hpp"

namespace fc::thumbnail {

namespace {

// A sidecar above this size is passed over and the next candidate name is tried.
constexpr uint64_t kMaxXmpBytes = 4 * 1024 * 1024;
// Serves both as the limit handed to the ffmpeg run and as the check on what came back.
constexpr size_t kMaxTelemetryBytes = 64u * 1024 * 1024;
constexpr double kTelemetrySeconds = 30;

bool is_vendor(const std::string& d) { return d == "r3d" || d == "braw" || d == "canonraw"; }

// The vendor dump is merged into an empty record first; the container reader then works on that
// same record.
ClipMeta vendor_record(const std::string& decoder, const std::string& path) {
  ClipMeta m = merge_cam_meta(ClipMeta{}, vendor_metadata_dump(path, decoder));
  fill_from_container(m, path);
  return m;
}

// ---- picture size from the file's header ----

uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le16(const unsigned char* p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Returns up to max bytes from the start of a regular file, fewer when the file is shorter, and an
// empty string when it cannot be opened or is not a regular file. O_NONBLOCK keeps the open from
// hanging on a named pipe before fstat can reject it.
std::string read_head(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(max);
    size_t got = 0;
    while (got < max) {
      ssize_t k = ::read(fd, out.data() + got, max - got);
      // A read interrupted by a signal is repeated; end of file or another error ends the loop and
      // keeps the bytes so far.
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += size_t(k);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

// Up to `len` bytes of the file at `offset`; fewer at its end, none when it cannot be read.
std::string read_at(const std::string& path, uint64_t offset, size_t len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t k = ::pread(fd, out.data() + got, len - got, off_t(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// ImageWidth and ImageLength from the first directory of a TIFF, in either byte order. The
// directory may lie anywhere in the file (writers often put it after the picture's strips).
std::pair<uint32_t, uint32_t> tiff_size(const std::string& path, const std::string& head) {
  if (head.size() < 8) return {0, 0};
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  // The length is given explicitly because the signature holds a zero byte, at which a plain C
  // string comparison would stop.
  bool le = head.compare(0, 4, "II*\0", 4) == 0;
  if (!le && head.compare(0, 4, "MM\0*", 4) != 0) return {0, 0};
  auto u16 = [le](const unsigned char* p) { return le ? le16(p) : be16(p); };
  auto u32 = [le](const unsigned char* p) { return le ? le32(p) : be32(p); };
  uint32_t at = u32(b + 4);
  std::string count_bytes = read_at(path, at, 2);
  if (count_bytes.size() < 2) return {0, 0};
  uint32_t count = u16(reinterpret_cast<const unsigned char*>(count_bytes.data()));
  // Entries are 12 bytes each: tag at 0, type at 2, value at 8. The count has 16 bits, so this
  // asks for at most 65535 × 12 = 786420 bytes.
  std::string dir = read_at(path, uint64_t(at) + 2, size_t(count) * 12);
  const auto* d = reinterpret_cast<const unsigned char*>(dir.data());
  uint32_t width = 0, height = 0;
  // The bound drops an incomplete last entry when the file ends inside the directory.
  for (size_t i = 0; i + 12 <= dir.size(); i += 12) {
    uint32_t tag = u16(d + i), type = u16(d + i + 2);
    if (tag != 256 && tag != 257) continue;
    // A SHORT occupies the first two bytes of the value field. In a big-endian file 4000 is stored
    // as 0F A0 00 00, which would come out as 262144000 if read as a LONG. Other types give 0 and
    // so end as an unknown size.
    uint32_t value = type == 3 ? u16(d + i + 8) : type == 4 ? u32(d + i + 8) : 0;  // SHORT or LONG
    (tag == 256 ? width : height) = value;
  }
  if (width == 0 || height == 0) return {0, 0};
  return {width, height};
}

// Width and height read from the header of a PNG, JPEG, GIF, BMP, WebP or TIFF file chosen by
// the extension; 0 and 0 when the format is another one or the header cannot be read.
std::pair<uint32_t, uint32_t> header_size(const std::string& path) {
  std::string ext = extension_of(path);
  // A JPEG's frame header comes after segments of varying length, such as embedded metadata, so up
  // to 1 MiB is read. The other formats need only a few bytes at the start.
  std::string h = read_head(path, ext == "jpg" || ext == "jpeg" ? 1 << 20 : 64);
  const auto* b = reinterpret_cast<const unsigned char*>(h.data());
  size_t n = h.size();
  if (ext == "png") {
    if (n >= 24 && h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && h.compare(12, 4, "IHDR") == 0)
      return {be32(b + 16), be32(b + 20)};
  } else if (ext == "gif") {
    if (n >= 10 && h.compare(0, 3, "GIF") == 0) return {le16(b + 6), le16(b + 8)};
  } else if (ext == "bmp") {
    if (n >= 26 && h.compare(0, 2, "BM") == 0) {
      // BMP sizes are signed, and a negative height marks rows stored top first, so -1080 gives
      // 1080. INT32_MIN is refused because its negation does not fit in an int32_t.
      int32_t w = int32_t(le32(b + 18)), hh = int32_t(le32(b + 22));
      if (w > 0 && hh != 0 && hh != INT32_MIN) return {uint32_t(w), uint32_t(hh < 0 ? -hh : hh)};
    }
  } else if (ext == "webp") {
    if (n >= 30 && h.compare(0, 4, "RIFF") == 0 && h.compare(8, 4, "WEBP") == 0) {
      // The extended form stores each side less one in 24 bits: 7F 07 00 is 1919, so the width is
      // 1920. The mask removes the fourth byte that le32 also reads.
      if (h.compare(12, 4, "VP8X") == 0) return {(le32(b + 24) & 0xffffff) + 1, (le32(b + 27) & 0xffffff) + 1};
      // The lossy form keeps the size in the low 14 bits; the two bits above are a scaling hint
      // and are masked off.
      if (h.compare(12, 4, "VP8 ") == 0) return {le16(b + 26) & 0x3fff, le16(b + 28) & 0x3fff};
      if (h.compare(12, 4, "VP8L") == 0) {
        // The lossless form packs both sides, less one, into 14 bits each. For 1920 × 1080 the low
        // bits hold 1919 and the next 14 hold 1079.
        uint32_t bits = le32(b + 21);
        return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
      }
    }
  } else if (ext == "tif" || ext == "tiff") {
    return tiff_size(path, h);
  } else if (ext == "jpg" || ext == "jpeg") {
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return {0, 0};
    size_t i = 2;
    while (i + 9 < n) {
      if (b[i] != 0xFF) return {0, 0};
      unsigned char marker = b[i + 1];
      // A marker may be preceded by extra FF fill bytes, so step one byte and look again.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      size_t len = be16(b + i + 2);
      // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
      // coding conditioning), which carry no picture size.
      bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      // The frame header stores the height before the width, hence the swapped offsets.
      if (sof) return {be16(b + i + 7), be16(b + i + 5)};
      if (len < 2) return {0, 0};
      // The length counts its own two bytes but not the two marker bytes: a segment at 2 with
      // length 16 leads to 20.
      i += 2 + len;
    }
  }
  return {0, 0};
}

// ---- stills ----

std::optional<std::string> xmp_sidecar(const std::string& path) {
  // Order is preference: for a raw still "a.cr2", "a.cr2.xmp" is tried before "a.xmp". Other
  // stills get only the appended names, so a sidecar sharing just their stem is not picked up.
  std::vector<std::string> cands = {path + ".xmp", path + ".XMP"};
  if (is_raw_still(path)) {
    std::string stem = std::filesystem::path(path).replace_extension().string();
    cands.push_back(stem + ".xmp");
    cands.push_back(stem + ".XMP");
  }
  for (const auto& c : cands) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxXmpBytes) continue;
    if (snapshot::is_dataless(c)) continue;
    return c;
  }
  return std::nullopt;
}

// Title, keywords, rating and the other descriptive fields come straight from the photo dump,
// replacing what still_meta set. Serials, white balance, colour space and bit depth are taken from
// it only where still_meta left them empty. A failed dump is parsed as empty text, so the clip
// still gets a record.
ClipMeta still_record(const std::string& path) {
  auto [w, h] = header_size(path);
  ClipMeta m = still_meta(path, w, h);
  auto text = exif_meta::imageio::photo_dump(path, xmp_sidecar(path));
  exif_meta::PhotoMeta p = exif_meta::photo_meta(text.value_or(""));
  m.title = p.title;
  m.caption = p.caption;
  m.keywords = p.keywords;
  m.creator = p.creator;
  m.copyright = p.copyright;
  m.credit = p.credit;
  m.rating = p.rating;
  m.label = p.label;
  m.subSec = p.subSec;
  m.timeZone = p.timeZone;
  if (!m.cameraSerial) m.cameraSerial = p.cameraSerial;
  if (!m.lensSerial) m.lensSerial = p.lensSerial;
  if (!m.whiteBalance) m.whiteBalance = p.whiteBalance;
  if (!m.colorSpace) m.colorSpace = p.colorSpace;
  if (!m.bitDepth) m.bitDepth = p.bitDepth;
  return m;
}

// ---- video ----

std::optional<ClipMeta> video_record(const std::string& path) {
  std::optional<ClipMeta> m = ffprobe_meta(path);
  if (auto sony = sony_xml::sidecar_meta(path)) {
    // A Sony sidecar alone is enough for a record, even when ffprobe gave nothing.
    if (!m) m = ClipMeta{};
    sony_xml::fill_missing(*m, std::move(*sony));
  }
  if (!m) return std::nullopt;
  std::vector<gps::Point> points;
  // Subtitle positions win; the telemetry stream is extracted, at the cost of an ffmpeg run, only
  // when they give no points.
  if (auto srt = gps::srt_sidecar(path)) points = gps::read_dji_srt(*srt);
  if (points.empty() && m->telemetryStream) points = gopro_points(path, *m->telemetryStream);
  if (!points.empty()) {
    const auto& p0 = points.front();
    m->gps = gps::format_point(metatext::round_to(p0[0], 6), metatext::round_to(p0[1], 6));
    // Altitude keeps one decimal: 123.456 becomes 1234.56, rounds to 1235 and is stored as 123.5.
    m->altitude = std::round(p0[2] * 10) / 10;
    if (gps::spans_distance(points, 15)) {
      auto thin = gps::downsample(points, 300);
      m->gpsTrack = std::vector<TrackPoint>(thin.begin(), thin.end());
    } else {
      // Points that do not span the distance leave no track, including one set by an earlier
      // source.
      m->gpsTrack.reset();
    }
  }
  return m;
}

// Throws when the member is absent or not a string, so a request is never built from a partly
// valid object.
std::string text_member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) throw std::runtime_error(std::string("missing field `") + name + "`");
  if (!it->is_string()) throw std::runtime_error(std::string("invalid type for `") + name + "`, expected a string");
  return it->get<std::string>();
}

// A refused clip keeps its place in the list with an empty path, which probe_clip_meta_one answers
// with nothing, so results still line up with requests.
app::CommandResult probe_clip_meta_cmd(const app::Call& call) {
  auto clips = call.arg<std::vector<MetaRequest>>("clips");
  auto workers = call.arg<std::optional<uint64_t>>("workers");
  bool silent = call.arg<std::optional<bool>>("silent").value_or(false);
  // A clip the path policy does not give the pages is not read: it answers no metadata, as an
  // unreadable one does.
  for (auto& clip : clips)
    if (!pathpolicy::assert_source(clip.path).ok()) clip.path.clear();
  return json(probe_clip_meta(clips, workers, silent));
}

FC_COMMANDS({{"probe_clip_meta", probe_clip_meta_cmd, app::kBackground}});

}  // namespace

// Accepts an object with named members or an array of exactly three strings in the order path,
// treePath, decoder.
void from_json(const json& j, MetaRequest& r) {
  if (j.is_array()) {
    if (j.size() != 3) throw std::runtime_error("invalid length " + std::to_string(j.size()) + ", expected 3 values");
    for (const auto& e : j)
      if (!e.is_string()) throw std::runtime_error("invalid type: expected a string");
    r.path = j[0].get<std::string>();
    r.treePath = j[1].get<std::string>();
    r.decoder = j[2].get<std::string>();
    return;
  }
  if (!j.is_object()) throw std::runtime_error("invalid type: expected struct MetaRequest");
  r.path = text_member(j, "path");
  r.treePath = text_member(j, "treePath");
  r.decoder = text_member(j, "decoder");
}

void to_json(json& j, const MetaResult& r) {
  j = json::object();
  j["treePath"] = r.treePath;
  // A clip without a record still has the "meta" member, set to null.
  j["meta"] = r.meta ? json(*r.meta) : json(nullptr);
}

size_t probe_workers(std::optional<uint64_t> asked, size_t clips) {
  if (!asked) return 6;
  if (*asked == 0) return 1;
  // Asking for 20 with 5 clips gives 5, and with 100 clips gives 8.
  return size_t(std::min<uint64_t>({*asked, uint64_t(clips), 8}));
}

std::vector<gps::Point> gopro_points(const std::string& path, uint32_t stream) {
  auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return {};
  // The stream is copied undecoded to standard output. The "file:" prefix keeps a path containing
  // a colon from being taken for a protocol.
  auto r = output_with_timeout_why({*ffmpeg, "-v", "error", "-nostdin", "-i", "file:" + path, "-map",
                                    "0:" + std::to_string(stream), "-codec", "copy", "-f", "rawvideo", "pipe:1"},
                                   kTelemetrySeconds, "ffmpeg gpmd", kMaxTelemetryBytes);
  if (!r.ok || r.out.empty() || r.out.size() > kMaxTelemetryBytes) return {};
  return gps::parse_gpmf(r.out);
}

// The order of checks matters: dataless files are turned away before any reader opens them, the
// decoder outranks the extension, and an MXF is tested for ARRIRAW before it can count as ordinary
// video.
std::optional<ClipMeta> probe_clip_meta_one(const std::string& path, const std::string& decoder) {
  // A path that is not absolute counts as missing.
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (snapshot::is_dataless(path)) return std::nullopt;
  if (is_vendor(decoder)) return vendor_record(decoder, path);
  std::string ext = extension_of(path);
  if (decoder == "arriraw" || (ext == "mxf" && is_arriraw(path))) return vendor_record("arriraw", path);
  if (is_direct_still(path) || is_raw_still(path) || ext == "dpx" || ext == "exr" || ext == "heic" || ext == "heif")
    return still_record(path);
  if (is_video(path)) return video_record(path);
  return std::nullopt;
}

std::vector<MetaResult> probe_clip_meta(const std::vector<MetaRequest>& clips, std::optional<uint64_t> workers,
                                        bool silent) {
  std::vector<MetaResult> out;
  if (clips.empty()) return out;
  size_t n = probe_workers(workers, clips.size());
  // A mutex cannot be moved, so the slots are created at their final number and the vector is
  // never grown.
  struct Slot {
    std::mutex mu;
    std::optional<ClipMeta> meta;
  };
  std::vector<Slot> slots(clips.size());
  std::atomic<size_t> next{0}, finished{0};
  // Cleared before any worker starts; a flag left set by an earlier cancel would end them all
  // before their first clip.
  META_CANCEL = false;
  auto work = [&] {
    CANCEL_TOKEN = &META_CANCEL;
    BACKGROUND_WORK = true;
    for (;;) {
      if (META_CANCEL.load()) break;
      // fetch_add hands each index to one worker only, so no clip is probed twice, and a slow clip
      // does not hold up the rest.
      size_t i = next.fetch_add(1);
      if (i >= clips.size()) break;
      auto meta = probe_clip_meta_one(clips[i].path, clips[i].decoder);
      {
        std::lock_guard lk(slots[i].mu);
        slots[i].meta = std::move(meta);
      }
      size_t done = finished.fetch_add(1) + 1;
      if (!silent) {
        // An exception leaving a thread's function would terminate the process, so a failed
        // progress message is dropped.
        try {
          events::emit("clipmeta://progress", json{{"done", done}, {"total", clips.size()}});
        } catch (...) {
        }
      }
    }
  };
  // A worker that cannot be started leaves its share to the others; with none started the
  // clips are probed on this thread.
  std::vector<std::thread> threads;
  for (size_t w = 0; w < n; ++w) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;
    }
  }
  if (threads.empty()) {
    // work overwrites both values on the calling thread, so they are saved here and put back
    // afterwards.
    auto* token = CANCEL_TOKEN;
    bool bg = BACKGROUND_WORK;
    work();
    CANCEL_TOKEN = token;
    BACKGROUND_WORK = bg;
  }
  // After the joins no worker can touch the slots, so they are read below without locking.
  for (auto& t : threads) t.join();
  out.reserve(clips.size());
  for (size_t i = 0; i < clips.size(); ++i) out.push_back({clips[i].treePath, std::move(slots[i].meta)});
  return out;
}

}  // namespace fc::thumbnail
