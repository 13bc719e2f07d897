/*
 * Answers stream information and single RGB frames from video files through FFmpeg, with a limit
 * on how long a caller waits. A request takes an Asset (the open file) and, for frames, a
 * Generator (decoder and scaler for one output size) from two small caches, then reads on a
 * detached worker thread. When the limit passes, the asset is flagged as interrupted and dropped
 * from the cache, so later requests open the file afresh while the old worker winds down on its
 * own references. read_frame locks the generator before the asset, and g_mu covers the caches
 * alone; new code must keep to that order.
 */
#include "bridges/av.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace fc::av {
namespace {

// ---- assets: one opened demuxer per path ----

struct Asset {
  explicit Asset(std::string p) : path(std::move(p)) {}
  ~Asset() {
    if (fmt) avformat_close_input(&fmt);
  }
  const std::string path;
  // Set by a requester that gave up, while the worker may still hold mu, hence atomic and outside
  // the lock. It is not cleared again: an interrupted asset is replaced, not reused.
  std::atomic<bool> interrupt{false};
  std::mutex mu;  // guards everything below; held by the one request reading the file
  AVFormatContext* fmt = nullptr;
  bool tried = false;
  int video = -1;  // index of the first video stream, -1 when there is none

  // FFmpeg calls this during blocking reads, and a non-zero answer makes it give up.
  static int interrupted(void* self) { return static_cast<Asset*>(self)->interrupt.load() ? 1 : 0; }

  // Opens the file once (under mu). False when it cannot be read or has no video stream.
  bool open() {
    // The first attempt decides for the life of the asset. A failed open is not repeated until the
    // entry has left the cache; fmt may be set while video is still -1.
    if (tried) return fmt && video >= 0;
    tried = true;
    fmt = avformat_alloc_context();
    if (!fmt) return false;
    fmt->interrupt_callback.callback = &Asset::interrupted;
    fmt->interrupt_callback.opaque = this;
    AVDictionary* opts = nullptr;
    // Only the file protocol: a path is never read as a network address or a playlist.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The explicit prefix keeps a path with a colon in it from being taken for another protocol.
    std::string url = "file:" + path;
    int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      fmt = nullptr;  // freed by avformat_open_input
      return false;
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* st = fmt->streams[i];
      // Embedded cover art is stored as a video stream too, so attached pictures are passed over.
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        video = static_cast<int>(i);
        break;
      }
    }
    return video >= 0;
  }

  AVStream* stream() const { return fmt->streams[video]; }

  // Clockwise quarter turns (0..3) that make the stream's picture upright.
  int quarter_turns() const {
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(stream(), AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!m || size < 9 * sizeof(int32_t)) return 0;
    double rot = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
    if (!std::isfinite(rot)) return 0;
    double cw = -rot;  // av_display_rotation_get answers counter-clockwise degrees
    long q = std::lround(cw / 90.0);
    // Maps the turns to 0..3, negative ones included: an FFmpeg angle of 90 gives cw = -90 and q =
    // -1, which becomes 3.
    return static_cast<int>(((q % 4) + 4) % 4);
  }
};

// ---- generators: one decoder and scaler per "path|edge" ----

struct Generator {
  Generator(std::shared_ptr<Asset> a, int32_t edge) : asset(std::move(a)), max_edge(edge) {}
  ~Generator() { reset(); }
  void reset() {
    if (codec) avcodec_free_context(&codec);
    if (sws) sws_freeContext(sws);
    // avcodec_free_context sets its pointer to null, but sws_freeContext does not, so this is
    // needed to avoid a second free.
    sws = nullptr;
  }
  // The file this generator reads; replaced by a fresh one once its reading was abandoned.
  std::shared_ptr<Asset> current() {
    std::lock_guard lk(ptr_mu);
    // Once a read has been abandoned, this generator's next request gets a fresh asset through the
    // cache. The decoder still belongs to the old one until read_frame sees the difference and
    // resets it.
    if (asset->interrupt) asset = asset_for_path(asset->path);
    return asset;
  }
  // A pointer because asset_for needs the caches, which are declared further down and hold this
  // type.
  static std::shared_ptr<Asset> (*asset_for_path)(const std::string&);

