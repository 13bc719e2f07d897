// Fake Canon kit over the synthetic clip format (fake_kit.hpp): .crm movies are clip files;
// an .rmf frame is a clip file of one frame. The header pack is the three blocks joined;
// image-information items are the clip's info lines (text items as text, numbers as decimal
// read into the asked size). Records passed to CrmGetImage are kept byte for byte.
#include "bridges/kits/canon_kit.h"
#include "fake_kit.hpp"

namespace {
// Nothing in this file resets these counters, so they add up for as long as the kit stays loaded.
FakeStats g_stats;
std::mutex g_mu;
// Guarded by g_mu. A key is at most the first 64 bytes of a source, so whatever tells two sources
// apart must sit in those bytes; a later source with the same key replaces the earlier one.
std::map<std::string, FakeClip> g_sources;  // header packs / .rmf bytes → the clip they came from
}  // namespace

struct fc_crm_movie {
  FakeClip clip;
  std::string path;
};
struct fc_crm_process {
  uint32_t format, kind;
};

namespace {

// The fake's format identifier is 0xC0DE; a source is recognised by its first bytes.
const FakeClip* source_clip(const unsigned char* data, uint32_t length) {
  std::lock_guard lock(g_mu);
  std::string key(reinterpret_cast<const char*>(data), std::min<uint32_t>(length, 64));
  auto it = g_sources.find(key);
  // The pointer is used after the lock is gone. That works because map nodes stay in place when
  // others are inserted and nothing here erases one.
  return it == g_sources.end() ? nullptr : &it->second;
}
void remember(const unsigned char* data, uint32_t length, const FakeClip& c) {
  std::lock_guard lock(g_mu);
  g_sources[std::string(reinterpret_cast<const char*>(data), std::min<uint32_t>(length, 64))] = c;
}

int CrmInitializeSDK() {
  // Counted before the switch is read, so a failed start counts too.
  ++g_stats.inits;
  return fake_on("FAKE_INIT_FAIL") ? 1 : 0;
}
int CrmSetLUTsDirectory(const char* dir, int) {
  // Cuts a path longer than 511 characters and always ends it with a NUL.
  std::snprintf(g_stats.lut_dir, sizeof g_stats.lut_dir, "%s", dir);
  return 0;
}
int CrmGetFormatId(const unsigned char* data, uint32_t length, uint32_t* id) {
  FakeActive active(g_stats);
  if (length >= 9 && std::memcmp(data, "FAKECLIP\n", 9) == 0) {
    // An .rmf file: parse it from its own bytes.
    FakeClip c = FakeClip::parse(std::string(reinterpret_cast<const char*>(data), length));
    if (!c.ok) return 1;
    remember(data, length, c);
  }
  // Bytes without the clip signature pass only if remember() has seen them, as it has after a
  // metadata box was read or a header pack built.
  if (!source_clip(data, length)) return 1;
  *id = 0xC0DE;
  return 0;
}
int CrmGetImageInfo(const unsigned char* source, uint32_t info_size, uint32_t item, void* out, uint32_t out_size) {
  (void)info_size;
  // Looks at 64 bytes whatever info_size says, so the source must have that many readable.
  const FakeClip* c = source_clip(source, 64);
  if (!c) return 1;
  std::string v;
  // Items 1, 2 and 5 are answered before the info lines are searched, so an info line with one of
  // these numbers has no effect.
  if (item == 1) v = std::to_string(c->width);
  else if (item == 2) v = std::to_string(c->height);
  else if (item == 5) v = "64";
  else {
    auto it = c->info.find(item);
    if (it == c->info.end()) return 1;
    v = it->second;
  }
  std::memset(out, 0, out_size);
  // Digits become a binary number only when the caller asks for 8 bytes or fewer; a larger buffer
  // gets the same digits as text.
  bool numeric = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  if (numeric && out_size <= 8) {
    // Copies the first out_size bytes of the 64-bit value, which on a little-endian host are the
    // low ones: "1920" asked as 4 bytes gives 80 07 00 00.
    uint64_t n = std::stoull(v);
    std::memcpy(out, &n, out_size);
  } else if (v.rfind("pair:", 0) == 0 && out_size == 4) {
    // "pair:24000/1001" gives the 16-bit values 24000 and 1001; the first stoul stops at the
    // slash.
    uint16_t p[2] = {uint16_t(std::stoul(v.substr(5))), uint16_t(std::stoul(v.substr(v.find('/') + 1)))};
    std::memcpy(out, p, 4);
  } else if (v.rfind("hex:", 0) == 0 && out_size == 4) {
    uint32_t n = uint32_t(std::stoul(v.substr(4), nullptr, 16));
    std::memcpy(out, &n, 4);
  } else {
    std::memcpy(out, v.data(), std::min<size_t>(v.size(), out_size));  // no NUL when it fills the buffer
  }
  return 0;
}
int CrmCreateHeaderPack(const FcCrmPackEntry* e, uint32_t count, unsigned char* out, uint32_t cap, uint32_t* len) {
  // The first entry alone decides which clip the pack belongs to, so it must be a block already
  // remembered, such as the metadata box.
  const FakeClip* c = source_clip(e[0].data, e[0].length);
  if (!c) return 1;
  FakeClip clip = *c;
  std::string pack;
  for (uint32_t i = 0; i < count; ++i) pack += std::string(reinterpret_cast<const char*>(e[i].data), e[i].length);
  // CrmGetImageInfo searches with exactly 64 bytes, so a shorter pack is padded; otherwise its key
  // would be too short to match.
  pack.resize(std::max<size_t>(pack.size(), 64), '.');
  if (pack.size() > cap) return 1;
  std::memcpy(out, pack.data(), pack.size());
  *len = uint32_t(pack.size());
  remember(out, *len, clip);
  return 0;
}
int CrmCreateProcessRef(uint32_t format, uint32_t, uint32_t, uint32_t kind, uint32_t, fc_crm_process** out) {
  ++g_stats.allocs;
  *out = new fc_crm_process{format, kind};
  return 0;
}
uint32_t rd32(const unsigned char* r, size_t off) {
  uint32_t v;
  // memcpy because a field in a byte record need not be aligned for a uint32_t. The value is in
  // host byte order.
  std::memcpy(&v, r + off, 4);
  return v;
}
int CrmGetOutImageSize(const unsigned char* rec, uint32_t* w, uint32_t* h) {
  // Offset 12 holds the divisor, 28 the width and 32 the height: 2, 4096 and 2160 give 2048 ×
  // 1080. The divisor must not be zero.
  uint32_t scale = rd32(rec, 12);
  *w = fake_on("FAKE_WIDTH0") ? 0 : rd32(rec, 28) / scale;
  *h = rd32(rec, 32) / scale;
  return 0;
}
int CrmGetImage(fc_crm_process*, void* buffer, uint64_t size, uint64_t* written, uint32_t depth, uint32_t, uint64_t,
                uint32_t, const unsigned char* compressed, uint64_t, const unsigned char* dec,
                const unsigned char* outrec, const unsigned char* pack, uint64_t pack_len) {
  FakeActive active(g_stats);
  // A throw here leaves decodes unchanged, and unwinding still lowers the active count.
  fake_maybe_throw("CrmGetImage");
  ++g_stats.decodes;
  // Both records are kept before FAKE_STATUS is read, so a decode told to fail still shows what it
  // was given. The caller must pass at least 80 and 64 bytes.
  std::memcpy(g_stats.decode_record, dec, 80);
  std::memcpy(g_stats.out_record, outrec, 64);
  ++g_stats.records;
  if (int st = fake_int("FAKE_STATUS", 0)) return st;
  // With a pack, the pack names the clip. Without one, the compressed bytes are a single-frame
  // file that CrmGetFormatId must have seen first.
  const FakeClip* c = pack ? source_clip(pack, uint32_t(pack_len)) : source_clip(compressed, 64);
  if (!c) return 1;
  uint32_t scale = rd32(outrec, 12), w = c->width / scale, h = c->height / scale;
  uint64_t frame = 0;
  if (pack) frame = uint64_t(compressed[0]);  // the fake's compressed frame begins with its index
  unsigned char* o = static_cast<unsigned char*>(buffer);
  // Shrinks by skipping samples: at scale 2, output pixel (1, 0) is source pixel (2, 0). The loop
  // does not consult size, so the buffer must hold w × h × 3 samples of the chosen depth.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        uint16_t s = c->sample(frame, x * scale, y * scale, ch);
        // Any depth other than 16 keeps just the high byte, so 0x1234 becomes 0x12.
        if (depth == 16) {
          std::memcpy(o, &s, 2);
          o += 2;
        } else {
          *o++ = uint8_t(s >> 8);
        }
      }
  *written = fake_on("FAKE_SHORT") ? size - 1 : size;
  return 0;
}

