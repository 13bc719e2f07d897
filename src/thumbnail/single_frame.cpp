/*
 * Serves five background commands around one frame of a clip: a graded preview, the clip's
 * timeline, storing a poster frame, exporting a still, and finding stored master stills. Commands
 * that open a clip check its path against the path policy before decoding, and a requested
 * position is a fraction of the clip forced into 0 to 1. Export goes through write_still, which
 * applies the look and hands TIFF output to encode_tiff, where libtiff writes into a string
 * through callbacks. Export and master lookup meet in the thumbnail store by building the clip key
 * from the same four values.
 */
#include "thumbnail/single_frame.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "camera/avframe.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "pathpolicy/path_policy.hpp"
#include "thumbnail/decode.hpp"
#include "thumbnail/ffprobe_meta.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/vendor.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbnail {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "desktop_lib::thumbnail";
constexpr int kExportQuality = 97;
constexpr uint32_t kExportEdge = 16384;

// ---- TIFF into memory ----

struct MemTiff {
  std::string buf;
  toff_t pos = 0;
};

// Copies what remains when fewer than n bytes are left: with 10 bytes held and pos at 8, a request
// for 4 returns 2. The end test comes first because the subtraction below is unsigned and would
// wrap.
tmsize_t mem_read(thandle_t h, void* data, tmsize_t n) {
  auto* m = static_cast<MemTiff*>(h);
  if (m->pos >= m->buf.size()) return 0;
  tmsize_t k = std::min<tmsize_t>(n, static_cast<tmsize_t>(m->buf.size() - m->pos));
  std::memcpy(data, m->buf.data() + m->pos, static_cast<size_t>(k));
  m->pos += static_cast<toff_t>(k);
  return k;
}
// Grows the buffer only when the write ends past it, so writing over earlier bytes keeps what
// follows. libtiff needs this when it returns to the header to fill in the directory offset. If
// pos lies beyond the end, resize fills the gap with zero bytes.
tmsize_t mem_write(thandle_t h, void* data, tmsize_t n) {
  auto* m = static_cast<MemTiff*>(h);
  size_t end = static_cast<size_t>(m->pos) + static_cast<size_t>(n);
  if (end > m->buf.size()) m->buf.resize(end);
  std::memcpy(m->buf.data() + m->pos, data, static_cast<size_t>(n));
  m->pos = end;
  return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemTiff*>(h);
  if (whence == SEEK_SET) m->pos = off;
  else if (whence == SEEK_CUR) m->pos += off;
  else m->pos = m->buf.size() + off;
  return m->pos;
}
// Frees nothing, because encode_tiff owns the buffer and takes it after TIFFClose.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemTiff*>(h)->buf.size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// NaN becomes 0 before rounding, since lround has no defined result for it. Other values are
// scaled and clamped: 0.5 gives 32767.5 and rounds to 32768, while 1.2 gives 78642 and is held at
// 65535.
uint16_t to16(float v) {
  if (!(v == v)) return 0;
  return static_cast<uint16_t>(std::clamp(std::lround(65535.0f * v), 0L, 65535L));
}

std::optional<ClipTimeline> vendor_count_timeline(const std::string& vendor, const std::string& path) {
  if (auto n = vendor_frame_count(vendor, path)) return vendor_timeline(path, *n);
  return std::nullopt;
}

// A non-finite number, infinity included, maps to 0; clamp alone would let NaN through.
double clamp01(double f) { return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0; }

// A name the stills pipeline decodes: the files whose frame This Mac's space map asks for.
bool decodable_name(const std::string& path) {
  if (is_video(path) || is_direct_still(path) || is_raw_still(path)) return true;
  static constexpr std::string_view kOthers[] = {"heic", "heif", "dpx", "exr", "r3d", "nev",
                                                 "braw", "ari",  "arx", "crm", "rmf"};
  std::string ext = extension_of(path);
  return std::find(std::begin(kOthers), std::end(kOthers), ext) != std::end(kOthers);
}

// Where a frame preview may come from: besides what every decoder reads, the home folder (the
// This Mac view's files), for names the stills pipeline decodes.
Status assert_previewable(const std::string& path) {
  std::vector<std::string> named;
  if (decodable_name(path))
    if (auto home = dirs::home_dir(); home && !home->empty()) named.push_back(*home);
  return pathpolicy::assert_source(path, named);
}

