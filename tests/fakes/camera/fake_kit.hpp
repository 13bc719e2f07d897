#pragma once
// Shared parts of the fake camera kits: the synthetic clip format, the switches read from the
// environment at every call, and the call counters the tests read back.
//
// Clip file: text lines up to a "data" line, then the frames as raw 16-bit little-endian RGB
// (width × height × 3 samples each, frame after frame):
//   FAKECLIP
//   width=<n>  height=<n>  frames=<n>  start=<n> (ARRI start position)  mono=1
//   meta=<key>\t<value>      clip metadata, in order (values may hold any bytes but a line feed)
//   first=<key>\t<value>     frame-0 metadata;  last=<key>\t<value>  last-frame metadata
//   info=<item>\t<value>     Canon image-information items (decimal item, text or number)
//   data
// Switches (environment): FAKE_INIT_FAIL, FAKE_OPEN_FAIL, FAKE_STATUS=<n> (decode answer),
// FAKE_WIDTH0, FAKE_SHORT (resource one byte short), FAKE_THROW=<call name>, FAKE_READ_FAIL,
// FAKE_NO_COUNT, FAKE_DEVICE_FAIL, FAKE_LOOK_FAIL, FAKE_HOST_FAIL, FAKE_SLEEP_MS=<n>.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct FakeStats {
  std::atomic<int> inits{0}, opens{0}, closes{0}, decodes{0}, allocs{0}, frees{0};
  std::atomic<int> active{0}, max_active{0};
  std::atomic<int> last_render{-1}, look_applied{0}, converter_target{-1};
  std::atomic<uint32_t> last_mode{0};
  std::atomic<int64_t> last_frame{-1};
  char lut_dir[512] = {};
  unsigned char out_record[64] = {};
  unsigned char decode_record[80] = {};
  std::atomic<int> records{0};
};

inline bool fake_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}
inline int fake_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}
inline void fake_maybe_throw(const char* call) {
  const char* v = std::getenv("FAKE_THROW");
  if (v && std::strcmp(v, call) == 0) throw std::runtime_error(std::string("fake kit threw in ") + call);
}

struct FakeClip {
  bool ok = false;
  uint32_t width = 0, height = 0;
  uint64_t frames = 0, start = 0;
  bool mono = false;
  std::vector<std::pair<std::string, std::string>> meta, first, last;
  std::map<uint32_t, std::string> info;
  std::string data;  // the raw frames

  static FakeClip load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return FakeClip{};
    return parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }

  static FakeClip parse(const std::string& all) {
    FakeClip c;
    if (all.rfind("FAKECLIP\n", 0) != 0) return c;
    size_t pos = 9;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = all.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "data") {
        c.data = all.substr(pos);
        break;
      }
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      auto kv = [&v]() {
        size_t t = v.find('\t');
        return std::make_pair(v.substr(0, t), t == std::string::npos ? std::string() : v.substr(t + 1));
      };
      if (k == "width") c.width = uint32_t(std::stoul(v));
      else if (k == "height") c.height = uint32_t(std::stoul(v));
      else if (k == "frames") c.frames = std::stoull(v);
      else if (k == "start") c.start = std::stoull(v);
      else if (k == "mono") c.mono = v == "1";
      else if (k == "meta") c.meta.push_back(kv());
      else if (k == "first") c.first.push_back(kv());
      else if (k == "last") c.last.push_back(kv());
      else if (k == "info") {
        auto p = kv();
        c.info[uint32_t(std::stoul(p.first))] = p.second;
      }
    }
    c.ok = true;
    return c;
  }

  // Sample (x, y, channel) of a frame at full resolution; 0 outside the stored data.
  uint16_t sample(uint64_t frame, uint32_t x, uint32_t y, int ch) const {
    uint64_t idx = ((frame * height + y) * width + x) * 3 + uint64_t(ch);
    if (idx * 2 + 1 >= data.size()) return 0;
    return uint16_t(uint8_t(data[idx * 2]) | uint8_t(data[idx * 2 + 1]) << 8);
  }
};

// Counts one call as active while it runs; records the most calls seen at once.
struct FakeActive {
  FakeStats& s;
  explicit FakeActive(FakeStats& st) : s(st) {
    int now = ++s.active;
    int prev = s.max_active.load();
    while (now > prev && !s.max_active.compare_exchange_weak(prev, now)) {
    }
    if (int ms = fake_int("FAKE_SLEEP_MS", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  ~FakeActive() { --s.active; }
};
