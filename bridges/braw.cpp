/*
 * Decodes single frames and reads metadata of BRAW clips through a kit's table of C function
 * pointers. An exported call gets the shared codec from get_codec, opens the clip and submits a
 * read job, then flushes the codec so that the callbacks have run before it looks at their output.
 * For a picture, the read callback starts a process job, whose callback copies the pixels into the
 * caller's Result; metadata needs the read callback alone. The callbacks find their targets in
 * g_thumb and g_meta_cb, which are global, so two calls must not overlap. The other functions use
 * g_kit unchecked and rely on get_codec having succeeded first.
 */
#include "bridges/braw.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridges/kit_loader.hpp"
#include "bridges/kits/braw_kit.h"
#include "bridges/vendor_libs.hpp"

namespace {

// The three are filled in this order, each needing the one before, and nothing here releases them:
// they last as long as the process.
const FcBrawKit* g_kit = nullptr;
fc_braw_factory* g_factory = nullptr;
fc_braw_codec* g_codec = nullptr;

// Loads the kit, then the factory and the codec; a failure is retried on the next call.
fc_braw_codec* get_codec(const char* folder) {
  // Once a codec exists the folder is no longer looked at, so the folder of the first successful
  // call serves all later ones.
  if (g_codec) return g_codec;
  if (!g_kit) {
    const auto& lib = fc::vendor_libs::kBrawKit;
    g_kit = static_cast<const FcBrawKit*>(fc::bridges::load_kit(folder ? folder : "", lib.file, lib.symbol));
    if (!g_kit) return nullptr;
  }
  // Kept even when the codec then fails, so the next call resumes at the codec instead of making a
  // second factory.
  if (!g_factory) g_factory = g_kit->create_factory(folder ? folder : "");
  if (!g_factory) return nullptr;
  // A local takes the result first: g_codec is set only after a full success, because the early
  // return above trusts it.
  fc_braw_codec* codec = nullptr;
  if (g_kit->create_codec(g_factory, &codec) != 0 || !codec) return nullptr;
  g_codec = codec;
  return g_codec;
}

// What one decode collects. buf is malloc'ed by thumb_process_complete and belongs to
// fc_braw_decode until it is handed to the caller; done is set last, once buffer and size agree.
struct Result {
  uint8_t* buf = nullptr;
  uint32_t w = 0, h = 0;
  bool done = false;
};

// The decode callback: one static instance whose fields are set before each decode.
struct ThumbCallback {
  // Points at a local of the running fc_braw_decode and is null between decodes, when a picture
  // would be dropped.
  Result* result = nullptr;
  bool want16 = false;
  bool full_res = false;
  // Borrowed from that call's Held; null when log was asked for or the attributes could not be
  // copied, and the process job is then created without any.
  fc_braw_attrs* attrs = nullptr;
};
ThumbCallback g_thumb;

struct FrameMetaCallback {
  // Borrowed from the running fc_braw_metadata and null at other times; meta_read_complete tests
  // it before use.
  std::string* text = nullptr;
};
FrameMetaCallback g_meta_cb;

// First half of a decode: format and scale must be set on the frame before its process job is
// created. Any failure simply ends the chain, leaving Result.done false, which fc_braw_decode
// reports as -8. Exceptions are caught here since they must not travel through the kit's C frames.
void thumb_read_complete(void*, fc_braw_job* job, int result, fc_braw_frame* frame) {
  try {
    if (result == 0 && frame &&
        g_kit->frame_set_format(frame, g_thumb.want16 ? FC_BRAW_FORMAT_RGB16_INTERLEAVED : FC_BRAW_FORMAT_RGBA8) == 0 &&
        g_kit->frame_set_scale(frame, g_thumb.full_res ? FC_BRAW_SCALE_FULL : FC_BRAW_SCALE_QUARTER) == 0) {
      fc_braw_job* process = nullptr;
      // A submitted process job is released by thumb_process_complete; one that was refused gets
      // no callback and has to be released here.
      if (g_kit->frame_create_process_job(frame, g_thumb.attrs, &process) == 0 && process &&
          g_kit->submit_job(process) != 0)
        g_kit->release_job(process);
    }
  } catch (...) {
    fc::bridges::report_exception("ReadComplete");
  }
  // Outside the try block, so the read job is released after a failure or an exception too.
  g_kit->release_job(job);
}

// Second half of a decode: checks the delivered image and copies it into a buffer of our own, as
// the image's memory belongs to the kit.
void thumb_process_complete(void*, fc_braw_job* job, int result, fc_braw_image* image) {
  try {
    uint32_t w = 0, h = 0, size = 0;
    const void* res = nullptr;
    if (result == 0 && image && g_kit->image_width(image, &w) == 0 && g_kit->image_height(image, &h) == 0 &&
        g_kit->image_size_bytes(image, &size) == 0 && g_kit->image_resource(image, &res) == 0 && res && w && h &&
        g_thumb.result) {
      // The resource must hold every byte read: width × height × 6 (16-bit RGB) or × 4 (RGBA).
      auto need = fc::bridges::checked_size({w, h, g_thumb.want16 ? 6u : 4u}, SIZE_MAX);
      // Source and output sizes differ for 8 bits, where alpha is dropped: 1920 × 1080 needs
      // 8,294,400 bytes of RGBA and gives 6,220,800 of RGB. With 16 bits both are 12,441,600.
      auto out_size = fc::bridges::checked_size({w, h, g_thumb.want16 ? 6u : 3u}, SIZE_MAX);
      if (need && out_size && *need <= size) {
        if (auto* out = static_cast<uint8_t*>(std::malloc(size_t(*out_size)))) {
          const auto* src = static_cast<const uint8_t*>(res);
          if (g_thumb.want16) {
            std::memcpy(out, src, size_t(*out_size));
          } else {
            // Copies three of every four bytes: pixel 2 is read from bytes 8 to 10 and written to
            // bytes 6 to 8.
            for (uint64_t i = 0, n = uint64_t(w) * h; i < n; ++i) std::memcpy(out + i * 3, src + i * 4, 3);
          }
          // Frees the earlier picture if a second one arrives in the same decode; on the first,
          // buf is null and free does nothing.
          std::free(g_thumb.result->buf);
          g_thumb.result->buf = out;
          g_thumb.result->w = w;
          g_thumb.result->h = h;
          g_thumb.result->done = true;
        }
      }
    }
  } catch (...) {
    fc::bridges::report_exception("ProcessComplete");
  }
  g_kit->release_job(job);
}

// Integers become plain digits and floating values get six decimals, so 5600 as a float reads
// "5600.000000". A null string or a type not listed gives an empty text.
std::string variant_text(const FcBrawVariant& v) {
  char buf[64];
  switch (v.type) {
    case FC_BRAW_VT_U8: return std::to_string(v.v.u8);
    case FC_BRAW_VT_U16: return std::to_string(v.v.u16);
    case FC_BRAW_VT_S16: return std::to_string(v.v.s16);
    case FC_BRAW_VT_S32: return std::to_string(v.v.s32);
    case FC_BRAW_VT_U32: return std::to_string(v.v.u32);
    case FC_BRAW_VT_F32: std::snprintf(buf, sizeof buf, "%f", double(v.v.f32)); return buf;
    case FC_BRAW_VT_F64: std::snprintf(buf, sizeof buf, "%f", v.v.f64); return buf;
    case FC_BRAW_VT_STRING: return v.str ? v.str : "";
    default: return "";
  }
}

// Appends three values of the frame to the text fc_braw_metadata has begun. It creates no process
// job, so no picture is decoded and the chain ends here.
void meta_read_complete(void*, fc_braw_job* job, int result, fc_braw_frame* frame) {
  try {
    fc_braw_attrs* attrs = nullptr;
    if (result == 0 && frame && g_meta_cb.text && g_kit->frame_copy_processing_attributes(frame, &attrs) == 0 &&
        attrs) {
      const std::pair<const char*, uint32_t> keys[] = {{"iso", FC_BRAW_FRAME_ISO},
                                                       {"white_balance_kelvin", FC_BRAW_FRAME_WB_KELVIN},
                                                       {"white_balance_tint", FC_BRAW_FRAME_WB_TINT}};
      for (const auto& [key, code] : keys) {
        FcBrawVariant v{};
        // A key the frame lacks, or one with an empty text, adds no line. v starts zeroed, as it
        // is cleared below even after a failed get.
        if (g_kit->attrs_get(attrs, code, &v) == 0) {
          std::string t = variant_text(v);
          if (!t.empty()) *g_meta_cb.text += std::string(key) + "\t" + t + "\n";
        }
        g_kit->variant_clear(&v);
      }
      g_kit->release_attrs(attrs);
    }
  } catch (...) {
    fc::bridges::report_exception("ReadComplete");
  }
  g_kit->release_job(job);
}

// Fills the table's second slot; should it be called, the job still has to be released.
void meta_process_complete(void*, fc_braw_job* job, int, fc_braw_image*) { g_kit->release_job(job); }

const FcBrawCallbacks kThumbCallbacks{thumb_read_complete, thumb_process_complete};
const FcBrawCallbacks kMetaCallbacks{meta_read_complete, meta_process_complete};

// Releases what one call holds on every way out, exceptions included.
struct Held {
  fc_braw_clip* clip = nullptr;
  fc_braw_attrs* attrs = nullptr;
  fc_braw_iter* iter = nullptr;
  // The iterator and the attributes were obtained from the clip, so the clip goes last. Members
  // still null are skipped.
  ~Held() {
    if (iter) g_kit->release_iter(iter);
    if (attrs) g_kit->release_attrs(attrs);
    if (clip) g_kit->release_clip(clip);
  }
};

}  // namespace

