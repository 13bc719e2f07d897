/*
 * Reads RED clips through a kit's function table and hands back a frame count, decoded RGB pixels
 * or tab-separated metadata text. Each function that takes a path first calls ensure_sdk, which
 * fills g_kit once, and only then builds a Clip that lives for that one call. Results are copied
 * into memory of their own before the Clip closes.
 */
#include "bridges/r3d.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "bridges/kit_loader.hpp"
#include "bridges/kits/r3d_kit.h"
#include "bridges/vendor_libs.hpp"

namespace {

// Initialisation status reported when the SDK folder holds no usable kit library.
constexpr int kNoKitLibrary = 1;

std::once_flag g_once;
// Written only inside call_once and set exactly when g_ready becomes true, so Clip and Meta may
// use it unchecked, but only after ensure_sdk has returned true.
const FcR3dKit* g_kit = nullptr;
bool g_ready = false;

// The lambda returns normally on a nonzero status too, so a failed start is remembered: later
// calls get false at once, whatever folder they name.
bool ensure_sdk(const char* folder) {
  std::call_once(g_once, [folder] {
    const char* dir = folder ? folder : "";
    const auto& lib = fc::vendor_libs::kR3dKit;
    int status = kNoKitLibrary;
    if (auto* kit = static_cast<const FcR3dKit*>(fc::bridges::load_kit(dir, lib.file, lib.symbol))) {
      try {
        status = kit->initialize(dir, 0);
      } catch (...) {
        // The throw must end here: one that left the lambda would keep the once flag unset, and
        // the next call would run the start again.
        fc::bridges::report_exception("InitializeSdk");
        status = kNoKitLibrary;
      }
      if (status == 0) g_kit = kit;
    }
    g_ready = status == 0;
    if (!g_ready) {
      std::string line =
          std::string("[fc_r3d] InitializeSdk(\"") + dir + "\") failed: status=" + std::to_string(status) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  });
  return g_ready;
}

// Owns one clip for one call and closes it on every way out.
struct Clip {
  fc_r3d_clip* c = nullptr;
  explicit Clip(const char* path) : c(g_kit->clip_open(path)) {}
  ~Clip() {
    if (c) g_kit->clip_close(c);
  }
  bool ok() const { return c && g_kit->clip_status(c) == 0; }
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;
};

// Frees one frame's metadata. Both uses are declared after the Clip, so they are destroyed first,
// while the clip is still open.
struct Meta {
  fc_r3d_meta* m = nullptr;
  ~Meta() {
    if (m) g_kit->meta_free(m);
  }
};

struct FreeOnExit {
  void* p = nullptr;
  ~FreeOnExit() { std::free(p); }
};

const char* kMovingKeys[] = {"lens_focus_distance", "lens_focal_length", "lens_aperture", "lens_aperture_label"};

}  // namespace

extern "C" {

int64_t fc_r3d_frame_count(const char* path,
                           const char* folder){FC_BRIDGE_GUARD("fc_r3d_frame_count", 0,
                                                               {
                                                                 if (!ensure_sdk(folder) || !path) return 0;
                                                                 Clip clip(path);
                                                                 if (!clip.ok()) return 0;
                                                                 return int64_t(g_kit->frame_count(clip.c));
                                                               })}

// The kit is asked for 16-bit RGB, 6 bytes a pixel, in a buffer rounded up to a multiple of 16: an
// address ending in 0x18 becomes 0x20, within the 15 spare bytes. The out parameters are written
// only on success.
int32_t fc_r3d_decode(const char* path, const char* folder, int32_t log, int32_t want16, int64_t frame,
                      int32_t full_res, uint8_t** out_buf, uint32_t* out_w, uint32_t* out_h) {
  FC_BRIDGE_GUARD("fc_r3d_decode", -99, {
    if (!ensure_sdk(folder)) return -1;
    if (!path) return -2;
    Clip clip(path);
    if (!clip.ok()) return -2;
    uint64_t index = frame < 0 ? 0 : uint64_t(frame);
    if (index >= g_kit->frame_count(clip.c)) return -7;
    uint32_t w = g_kit->width(clip.c), h = g_kit->height(clip.c);
    if (!full_res) {
      // Quarter size rounds down: 8192 × 4320 becomes 2048 × 1080, and a side below 4 becomes 0
      // and ends in status -3.
      w >>= 2;
      h >>= 2;
    }
    if (w == 0 || h == 0) return -3;
    auto bytes = fc::bridges::checked_size({w, h, 6}, SIZE_MAX - 15);
    if (!bytes) return -4;
    FreeOnExit work{std::malloc(size_t(*bytes) + 15)};
    if (!work.p) return -4;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the kit wants its buffer on a 16-byte boundary
    auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(work.p) + 15) & ~uintptr_t(15));
    uint32_t mode = full_res ? FC_R3D_MODE_FULL_PREMIUM : FC_R3D_MODE_QUARTER_GOOD;
    int render = log ? FC_R3D_RENDER_LOG : FC_R3D_RENDER_DISPLAY;
    if (g_kit->decode(clip.c, index, mode, FC_R3D_PIXEL_RGB16_INTERLEAVED, render, aligned, size_t(*bytes)) != 0)
      return -5;
    size_t out_size = want16 ? size_t(*bytes) : size_t(*bytes / 2);
    auto* out = static_cast<uint8_t*>(std::malloc(out_size));
    if (!out) return -6;
    if (want16) {
      // The work buffer cannot be handed out itself, since its aligned start may differ from the
      // pointer that free needs.
      std::memcpy(out, aligned, out_size);
    } else {
      const auto* s = reinterpret_cast<const uint16_t*>(aligned);
      // Keeps the high byte of each sample, so 0xABCD becomes 0xAB; out_size is here the number of
      // samples.
      for (size_t i = 0; i < out_size; ++i) out[i] = uint8_t(s[i] >> 8);
    }
    *out_buf = out;
    *out_w = w;
    *out_h = h;
    return 0;
  })
}

