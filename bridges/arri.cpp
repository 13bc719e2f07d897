/*
 * Reads metadata and decodes frames of ARRI clips through a table of functions that is loaded at
 * run time. Metadata takes one path: a 4096-byte header is read from the file, or rebuilt from an
 * MXF file by the kit, and then printed as "key, tab, value" lines. Decoding takes another: a
 * device context made once per process, then a container, a pipeline and a sample for the call,
 * and at the end a copy of the pixels that the caller frees. g_kit is filled in by kit(), so code
 * that goes through g_kit must run after kit() has answered non-null. Small owner structs give the
 * kit's handles back on each way out.
 */
#include "bridges/arri.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bridges/kit_loader.hpp"
#include "bridges/kits/arri_kit.h"
#include "bridges/vendor_libs.hpp"

namespace {

constexpr size_t kHeaderSize = 4096;
// A frame's dynamic metadata in an MXF file is a few hundred bytes; larger claims are refused
// before anything is allocated.
constexpr uint64_t kMaxDynMeta = 1u << 20;
// Pool sizes in bytes, 1 GiB on the device and 512 MiB on the host. The host size also applies to
// the CPU device that stands in when the GPU device offers no host pool.
constexpr uint64_t kDevicePool = 1ull << 30;
constexpr uint64_t kHostPool = 512ull << 20;

// Set as a side effect of the first kit() call and null until then.
const FcArriKit* g_kit = nullptr;

// The kit, loaded once per process from its SDK folder.
const FcArriKit* kit() {
  // The static local makes the load happen once even with several threads calling. A null answer
  // is kept as well, so a kit that could not be loaded is not looked for again in this process.
  static const FcArriKit* loaded = g_kit = static_cast<const FcArriKit*>(fc::bridges::load_kit_for(
      fc::vendor_libs::kArriDirEnv, fc::vendor_libs::kArriKit.file, fc::vendor_libs::kArriKit.symbol));
  return loaded;
}

// One SDK initialisation for one call (availability and format checks).
struct CallInit {
  bool ok = false;
  // Without a kit, ok stays false and nothing is thrown; a kit that refuses to start throws. The
  // destructor does not run after a throwing constructor, so a refused start is not followed by
  // uninitialize.
  CallInit() {
    if (!kit()) return;
    if (g_kit->initialize() != 0) throw std::runtime_error("Error initializing ArriImageSdk: kit refused");
    ok = true;
  }
  ~CallInit() {
    if (ok) g_kit->uninitialize();
  }
};

// Owns one container handle, which may be null. Users build it straight from container_open, so
// early returns close the file too.
struct Container {
  fc_arri_container* c = nullptr;
  ~Container() {
    if (c) g_kit->container_close(c);
  }
};

// The device context: created once at the first decode, kept for the life of the process.
struct DeviceCtx {
  // The set may be partly filled when setup stopped midway, so it may be used only when ready is
  // true.
  FcArriDeviceSet set{};
  bool ready = false;
};
std::once_flag g_dev_once;
DeviceCtx g_dev;

// Starts the SDK once and, unlike CallInit, does not stop it again, because the device context
// lives as long as the process. The first result is remembered, whether good or bad.
bool ensure_sdk() {
  static bool ok = [] {
    if (!kit()) return false;
    return g_kit->initialize() == 0;
  }();
  return ok;
}

const DeviceCtx& device_context() {
  // A setup that fails still returns normally, and exceptions are caught inside, so call_once
  // counts it as done. There is no second attempt: later decodes find ready false and answer 3.
  std::call_once(g_dev_once, [] {
    try {
      if (!ensure_sdk()) return;
      auto& s = g_dev.set;
      if (g_kit->device_open(FC_ARRI_PLATFORM_GPU, 0, &s.device) != 0 || !s.device) return;
      if (g_kit->device_pool(s.device, FC_ARRI_POOL_DEVICE, kDevicePool, &s.device_pool) != 0 || !s.device_pool) return;
      if (g_kit->device_pool(s.device, FC_ARRI_POOL_HOST, kHostPool, &s.host_pool) != 0 || !s.host_pool) {
        // Clears whatever the failed call left behind before trying a CPU device, whose
        // device-type pool then serves as the host pool.
        s.host_pool = nullptr;
        fc_arri_device* cpu = nullptr;
        if (g_kit->device_open(FC_ARRI_PLATFORM_CPU, 0, &cpu) != 0 || !cpu) return;
        if (g_kit->device_pool(cpu, FC_ARRI_POOL_DEVICE, kHostPool, &s.host_pool) != 0 || !s.host_pool) return;
      }
      if (g_kit->device_queue(s.device, &s.queue) != 0 || !s.queue) return;
      // Set last, once the device, both pools and the queue exist.
      g_dev.ready = true;
    } catch (...) {
      fc::bridges::report_exception("deviceContext");
    }
  });
  return g_dev;
}

// Owns the decoding pipeline. fc_arri_decode declares the container first, then the pipeline, then
// samples, and C++ destroys them in reverse, so samples go before the pipeline and the pipeline
// before the container.
struct Pipeline {
  fc_arri_pipeline* p = nullptr;
  ~Pipeline() {
    if (p) g_kit->pipeline_release(p);
  }
};
struct Sample {
  fc_arri_sample* s = nullptr;
  ~Sample() {
    if (s) g_kit->sample_release(s);
  }
};

// ---- header dump ----

uint32_t u32(const unsigned char* h, size_t off) {
  // Little-endian whatever the host: bytes 01 02 00 00 give 513. The casts come before the shifts
  // because a byte of 0x80 or more shifted by 24 would overflow a signed int.
  return uint32_t(h[off]) | uint32_t(h[off + 1]) << 8 | uint32_t(h[off + 2]) << 16 | uint32_t(h[off + 3]) << 24;
}
int32_t s32(const unsigned char* h, size_t off) { return int32_t(u32(h, off)); }
uint16_t u16(const unsigned char* h, size_t off) { return uint16_t(h[off] | h[off + 1] << 8); }
float f32(const unsigned char* h, size_t off) {
  uint32_t b = u32(h, off);
  float f;
  // The bits are copied rather than read through a cast pointer, which would break the aliasing
  // rules.
  std::memcpy(&f, &b, 4);
  return f;
}

// Reads text that ends at a zero byte or at the full width, whichever comes first. Control
// characters and 0x7F become spaces and both ends are trimmed, so a tab or line break inside a
// field cannot split the output line. Bytes from 0x80 up are kept as they are.
std::string fixed_str(const unsigned char* h, size_t off, size_t width) {
  std::string s;
  for (size_t i = 0; i < width && h[off + i] != 0; ++i) {
    unsigned char c = h[off + i];
    s += (c < 0x21 || c == 0x7F) ? ' ' : char(c);
  }
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Both 0 and all ones count as "not set", so a real value of 0 is not reported by the fields that
// use this test.
bool valid_u32(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

// Two decimal digits sit in each byte, hours in the highest: 0x10203012 gives "10:20:30:12". All
// ones, a part out of range or four zeros give an empty string, so a timecode of exactly midnight
// is left out.
std::string bcd_timecode(const unsigned char* h, size_t off) {
  uint32_t w = u32(h, off);
  if (w == 0xFFFFFFFFu) return "";
  int hh = fc::bridges::bcd_byte(w >> 24 & 0xFF), mm = fc::bridges::bcd_byte(w >> 16 & 0xFF),
      ss = fc::bridges::bcd_byte(w >> 8 & 0xFF), ff = fc::bridges::bcd_byte(w & 0xFF);
  if (hh > 23 || mm > 59 || ss > 59 || ff > 99 || (hh == 0 && mm == 0 && ss == 0 && ff == 0)) return "";
  // The top bit of the word 8 bytes further on picks the separator; for the timecode at 424 that
  // word is at 432. A semicolon is the usual mark of drop-frame timecode.
  char sep = (u32(h, off + 8) & 0x80000000u) ? ';' : ':';
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c%02d", hh, mm, ss, sep, ff);
  return buf;
}

// The year takes the upper two bytes: 0x20240501 gives 20 * 100 + 24 = 2024, month 5, day 1. A
// time of all ones yields the date alone, and the lowest byte of the time is not used.
std::string bcd_date(uint32_t date, uint32_t time) {
  if (date == 0 || date == 0xFFFFFFFFu) return "";
  int year = fc::bridges::bcd_byte(date >> 24 & 0xFF) * 100 + fc::bridges::bcd_byte(date >> 16 & 0xFF);
  int month = fc::bridges::bcd_byte(date >> 8 & 0xFF), day = fc::bridges::bcd_byte(date & 0xFF);
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return "";
  char buf[48];
  if (time == 0xFFFFFFFFu) std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                  fc::bridges::bcd_byte(time >> 24 & 0xFF), fc::bridges::bcd_byte(time >> 16 & 0xFF),
                  fc::bridges::bcd_byte(time >> 8 & 0xFF));
  return buf;
}

// Computes 2 to the power (value / 1000 - 1) / 2 and snaps to a listed stop within 2 percent. A
// value of 4000 gives 2^1.5 = 2.83 and so T2.8; 3500 gives 2.38, near no stop, and prints as T2.4.
std::string aperture_label(uint32_t value) {
  double t = std::pow(2.0, (value / 1000.0 - 1.0) / 2.0);
  for (double stop : {0.7, 1.0, 1.4, 2.0, 2.8, 4.0, 5.6, 8.0, 11.0, 16.0, 22.0, 32.0, 45.0, 64.0, 90.0})
    if (std::fabs(t - stop) <= stop * 0.02) return "T" + fc::bridges::short_number(stop);
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%.1f", t);
  return buf;
}

// Keeps the lowest four base-36 digits, filled from the right and padded with zeros: 37 becomes
// "0011". Values of 36^4 = 1679616 and above wrap around.
std::string base36(uint32_t v) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  v %= 36u * 36u * 36u * 36u;
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i) {
    s[size_t(i)] = digits[v % 36];
    v /= 36;
  }
  return s;
}