fc_crm_movie* crm_movie_load(const char* path) {
  FakeClip c = FakeClip::load(path);
  if (!c.ok || fake_on("FAKE_OPEN_FAIL")) return nullptr;
  // Only a successful load counts, so opens and closes match once each returned movie has been
  // closed.
  ++g_stats.opens;
  return new fc_crm_movie{c, path};
}
uint64_t crm_movie_get_frame_count(fc_crm_movie* m) { return m->clip.frames; }
uint64_t crm_movie_read_compressed_frame(fc_crm_movie* m, uint64_t index, unsigned char* buf, uint64_t cap) {
  if (index >= m->clip.frames || cap < 16) return 0;
  std::memset(buf, 0, 16);
  // CrmGetImage reads the frame index back from this one byte, so it can carry 0 to 255.
  buf[0] = uint8_t(index);
  return 16;
}
uint64_t block(const std::string& s, unsigned char* buf, uint64_t cap) {
  // A null buffer asks for the size; a short one gets as many bytes as fit.
  if (!buf) return s.size();
  uint64_t n = std::min<uint64_t>(cap, s.size());
  std::memcpy(buf, s.data(), n);
  return n;
}
uint64_t box_size() { return uint64_t(fake_int("FAKE_BOX_BYTES", 200)); }
uint64_t crm_movie_read_canon_metadata_box(fc_crm_movie* m, unsigned char* buf, uint64_t cap) {
  if (!buf) return box_size();
  // The box names its movie, which ties the header pack built from it to the clip.
  std::string s = "BOX:" + m->path;
  // Pads or cuts to the configured box size, then to the caller's room.
  s.resize(size_t(std::min<uint64_t>(box_size(), cap)), '.');
  std::memcpy(buf, s.data(), s.size());
  // Must happen before CrmCreateHeaderPack, which finds the clip through this box.
  remember(buf, uint32_t(s.size()), m->clip);
  return s.size();
}
uint64_t crm_movie_read_craw_entry(fc_crm_movie*, unsigned char* buf, uint64_t cap) {
  return block("CRAWENTRY-----", buf, cap);
}
uint64_t crm_movie_read_timed_meta(fc_crm_movie*, uint64_t, unsigned char* buf, uint64_t cap) {
  return block("TIMED-META------------------------------------------", buf, cap);
}
void crm_movie_close(fc_crm_movie* m) {
  ++g_stats.closes;
  delete m;
}

// Filled by position, so the order must follow the members of FcCanonKit.
const FcCanonKit kKit{CrmInitializeSDK,
                      CrmSetLUTsDirectory,
                      CrmGetFormatId,
                      CrmGetImageInfo,
                      CrmCreateHeaderPack,
                      CrmCreateProcessRef,
                      CrmGetOutImageSize,
                      CrmGetImage,
                      crm_movie_load,
                      crm_movie_get_frame_count,
                      crm_movie_read_compressed_frame,
                      crm_movie_read_canon_metadata_box,
                      crm_movie_read_craw_entry,
                      crm_movie_read_timed_meta,
                      crm_movie_close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const FcCanonKit* fc_canon_kit(void) { return &kKit; }
// The RED fake exports this same name for its own counters, so the two kits belong in separate
// libraries.
extern "C" __attribute__((visibility("default"))) FakeStats* fake_kit_stats(void) { return &g_stats; }