char* fc_r3d_metadata(const char* path, const char* folder) {
  FC_BRIDGE_GUARD("fc_r3d_metadata", nullptr, {
    if (!ensure_sdk(folder) || !path) return nullptr;
    Clip clip(path);
    if (!clip.ok()) return nullptr;
    std::string text;
    size_t n = g_kit->metadata_count(clip.c);
    for (size_t i = 0; i < n; ++i) {
      const char* k = g_kit->metadata_key(clip.c, i);
      const char* v = g_kit->metadata_string(clip.c, i);
      text += k ? k : "";
      text += '\t';
      text += v ? v : "";
      text += '\n';
    }
    return fc::bridges::heap_text(text);
  })
}

// Only the first and last frames are compared, so a lens that moves and comes back yields nothing.
// A lens_focal_length of "35" at the start and "50" at the end gives the key
// lens_focal_length_end, a tab and 50.
char* fc_r3d_lens_motion(const char* path, const char* folder) {
  FC_BRIDGE_GUARD("fc_r3d_lens_motion", nullptr, {
    if (!ensure_sdk(folder) || !path) return nullptr;
    Clip clip(path);
    if (!clip.ok()) return nullptr;
    uint64_t count = g_kit->frame_count(clip.c);
    if (count < 2) return nullptr;
    Meta first{g_kit->frame_metadata(clip.c, 0)};
    if (!first.m) return nullptr;
    Meta last{g_kit->frame_metadata(clip.c, count - 1)};
    if (!last.m) return nullptr;
    std::string text;
    for (const char* key : kMovingKeys) {
      if (!g_kit->meta_exists(first.m, key) || !g_kit->meta_exists(last.m, key)) continue;
      const char* a = g_kit->meta_string(first.m, key);
      const char* b = g_kit->meta_string(last.m, key);
      std::string va = a ? a : "", vb = b ? b : "";
      if (!vb.empty() && va != vb) text += std::string(key) + "_end\t" + vb + "\n";
    }
    if (text.empty()) return nullptr;
    return fc::bridges::heap_text(text);
  })
}

void fc_r3d_free(uint8_t* buf) { std::free(buf); }
void fc_r3d_free_str(char* text) { std::free(text); }

}  // extern "C"
