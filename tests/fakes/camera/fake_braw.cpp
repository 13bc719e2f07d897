// Fake Blackmagic RAW kit over the synthetic clip format (fake_kit.hpp). Submitted jobs run on
// one worker thread of the codec; flush waits until the queue is empty and the worker idle.
#include <condition_variable>
#include <deque>
#include <functional>

#include "bridges/kits/braw_kit.h"
#include "fake_kit.hpp"

namespace {
// Filled in by both the calling threads and the codec's worker; fake_kit_stats hands out this same
// object.
FakeStats g_stats;
std::atomic<int> g_live_objects{0};  // clips, attributes, jobs, iterators not yet released
}  // namespace

struct fc_braw_factory {};
// mu guards queue and running. The one condition variable serves two kinds of waiter: the worker,
// waiting for a job, and flush, waiting for idleness.
struct fc_braw_codec {
  const FcBrawCallbacks* cb = nullptr;
  void* user = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int running = 0;
  std::thread worker;
  // Starts the worker, which loops for the life of the process and keeps using this object. The
  // codec must therefore never be destroyed; create_codec holds it in a static pointer that is not
  // deleted.
  fc_braw_codec() {
    worker = std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [this] { return !queue.empty(); });
          job = std::move(queue.front());
          queue.pop_front();
          // Raised under the same lock that removes the job, so flush cannot find the queue empty
          // while a job is in hand but not yet counted.
          ++running;
        }
        // Runs without the lock, because a callback may submit the next job and post takes the
        // same mutex; holding it here would deadlock.
        job();
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
      }
    });
    // A thread object still joinable at destruction ends the program, and this loop has no end to
    // join.
    worker.detach();
  }
  void post(std::function<void()> f) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(f));
    // Wakes all waiters, since a single wake-up could go to a thread in flush and leave the worker
    // asleep with a job queued.
    cv.notify_all();
  }
};
struct fc_braw_clip {
  FakeClip clip;
  fc_braw_codec* codec;
};
// Two separate stores: attrs_set keeps the gamma, while attrs_get reads values, which only
// frame_copy_processing_attributes fills.
struct fc_braw_attrs {
  std::string gamma;
  std::map<uint32_t, FcBrawVariant> values;
};
struct fc_braw_frame {
  fc_braw_clip* clip;
  uint64_t index;
  uint32_t format = 0, scale = 0;
};
struct fc_braw_image {
  uint32_t w, h;
  std::vector<unsigned char> bytes;
};
// Serves both stages. A read job fills in frame when it runs; a process job gets a copy of the
// frame, with its format and scale, and the gamma when it is created.
struct fc_braw_job {
  fc_braw_clip* clip;
  uint64_t index;
  bool process = false;
  fc_braw_frame frame{};
  std::string gamma;
};
struct fc_braw_iter {
  fc_braw_clip* clip;
  size_t pos = 0;
};