// The value counts ten-millionths of a degree: 481234567 with sign 1 prints 48.123457. Any sign
// other than 1 makes it negative.
std::string gps(uint32_t value, int32_t sign) {
  char buf[48];
  double d = value / 10000000.0;
  std::snprintf(buf, sizeof buf, "%.6f", sign == 1 ? d : -d);
  return buf;
}

// Reads the first 4096 bytes of a regular file; false for anything else or a shorter file.
bool read_header(const char* path, unsigned char* header) {
  // O_NONBLOCK keeps open from hanging on a named pipe with no writer; fstat then turns away
  // anything that is not a regular file.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kHeaderSize)) return false;
  size_t got = 0;
  // pread may return fewer bytes than asked, so reading goes on from where it stopped. An error or
  // an early end fails the whole read.
  while (got < kHeaderSize) {
    ssize_t n = ::pread(fd, header + got, kHeaderSize - got, off_t(got));
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Rebuilds the header through the kit, whose MXF functions may be absent even when the kit is
// loaded. The descriptor is required; the frame's dynamic metadata is an extra, and failing to get
// it still returns true with the descriptor's values.
bool read_mxf_header(const char* path, uint64_t frame, unsigned char* header) {
  if (!kit() || !g_kit->mxf_open) return false;
  fc_arri_mxf* mxf = nullptr;
  if (g_kit->mxf_open(path, &mxf) != 0 || !mxf) return false;
  struct Closer {
    fc_arri_mxf* m;
    ~Closer() { g_kit->mxf_close(m); }
  } closer{mxf};
  std::memset(header, 0, kHeaderSize);
  if (g_kit->mxf_descriptor_header(mxf, header) != 0) return false;
  uint64_t off = 0, len = 0;
  if (g_kit->mxf_dynmeta_location(mxf, frame, &off, &len) == 0 && len > 0 && len <= kMaxDynMeta) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<unsigned char> bytes(static_cast<size_t>(len));
      struct stat st {};
      // The offset is checked against the file size first, so the subtraction cannot wrap. With a
      // size of 1000, an offset of 900 and a length of 200, the claim fails because 200 is more
      // than 100.
      bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && off <= uint64_t(st.st_size) &&
                   len <= uint64_t(st.st_size) - off &&
                   ::pread(fd, bytes.data(), bytes.size(), off_t(off)) == ssize_t(bytes.size());
      ::close(fd);
      if (whole) (void)g_kit->mxf_merge_dynmeta(mxf, bytes.data(), bytes.size(), header);
    }
  }
  return true;
}

}  // namespace

