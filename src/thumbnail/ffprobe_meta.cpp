/*
 * Turns the JSON that ffprobe prints for a clip into one ClipMeta. ffprobe_meta first looks in a
 * map guarded by a mutex; on a miss it runs the tool through ffprobe_meta_outcome and stores the
 * answer only if that is marked cacheable. The mapping takes container fields first, lets the
 * video stream fill the gaps, and reads camera facts from the tags of both. The lock covers map
 * access alone, so two threads that miss together both run the tool and the later insert stays.
 */
#include "thumbnail/ffprobe_meta.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "camera/gps.hpp"
#include "common/meta_text.hpp"
#include "common/utf8.hpp"
#include "thumbnail/tools.hpp"

namespace fc::thumbnail {

namespace {

// Atomic because set_probe_timeout may run while another thread is starting a probe.
std::atomic<double> g_timeout{20.0};

std::mutex g_cache_mu;
// Allocated once and never destroyed, so a lookup during process exit still finds a live map.
// Callers hold g_cache_mu while they use the reference.
std::unordered_map<std::string, std::optional<ClipMeta>>& cache() {
  static auto* m = new std::unordered_map<std::string, std::optional<ClipMeta>>();
  return *m;
}

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// For fields ffprobe prints as JSON numbers. The unsigned case is read first, so values above the
// int64_t range survive; negatives and fractions give nothing.
std::optional<uint64_t> nonneg_int(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  int64_t s = v->get<int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

// For fields ffprobe prints as quoted text, such as a duration of "12.480000"; a bare JSON number
// gives nothing here.
std::optional<double> float_text(const json& obj, const char* name) {
  auto t = text_of(obj, name);
  if (!t) return std::nullopt;
  return metatext::parse_f64(*t);
}

std::optional<uint64_t> u64_text(const json& obj, const char* name) {
  auto t = text_of(obj, name);
  if (!t) return std::nullopt;
  return metatext::parse_uint<uint64_t>(*t);
}

// Divides the two sides of a pixel aspect ratio: "4:3" gives about 1.333, while "1:1" gives
// nothing because the ratio must lie strictly between 1.01 and 4. The negated comparisons also
// turn away NaN.
std::optional<std::string> anamorphic_of(const std::string& sar) {
  auto colon = sar.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto n = metatext::parse_f64(metatext::trim(std::string_view(sar).substr(0, colon)));
  auto d = metatext::parse_f64(metatext::trim(std::string_view(sar).substr(colon + 1)));
  if (!n || !d || !(*n > 0) || *d == 0) return std::nullopt;
  double ratio = *n / *d;
  if (!(ratio > 1.01 && ratio < 4.0)) return std::nullopt;
  return metatext::shortest_decimal(ratio);
}

// Reads the depth out of the format name: "yuv420p10le" contains "p10" and gives 10, "yuv420p" has
// no such mark and gives 8.
std::optional<uint8_t> depth_of_pix_fmt(const json& stream) {
  auto pf = text_of(stream, "pix_fmt");
  if (!pf) return std::nullopt;
  if (pf->find("p16") != std::string::npos) return 16;
  if (pf->find("p14") != std::string::npos) return 14;
  if (pf->find("p12") != std::string::npos) return 12;
  if (pf->find("p10") != std::string::npos) return 10;
  return 8;
}

// The stated sample depth wins; a zero, absent or unreadable one falls back to the pixel format.
std::optional<uint8_t> bit_depth_of(const json& stream) {
  if (auto t = text_of(stream, "bits_per_raw_sample")) {
    auto b = metatext::parse_uint<uint8_t>(*t);
    if (b && *b >= 1) return b;
  }
  return depth_of_pix_fmt(stream);
}

// The listed codecs count as intra-only by name alone. For h264 the profile decides: a numeric one
// is tested for bit 2048 (2158 = 2048 + 110 passes, 100 does not), a worded one for "Intra".
bool intra_only(const json& stream) {
  auto codec = text_of(stream, "codec_name");
  if (!codec) return false;
  static const char* intra[] = {"prores", "dnxhd", "mjpeg", "jpeg2000", "hap", "cfhd", "v210"};
  for (const char* c : intra)
    if (*codec == c) return true;
  if (*codec != "h264") return false;
  auto profile = text_of(stream, "profile");
  if (!profile) return false;
  if (auto n = metatext::parse_uint<uint32_t>(*profile)) return (*n & 2048u) != 0;
  return profile->find("Intra") != std::string::npos;
}

// Divides a fraction such as "30000/1001" into about 29.97; "0/0" gives nothing, since a zero
// denominator is refused before the division.
std::optional<double> fps_of(const json& stream) {
  auto r = text_of(stream, "r_frame_rate");
  if (!r) return std::nullopt;
  auto slash = r->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto n = metatext::parse_f64(std::string_view(*r).substr(0, slash));
  auto d = metatext::parse_f64(std::string_view(*r).substr(slash + 1));
  if (!n || !d || *d == 0) return std::nullopt;
  return *n / *d;
}

double round_half_away(double v) { return std::round(v); }

}  // namespace

void set_probe_timeout(double seconds) { g_timeout = seconds; }

// emplace keeps the value already stored, so the order of calls sets priority: an object collected
// earlier beats a later one. Sorting does the same within one object, where "Make" comes before
// "make" and wins once both are lowered.
void collect_tags(const json* value, TagMap& tags) {
  if (!value || !value->is_object()) return;
  std::vector<std::string> names;
  for (auto it = value->begin(); it != value->end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const json& v = (*value)[name];
    if (!v.is_string()) continue;
    std::string_view t = metatext::trim(v.get_ref<const std::string&>());
    if (t.empty()) continue;
    tags.emplace(ascii_lower(name), std::string(t));
  }
}

std::optional<std::string> first_tag(const TagMap& tags, const std::array<const char*, 4>& names) {
  for (const char* n : names) {
    auto it = tags.find(n);
    if (it != tags.end()) return it->second;
  }
  return std::nullopt;
}

ClipMeta meta_from_ffprobe(const json& doc) {
  ClipMeta m;
  TagMap tags;
  std::optional<uint64_t> nb_frames;
  uint64_t channels = 0;
  if (const json* format = member(doc, "format")) {
    collect_tags(member(*format, "tags"), tags);
    m.durationS = float_text(*format, "duration");
    m.bitrate = u64_text(*format, "bit_rate");
    if (const json* ft = member(*format, "tags")) m.timecode = text_of(*ft, "timecode");
  }
  const json* streams = member(doc, "streams");
  if (streams && streams->is_array()) {
    for (const json& st : *streams) {
      auto type = text_of(st, "codec_type");
      if (!type) continue;
      if (*type == "video") {
        // The first video stream that yields a width supplies the record. One without a usable
        // width does not end the search, and a later video stream then overwrites its fields.
        if (m.width) continue;
        collect_tags(member(st, "tags"), tags);
        auto w = nonneg_int(st, "width"), h = nonneg_int(st, "height");
        m.width = w && *w <= UINT32_MAX ? std::optional<uint32_t>(uint32_t(*w)) : std::nullopt;
        m.height = h && *h <= UINT32_MAX ? std::optional<uint32_t>(uint32_t(*h)) : std::nullopt;
        auto sar = text_of(st, "sample_aspect_ratio");
        m.anamorphic = sar ? anamorphic_of(*sar) : std::nullopt;
        m.colorSpace = text_of(st, "color_space");
        m.bitDepth = bit_depth_of(st);
        m.codec = text_of(st, "codec_name");
        m.intraOnly = intra_only(st);
        m.fps = fps_of(st);
        nb_frames = u64_text(st, "nb_frames");
        if (!m.durationS) m.durationS = float_text(st, "duration");
        if (!m.bitrate) m.bitrate = u64_text(st, "bit_rate");
        if (!m.timecode)
          if (const json* t = member(st, "tags")) m.timecode = text_of(*t, "timecode");
      } else if (*type == "audio") {
        // Channels add up over the audio streams, so four mono tracks report 4.
        channels += nonneg_int(st, "channels").value_or(0);
      } else if (*type == "data") {
        if (!m.telemetryStream && text_of(st, "codec_tag_string") == std::optional<std::string>("gpmd")) {
          auto idx = nonneg_int(st, "index");
          if (idx && *idx <= UINT32_MAX) m.telemetryStream = uint32_t(*idx);
        }
      }
    }
  }
  // A container's own non-zero count is preferred. Otherwise rate times duration is rounded:
  // 30000/1001 × 10 s = 299.7, stored as 300.
  if (nb_frames && *nb_frames != 0) {
    m.frameCount = nb_frames;
  } else if (m.fps && m.durationS && *m.fps > 0 && *m.durationS > 0) {
    double n = round_half_away(*m.fps * *m.durationS);
    // The bound stays below 2^64, about 1.845e19, because converting a larger double to uint64_t
    // is undefined.
    if (std::isfinite(n) && n >= 0 && n < 1.8e19) m.frameCount = uint64_t(n);
  }
  if (channels > 0) m.audioChannels = uint32_t(std::min<uint64_t>(channels, UINT32_MAX));

  auto make = first_tag(tags, {"com.apple.quicktime.make", "make", "manufacturer", "com.arri.camera.manufacturer"});
  auto model = first_tag(
      tags, {"com.apple.quicktime.model", "model", "com.apple.quicktime.camera.identifier", "com.arri.camera.model"});
  // The make is put in front only if the model lacks it, ignoring case: "Acme" and "ACME One" give
  // "ACME One", while "Acme" and "One" give "Acme One".
  if (make && model) {
    m.camera = utf8_lower(*model).find(utf8_lower(*make)) != std::string::npos ? *model : *make + " " + *model;
  } else if (make || model) {
    m.camera = make ? make : model;
  }
  m.lens = first_tag(tags, {"com.apple.quicktime.camera.lens_model", "lens", "lensmodel", "lens_model"});
  m.iso = first_tag(tags, {"com.apple.quicktime.camera.iso", "iso", "exposure_index", "exposureindex"});
  m.whiteBalance = first_tag(
      tags, {"com.apple.quicktime.camera.white_balance", "white_balance", "whitebalance", "color_temperature"});
  if (auto loc = gps::location_from_tags(tags)) {
    m.gps = gps::format_point(loc->latitude, loc->longitude);
    // Keeps one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    if (loc->altitude) m.altitude = round_half_away(*loc->altitude * 10) / 10;
  }
  return m;
}

ProbeOutcome ffprobe_meta_outcome(const std::string& path) {
  // A path that is not absolute counts as missing: it would name a place relative to
  // wherever the agent happens to run.
  if (path.empty() || path.front() != '/') return {};
  auto tool = find_tool("ffprobe");
  // cacheable stays false here, so a missing tool is not remembered as a fact about the clip.
  if (!tool) return {};
  // The "file:" prefix keeps a name containing a colon from being read as a protocol.
  auto r = output_with_timeout_why(
      {*tool, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", "file:" + path},
      g_timeout.load(), "ffprobe");
  // A lasting failure is remembered as "no record"; a transient one is not, so the next call tries
  // again.
  if (!r.ok) return {std::nullopt, !r.transient};
  auto doc = parse_json(r.out);
  if (!doc) return {std::nullopt, true};
  return {meta_from_ffprobe(*doc), true};
}

std::optional<ClipMeta> ffprobe_meta(const std::string& path) {
  struct stat st {};
  // Without a size and modification time there is no key, so this answer bypasses the cache.
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) return ffprobe_meta_outcome(path).meta;
  int64_t ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  std::string key = probe_cache::key_for(utf8_lossy(path), uint64_t(st.st_size), ms < 0 ? 0 : ms);
  {
    // The scope ends before the probe: the tool may run for seconds, and insert locks the same
    // non-recursive mutex.
    std::lock_guard lk(g_cache_mu);
    auto it = cache().find(key);
    if (it != cache().end()) return it->second;
  }
  ProbeOutcome o = ffprobe_meta_outcome(path);
  if (o.cacheable) probe_cache::insert(key, o.meta);
  return o.meta;
}

void fill_from_container(ClipMeta& m, const std::string& path) {
  // Timecode and duration alone decide whether the container is asked; with both present the other
  // fields stay as they are.
  if (m.timecode && m.durationS) return;
  auto c = ffprobe_meta(path);
  if (!c) return;
  if (!m.timecode) m.timecode = c->timecode;
  if (!m.durationS) m.durationS = c->durationS;
  if (!m.fps) m.fps = c->fps;
  if (!m.frameCount) m.frameCount = c->frameCount;
  if (!m.audioChannels) m.audioChannels = c->audioChannels;
  if (!m.codec) m.codec = c->codec;
}

namespace probe_cache {

std::string key_for(const std::string& path, uint64_t size, int64_t mtime_ms) {
  return path + "|" + std::to_string(size) + "|" + std::to_string(mtime_ms);
}

size_t size() {
  std::lock_guard lk(g_cache_mu);
  return cache().size();
}

void insert(const std::string& key, const std::optional<ClipMeta>& value) {
  std::lock_guard lk(g_cache_mu);
  // A full map is dropped whole rather than entry by entry, so afterwards each clip is probed
  // again once.
  if (cache().size() >= kCapacity) cache().clear();
  cache()[key] = value;
}

void clear() {
  std::lock_guard lk(g_cache_mu);
  cache().clear();
}

}  // namespace probe_cache
}  // namespace fc::thumbnail
