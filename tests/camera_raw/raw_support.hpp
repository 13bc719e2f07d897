#pragma once
// Helpers of the camera RAW bridge tests: temporary SDK folders holding the fake kits (built
// into FC_FAKE_KIT_DIR), synthetic clips, child processes for once-per-process behaviour,
// standard-error capture and the fakes' counters.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/camera/fake_kit.hpp"

namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "fc-raw-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str(const std::string& name = "") const { return name.empty() ? path.string() : (path / name).string(); }
};

// An SDK folder holding the fake kit of one vendor ("r3d", "braw", "arri", "canon").
inline void install_fake_kit(const TempDir& dir, const std::string& vendor) {
  std::string name = "libfc-kit-" + vendor + ".so";
  fs::copy_file(fs::path(FC_FAKE_KIT_DIR) / name, dir.path / name, fs::copy_options::overwrite_existing);
}

// The counters of a fake kit already loaded by the bridge from `dir`.
inline FakeStats* fake_stats(const TempDir& dir, const std::string& vendor) {
  void* h = ::dlopen((dir.path / ("libfc-kit-" + vendor + ".so")).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<FakeStats* (*)()>(::dlsym(h, "fake_kit_stats"));
  return fn ? fn() : nullptr;
}
inline int fake_live_objects(const TempDir& dir, const std::string& vendor) {
  void* h = ::dlopen((dir.path / ("libfc-kit-" + vendor + ".so")).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto fn = reinterpret_cast<int (*)()>(::dlsym(h, "fake_kit_live_objects"));
  return fn ? fn() : -1;
}

// Sample value of the synthetic frames: distinct per frame, position and channel.
inline uint16_t clip_sample(uint64_t frame, uint32_t x, uint32_t y, int ch) {
  return uint16_t(0x1000 * (ch + 1) + 0x0100 * frame + 0x10 * y + x);
}

struct ClipSpec {
  uint32_t width = 8, height = 8;
  uint64_t frames = 2, start = 0;
  std::vector<std::string> lines;  // further header lines ("meta=k\tv", "info=...")
};

inline std::string write_clip(const TempDir& dir, const std::string& name, const ClipSpec& c) {
  std::string text = "FAKECLIP\nwidth=" + std::to_string(c.width) + "\nheight=" + std::to_string(c.height) +
                     "\nframes=" + std::to_string(c.frames) + "\nstart=" + std::to_string(c.start) + "\n";
  for (const auto& l : c.lines) text += l + "\n";
  text += "data\n";
  for (uint64_t f = 0; f < c.frames; ++f)
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          uint16_t s = clip_sample(f, x, y, ch);
          text += char(s & 0xFF);
          text += char(s >> 8);
        }
  std::string p = dir.str(name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Runs `body` in a forked child (fresh once-per-process state) and expects it to pass.
template <class F>
void in_child(F body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child's checks failed (see above)";
}

// Standard error of the process sent to a file while it lives.
struct StderrCapture {
  TempDir dir;
  int saved = -1;
  StderrCapture() {
    std::fflush(stderr);
    saved = ::dup(2);
    int fd = ::open(dir.str("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string text() {
    std::fflush(stderr);
    std::ifstream in(dir.str("err"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
};

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}