// ---- commands ----

app::CommandResult decode_frame_preview_cmd(const app::Call& call) {
  auto path = call.arg<std::string>("path");
  auto decoder = call.arg<std::string>("decoder");
  double fraction = clamp01(call.arg<double>("fraction"));
  auto a = parse_anamorphic(call.arg<std::optional<std::string>>("anamorphic"));
  bool log = call.arg<std::optional<bool>>("log").value_or(false);
  auto lut_path = call.arg<std::optional<std::string>>("lutPath");
  auto cdl_path = call.arg<std::optional<std::string>>("cdlPath");
  auto mode = call.arg<std::optional<std::string>>("colorMode");
  auto space = call.arg<std::optional<std::string>>("sourceColorSpace");
  FC_TRY(assert_previewable(path));
  auto pic = load_still_dynamic(path, decoder, kPreviewEdge, false, a, false, fraction, log);
  if (!pic.ok()) return err(pic.error());
  Look look = make_look(lut_path, cdl_path, mode, space);
  auto b64 = encode_dynamic_jpeg_base64(fit_picture(*pic, kPreviewEdge), look, kListQuality);
  if (!b64.ok()) return err(b64.error());
  return json(*b64);
}

app::CommandResult clip_timeline_cmd(const app::Call& call) {
  auto path = call.arg<std::string>("path");
  auto decoder = call.arg<std::string>("decoder");
  FC_TRY(pathpolicy::assert_source(path));
  return json(clip_timeline(path, decoder));
}

app::CommandResult set_poster_frame_cmd(const app::Call& call) {
  auto drive = call.arg<std::string>("driveId");
  auto capture = call.arg<std::string>("captureId");
  auto key = call.arg<std::string>("key");
  auto path = call.arg<std::string>("path");
  auto decoder = call.arg<std::string>("decoder");
  double fraction = clamp01(call.arg<double>("fraction"));
  auto edge = call.arg<std::optional<uint64_t>>("hiresLongEdge");
  auto a = parse_anamorphic(call.arg<std::optional<std::string>>("anamorphic"));
  // The key names files in the capture folder: nothing else may reach the store.
  if (!is_clip_key(key)) return err("invalid clip key");
  FC_TRY(pathpolicy::assert_source(path));
  std::optional<uint32_t> hires;
  // A requested edge below 513 means that no large frame is stored. The cap is applied in 64 bits,
  // so a huge request cannot wrap when narrowed.
  if (edge && *edge >= 513) hires = static_cast<uint32_t>(std::min<uint64_t>(*edge, kMaxHiresEdge));
  auto root = thumbstore::resolved_root();
  if (!root.ok()) return err("thumbnail store unavailable");
  fs::path folder = thumbstore::capture_dir(*root, drive, capture);
  // One decode feeds both stored sizes: a hires edge of 600 still decodes at 1024, while 2000
  // decodes at 2000.
  uint32_t decode_edge = hires ? std::max<uint32_t>(*hires, 1024) : 1024;
  auto pic = load_still_dynamic(path, decoder, decode_edge, false, a, false, fraction, false);
  if (!pic.ok()) return err(pic.error());
  auto list = encode_rgb8_jpeg(to_rgb8(fit_picture(*pic, kListEdge)), kListQuality);
  if (!list.ok()) return err(list.error());
  FC_TRY(thumbstore::write_frame(folder, key, 0, *list));
  if (hires) {
    auto bytes = encode_hires_store_bytes(fit_picture(*pic, *hires), Look{});
    if (!bytes.ok()) return err(bytes.error());
    FC_TRY(thumbstore::write_frame_hires_encoded(folder, key, 0, *bytes));
  }
  // Recorded last, so the store does not name the new position until the frames taken from it have
  // been written.
  FC_TRY(thumbstore::set_clip_poster(folder, key, fraction));
  return json(nullptr);
}

struct MasterRequest {
  std::string driveId, treePath, savedAt;
  uint64_t size = 0;
  int64_t mtimeMs = 0;
};

