// Fake ARRI kit over the synthetic clip format (fake_kit.hpp). "Samples" are the clip's
// frames counted from its start position; a monochrome clip keeps channel 0 only. The MXF
// part reads a clip file whose "mxf" info names a 4096-byte header file and a dynamic block.
#include "bridges/kits/arri_kit.h"
#include "fake_kit.hpp"

namespace {
// Counters and last-used values that the functions below fill in; the test side reaches the same
// object through fake_kit_stats.
FakeStats g_stats;
// Containers, pipelines and samples not yet released. Devices, pools, queues and MXF handles are
// not counted, so a leak of those does not show here.
std::atomic<int> g_live{0};
}  // namespace

// Remembers the platform so that device_pool can fail for the GPU alone.
struct fc_arri_device {
  int platform;
};
struct fc_arri_pool {
  int kind;
};
struct fc_arri_queue {};
struct fc_arri_container {
  FakeClip clip;
  uint64_t hint;
};
// Holds its own copy of the clip, so decoding does not read the container. A target of -1 means
// that no converter has been chosen.
struct fc_arri_pipeline {
  FakeClip clip;
  bool look = false, mono = false;
  int target = -1;
};
struct fc_arri_sample {
  std::vector<unsigned char> bytes;
};
struct fc_arri_mxf {
  FakeClip clip;
};