  std::mutex ptr_mu;  // guards `asset`
  std::shared_ptr<Asset> asset;
  std::mutex mu;  // one request at a time; guards the decoder state below
  const int32_t max_edge;
  // Owning the asset, rather than keeping a bare address, means that a new asset cannot turn up at
  // the same address and be taken for this one.
  std::shared_ptr<Asset> codec_for;  // the asset the decoder was opened on
  AVCodecContext* codec = nullptr;
  SwsContext* sws = nullptr;
};

struct Frame {
  std::vector<uint8_t> rgb;
  int32_t width = 0, height = 0;
  double actual = 0;
};

// ---- the two caches ----

template <class V>
struct Lru {
  // The map and the list hold the same keys, so every change must touch both. There is no lock in
  // here; callers hold g_mu.
  std::map<std::string, std::shared_ptr<V>> items;
  std::list<std::string> order;  // least recently used first

  std::shared_ptr<V> find(const std::string& key) {
    auto it = items.find(key);
    if (it == items.end()) return nullptr;
    // Moves the key to the back, so a lookup counts as a use.
    order.remove(key);
    order.push_back(key);
    return it->second;
  }
  // Inserts unless another thread got there first; answers the entry that stays.
  std::shared_ptr<V> insert(const std::string& key, std::shared_ptr<V> v) {
    if (auto have = find(key)) return have;
    items.emplace(key, v);
    order.push_back(key);
    // At most four entries stay: a fifth pushes out the front one. The new key is at the back and
    // so is not the one removed. Eviction drops the cache's reference only, and a worker still
    // using the entry keeps it alive.
    while (order.size() >= 5) {
      items.erase(order.front());
      order.pop_front();
    }
    return v;
  }
  void erase(const std::string& key) {
    items.erase(key);
    order.remove(key);
  }
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = order.begin(); it != order.end();) {
      if (pred(*it)) {
        // The map entry goes first, while the iterator still gives the key.
        items.erase(*it);
        it = order.erase(it);
      } else {
        ++it;
      }
    }
  }
  void clear() {
    items.clear();
    order.clear();
  }
};

std::mutex g_mu;  // guards both caches; never held while a file is read
Lru<Asset> g_assets;
Lru<Generator> g_gens;
std::atomic<int64_t> g_timeouts{0};
std::atomic<int64_t> g_wait_ms{20000};

std::shared_ptr<Asset> asset_for(const std::string& path);
std::shared_ptr<Asset> (*Generator::asset_for_path)(const std::string&) = &asset_for;

std::string gen_key(const std::string& path, int32_t edge) { return path + "|" + std::to_string(edge); }

std::shared_ptr<Asset> asset_for(const std::string& path) {
  {
    std::lock_guard lk(g_mu);
    if (auto a = g_assets.find(path)) return a;
  }
  // Creating an asset does not open the file, so losing the race to another thread costs little:
  // insert then returns the entry that is already there.
  auto fresh = std::make_shared<Asset>(path);
  std::lock_guard lk(g_mu);
  return g_assets.insert(path, fresh);
}

// Drops the path's asset and either one generator or all of the path's generators.
void forget(const std::string& path, const std::string* key) {
  std::lock_guard lk(g_mu);
  if (key) {
    g_gens.erase(*key);
  } else {
    // "path|edge": the rest after the path's "|" is the edge's digits alone (a path may hold a "|").
    std::string pre = path + "|";
    // For the path "/v/a", the key "/v/a|512" matches but "/v/a|b|512" does not, since that one
    // belongs to the file "/v/a|b".
    g_gens.erase_if([&](const std::string& k) {
      return k.size() > pre.size() && k.compare(0, pre.size(), pre) == 0 &&
             k.find_first_not_of("0123456789", pre.size()) == std::string::npos;
    });
  }
  g_assets.erase(path);
}