// Accepts the five values as an array in the order of names or as an object with those keys. The
// object may carry further keys, but the array must hold exactly five. Bad input is thrown as a
// std::exception, which export_still_cmd turns into an argument error for keepMaster.
MasterRequest master_request(const json& j) {
  static const char* names[] = {"driveId", "treePath", "size", "mtimeMs", "savedAt"};
  json v[5];
  if (j.is_array()) {
    if (j.size() != 5) throw std::runtime_error("invalid length " + std::to_string(j.size()) + ", expected 5 values");
    for (size_t i = 0; i < 5; ++i) v[i] = j[i];
  } else if (j.is_object()) {
    for (size_t i = 0; i < 5; ++i) {
      auto it = j.find(names[i]);
      if (it == j.end()) throw std::runtime_error(std::string("missing field `") + names[i] + "`");
      v[i] = *it;
    }
  } else {
    throw std::runtime_error("invalid type: expected a map");
  }
  auto text = [&](size_t i) {
    if (!v[i].is_string())
      throw std::runtime_error(std::string("invalid type for `") + names[i] + "`, expected a string");
    return v[i].get<std::string>();
  };
  MasterRequest m;
  m.driveId = text(0);
  m.treePath = text(1);
  if (!v[2].is_number_unsigned()) throw std::runtime_error("invalid type for `size`, expected u64");
  m.size = v[2].get<uint64_t>();
  if (!v[3].is_number_integer()) throw std::runtime_error("invalid type for `mtimeMs`, expected i64");
  m.mtimeMs = v[3].get<int64_t>();
  m.savedAt = text(4);
  return m;
}

app::CommandResult export_still_cmd(const app::Call& call) {
  auto path = call.arg<std::string>("path");
  auto decoder = call.arg<std::string>("decoder");
  double fraction = clamp01(call.arg<std::optional<double>>("fraction").value_or(0.5));
  auto edge_arg = call.arg<std::optional<uint64_t>>("longEdge");
  // No edge means the full kExportEdge; a given one is forced into range, so 100 becomes 513 and
  // 50000 becomes 16384.
  uint32_t edge = edge_arg ? static_cast<uint32_t>(std::clamp<uint64_t>(*edge_arg, 513, kExportEdge)) : kExportEdge;
  bool bit16 = call.arg<bool>("bit16");
  auto a = parse_anamorphic(call.arg<std::optional<std::string>>("anamorphic"));
  auto out = call.arg<std::string>("outPath");
  std::optional<MasterRequest> keep;
  if (auto j = call.arg<std::optional<json>>("keepMaster")) {
    try {
      keep = master_request(*j);
    } catch (const std::exception& e) {
      throw app::ArgError{"keepMaster", e.what()};
    }
  }
  auto format = call.arg<std::optional<std::string>>("format");
  bool jpeg = format && (*format == "jpg" || *format == "jpeg");
  // JPEG output is 8-bit, so it overrides bit16 and spares the decoder a 16-bit request.
  bool sixteen = bit16 && !jpeg;
  bool log = call.arg<std::optional<bool>>("log").value_or(false);
  auto lut_path = call.arg<std::optional<std::string>>("lutPath");
  auto cdl_path = call.arg<std::optional<std::string>>("cdlPath");
  auto mode = call.arg<std::optional<std::string>>("colorMode");
  auto space = call.arg<std::optional<std::string>>("sourceColorSpace");

  FC_TRY(pathpolicy::assert_source(path));
  FC_TRY(pathpolicy::assert_allowed(out, true));
  // The store is resolved before decoding and writing, so when a master is wanted but the store is
  // unavailable, the command fails without leaving an export behind.
  std::optional<fs::path> root;
  if (keep) {
    auto r = thumbstore::resolved_root();
    if (!r.ok()) return err(r.error());
    root = *r;
  }
  auto pic = load_still_dynamic(path, decoder, edge, sixteen, a, true, fraction, log);
  if (!pic.ok()) return err(pic.error());
  Look look = make_look(lut_path, cdl_path, mode, space);
  auto bits = write_still(*pic, jpeg, sixteen, look, out, log);
  if (!bits.ok()) return err(bits.error());
  ojson result = ojson::object();
  result["path"] = out;
  result["width"] = pic->width;
  result["height"] = pic->height;
  // Taken from write_still, not from the request: a 16-bit export of a picture decoded at 8 bits
  // reports 8.
  result["bitDepth"] = *bits;
  if (keep) {
    std::optional<std::string> preview;
    if (auto p = encode_rgb8_jpeg(bake_lut_to_rgb8(fit_picture(*pic, kMasterPreviewEdge), look), kHiresQuality); p.ok())
      preview = std::move(*p);
    thumbstore::MasterStill m;
    m.key = thumbstore::clip_key(keep->driveId, keep->treePath, keep->size, keep->mtimeMs);
    m.path = keep->treePath;
    m.drive_id = keep->driveId;
    m.saved_at = keep->savedAt;
    m.fraction = fraction;
    m.width = pic->width;
    m.height = pic->height;
    m.bit_depth = *bits;
    // Runs once the export exists at out, with or without a preview. A failure here is logged and
    // leaves "master" out of the answer, while the command still succeeds.
    auto saved = thumbstore::save_master(*root, m, out, preview, jpeg);
    if (saved.ok()) result["master"] = json(*saved);
    else log::warn(kLog, "export_still: could not retain the master still: " + saved.error());
  }
  return json(result);
}