extern "C" {

// Only opens the clip and submits no job. Failures answer 0 as well, so 0 does not tell an empty
// clip from an unreadable one.
int64_t fc_braw_frame_count(const char* path, const char* folder){
    FC_BRIDGE_GUARD("fc_braw_frame_count", 0,
                    {
                      fc_braw_codec* codec = get_codec(folder);
                      if (!codec || !path) return 0;
                      Held held;
                      if (g_kit->open_clip(codec, path, &held.clip) != 0 || !held.clip) return 0;
                      uint64_t n = 0;
                      if (g_kit->clip_frame_count(held.clip, &n) != 0) return 0;
                      return int64_t(n);
                    })}

// A negative frame means frame 0. With log 0 the gamma attribute is replaced on a copy of the
// clip's attributes, and a refusal of that is ignored. The outputs are written only on success,
// and the buffer then goes back through fc_braw_free.
int32_t fc_braw_decode(const char* path, const char* folder, int32_t log, int32_t want16, int64_t frame,
                       int32_t full_res, uint8_t** out_buf, uint32_t* out_w, uint32_t* out_h) {
  Result result;
  // Frees a picture that was not handed over, for instance after an exception. On success
  // result.buf has been set to null, so the caller's buffer survives.
  struct FreeLeft {
    Result& r;
    ~FreeLeft() { std::free(r.buf); }
  } free_left{result};
  FC_BRIDGE_GUARD("fc_braw_decode", -99, {
    fc_braw_codec* codec = get_codec(folder);
    if (!codec) return -2;
    Held held;
    if (!path || g_kit->open_clip(codec, path, &held.clip) != 0 || !held.clip) return -4;
    uint64_t index = frame < 0 ? 0 : uint64_t(frame);
    uint64_t count = 0;
    if (g_kit->clip_frame_count(held.clip, &count) == 0 && index >= count) return -9;
    if (!log && g_kit->clip_copy_processing_attributes(held.clip, &held.attrs) == 0 && held.attrs) {
      FcBrawVariant v{};
      v.type = FC_BRAW_VT_STRING;
      v.str = "Blackmagic Design Extended Video";
      (void)g_kit->attrs_set(held.attrs, FC_BRAW_ATTR_GAMMA, &v);
    }
    g_thumb.result = &result;
    g_thumb.want16 = want16 != 0;
    g_thumb.full_res = full_res != 0;
    g_thumb.attrs = held.attrs;
    struct Detach {
      // Declared after held and so destroyed before it: the callback's pointers are cleared before
      // the attributes they refer to are released.
      ~Detach() {
        g_thumb.result = nullptr;
        g_thumb.attrs = nullptr;
      }
    } detach;
    if (g_kit->set_callback(codec, &kThumbCallbacks, nullptr) != 0) return -5;
    fc_braw_job* job = nullptr;
    if (g_kit->create_read_job(held.clip, index, &job) != 0 || !job) return -6;
    if (g_kit->submit_job(job) != 0) {
      // A refused job gets no callback to release it.
      g_kit->release_job(job);
      return -7;
    }
    g_kit->flush(codec);
    if (!result.done) return -8;
    *out_buf = result.buf;
    *out_w = result.w;
    *out_h = result.h;
    result.buf = nullptr;
    return 0;
  })
}

// Builds "key, tab, value" lines: first the clip's own entries, then the values of frame 0. If the
// frame's job fails, the clip's lines are still returned. The text is released with
// fc_braw_free_str.
char* fc_braw_metadata(const char* path, const char* folder) {
  FC_BRIDGE_GUARD("fc_braw_metadata", nullptr, {
    fc_braw_codec* codec = get_codec(folder);
    if (!codec || !path) return nullptr;
    Held held;
    if (g_kit->open_clip(codec, path, &held.clip) != 0 || !held.clip) return nullptr;
    if (g_kit->clip_metadata_iterator(held.clip, &held.iter) != 0 || !held.iter) return nullptr;
    std::string text;
    for (;;) {
      const char* key = nullptr;
      // Tested before each entry, so a clip without entries ends the loop at once with an empty
      // text.
      if (g_kit->iter_key(held.iter, &key) != 0) break;
      FcBrawVariant v{};
      // An entry whose data cannot be read is left out; one of an unlisted type keeps its key with
      // an empty value.
      if (g_kit->iter_data(held.iter, &v) == 0) text += std::string(key ? key : "") + "\t" + variant_text(v) + "\n";
      g_kit->variant_clear(&v);
      if (g_kit->iter_next(held.iter) != 0) break;
    }
    g_meta_cb.text = &text;
    struct Detach {
      // text is a local, so the callback must lose its pointer before the function returns or
      // throws.
      ~Detach() { g_meta_cb.text = nullptr; }
    } detach;
    fc_braw_job* job = nullptr;
    if (g_kit->set_callback(codec, &kMetaCallbacks, nullptr) == 0 && g_kit->create_read_job(held.clip, 0, &job) == 0 &&
        job) {
      // After a successful submit meta_read_complete releases the job, and the flush lets it
      // finish appending before text is copied.
      if (g_kit->submit_job(job) == 0) g_kit->flush(codec);
      else g_kit->release_job(job);
    }
    return fc::bridges::heap_text(text);
  })
}

// Matches the std::malloc in thumb_process_complete; null is allowed.
void fc_braw_free(uint8_t* buf) { std::free(buf); }
void fc_braw_free_str(char* text) { std::free(text); }

}  // extern "C"