namespace fc::bridges::arri {

// Reads offsets up to 2700 without a length check, so the caller must pass the full 4096 bytes.
// Empty values produce no line, and the order of the calls is the order of the output.
std::string dump_v3_header(const unsigned char* h) {
  std::string out;
  auto line = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(key) + "\t" + value + "\n";
  };
  int32_t gate = s32(h, 880);
  // The lens block is printed for 0 and for 72 upwards; 1 to 71 and negative values skip it, the
  // ND filter included.
  if (gate == 0 || gate >= 72) {
    line("lens_model", fixed_str(h, 920, 32));
    if (valid_u32(u32(h, 896))) line("lens_serial_number", std::to_string(u32(h, 896)));
    if (valid_u32(u32(h, 892))) line("lens_focal_length", fc::bridges::short_number(u32(h, 892) / 1000.0));
    uint32_t focus = u32(h, 888);
    int32_t unit = s32(h, 884);
    // All ones is passed on as its plain number, while 0 prints no distance. Otherwise unit 1
    // keeps the number and other units scale it: 1000 becomes 25.4.
    if (focus == 0xFFFFFFFFu) line("lens_focus_distance", "4294967295");
    else if (focus != 0)
      line("lens_focus_distance", fc::bridges::short_number(unit == 1 ? double(focus) : focus * 0.0254));
    line("lens_focus_unit", unit == 1 ? "Meter" : "Feet");
    // The three highest values are skipped, but 0 is a real setting here: it gives 2^-0.5 = 0.71,
    // printed as T0.7.
    if (u32(h, 900) < 0xFFFFFFFDu) line("lens_aperture_label", aperture_label(u32(h, 900)));
    uint16_t nd = u16(h, 906);
    // The word at 904 must be non-zero for the density to count; a density of 600 prints as ND0.6.
    if (u16(h, 904) != 0 && nd != 0 && nd != 0xFFFF) line("nd_filter", "ND" + fc::bridges::short_number(nd / 1000.0));
  }
  line("lens_converter_model", fixed_str(h, 2572, 64));
  line("lens_converter_serial", fixed_str(h, 2636, 64));
  line("camera_model", fixed_str(h, 760, 20));
  line("camera_type", fixed_str(h, 668, 8));
  if (valid_u32(u32(h, 368))) line("camera_serial_number", std::to_string(u32(h, 368)));
  if (valid_u32(u32(h, 372))) line("camera_id", base36(u32(h, 372)));
  // 65 to 90 are the character codes of A to Z, so the index prints as one capital letter.
  if (int32_t idx = s32(h, 376); idx >= 65 && idx <= 90) line("camera_index", std::string(1, char(idx)));
  line("sup_name", fixed_str(h, 736, 24));
  line("recorder_type", fixed_str(h, 676, 32));
  line("magazine_serial_number", fixed_str(h, 584, 32));
  if (valid_u32(u32(h, 400))) line("shutter_angle", fc::bridges::short_number(u32(h, 400) / 1000.0));
  if (valid_u32(u32(h, 396))) line("exposure_time_us", std::to_string(u32(h, 396)));
  if (valid_u32(u32(h, 416))) line("sensor_fps", fc::bridges::short_number(u32(h, 416) / 1000.0));
  if (valid_u32(u32(h, 420))) line("project_fps", fc::bridges::short_number(u32(h, 420) / 1000.0));
  line("master_tc", bcd_timecode(h, 424));
  line("clip_code_tc", bcd_timecode(h, 520));
  line("date_taken", bcd_date(u32(h, 380), u32(h, 384)));
  if (valid_u32(u32(h, 116))) line("exposure_index", std::to_string(u32(h, 116)));
  if (valid_u32(u32(h, 92))) line("white_balance", std::to_string(u32(h, 92)) + "K");
  if (float t = f32(h, 96); std::isfinite(t) && t != 0.0f) line("green_tint", fc::bridges::short_number(t));
  line("look_file", fixed_str(h, 204, 32));
  if (float p = f32(h, 196); std::isfinite(p) && p > 0.0f) line("pixel_aspect_ratio", fc::bridges::short_number(p));
  line("scene", fixed_str(h, 1280, 16));
  line("take", fixed_str(h, 1296, 8));
  std::string reel = fixed_str(h, 1712, 11);
  // The 11-byte field wins, and the shorter one is used only when that is empty. The clip name
  // below falls back in the same way.
  line("reel_name", reel.empty() ? fixed_str(h, 1272, 8) : reel);
  std::string clip = fixed_str(h, 1723, 34);
  line("camera_clip_name", clip.empty() ? fixed_str(h, 1688, 24) : clip);
  if (s32(h, 1268) == 1) line("circle_take", "1");
  line("director", fixed_str(h, 1304, 32));
  line("dop", fixed_str(h, 1336, 32));
  line("production", fixed_str(h, 1368, 32));
  line("company", fixed_str(h, 1400, 32));
  line("notes", fixed_str(h, 1432, 256));
  line("sound_roll", fixed_str(h, 1868, 32));
  // The sign word sits 4 bytes before its value. A coordinate of exactly 0 counts as not set and
  // prints nothing.
  if (valid_u32(u32(h, 1088))) line("gps_latitude", gps(u32(h, 1088), s32(h, 1084)));
  if (valid_u32(u32(h, 1096))) line("gps_longitude", gps(u32(h, 1096), s32(h, 1092)));
  return out;
}

}  // namespace fc::bridges::arri