namespace {

int initialize() {
  // Counted before the possible throw or failure, so the figure is of attempts, not successes.
  ++g_stats.inits;
  fake_maybe_throw("initialize");
  return fake_on("FAKE_INIT_FAIL") ? 1 : 0;
}
void uninitialize() {}
int device_open(int platform, int, fc_arri_device** out) {
  if (platform == FC_ARRI_PLATFORM_GPU && fake_on("FAKE_DEVICE_FAIL")) return 1;
  *out = new fc_arri_device{platform};
  return 0;
}
int device_pool(fc_arri_device* d, int kind, uint64_t, fc_arri_pool** out) {
  // Only the host pool of a GPU device can be made to fail; a CPU device still gets its host pool
  // with the same switch on.
  if (d->platform == FC_ARRI_PLATFORM_GPU && kind == FC_ARRI_POOL_HOST && fake_on("FAKE_HOST_FAIL")) return 1;
  *out = new fc_arri_pool{kind};
  return 0;
}
int device_queue(fc_arri_device*, fc_arri_queue** out) {
  *out = new fc_arri_queue;
  return 0;
}
void device_release(fc_arri_device* d) { delete d; }
void pool_release(fc_arri_pool* p) { delete p; }
void queue_release(fc_arri_queue* q) { delete q; }

fc_arri_container* container_open(const char* path, uint64_t hint) {
  FakeActive active(g_stats);
  FakeClip c = FakeClip::load(path);
  // Leaves before the counters are touched, so a failed open needs no container_close to balance
  // them.
  if (!c.ok || fake_on("FAKE_OPEN_FAIL")) return nullptr;
  ++g_stats.opens;
  ++g_live;
  return new fc_arri_container{c, hint};
}
void container_close(fc_arri_container* c) {
  ++g_stats.closes;
  --g_live;
  delete c;
}
// Track type comes from info entry 1 of the clip and is 0 without one.
int track_type(fc_arri_container* c, int) { return c->clip.info.count(1) ? std::stoi(c->clip.info[1]) : 0; }
int track_has_metadata(fc_arri_container*, int) { return 1; }
// A clip without frames reports -1 rather than 0.
int64_t duration(fc_arri_container* c) { return c->clip.frames == 0 ? -1 : int64_t(c->clip.frames); }
uint64_t start_position(fc_arri_container* c) { return c->clip.start; }
int decoder_accepts(fc_arri_container* c) { return c->clip.width > 0 ? 1 : 0; }

fc_arri_pipeline* pipeline_decoder(fc_arri_container* c, int) {
  ++g_live;
  return new fc_arri_pipeline{c->clip, false, c->clip.mono};
}
int pipeline_look(fc_arri_pipeline* p) {
  // On failure the look stays off, and later decodes report look_applied as 0.
  if (fake_on("FAKE_LOOK_FAIL")) return 1;
  p->look = true;
  return 0;
}
int pipeline_monochrome(fc_arri_pipeline* p) { return p->mono ? 1 : 0; }
int pipeline_converter(fc_arri_pipeline* p, int target) {
  p->target = target;
  // Also kept in the statistics, so a test can check the chosen target after the pipeline is gone.
  g_stats.converter_target = target;
  return 0;
}
// FAKE_WIDTH0 changes only the reported width; decode_sample goes on using the clip's real one.
int pipeline_size(fc_arri_pipeline* p, int32_t* w, int32_t* h) {
  *w = fake_on("FAKE_WIDTH0") ? 0 : int32_t(p->clip.width);
  *h = int32_t(p->clip.height);
  return 0;
}
int pipeline_dependencies(fc_arri_pipeline*, uint64_t, uint64_t*, size_t, size_t* n) {
  *n = 0;
  return 0;
}
// Builds the whole frame in memory and returns it as a sample the caller must release. Null means
// an incomplete device set or a sample past the end; samples are numbered from 0, so a 10-frame
// clip accepts 0 to 9.
fc_arri_sample* decode_sample(fc_arri_pipeline* p, fc_arri_container*, const FcArriDeviceSet* set, uint64_t sample) {
  FakeActive active(g_stats);
  fake_maybe_throw("decode_sample");
  if (!set || !set->device || !set->device_pool || !set->host_pool || !set->queue) return nullptr;
  if (sample >= p->clip.frames) return nullptr;
  ++g_stats.decodes;
  g_stats.last_frame = int64_t(sample);
  g_stats.look_applied = p->look ? 1 : 0;
  auto* s = new fc_arri_sample;
  ++g_live;
  // Rows from the top of the index range, channels interleaved, each value 16 bits with the low
  // byte first: 0x1234 becomes 0x34, 0x12. A 2 x 1 frame takes 12 bytes with three channels and 4
  // with the mono target.
  for (uint32_t y = 0; y < p->clip.height; ++y)
    for (uint32_t x = 0; x < p->clip.width; ++x)
      for (int ch = 0; ch < (p->target == FC_ARRI_TARGET_MONO_USHORT ? 1 : 3); ++ch) {
        uint16_t v = p->clip.sample(sample, x, y, ch);
        s->bytes.push_back(uint8_t(v));
        s->bytes.push_back(uint8_t(v >> 8));
      }
  // One byte less than the size calls for, e.g. 11 instead of 12, to exercise the caller's size
  // check.
  if (fake_on("FAKE_SHORT")) s->bytes.pop_back();
  return s;
}
// Decoding has already finished in decode_sample, so nothing is waited for; the environment can
// substitute another state.
int sample_wait(fc_arri_sample*) { return fake_int("FAKE_TASK_STATE", FC_ARRI_TASK_DONE); }
// The block still belongs to the sample and is valid until sample_release.
int sample_block(fc_arri_sample* s, const void** data, size_t* size) {
  *data = s->bytes.data();
  *size = s->bytes.size();
  return 0;
}
void sample_release(fc_arri_sample* s) {
  --g_live;
  delete s;
}
void pipeline_release(fc_arri_pipeline* p) {
  --g_live;
  delete p;
}

int mxf_open(const char* path, fc_arri_mxf** out) {
  FakeClip c = FakeClip::load(path);
  // A readable clip without info entry 10, the header file's path, is refused as not being MXF.
  if (!c.ok || !c.info.count(10)) return 1;
  *out = new fc_arri_mxf{c};
  return 0;
}
int mxf_descriptor_header(fc_arri_mxf* m, unsigned char* header) {
  FakeClip h = m->clip;
  std::ifstream in(h.info[10], std::ios::binary);
  in.read(reinterpret_cast<char*>(header), 4096);
  // A header file shorter than 4096 bytes is an error, though the bytes it had are already in the
  // buffer.
  return in.gcount() == 4096 ? 0 : 1;
}
int mxf_dynmeta_location(fc_arri_mxf* m, uint64_t, uint64_t* off, uint64_t* len) {
  // Without info entry 11 there is no dynamic block; with it, the block starts at offset 0 of the
  // file and the entry gives its length.
  if (!m->clip.info.count(11)) return 1;
  *off = 0;
  *len = std::stoull(m->clip.info[11]);
  return 0;
}
int mxf_merge_dynmeta(fc_arri_mxf*, const unsigned char* bytes, size_t length, unsigned char* header) {
  // The fake's dynamic block carries the white balance in its first four bytes.
  if (length < 4) return 1;
  // Overwrites bytes 92 to 95 of the caller's header and leaves the rest. A shorter block is
  // refused above, before anything is written or counted.
  std::memcpy(header + 92, bytes, 4);
  ++g_stats.records;
  return 0;
}
void mxf_close(fc_arri_mxf* m) { delete m; }

// Filled by position, so the order must match the fields of FcArriKit. The compiler would not
// notice track_type and track_has_metadata changing places, as their signatures are the same.
const FcArriKit kKit{initialize,
                     uninitialize,
                     device_open,
                     device_pool,
                     device_queue,
                     device_release,
                     pool_release,
                     queue_release,
                     container_open,
                     container_close,
                     track_type,
                     track_has_metadata,
                     duration,
                     start_position,
                     decoder_accepts,
                     pipeline_decoder,
                     pipeline_look,
                     pipeline_monochrome,
                     pipeline_converter,
                     pipeline_size,
                     pipeline_dependencies,
                     decode_sample,
                     sample_wait,
                     sample_block,
                     sample_release,
                     pipeline_release,
                     mxf_open,
                     mxf_descriptor_header,
                     mxf_dynmeta_location,
                     mxf_merge_dynmeta,
                     mxf_close};

}  // namespace

// C linkage keeps the name unmangled and default visibility keeps it exported, so the symbol can
// be looked up by name in a shared library.
extern "C" __attribute__((visibility("default"))) const FcArriKit* fc_arri_kit(void) { return &kKit; }
extern "C" __attribute__((visibility("default"))) FakeStats* fake_kit_stats(void) { return &g_stats; }
extern "C" __attribute__((visibility("default"))) int fake_kit_live_objects(void) { return g_live.load(); }
