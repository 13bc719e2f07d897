/*
 * Answers questions about ordinary video files and manages the life of the bridge's caches. Both
 * info and frame_image stamp the time of use before calling the bridge, and the first stamp starts
 * a detached thread. That thread wakes every 15 seconds, compares the stamp with the clock and
 * purges the caches after two idle minutes.
 */
#include "camera/avframe.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "bridges/av.hpp"

namespace fc::avframe {
namespace {

constexpr uint64_t kIdleSeconds = 120;
constexpr auto kTick = std::chrono::seconds(15);

std::chrono::steady_clock::time_point start() {
  static const auto t = std::chrono::steady_clock::now();
  return t;
}

uint64_t since_start() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start()).count());
}

std::atomic<uint64_t> g_last_touch{0};

void idle_loop() {
  for (;;) {
    std::this_thread::sleep_for(kTick);
    uint64_t last = g_last_touch.load();
    if (idle_purge_due(since_start(), last)) {
      // Cleared before the purge, so a use that arrives while the purge runs leaves a fresh stamp
      // instead of having it wiped.
      g_last_touch = 0;
      fc_av_purge();
    }
  }
}

void touch() {
  // The added one keeps a use in second 0 distinct from 0, which means nothing to purge.
  g_last_touch = since_start() + 1;
  static std::once_flag watchdog;
  std::call_once(watchdog, [] {
    try {
      std::thread t(idle_loop);
      pthread_setname_np(t.native_handle(), "fc-av-idle");
      t.detach();
    } catch (...) {
      // Without the thread the caches are emptied only by the purge calls.
    }
  });
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

bool idle_purge_due(uint64_t now, uint64_t last_touch) {
  if (last_touch == 0) return false;
  // Both sides carry the same plus one: a use at second 10 is stored as 11, so at 129 the idle
  // time is 119 and at 130 it is 120, which is due. The comparison guards against unsigned wrap
  // when the stamp is newer than now.
  uint64_t idle = now + 1 >= last_touch ? now + 1 - last_touch : 0;
  return idle >= kIdleSeconds;
}

std::optional<VideoInfo> info(const std::string& path) {
  // c_str() would end at the NUL and name a different file.
  if (has_nul(path)) return std::nullopt;
  touch();
  FCAvInfo r{};
  if (!fc_av_info(path.c_str(), &r) || r.width <= 0 || r.height <= 0) return std::nullopt;
  VideoInfo v;
  v.duration = r.duration;
  v.fps = r.frame_rate;
  v.width = r.width;
  v.height = r.height;
  v.pixel_aspect = r.aspect_h >= 1 && r.aspect_v >= 1 ? float(r.aspect_h) / float(r.aspect_v) : 1.0f;
  return v;
}

std::optional<FrameImage> frame_image(const std::string& path, uint32_t max_edge, double time, double tolerance) {
  if (has_nul(path)) return std::nullopt;
  touch();
  // Written as a negation so that NaN, like a negative value, becomes 0.
  if (!(time >= 0)) time = 0;
  if (!(tolerance >= 0)) tolerance = 0;
  int32_t w = 0, h = 0;
  double actual = time;
  int32_t edge = max_edge > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(max_edge);
  FrameImage f;
  // The buffer must match the reported size exactly, for example 1920 × 1080 × 3 = 6220800 bytes,
  // because users of the image index it by width and height.
  if (!fc::av::frame(path, edge, time, tolerance, f.rgb, w, h, actual) || w < 1 || h < 1 ||
      f.rgb.size() != size_t(w) * size_t(h) * 3)
    return std::nullopt;
  f.width = uint32_t(w);
  f.height = uint32_t(h);
  f.actual_time = actual;
  return f;
}

}  // namespace fc::avframe