namespace {

fc_braw_factory g_factory;

fc_braw_factory* create_factory(const char*) { return fake_on("FAKE_INIT_FAIL") ? nullptr : &g_factory; }
int create_codec(fc_braw_factory*, fc_braw_codec** out) {
  ++g_stats.inits;
  // One codec, and so one worker, for the whole process, however often this is called; inits still
  // counts each call.
  static fc_braw_codec* codec = new fc_braw_codec;
  *out = codec;
  return 0;
}
int open_clip(fc_braw_codec* codec, const char* path, fc_braw_clip** out) {
  FakeActive active(g_stats);
  fake_maybe_throw("open_clip");
  FakeClip c = FakeClip::load(path);
  if (!c.ok || fake_on("FAKE_OPEN_FAIL")) return 1;
  ++g_stats.opens;
  ++g_live_objects;
  *out = new fc_braw_clip{c, codec};
  return 0;
}
void release_clip(fc_braw_clip* c) {
  ++g_stats.closes;
  --g_live_objects;
  delete c;
}
int clip_frame_count(fc_braw_clip* c, uint64_t* out) {
  if (fake_on("FAKE_NO_COUNT")) return 1;
  *out = c->clip.frames;
  return 0;
}
// Starts out empty, so attrs_get returns 1 for whatever is asked of it.
int clip_copy_processing_attributes(fc_braw_clip*, fc_braw_attrs** out) {
  ++g_live_objects;
  *out = new fc_braw_attrs;
  return 0;
}
int attrs_set(fc_braw_attrs* a, uint32_t attr, const FcBrawVariant* v) {
  // Only a gamma given as a string is kept; other attributes are accepted with 0 and dropped.
  if (attr == FC_BRAW_ATTR_GAMMA && v->type == FC_BRAW_VT_STRING) a->gamma = v->str;
  return 0;
}
int attrs_get(fc_braw_attrs* a, uint32_t attr, FcBrawVariant* out) {
  auto it = a->values.find(attr);
  if (it == a->values.end()) return 1;
  *out = it->second;
  return 0;
}
void release_attrs(fc_braw_attrs* a) {
  --g_live_objects;
  delete a;
}
// Strings in a variant are borrowed from the clip, so there is nothing to free.
void variant_clear(FcBrawVariant* v) { *v = FcBrawVariant{}; }
// Has to come before the first job runs: run_job calls through cb without checking it for null.
int set_callback(fc_braw_codec* codec, const FcBrawCallbacks* cb, void* user) {
  codec->cb = cb;
  codec->user = user;
  return 0;
}
// The frame number is not checked here; one past the end comes back as a failed read when the job
// runs.
int create_read_job(fc_braw_clip* c, uint64_t frame, fc_braw_job** out) {
  ++g_live_objects;
  *out = new fc_braw_job{c, frame};
  return 0;
}
void release_job(fc_braw_job* j) {
  --g_live_objects;
  delete j;
}

// Runs on the worker thread and ends each job with one callback. The job is not touched after that
// callback, so the callback may release it.
void run_job(fc_braw_job* job) {
  fc_braw_codec* codec = job->clip->codec;
  if (!job->process) {
    bool fail = fake_on("FAKE_READ_FAIL") || job->index >= job->clip->clip.frames;
    // The frame lives inside the job, so the pointer passed to read_complete dies with
    // release_job. A process job made from it has its own copy.
    job->frame = fc_braw_frame{job->clip, job->index};
    codec->cb->read_complete(codec->user, job, fail ? 1 : 0, fail ? nullptr : &job->frame);
    return;
  }
  const FakeClip& c = job->clip->clip;
  const uint32_t step = job->frame.scale == FC_BRAW_SCALE_QUARTER ? 4 : 1;
  // Quarter scale takes each fourth pixel in each direction and rounds the size down: 1922 x 1080
  // gives 480 x 270. With FAKE_WIDTH0 the rows are empty and so is the buffer.
  fc_braw_image img{fake_on("FAKE_WIDTH0") ? 0 : c.width / step, c.height / step, {}};
  const bool rgb16 = job->frame.format == FC_BRAW_FORMAT_RGB16_INTERLEAVED;
  g_stats.last_render = job->gamma.empty() ? 1 : 0;  // 1: the clip's own gamma (log)
  for (uint32_t y = 0; y < img.h; ++y)
    for (uint32_t x = 0; x < img.w; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        uint16_t s = c.sample(job->frame.index, x * step, y * step, ch);
        // The 16-bit format writes both bytes, low first, for 6 bytes a pixel. Otherwise only the
        // high byte is kept and 0xFF is added as a fourth byte: 0x1234 becomes 0x34, 0x12 in the
        // first case and 0x12 in the second.
        if (rgb16) {
          img.bytes.push_back(uint8_t(s));
          img.bytes.push_back(uint8_t(s >> 8));
        } else {
          img.bytes.push_back(uint8_t(s >> 8));
        }
      }
      if (!rgb16) img.bytes.push_back(0xFF);
    }
  if (fake_on("FAKE_SHORT") && !img.bytes.empty()) img.bytes.pop_back();
  ++g_stats.decodes;
  // The image is a local, valid only during the callback; the receiver has to copy the bytes it
  // wants to keep.
  codec->cb->process_complete(codec->user, job, 0, &img);
}