app::CommandResult find_master_still_cmd(const app::Call& call) {
  auto drive = call.arg<std::string>("driveId");
  auto tree = call.arg<std::string>("treePath");
  auto size = call.arg<uint64_t>("size");
  auto mtime = call.arg<int64_t>("mtimeMs");
  auto root = thumbstore::resolved_root();
  if (!root.ok()) return err(root.error());
  std::string key = thumbstore::clip_key(drive, tree, size, mtime);
  std::vector<thumbstore::MasterStill> found;
  for (auto& m : thumbstore::list_masters(*root, drive))
    if (m.key == key) found.push_back(std::move(m));
  // Ordered by position in the clip; masters with equal fractions keep the order in which the
  // store listed them. No match gives an empty array, not an error.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.fraction < y.fraction; });
  ojson out = ojson::array();
  for (const auto& m : found) out.push_back(json(m));
  return json(out);
}

FC_COMMANDS({{"decode_frame_preview", decode_frame_preview_cmd, app::kBackground},
             {"clip_timeline", clip_timeline_cmd, app::kBackground},
             {"set_poster_frame", set_poster_frame_cmd, app::kBackground},
             {"export_still", export_still_cmd, app::kBackground},
             {"find_master_still", find_master_still_cmd, app::kBackground}});

}  // namespace

void to_json(json& o, const ClipTimeline& t) {
  o = json::object();
  o["frameCount"] = t.frameCount;
  o["fps"] = t.fps;
  o["durationS"] = t.durationS;
  o["timecode"] = t.timecode ? ojson(*t.timecode) : ojson(nullptr);
}

// Duration is derived from the count when the rate is known, so the two agree: 240 frames at 24
// fps give 10 seconds. Without a rate ffprobe's own duration is used, and without metadata only
// the count is filled in.
ClipTimeline vendor_timeline(const std::string& path, uint64_t n) {
  ClipTimeline t;
  t.frameCount = n;
  auto meta = ffprobe_meta(path);
  if (!meta) return t;
  t.fps = meta->fps.value_or(0);
  if (t.fps > 0) t.durationS = static_cast<double>(n) / t.fps;
  else t.durationS = meta->durationS.value_or(0);
  t.timecode = meta->timecode;
  return t;
}

// Tries vendor frame counts first and falls back to duration times rate. An mxf file recognised as
// ARRIRAW is tried as such whatever decoder was named, though braw and r3d try their own count
// before it. If nothing can be read, the result is a timeline of zeros, not an error.
ClipTimeline clip_timeline(const std::string& path, const std::string& decoder) {
  bool arri_ext = extension_of(path) == "mxf" && is_arriraw(path);
  if (decoder == "arriraw") {
    if (auto t = vendor_count_timeline("arriraw", path)) return *t;
  } else if (decoder == "braw" || decoder == "r3d") {
    if (auto t = vendor_count_timeline(decoder, path)) return *t;
    if (arri_ext)
      if (auto t = vendor_count_timeline("arriraw", path)) return *t;
  } else if (arri_ext) {
    if (auto t = vendor_count_timeline("arriraw", path)) return *t;
  }
  if (decoder == "canonraw")
    if (auto t = vendor_count_timeline("canonraw", path)) return *t;
  ClipTimeline t;
  auto info = avframe::info(path);
  if (!info) return t;
  t.durationS = info->duration;
  t.fps = info->fps;
  // The count is an estimate: 10.01 s at 23.976 fps is 239.99976 and rounds to 240. A very short
  // clip still gets one frame, while an unknown duration or rate leaves the count at 0.
  if (t.durationS > 0 && t.fps > 0)
    t.frameCount = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(t.durationS * t.fps)));
  if (auto meta = ffprobe_meta(path)) t.timecode = meta->timecode;
  return t;
}

