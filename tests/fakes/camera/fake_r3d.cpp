// Fake RED kit over the synthetic clip format (fake_kit.hpp).
#include "bridges/kits/r3d_kit.h"
#include "fake_kit.hpp"

namespace {
FakeStats g_stats;
}

struct fc_r3d_clip {
  FakeClip clip;
};
struct fc_r3d_meta {
  std::vector<std::pair<std::string, std::string>> items;
};

namespace {

int initialize(const char*, int) {
  // Counts the attempt even when the switch makes it fail.
  ++g_stats.inits;
  return fake_on("FAKE_INIT_FAIL") ? 7 : 0;
}
// Gives a handle even when the file cannot be loaded; the failure shows in clip_status() as 3.
// Failed opens are therefore counted, and their handles still need clip_close().
fc_r3d_clip* clip_open(const char* path) {
  fake_maybe_throw("clip_open");
  ++g_stats.opens;
  auto* c = new fc_r3d_clip{FakeClip::load(path)};
  if (fake_on("FAKE_OPEN_FAIL")) c->clip.ok = false;
  return c;
}
int clip_status(const fc_r3d_clip* c) { return c->clip.ok ? 0 : 3; }
void clip_close(fc_r3d_clip* c) {
  ++g_stats.closes;
  delete c;
}
uint64_t frame_count(const fc_r3d_clip* c) { return c->clip.frames; }
uint32_t width(const fc_r3d_clip* c) { return c->clip.width; }
uint32_t height(const fc_r3d_clip* c) { return c->clip.height; }
size_t metadata_count(const fc_r3d_clip* c) { return c->clip.meta.size(); }
// The text belongs to the clip and is gone after clip_close(). The index is not checked, so it
// must be below metadata_count().
const char* metadata_key(const fc_r3d_clip* c, size_t i) { return c->clip.meta[i].first.c_str(); }
const char* metadata_string(const fc_r3d_clip* c, size_t i) { return c->clip.meta[i].second.c_str(); }

int decode(fc_r3d_clip* c, uint64_t frame, uint32_t mode, uint32_t pixel_type, int render, void* out, size_t size) {
  FakeActive active(g_stats);
  fake_maybe_throw("decode");
  ++g_stats.decodes;
  // The request is noted before any early return, so tests can see the arguments of a refused
  // decode.
  g_stats.last_render = render;
  g_stats.last_mode = mode;
  g_stats.last_frame = int64_t(frame);
  if (int st = fake_int("FAKE_STATUS", 0)) return st;
  if (pixel_type != FC_R3D_PIXEL_RGB16_INTERLEAVED) return 9;
  const uint32_t step = mode == FC_R3D_MODE_QUARTER_GOOD ? 4 : 1;
  const uint32_t w = c->clip.width / step, h = c->clip.height / step;
  // The size must match exactly: a 1920 × 1080 clip in the quarter mode is 480 × 270 × 6 = 777600
  // bytes.
  if (size != size_t(w) * h * 6) return 8;
  auto* o = static_cast<uint16_t*>(out);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) *o++ = c->clip.sample(frame, x * step, y * step, ch);
  return 0;
}

fc_r3d_meta* frame_metadata(fc_r3d_clip* c, uint64_t frame) {
  // Tested before the last frame, so a clip of one frame gives its first= items. Frames in between
  // get an empty list, not null; the caller releases each result with meta_free().
  if (frame == 0) return new fc_r3d_meta{c->clip.first};
  if (frame + 1 == c->clip.frames) return new fc_r3d_meta{c->clip.last};
  return new fc_r3d_meta{};
}
int meta_exists(const fc_r3d_meta* m, const char* key) {
  for (const auto& [k, v] : m->items)
    if (k == key) return 1;
  return 0;
}
// A missing key and an empty value both give "", and meta_exists() tells them apart. With
// duplicate keys the first wins. The pointer lasts until meta_free().
const char* meta_string(const fc_r3d_meta* m, const char* key) {
  for (const auto& [k, v] : m->items)
    if (k == key) return v.c_str();
  return "";
}
void meta_free(fc_r3d_meta* m) { delete m; }

// Filled by position; several neighbours share a signature, so swapping width and height here
// would still compile.
const FcR3dKit kKit{initialize, clip_open,      clip_status,    clip_close,   frame_count,
                    width,      height,         metadata_count, metadata_key, metadata_string,
                    decode,     frame_metadata, meta_exists,    meta_string,  meta_free};

}  // namespace

extern "C" __attribute__((visibility("default"))) const FcR3dKit* fc_r3d_kit(void) { return &kKit; }
extern "C" __attribute__((visibility("default"))) FakeStats* fake_kit_stats(void) { return &g_stats; }