int submit_job(fc_braw_job* job) {
  // A refused job is never queued and gets no callback, so releasing it remains with the caller.
  if (fake_on("FAKE_SUBMIT_FAIL")) return 1;
  // Only the pointer is queued, so the job must stay alive until its callback.
  job->clip->codec->post([job] { run_job(job); });
  return 0;
}
void flush(fc_braw_codec* codec) {
  std::unique_lock lock(codec->mu);
  // Both conditions are needed, as a running job has left the queue. A job submitted from a
  // callback is queued before running drops, so flush waits for it too. Called from a callback,
  // flush would wait for its own job and never return.
  codec->cv.wait(lock, [codec] { return codec->queue.empty() && codec->running == 0; });
}
int frame_set_format(fc_braw_frame* f, uint32_t format) {
  f->format = format;
  return 0;
}
int frame_set_scale(fc_braw_frame* f, uint32_t scale) {
  f->scale = scale;
  return 0;
}
int frame_copy_processing_attributes(fc_braw_frame* f, fc_braw_attrs** out) {
  auto* a = new fc_braw_attrs;
  ++g_live_objects;
  // Turns the clip's first-frame entries iso, kelvin and tint into typed values and skips other
  // keys. An entry the clip lacks is not stored, so attrs_get returns 1 for it.
  for (const auto& [k, v] : f->clip->clip.first) {
    FcBrawVariant var{};
    if (k == "iso") {
      var.type = FC_BRAW_VT_U32;
      var.v.u32 = uint32_t(std::stoul(v));
      a->values[FC_BRAW_FRAME_ISO] = var;
    } else if (k == "kelvin") {
      var.type = FC_BRAW_VT_U32;
      var.v.u32 = uint32_t(std::stoul(v));
      a->values[FC_BRAW_FRAME_WB_KELVIN] = var;
    } else if (k == "tint") {
      var.type = FC_BRAW_VT_F32;
      var.v.f32 = std::stof(v);
      a->values[FC_BRAW_FRAME_WB_TINT] = var;
    }
  }
  *out = a;
  return 0;
}
int frame_create_process_job(fc_braw_frame* f, fc_braw_attrs* attrs, fc_braw_job** out) {
  ++g_live_objects;
  // The frame is copied, so format and scale must be set before this call. Null attributes leave
  // the gamma empty, which run_job treats as the clip's own.
  auto* j = new fc_braw_job{f->clip, f->index, true, *f, attrs ? attrs->gamma : std::string()};
  *out = j;
  return 0;
}
int image_width(fc_braw_image* i, uint32_t* o) {
  *o = i->w;
  return 0;
}
int image_height(fc_braw_image* i, uint32_t* o) {
  *o = i->h;
  return 0;
}
int image_size_bytes(fc_braw_image* i, uint32_t* o) {
  *o = uint32_t(i->bytes.size());
  return 0;
}
int image_resource(fc_braw_image* i, const void** o) {
  *o = i->bytes.empty() ? nullptr : i->bytes.data();
  return 0;
}
int clip_metadata_iterator(fc_braw_clip* c, fc_braw_iter** out) {
  ++g_live_objects;
  *out = new fc_braw_iter{c};
  return 0;
}
int iter_key(fc_braw_iter* it, const char** out) {
  // The only sign of the end of the metadata; iter_next returns 0 even when it steps past the last
  // entry.
  if (it->pos >= it->clip->clip.meta.size()) return 1;
  *out = it->clip->clip.meta[it->pos].first.c_str();
  return 0;
}
int iter_data(fc_braw_iter* it, FcBrawVariant* out) {
  // No bounds check, so iter_key must have succeeded at this position first.
  const std::string& v = it->clip->clip.meta[it->pos].second;
  // "f:<number>" is a float value, "u:<number>" an unsigned one, other text a string.
  if (v.rfind("f:", 0) == 0) {
    // For example, "f:2.8" gives the float 2.8 and "u:800" the unsigned 800.
    out->type = FC_BRAW_VT_F32;
    out->v.f32 = std::stof(v.substr(2));
  } else if (v.rfind("u:", 0) == 0) {
    out->type = FC_BRAW_VT_U16;
    out->v.u16 = uint16_t(std::stoul(v.substr(2)));
  } else {
    out->type = FC_BRAW_VT_STRING;
    // Points into the clip's own metadata, so it is valid only while the clip is open.
    out->str = v.c_str();
  }
  return 0;
}
int iter_next(fc_braw_iter* it) {
  ++it->pos;
  return 0;
}
void release_iter(fc_braw_iter* it) {
  --g_live_objects;
  delete it;
}

// Filled by position in the order of FcBrawKit's fields; image_width, image_height and
// image_size_bytes share a signature, so a swap among them would compile.
const FcBrawKit kKit{create_factory,
                     create_codec,
                     open_clip,
                     release_clip,
                     clip_frame_count,
                     clip_copy_processing_attributes,
                     attrs_set,
                     attrs_get,
                     release_attrs,
                     variant_clear,
                     set_callback,
                     create_read_job,
                     submit_job,
                     release_job,
                     flush,
                     frame_set_format,
                     frame_set_scale,
                     frame_copy_processing_attributes,
                     frame_create_process_job,
                     image_width,
                     image_height,
                     image_size_bytes,
                     image_resource,
                     clip_metadata_iterator,
                     iter_key,
                     iter_data,
                     iter_next,
                     release_iter};

}  // namespace

extern "C" __attribute__((visibility("default"))) const FcBrawKit* fc_braw_kit(void) { return &kKit; }
extern "C" __attribute__((visibility("default"))) FakeStats* fake_kit_stats(void) { return &g_stats; }
// Reads an atomic, because callbacks on the worker thread can create and release objects while the
// test looks.
extern "C" __attribute__((visibility("default"))) int fake_kit_live_objects(void) { return g_live_objects.load(); }