// Runs `work` on a worker thread and waits for it up to the wait limit. The worker keeps its
// own references (captured in `work`), so it may finish long after the requester left.
enum class Outcome { Ok, Failed, TimedOut };
template <class T, class Work>
Outcome run_bounded(Work work, T& out) {
  // Shared by worker and requester and freed by whichever lets go last, because the requester may
  // return long before the worker ends.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false, ok = false;
    T value{};
  };
  auto box = std::make_shared<Box>();
  try {
    std::thread([box, work = std::move(work)]() mutable {
      T v{};
      bool ok = false;
      // An exception leaving a thread would end the process, so it becomes a failed result.
      try {
        ok = work(v);
      } catch (...) {
        ok = false;
      }
      std::lock_guard lk(box->mu);
      // A result that arrives after the requester gave up is dropped; both flags change under the
      // same lock, so the two sides agree on which came first.
      if (!box->abandoned && ok) {
        box->value = std::move(v);
        box->ok = true;
      }
      box->done = true;
      box->cv.notify_all();
    }).detach();
  } catch (...) {
    return Outcome::Failed;
  }
  std::unique_lock lk(box->mu);
  // The predicate covers a worker that finished before the wait began, as well as wake-ups without
  // a cause.
  if (!box->cv.wait_for(lk, std::chrono::milliseconds(g_wait_ms.load()), [&] { return box->done; })) {
    box->abandoned = true;
    return Outcome::TimedOut;
  }
  if (!box->ok) return Outcome::Failed;
  out = std::move(box->value);
  return Outcome::Ok;
}

// Raises the flag that stops the worker's reading, counts and logs the timeout, then drops the
// cache entries. A null key drops the path's generators of all sizes, otherwise just the one. The
// logged count starts again whenever fc_av_take_timeouts empties it.
void abandoned(const char* what, const char* sentence, const std::shared_ptr<Asset>& asset, const std::string* key) {
  asset->interrupt = true;
  int64_t n = g_timeouts.fetch_add(1) + 1;
  long secs = static_cast<long>(g_wait_ms.load() / 1000);
  log::warn(log::kApp, std::string("[fennelcrag] ") + what + ": " + sentence + " after " + std::to_string(secs) +
                           "s, abandoned (" + std::to_string(n) + " this run): " + asset->path);
  forget(asset->path, key);
}

bool read_info(Asset& a, FCAvInfo& info) {
  std::lock_guard lk(a.mu);
  if (!a.open()) return false;
  AVStream* st = a.stream();
  double dur = 0;
  // The container's duration counts in units of AV_TIME_BASE, one million to the second. The
  // stream's own duration is the fallback, in its time base: 90000 ticks of 1/30000 are 3 seconds.
  if (a.fmt->duration > 0 && a.fmt->duration != AV_NOPTS_VALUE) dur = double(a.fmt->duration) / AV_TIME_BASE;
  else if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) dur = double(st->duration) * av_q2d(st->time_base);
  info.duration = std::isfinite(dur) && dur > 0 ? dur : 0;
  // The average rate is preferred, with r_frame_rate as the fallback; 0 tells the caller that
  // neither is usable.
  AVRational r = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  double fps = r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
  info.frame_rate = std::isfinite(fps) && fps > 0 ? fps : 0;
  int32_t w = st->codecpar->width, h = st->codecpar->height;
  // After an odd number of quarter turns the upright picture has its sides swapped, as to_rgb also
  // does.
  if (a.quarter_turns() % 2) std::swap(w, h);
  info.width = w;
  info.height = h;
  AVRational sar = st->codecpar->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = st->sample_aspect_ratio;
  info.aspect_h = 1;
  info.aspect_v = 1;
  if (sar.num > 0 && sar.den > 0) {
    info.aspect_h = sar.num;
    info.aspect_v = sar.den;
  }
  return true;
}

int sws_matrix(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_DEFAULT;
  }
}