extern "C" {

int32_t fc_arri_available(void){FC_BRIDGE_GUARD("fc_arri_available", 0,
                                                {
                                                  CallInit init;
                                                  return init.ok ? 1 : 0;
                                                })}

int32_t fc_arri_is_arriraw(const char* path){FC_BRIDGE_GUARD("fc_arri_is_arriraw", 0,
                                                             {
                                                               if (!path) return 0;
                                                               CallInit init;
                                                               if (!init.ok) return 0;
                                                               Container c{g_kit->container_open(path, 0)};
                                                               if (!c.c ||
                                                                   g_kit->track_type(c.c, 0) != FC_ARRI_TRACK_PICTURE ||
                                                                   !g_kit->track_has_metadata(c.c, 0))
                                                                 return 0;
                                                               return g_kit->decoder_accepts(c.c) ? 1 : 0;
                                                             })}

// A missing kit, an unreadable clip, a first track that is not a picture and a negative duration
// all answer 0, so 0 does not prove that the clip is empty.
int64_t fc_arri_frame_count(const char* path){FC_BRIDGE_GUARD("fc_arri_frame_count", 0,
                                                              {
                                                                if (!path || !kit()) return 0;
                                                                Container c{g_kit->container_open(path, 0)};
                                                                if (!c.c ||
                                                                    g_kit->track_type(c.c, 0) != FC_ARRI_TRACK_PICTURE)
                                                                  return 0;
                                                                int64_t d = g_kit->duration(c.c);
                                                                return d < 0 ? 0 : d;
                                                              })}

int32_t fc_arri_decode(const char* path, uint64_t frame, int32_t apply_look, uint16_t** out_buf, uint32_t* out_w,
                       uint32_t* out_h) {
  // The outputs are cleared before anything can fail, so on a non-zero status the caller finds
  // null and zero sizes. On success the buffer holds three 16-bit values per pixel, for monochrome
  // clips too: 1920 x 1080 takes 12441600 bytes.
  if (out_buf) *out_buf = nullptr;
  if (out_w) *out_w = 0;
  if (out_h) *out_h = 0;
  FC_BRIDGE_GUARD("fc_arri_decode", 99, {
    const DeviceCtx& dev = device_context();
    if (!dev.ready) return 3;
    if (!path) return 1;
    Container c{g_kit->container_open(path, frame)};
    if (!c.c) return 1;
    if (g_kit->track_type(c.c, 0) != FC_ARRI_TRACK_PICTURE) return 2;
    const uint64_t start = g_kit->start_position(c.c);
    Pipeline pipe{g_kit->decoder_accepts(c.c) ? g_kit->pipeline_decoder(c.c, FC_ARRI_PLATFORM_GPU) : nullptr};
    if (!pipe.p) return 4;
    if (apply_look) (void)g_kit->pipeline_look(pipe.p);  // a failing look is dropped
    const bool mono = g_kit->pipeline_monochrome(pipe.p) != 0;
    if (g_kit->pipeline_converter(pipe.p, mono ? FC_ARRI_TARGET_MONO_USHORT : FC_ARRI_TARGET_RGB_USHORT) != 0) return 4;
    int32_t w = 0, h = 0;
    if (g_kit->pipeline_size(pipe.p, &w, &h) != 0 || w <= 0 || h <= 0) return 5;
    // A frame before the container's first sample has no sample to read.
    if (frame < start) return 7;
    const uint64_t sample = frame - start;
    uint64_t deps[16];
    size_t ndeps = 0;
    if (g_kit->pipeline_dependencies(pipe.p, sample, deps, 16, &ndeps) != 0) return 6;
    for (size_t i = 0; i < ndeps && i < 16; ++i) {
      // Handles of the listed dependencies are released at the end of their turn; the requested
      // sample is decoded after them. Sample numbers count from the container's start: frame 10
      // with a start of 8 is sample 2.
      Sample dep{g_kit->decode_sample(pipe.p, c.c, &dev.set, deps[i])};
    }
    Sample res{g_kit->decode_sample(pipe.p, c.c, &dev.set, sample)};
    if (!res.s) return 7;
    if (g_kit->sample_wait(res.s) != FC_ARRI_TASK_DONE) return 8;
    const void* data = nullptr;
    size_t size = 0;
    auto pixels = fc::bridges::checked_size({uint64_t(w), uint64_t(h)});
    auto rgb_bytes = fc::bridges::checked_size({uint64_t(w), uint64_t(h), 6});
    if (!pixels || !rgb_bytes) return 9;
    const uint64_t need = mono ? *pixels * 2 : *rgb_bytes;
    if (g_kit->sample_block(res.s, &data, &size) != 0 || !data || size < need) return 9;
    auto* out = static_cast<uint16_t*>(std::malloc(size_t(*rgb_bytes)));
    if (!out) return 10;
    if (mono) {
      // One sample per pixel becomes three equal samples.
      const auto* src = static_cast<const unsigned char*>(data);
      // memcpy reads the 16-bit value without assuming how the kit's block is aligned.
      for (uint64_t i = 0; i < *pixels; ++i) {
        uint16_t v;
        std::memcpy(&v, src + i * 2, 2);
        out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = v;
      }
    } else {
      std::memcpy(out, data, size_t(*rgb_bytes));
    }
    *out_buf = out;
    *out_w = uint32_t(w);
    *out_h = uint32_t(h);
    return 0;
  })
}

// Tries the plain file header first, so .ari and .arx files need no kit, and turns to the MXF path
// only if neither signature is there. Null covers a null path, no header and a header with nothing
// to print; other answers go back through fc_arri_free_str.
char* fc_arri_metadata(const char* path, uint64_t frame) {
  FC_BRIDGE_GUARD("fc_arri_metadata", nullptr, {
    if (!path) return nullptr;
    unsigned char header[kHeaderSize] = {};
    bool have =
        read_header(path, header) && (std::memcmp(header, "ARRI", 4) == 0 || std::memcmp(header, "CDXA", 4) == 0);
    if (!have) have = read_mxf_header(path, frame, header);
    if (!have) return nullptr;
    std::string text = fc::bridges::arri::dump_v3_header(header);
    if (text.empty()) return nullptr;
    return fc::bridges::heap_text(text);
  })
}

// Pairs with the malloc in fc_arri_decode, so delete must not be used on that buffer. Null is
// accepted.
void fc_arri_free(uint16_t* buf) { std::free(buf); }
void fc_arri_free_str(char* text) { std::free(text); }

}  // extern "C"