// The key becomes part of file names, so the exact length and narrow alphabet keep separators and
// dots out; upper-case digits are refused too.
bool is_clip_key(const std::string& key) {
  if (key.size() != 16) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> encode_tiff(const Picture& pic, bool log) {
  if (pic.width == 0 || pic.height == 0) return err("tiff encode failed: empty picture");
  MemTiff mem;
  TIFF* tif =
      TIFFClientOpen("memory", "w", &mem, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap);
  if (!tif) return err("tiff encode failed: could not start the encoder");
  const uint16_t bits = pic.sixteen_bit ? 16 : 8;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pic.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pic.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  // Bytes per row, from which strips of about 8 KiB follow: an 8-bit row 100 pixels wide is 300
  // bytes, giving 27 rows per strip, while a 16-bit row of 1920 pixels is 11520 bytes and gets the
  // minimum of one.
  const size_t row = static_cast<size_t>(pic.width) * 3 * (bits / 8);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
               std::max<uint32_t>(1, static_cast<uint32_t>(8192 / std::max<size_t>(row, 1))));
  const std::string& icc = srgb_profile();
  // A log picture stays untagged, since an sRGB profile would make viewers read its values as
  // sRGB.
  if (!log && !icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
  for (uint32_t y = 0; y < pic.height; ++y) {
    // The variable row counts bytes but rgb16 is indexed by 16-bit samples, hence the halving. The
    // casts drop const because TIFFWriteScanline takes a plain void pointer.
    void* data = pic.sixteen_bit ? static_cast<void*>(const_cast<uint16_t*>(&pic.rgb16[y * row / 2]))
                                 : static_cast<void*>(const_cast<uint8_t*>(&pic.rgb8[y * row]));
    if (TIFFWriteScanline(tif, data, y, 0) < 0) {
      TIFFClose(tif);
      return err("tiff encode failed: could not write row " + std::to_string(y));
    }
  }
  // Closing writes pending data and the directory through the callbacks, so the buffer is complete
  // only afterwards.
  TIFFClose(tif);
  return std::move(mem.buf);
}

Result<uint8_t> write_still(const Picture& pic, bool jpeg, bool sixteen, const Look& look, const fs::path& out,
                            bool log) {
  if (jpeg) {
    auto bytes = encode_rgb8_jpeg(bake_lut_to_rgb8(pic, look), kExportQuality);
    if (!bytes.ok()) return err(bytes.error());
    if (auto s = write_file_atomic(out, *bytes); !s.ok()) return err("jpeg write failed: " + s.error());
    return uint8_t{8};
  }
  Picture img;
  uint8_t bits = 8;
  // Sixteen bits need both the request and a 16-bit picture; otherwise the TIFF falls back to 8
  // bits and the return value says so.
  if (sixteen && pic.sixteen_bit) {
    img = pic;
    // The CDL goes before the LUT, so the LUT sees already corrected values; swapping them changes
    // the result.
    if (look.cdl) img.rgb16 = cdl::apply_rgb16(cdl::Rgb16Image{pic.width, pic.height, pic.rgb16}, *look.cdl).data;
    if (look.lut)
      for (size_t i = 0; i + 2 < img.rgb16.size(); i += 3) {
        // The LUT is fed values from 0 to 1, so samples are divided by 65535, and to16 scales the
        // answer back and clamps what the LUT pushes out of range.
        lut::Rgb v = look.lut->apply(
            {img.rgb16[i] / 65535.0f, img.rgb16[i + 1] / 65535.0f, img.rgb16[i + 2] / 65535.0f}, look.mode);
        for (int c = 0; c < 3; ++c) img.rgb16[i + c] = to16(v[c]);
      }
    bits = 16;
  } else {
    img = bake_lut_to_rgb8(pic, look);
  }
  auto bytes = encode_tiff(img, log);
  if (!bytes.ok()) return err(bytes.error());
  if (auto s = write_file_atomic(out, *bytes); !s.ok()) return err("tiff create failed: " + s.error());
  return bits;
}

}  // namespace fc::thumbnail