// The frame as packed RGB at the generator's size, in the frame's colour matrix and range.
bool to_rgb(Generator& g, AVFrame* f, int turns, Frame& out) {
  int sw = f->width, sh = f->height;
  if (sw <= 0 || sh <= 0) return false;
  int dw = sw, dh = sh;
  int long_edge = std::max(sw, sh);
  // Pictures are shrunk, not enlarged, and a limit of 0 or less means full size. For 3840 x 2160
  // and a limit of 512, the result is 512 x 288. The lower bound of 1 protects the short side of
  // very narrow pictures.
  if (g.max_edge > 0 && long_edge > g.max_edge) {
    double s = double(g.max_edge) / long_edge;
    dw = std::max(1, int(std::lround(sw * s)));
    dh = std::max(1, int(std::lround(sh * s)));
  }
  // Returns the old scaler if nothing changed, or frees it and builds another, so the old pointer
  // must be overwritten with the answer.
  g.sws = sws_getCachedContext(g.sws, sw, sh, static_cast<AVPixelFormat>(f->format), dw, dh, AV_PIX_FMT_RGB24,
                               SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!g.sws) return false;
  int src_full = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  const int* coeffs = sws_getCoefficients(sws_matrix(f->colorspace));
  // Has to follow the line that gets the scaler, as that may be a new one. The output is
  // full-range RGB; 0 and the two values of 1 << 16 leave brightness, contrast and saturation
  // unchanged.
  sws_setColorspaceDetails(g.sws, coeffs, src_full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  std::vector<uint8_t> rgb(size_t(dw) * dh * 3);
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {dw * 3, 0, 0, 0};
  if (sws_scale(g.sws, f->data, f->linesize, 0, sh, dst, dst_stride) != dh) return false;
  if (turns == 0) {
    out.rgb = std::move(rgb);
    out.width = dw;
    out.height = dh;
    return true;
  }
  // Walks the output and looks up the source of each pixel. With one turn, a 4 x 3 picture becomes
  // 3 x 4, and output (0, 0) comes from source (0, 2): the bottom left corner moves to the top
  // left.
  int ow = turns % 2 ? dh : dw, oh = turns % 2 ? dw : dh;
  std::vector<uint8_t> r(rgb.size());
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      int sx, sy;
      if (turns == 1) {
        sx = y;
        sy = dh - 1 - x;
      }  // 90 degrees clockwise
      else if (turns == 2) {
        sx = dw - 1 - x;
        sy = dh - 1 - y;
      } else {
        sx = dw - 1 - y;
        sy = x;
      }  // 90 degrees counter-clockwise
      std::memcpy(&r[(size_t(y) * ow + x) * 3], &rgb[(size_t(sy) * dw + sx) * 3], 3);
    }
  }
  out.rgb = std::move(r);
  out.width = ow;
  out.height = oh;
  return true;
}

