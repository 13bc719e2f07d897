/*
 * Decodes frames and reads metadata of Canon .crm movies and .rmf single-frame files through a
 * kit's function table. read_frame picks the reader by file extension and brings both sorts into
 * one FrameData: compressed bytes, the header that describes them, format and size.
 * fc_canon_decode turns that into a malloc'ed RGB picture, and fc_canon_metadata queries the
 * header item by item and writes text lines. Both need ensure_sdk to have succeeded, which also
 * loads the table behind g_kit. The cache of process references is shared and has no lock of its
 * own, so decodes must not overlap.
 */
#include "bridges/canon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bridges/kit_loader.hpp"
#include "bridges/kits/canon_kit.h"
#include "bridges/vendor_libs.hpp"

namespace {

// Compressed frames, header packs, .rmf files and the movie's metadata blocks are read into
// buffers of at most 64 MiB; larger ones are not supported.
constexpr uint64_t kMaxBlock = 64ull << 20;
// An .rmf file is recognised from its first 64 KiB at most, which spares loading it whole just to
// ask for its format id.
constexpr uint32_t kRmfProbe = 65536;
// Decoded pictures are refused above 4 GiB.
constexpr uint64_t kMaxOut = 4ull << 30;

// Set inside kit(); the code below uses it directly, so kit() must have returned non-null before.
const FcCanonKit* g_kit = nullptr;

// The kit, loaded once per process from its SDK folder.
const FcCanonKit* kit() {
  // A static local is initialised once even when threads race for it. A null result is kept too: a
  // kit that was missing at the first call is not looked for again.
  static const FcCanonKit* loaded = g_kit = static_cast<const FcCanonKit*>(fc::bridges::load_kit_for(
      fc::vendor_libs::kCanonDirEnv, fc::vendor_libs::kCanonKit.file, fc::vendor_libs::kCanonKit.symbol));
  return loaded;
}

std::once_flag g_sdk_once;
bool g_ready = false;

// Makes one attempt per process. If the kit is missing or refuses to initialise, g_ready stays
// false and later calls get the same answer without trying again.
bool ensure_sdk() {
  std::call_once(g_sdk_once, [] {
    if (!kit()) return;
    if (g_kit->CrmInitializeSDK() != 0) return;
    g_ready = true;
    // The LUT folder is optional and set only after initialisation; a refusal does not make the
    // SDK count as unavailable.
    if (const char* luts = std::getenv("CANON_LUTS_DIR")) (void)g_kit->CrmSetLUTsDirectory(luts, 1);
  });
  return g_ready;
}

// One process reference for each pair of format and kind, created by the first decode that needs
// it and reused by later ones. Entries are not removed, so the references last as long as the
// process.
struct CacheEntry {
  uint32_t format, kind;
  fc_crm_process* ref;
};
std::vector<CacheEntry> g_process_cache;

enum class Kind { None, Movie, Frame };

// Judges by the name alone, without opening the file. For "A001.CRM" the length is 8, the dot is
// found at index 4 and the lowered rest is "crm". A null path or one shorter than four characters
// is None.
Kind file_kind(const char* path) {
  if (!path) return Kind::None;
  size_t n = std::strlen(path);
  if (n < 4 || path[n - 4] != '.') return Kind::None;
  std::string ext;
  // The cast matters: tolower is undefined for negative values, which a plain char can hold in a
  // non-ASCII name.
  for (size_t i = n - 3; i < n; ++i) ext += char(std::tolower(static_cast<unsigned char>(path[i])));
  if (ext == "crm") return Kind::Movie;
  if (ext == "rmf") return Kind::Frame;
  return Kind::None;
}

// Closes the movie on every way out. m is null when loading failed, so callers test it first. It
// must not be copied, or both copies would close the same handle.
struct Movie {
  fc_crm_movie* m = nullptr;
  explicit Movie(const char* path) : m(g_kit->crm_movie_load(path)) {}
  ~Movie() {
    if (m) g_kit->crm_movie_close(m);
  }
};

// Reads a regular file whole (opened non-blocking, sized on the descriptor); up to `cap`
// bytes when `prefix` is set, else the whole file only when it is 1..cap bytes long.
bool read_file(const char* path, uint64_t cap, bool prefix, std::vector<unsigned char>& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then turns it away.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the descriptor and not of the path, so the answer holds for the very file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint64_t size = uint64_t(st.st_size);
  if (prefix) {
    size = std::min(size, cap);
  } else if (size == 0 || size > cap) {
    return false;
  }
  out.assign(size_t(size), 0);
  size_t got = 0;
  while (got < out.size()) {
    // pread may deliver less than asked, hence the loop. It ends early at the end of a file that
    // has shrunk, or on an error.
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
    if (r <= 0) break;
    got += size_t(r);
  }
  if (prefix) {
    // A prefix read succeeds with whatever arrived, even nothing, so the caller has to check the
    // length itself.
    out.resize(got);
    return true;
  }
  // A whole read that came up short is refused, since a truncated frame must not reach the
  // decoder.
  return got == out.size();
}

struct FrameData {
  std::vector<unsigned char> compressed;
  std::vector<unsigned char> pack;
  // info_size is the length passed with info(): the whole pack for a movie, the size the file
  // reports as item 5 for an .rmf. It must be set before any item is queried.
  uint32_t format = 0, kind = 0, width = 0, height = 0, info_size = 0;
  const unsigned char* info() const { return pack.empty() ? compressed.data() : pack.data(); }
};

// Reads a 16-bit item. Success is reported in ok, because a returned 0 may also be the item's real
// value.
uint16_t info_u16(const FrameData& f, uint32_t item, bool& ok) {
  uint16_t v = 0;
  ok = g_kit->CrmGetImageInfo(f.info(), f.info_size, item, &v, sizeof v) == 0;
  return v;
}

// A movie block asked by length first; refused when empty, above the cap or read short.
template <class Read>
bool read_block(Read read, std::vector<unsigned char>& out) {
  // Called with null and 0 the reader only tells the length; the second call must then deliver
  // exactly that many bytes.
  uint64_t len = read(nullptr, 0);
  if (len == 0 || len > kMaxBlock) return false;
  out.assign(size_t(len), 0);
  return read(out.data(), len) == len;
}

// Takes the compressed frame and three metadata blocks from the movie and joins the blocks into a
// header pack. Everything is copied into vectors, so the frame stays usable after the movie is
// closed on return.
bool read_crm_frame(const char* path, uint64_t index, FrameData& f) {
  Movie movie(path);
  if (!movie.m) return false;
  if (index >= g_kit->crm_movie_get_frame_count(movie.m)) return false;
  // The frame's size is not asked first: the buffer starts at the 64 MiB cap and is cut to the
  // bytes read. n is checked before that, so the resize can only shrink it.
  f.compressed.assign(size_t(kMaxBlock), 0);
  uint64_t n = g_kit->crm_movie_read_compressed_frame(movie.m, index, f.compressed.data(), kMaxBlock);
  if (n == 0 || n > kMaxBlock) return false;
  f.compressed.resize(size_t(n));
  std::vector<unsigned char> box, craw, timed;
  fc_crm_movie* m = movie.m;
  if (!read_block([m](unsigned char* b, uint64_t c) { return g_kit->crm_movie_read_canon_metadata_box(m, b, c); },
                  box) ||
      !read_block([m](unsigned char* b, uint64_t c) { return g_kit->crm_movie_read_craw_entry(m, b, c); }, craw) ||
      !read_block([m, index](unsigned char* b, uint64_t c) { return g_kit->crm_movie_read_timed_meta(m, index, b, c); },
                  timed))
    return false;
  // The entries point into the three vectors, which must stay alive and unchanged until the pack
  // is created. Their sizes fit 32 bits because read_block caps them at 64 MiB.
  FcCrmPackEntry entries[3] = {{1, box.data(), uint32_t(box.size())},
                               {2, craw.data(), uint32_t(craw.size())},
                               {65537, timed.data(), uint32_t(timed.size())}};
  f.pack.assign(size_t(kMaxBlock), 0);
  uint32_t len = 0;
  if (g_kit->CrmCreateHeaderPack(entries, 3, f.pack.data(), uint32_t(kMaxBlock), &len) != 0 || len == 0 ||
      len > kMaxBlock)
    return false;
  f.pack.resize(len);
  if (g_kit->CrmGetFormatId(f.pack.data(), len, &f.format) != 0) return false;
  f.info_size = len;
  bool ok1 = false, ok2 = false;
  f.width = info_u16(f, 1, ok1);
  f.height = info_u16(f, 2, ok2);
  if (!ok1 || !ok2) return false;
  // Movies use 3 and .rmf files 1. The value is passed on when the process reference is created
  // and is half of the cache key.
  f.kind = 3;
  return true;
}

// An .rmf file holds a single frame, so only index 0 is accepted. The file itself serves as
// compressed data and as header.
bool read_rmf_frame(const char* path, uint64_t index, FrameData& f) {
  if (index != 0) return false;
  if (!read_file(path, kMaxBlock, false, f.compressed)) return false;
  if (g_kit->CrmGetFormatId(f.compressed.data(), uint32_t(f.compressed.size()), &f.format) != 0) return false;
  uint32_t info_size = 0;
  if (g_kit->CrmGetImageInfo(f.compressed.data(), uint32_t(f.compressed.size()), 5, &info_size, sizeof info_size) != 0)
    return false;
  f.info_size = info_size;
  bool ok1 = false, ok2 = false;
  f.width = info_u16(f, 1, ok1);
  f.height = info_u16(f, 2, ok2);
  if (!ok1 || !ok2) return false;
  f.kind = 1;
  return true;
}

bool read_frame(const char* path, uint64_t index, FrameData& f) {
  switch (file_kind(path)) {
    case Kind::Movie: return read_crm_frame(path, index, f);
    case Kind::Frame: return read_rmf_frame(path, index, f);
    default: return false;
  }
}

// Stores the lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
// fc_canon_decode uses it to lay out its 64- and 80-byte records, each of which begins with its
// own length. Offsets need no alignment, but off + 4 must stay inside the record.
void put32(unsigned char* r, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[off + size_t(i)] = uint8_t(v >> (8 * i));
}
void put16(unsigned char* r, size_t off, uint16_t v) {
  r[off] = uint8_t(v);
  r[off + 1] = uint8_t(v >> 8);
}

// A text item: at most 512 bytes, up to a NUL when there is one; spaces and tabs trimmed at
// both ends; tabs and line breaks inside become spaces.
std::string info_str(const FrameData& f, uint32_t item) {
  if (f.info_size == 0) return "";
  char buf[512] = {};
  if (g_kit->CrmGetImageInfo(f.info(), f.info_size, item, buf, sizeof buf) != 0) return "";
  std::string s(buf, strnlen(buf, sizeof buf));
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  s = s.substr(a, s.find_last_not_of(" \t") - a + 1);
  // The metadata text separates key from value by a tab and entries by a line break, so neither
  // may remain inside a value.
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

// The size of T goes to the kit as the item's size, so T must have the item's width. out is zeroed
// first, which keeps the previous item's value out of variables that are reused.
template <class T>
bool info_num(const FrameData& f, uint32_t item, T& out) {
  out = T{};
  return g_kit->CrmGetImageInfo(f.info(), f.info_size, item, &out, sizeof out) == 0;
}

}  // namespace

extern "C" {

// Answers 1 for a movie with at least one frame, or for an .rmf file of 1024 bytes or more whose
// format id can be read; otherwise 0, failures included.
int32_t fc_canon_is_canonraw(const char* path){
    FC_BRIDGE_GUARD("fc_canon_is_canonraw", 0,
                    {
                      Kind k = file_kind(path);
                      if (k == Kind::None || !kit()) return 0;
                      if (k == Kind::Movie) {
                        // The movie functions are called here with the kit merely loaded;
                        // ensure_sdk is needed only for the format query on an .rmf file.
                        Movie movie(path);
                        return movie.m && g_kit->crm_movie_get_frame_count(movie.m) != 0 ? 1 : 0;
                      }
                      std::vector<unsigned char> head;
                      if (!read_file(path, kRmfProbe, true, head) || head.size() < 1024) return 0;
                      if (!ensure_sdk()) return 0;
                      uint32_t id = 0;
                      return g_kit->CrmGetFormatId(head.data(), uint32_t(head.size()), &id) == 0 ? 1 : 0;
                    })}

// An .rmf file counts as one frame once it is recognised. A 0 can also mean that the kit or the
// file could not be loaded.
uint64_t fc_canon_frame_count(const char* path){
    FC_BRIDGE_GUARD("fc_canon_frame_count", 0,
                    {
                      Kind k = file_kind(path);
                      if (k == Kind::Movie) {
                        if (!kit()) return 0;
                        Movie movie(path);
                        return movie.m ? g_kit->crm_movie_get_frame_count(movie.m) : 0;
                      }
                      if (k == Kind::Frame) return fc_canon_is_canonraw(path) == 1 ? 1 : 0;
                      return 0;
                    })}

// Statuses: 0 success; 1 no path; 2 SDK not ready; 3 frame not read; 4 no width or height; 5 no
// process reference; 6 no output size; 7 decode failed; 8 fewer bytes than expected; 9 picture too
// large or out of memory; 99 exception. The kit works out the output size from out_rec, where
// full_res 0 selects the half-size settings, which differ between movies and .rmf files.
int32_t fc_canon_decode(const char* path, uint64_t frame, int32_t log, int32_t want16, int32_t full_res,
                        uint8_t** out_buf, uint32_t* out_w, uint32_t* out_h) {
  // Cleared first, so a failed call leaves null and 0 rather than old values. They are filled only
  // once the picture is complete. At 2048 × 1080 a row takes 6,144 bytes with 8 bits and the
  // buffer 6,635,520; 16 bits double both.
  if (out_buf) *out_buf = nullptr;
  if (out_w) *out_w = 0;
  if (out_h) *out_h = 0;
  FC_BRIDGE_GUARD("fc_canon_decode", 99, {
    if (!path) return 1;
    if (!ensure_sdk()) return 2;
    FrameData f;
    if (!read_frame(path, frame, f)) return 3;
    if (f.width == 0 || f.height == 0) return 4;
    fc_crm_process* ref = nullptr;
    for (const auto& e : g_process_cache)
      if (e.format == f.format && e.kind == f.kind) ref = e.ref;
    if (!ref) {
      if (g_kit->CrmCreateProcessRef(f.format, 1, 0, f.kind, 3, &ref) != 0 || !ref) return 5;
      g_process_cache.push_back({f.format, f.kind, ref});
    }
    const bool crm = !f.pack.empty();
    const bool half = !full_res;
    unsigned char out_rec[64] = {};
    put32(out_rec, 0, 64);
    put16(out_rec, 4, 2);
    put16(out_rec, 6, 4);
    put32(out_rec, 8, f.format);
    put32(out_rec, 12, half ? 2 : 1);
    put32(out_rec, 16, half && !crm ? 3 : 1);
    put32(out_rec, 28, f.width);
    put32(out_rec, 32, f.height);
    put32(out_rec, 36, 1);
    put32(out_rec, 44, crm ? 16 : 1);
    put32(out_rec, 48, 1);
    put16(out_rec, 52, 1);
    put16(out_rec, 54, 2);
    put32(out_rec, 56, 1);
    put32(out_rec, 60, half && crm ? 4 : 1);
    unsigned char dec_rec[80] = {};
    put32(dec_rec, 0, 80);
    put16(dec_rec, 4, 1);
    put16(dec_rec, 6, 4);
    put32(dec_rec, 8, f.format);
    put32(dec_rec, 12, 1);
    put32(dec_rec, 44, log ? 6 : 2);
    put32(dec_rec, 68, log ? 2 : 0);
    put32(dec_rec, 72, 1);
    uint32_t ow = 0, oh = 0;
    if (g_kit->CrmGetOutImageSize(out_rec, &ow, &oh) != 0 || ow == 0 || oh == 0) return 6;
    auto row = fc::bridges::checked_size({ow, 3, want16 ? 2u : 1u});
    auto size = row ? fc::bridges::checked_size({oh, *row}, kMaxOut) : std::nullopt;
    if (!size) return 9;
    std::vector<unsigned char> buf(size_t(*size), 0);
    uint64_t written = 0;
    if (g_kit->CrmGetImage(ref, buf.data(), *size, &written, want16 ? 16 : 8, 3, *row, 1, f.compressed.data(),
                           f.compressed.size(), dec_rec, out_rec, crm ? f.pack.data() : nullptr,
                           crm ? f.pack.size() : 0) != 0)
      return 7;
    if (written < *size) return 8;
    auto* out = static_cast<uint8_t*>(std::malloc(size_t(*size)));
    if (!out) return 9;
    std::memcpy(out, buf.data(), size_t(*size));
    *out_buf = out;
    *out_w = ow;
    *out_h = oh;
    return 0;
  })
}

// Writes "key, tab, value" lines for one frame. A movie's header pack includes the timed metadata
// read for that frame, so values can differ between frames. Null means the frame could not be read
// or had nothing to tell; other texts are released with fc_canon_free_str.
char* fc_canon_metadata(const char* path, uint64_t frame) {
  FC_BRIDGE_GUARD("fc_canon_metadata", nullptr, {
    if (!path || !ensure_sdk()) return nullptr;
    FrameData f;
    if (!read_frame(path, frame, f)) return nullptr;
    std::string out;
    auto line = [&out](const char* key, const std::string& v) {
      // An empty value drops the whole line, so the helpers return an empty text for whatever is
      // absent.
      if (!v.empty()) out += std::string(key) + "\t" + v + "\n";
    };
    line("device_model_name", info_str(f, 0x30001));
    line("device_serial_number", info_str(f, 0x30003));
    line("device_firmware_version", info_str(f, 0x30002));
    line("creation_date_time", info_str(f, 0x20001));
    line("related_clip_name", info_str(f, 0x40001));
    line("lens_name", info_str(f, 0x30004));
    line("lens_serial_number", info_str(f, 0x30006));
    if (f.info_size != 0) {
      uint16_t v16 = 0;
      uint32_t v32 = 0;
      float fl = 0;
      // 0 and 65535 are left out as no usable value. The item counts tenths: 350 is written as 35.
      if (info_num(f, 0x50001, v16) && v16 >= 1 && v16 <= 65534)
        line("lens_focal_length", fc::bridges::short_number(v16 / 10.0));
      if (info_num(f, 0x50002, v32)) {
        // Tested before the bits are taken as a float: this pattern would be a NaN and the line
        // would be lost. It is written as a fixed number instead.
        if (v32 == 0xFFFFFFFEu) {
          line("lens_focus_distance", "4294967295");
        } else if (v32 != 0 && v32 != 0xFFFFFFFFu) {
          float d;
          // The item's 32 bits are a float, and memcpy reinterprets them without breaking aliasing
          // rules. 0x3FC00000 is 1.5 and gives 1500 after the scaling.
          std::memcpy(&d, &v32, 4);
          if (std::isfinite(d) && d > 0) line("lens_focus_distance", fc::bridges::short_number(double(d) * 1000.0));
        }
      }
      // Divides a pair of 16-bit numbers: 28 and 10 with the prefix "f/" give f/2.8. A 65535 in
      // either place or a zero divisor yields an empty text.
      auto ratio = [&f](uint32_t item, const char* prefix) -> std::string {
        uint16_t pair[2] = {0, 0};
        if (g_kit->CrmGetImageInfo(f.info(), f.info_size, item, pair, sizeof pair) != 0) return "";
        if (pair[0] == 0xFFFF || pair[1] == 0xFFFF || pair[1] == 0) return "";
        return prefix + fc::bridges::short_number(double(pair[0]) / pair[1]);
      };
      // The T value is preferred; the f/ value is used only when the first gives nothing, so at
      // most one aperture line appears.
      std::string ap = ratio(0x50005, "T");
      if (ap.empty()) ap = ratio(0x50003, "f/");
      line("lens_aperture_label", ap);
      if (info_num(f, 0x50004, v16) && v16 >= 1 && v16 <= 65534) line("nd_filter", "ND1/" + std::to_string(v16));
      if (info_num(f, 0x60007, v32) && v32 >= 1 && v32 <= 4294967294u) line("iso", std::to_string(v32));
      if (info_num(f, 0x60005, v16) && v16 >= 1 && v16 <= 65534) line("white_balance", std::to_string(v16) + "K");
      if (info_num(f, 0x20003, fl) && std::isfinite(fl) && fl > 0) line("shutter_angle", fc::bridges::short_number(fl));
      uint16_t sp[2] = {0, 0};
      // The fraction is kept as stored and not reduced: 1 and 50 read "1/50 s". The divisor must
      // lie in 1..65534, while a numerator of 0 is let through.
      if (g_kit->CrmGetImageInfo(f.info(), f.info_size, 0x60002, sp, sizeof sp) == 0 && sp[0] != 0xFFFF && sp[1] >= 1 &&
          sp[1] <= 65534)
        line("shutter_speed", std::to_string(sp[0]) + "/" + std::to_string(sp[1]) + " s");
      uint8_t par = 0;
      // Values other than 1 and 2 become an empty text, which drops the line.
      if (info_num(f, 0x30005, par)) line("pixel_aspect_ratio", par == 1 ? "1.33" : par == 2 ? "2" : "");
      if (info_num(f, 0x10002, v32) && v32 != 0xFFFFFFFFu) {
        // Four packed bytes, hours in the highest: 0x10203015 is 10:20:30:15.
        int hh = fc::bridges::bcd_byte(v32 >> 24 & 0xFF), mm = fc::bridges::bcd_byte(v32 >> 16 & 0xFF),
            ss = fc::bridges::bcd_byte(v32 >> 8 & 0xFF), ff = fc::bridges::bcd_byte(v32 & 0xFF);
        // Fields out of range drop the timecode, and so does one that is all zeros, so a clip
        // starting at 00:00:00:00 has no such line for that frame.
        if (hh <= 23 && mm <= 59 && ss <= 59 && ff <= 99 && (hh || mm || ss || ff)) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", hh, mm, ss, ff);
          line("timecode", buf);
        }
      }
      if (info_num(f, 0x10005, v16) && v16 >= 1 && v16 <= 65534) line("capture_frame_rate", std::to_string(v16));
    }
    if (f.width) line("capture_width", std::to_string(f.width));
    if (f.height) line("capture_height", std::to_string(f.height));
    if (out.empty()) return nullptr;
    return fc::bridges::heap_text(out);
  })
}

// Matches the std::malloc in fc_canon_decode; null is allowed.
void fc_canon_free(uint8_t* buf) { std::free(buf); }
void fc_canon_free_str(char* text) { std::free(text); }

}  // extern "C"