bool read_frame(Generator& g, const std::shared_ptr<Asset>& ap, double time, double tolerance, Frame& out) {
  std::lock_guard glk(g.mu);
  Asset& a = *ap;
  // Generators of different sizes can share one asset, and the file has a single read position, so
  // they take turns here.
  std::lock_guard alk(a.mu);
  if (!a.open()) return false;
  AVStream* st = a.stream();
  // The asset was replaced after a timeout, or this is the first use; a decoder opened on another
  // asset must not be carried over.
  if (g.codec_for != ap) {
    g.reset();
    g.codec_for = ap;
  }
  if (!g.codec) {
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) return false;
    g.codec = avcodec_alloc_context3(dec);
    if (!g.codec || avcodec_parameters_to_context(g.codec, st->codecpar) < 0) return false;
    // Slice threads only: frame threads would hold a frame buffer per thread and delay the
    // one frame a request wants; many requests run at once, so memory stays per request.
    g.codec->thread_count = fc::av::decoder_threads();
    g.codec->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(g.codec, dec, nullptr) < 0) {
      avcodec_free_context(&g.codec);
      return false;
    }
  }
  double tb = av_q2d(st->time_base);
  if (!(tb > 0)) return false;
  int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  // Times are counted from the stream's own start. With a time base of 1/24000 and a start of 0,
  // 2.0 seconds is tick 48000, and a tolerance of 0.5 accepts frames from tick 36000 on.
  int64_t target = start + std::llround(time / tb);
  int64_t earliest = target - std::llround(std::max(0.0, tolerance) / tb);
  // Aims at a key frame at or before the target, since decoding must begin at one; if that fails,
  // it goes back to the start. The flush below clears what the decoder kept from the previous
  // request.
  if (av_seek_frame(a.fmt, a.video, target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(a.fmt, a.video, start, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(g.codec);

  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  AVFrame* last = av_frame_alloc();
  bool have_last = false, found = false, eof = false;
  // Remembers the newest frame and accepts the first one not earlier than the tolerance allows.
  // With frames every 1000 ticks, a target of 48500 and no tolerance, that is 49000. A frame
  // without a timestamp is accepted at once, as it cannot be compared.
  auto take = [&](AVFrame* fr) {
    int64_t pts = fr->best_effort_timestamp != AV_NOPTS_VALUE ? fr->best_effort_timestamp : fr->pts;
    // av_frame_ref expects an empty destination, so the previous frame is let go first.
    av_frame_unref(last);
    av_frame_ref(last, fr);
    have_last = true;
    if (pts == AV_NOPTS_VALUE || pts >= earliest) found = true;
  };
  while (!found && !a.interrupt) {
    if (!eof) {
      int rc = av_read_frame(a.fmt, pkt);
      if (rc < 0) {
        eof = true;
        // A null packet tells the decoder that no more input comes and makes it hand out the
        // frames it still holds.
        avcodec_send_packet(g.codec, nullptr);
      } else {
        if (pkt->stream_index == a.video) avcodec_send_packet(g.codec, pkt);
        av_packet_unref(pkt);
      }
    }
    for (;;) {
      int rc = avcodec_receive_frame(g.codec, f);
      if (rc < 0) {
        if (rc == AVERROR_EOF) eof = true;
        break;
      }
      take(f);
      av_frame_unref(f);
      if (found) break;
    }
    if (eof && !found) {
      // Drained: the last frame stands for a time past the end.
      if (avcodec_receive_frame(g.codec, f) >= 0) {
        take(f);
        av_frame_unref(f);
        continue;
      }
      break;
    }
  }
  bool ok = false;
  if (have_last && !a.interrupt) {
    int64_t pts = last->best_effort_timestamp != AV_NOPTS_VALUE ? last->best_effort_timestamp : last->pts;
    out.actual = pts != AV_NOPTS_VALUE ? double(pts - start) * tb : time;
    if (!std::isfinite(out.actual)) out.actual = time;
    ok = to_rgb(g, last, a.quarter_turns(), out);
  }
  av_frame_free(&last);
  av_frame_free(&f);
  av_packet_free(&pkt);
  if (eof) avcodec_flush_buffers(g.codec);  // a drained decoder takes packets again only after a flush
  return ok;
}

// A counter rather than a flag, so holds may overlap and the last one to end lifts the limit.
std::atomic<int> single_thread_holds{0};

}  // namespace

SingleThreadDecoders::SingleThreadDecoders() { single_thread_holds.fetch_add(1); }
SingleThreadDecoders::~SingleThreadDecoders() { single_thread_holds.fetch_sub(1); }
// FFmpeg reads 0 as "choose the number of threads". The value is taken when a decoder is opened,
// so decoders already open keep theirs.
int decoder_threads() { return single_thread_holds.load() > 0 ? 1 : 0; }

// Compares whole path parts: "/v/a" contains "/v/a" and "/v/a/x.mov" but not "/v/ab". Trailing
// slashes of the folder are ignored, and an empty folder contains nothing.
bool path_in_folder(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  std::string_view base = folder;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (path == base || path == folder) return true;
  if (base == "/") return !path.empty() && path.front() == '/';
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// Least recently used first; listing the keys does not count as a use.
std::vector<std::string> cached_assets() {
  std::lock_guard lk(g_mu);
  return {g_assets.order.begin(), g_assets.order.end()};
}

std::vector<std::string> cached_generators() {
  std::lock_guard lk(g_mu);
  return {g_gens.order.begin(), g_gens.order.end()};
}

// Applies to waits that start afterwards; one already running keeps its limit.
void set_wait_limit(std::chrono::milliseconds limit) { g_wait_ms = limit.count(); }

}  // namespace fc::av

using namespace fc::av;

extern "C" int32_t fc_av_info(const char* path, FCAvInfo* out) {
  if (!path || !out) return 0;
  try {
    auto asset = asset_for(path);
    FCAvInfo info{};
    // The lambda holds the asset by value, so the file stays open for a worker that outlives this
    // call. The worker fills its own value, not the caller's memory.
    Outcome o = run_bounded<FCAvInfo>([asset](FCAvInfo& v) { return read_info(*asset, v); }, info);
    if (o == Outcome::TimedOut) abandoned("fc_av_info", "asset not loaded", asset, nullptr);
    if (o != Outcome::Ok) return 0;
    *out = info;
    return 1;
  } catch (...) {
    return 0;
  }
}

bool fc::av::frame(const std::string& path, int32_t max_edge, double time, double tolerance, std::vector<uint8_t>& rgb,
                   int32_t& width, int32_t& height, double& actual) {
  try {
    std::string key = gen_key(path, max_edge);
    std::shared_ptr<Generator> gen;
    {
      std::lock_guard lk(g_mu);
      gen = g_gens.find(key);
    }
    if (!gen) {
      // Built without g_mu held, because asset_for locks g_mu itself and a std::mutex cannot be
      // locked twice by one thread.
      auto fresh = std::make_shared<Generator>(asset_for(path), max_edge);
      std::lock_guard lk(g_mu);
      gen = g_gens.insert(key, fresh);
    }
    // Negative, infinite and NaN times become 0, since they cannot be turned into a tick number.
    if (!std::isfinite(time) || time < 0) time = 0;
    if (!std::isfinite(tolerance) || tolerance < 0) tolerance = 0;
    // Fetched once, so that after a timeout the flag goes to the very asset the worker is reading,
    // even if the generator has moved on to another.
    auto asset_now = gen->current();
    Frame fr;
    Outcome o = run_bounded<Frame>(
        [gen, asset_now, time, tolerance](Frame& v) { return read_frame(*gen, asset_now, time, tolerance, v); }, fr);
    if (o == Outcome::TimedOut) abandoned("fc_av_frame", "no frame", asset_now, &key);
    if (o != Outcome::Ok) return false;
    rgb = std::move(fr.rgb);
    width = fr.width;
    height = fr.height;
    actual = fr.actual;
    return true;
  } catch (...) {
    return false;
  }
}

// On success the caller owns a malloc'ed buffer of width * height * 3 bytes without row padding,
// to be returned through fc_av_free. On failure the outputs are left untouched; actual may be
// null.
extern "C" int32_t fc_av_frame(const char* path, int32_t max_edge, uint8_t** out, int32_t* width, int32_t* height,
                               double* actual, double time, double tolerance) {
  if (!path || !out || !width || !height) return 0;
  std::vector<uint8_t> rgb;
  int32_t w = 0, h = 0;
  double at = 0;
  if (!fc::av::frame(path, max_edge, time, tolerance, rgb, w, h, at)) return 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(rgb.size()));
  if (!buf) return 0;
  std::memcpy(buf, rgb.data(), rgb.size());
  *out = buf;
  *width = w;
  *height = h;
  if (actual) *actual = at;
  return 1;
}

extern "C" void fc_av_free(uint8_t* buffer) { std::free(buffer); }

// Reads and clears in one atomic step, so a timeout counted at the same moment is neither lost nor
// reported twice.
extern "C" int64_t fc_av_take_timeouts(void) { return g_timeouts.exchange(0); }

// Empties both caches. Workers still running hold their own references and finish on them.
extern "C" void fc_av_purge(void) {
  std::lock_guard lk(fc::av::g_mu);
  g_gens.clear();
  g_assets.clear();
}

extern "C" void fc_av_purge_prefix(const char* prefix) {
  if (!prefix || !*prefix) return;
  std::string_view pre = prefix;
  std::lock_guard lk(fc::av::g_mu);
  // Generator keys carry "|edge" at the end, which does not disturb the test for a file below the
  // folder: "/v/a/x.mov|512" still lies in "/v/a".
  auto match = [&](const std::string& k) { return path_in_folder(k, pre); };
  g_gens.erase_if(match);
  g_assets.erase_if(match);
}

// Drops the asset and its generators of all sizes; the file itself closes when the last worker
// using it lets go.
extern "C" void fc_av_close(const char* path) {
  if (!path || !*path) return;
  forget(path, nullptr);
}
