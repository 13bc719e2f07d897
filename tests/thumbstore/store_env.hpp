/*
 * Gives each test its own folder tree and points the environment at it, so that the store's normal
 * path lookup lands inside a temporary folder. SetUp has to run before any store call, because
 * root() resolves through those variables; marked_root() then creates the library there. The free
 * functions build pictures, index entries and file contents with fixed values that tests can
 * compare exactly.
 */
#pragma once
// A private app data folder, home and volumes root for one test, and small picture helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "common/chosen_paths.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::test {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Their values depend on paths under tmp, so these stay empty until SetUp.
  std::unique_ptr<ScopedEnv> data_env, home_env, vol_env;
  fs::path data, home, vols;

  void SetUp() override {
    home = tmp / "home";
    data = home / ".local" / "share";
    vols = tmp / "Volumes";
    // data is not created, so a test starts as a fresh install with no app folder.
    fs::create_directories(home);
    fs::create_directories(vols);
    data_env = std::make_unique<ScopedEnv>("XDG_DATA_HOME", data.string());
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    vol_env = std::make_unique<ScopedEnv>("FC_VOLUMES_ROOT", vols.string());
    // The folders these tests move the library to stand for ones the user picked in a dialog.
    chosen::record(home.string());
  }
  // Chosen paths are kept outside the fixture and would otherwise carry over into the next test.
  void TearDown() override { chosen::forget_all(); }

  fs::path app_dir() const { return data / "co.fennelcrag.agent"; }
  fs::path default_root() const { return app_dir() / "Thumbnails"; }
  // Needs an app data folder that resolves; a test that takes HOME away has to call resolved_root
  // itself.
  fs::path root() const { return *thumbstore::resolved_root(); }
  fs::path marked_root() {
    auto r = root();
    EXPECT_TRUE(thumbstore::ensure_root(r).ok());
    return r;
  }
};

// A colour gradient picture.
inline imageio::Image gradient(uint32_t w, uint32_t h, uint32_t channels = 3) {
  imageio::Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.px.resize(static_cast<size_t>(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.px[(static_cast<size_t>(y) * w + x) * channels];
      // The last column reaches 255: for w = 40, 39 * 255 / 39. The max keeps a width of 1 from
      // dividing by zero.
      p[0] = static_cast<uint8_t>(x * 255 / std::max<uint32_t>(1, w - 1));
      if (channels > 1) p[1] = static_cast<uint8_t>(y * 255 / std::max<uint32_t>(1, h - 1));
      if (channels > 2) p[2] = 128;
      if (channels > 3) p[3] = 255;
    }
  return img;
}

// Equal arguments give equal bytes, so a test can call this again to get the expected content.
inline std::string jpeg_of(uint32_t w, uint32_t h, uint32_t channels = 3) {
  return *imageio::encode_jpeg(gradient(w, h, channels), 90);
}

// A file that cannot be read gives an empty string, the same as an empty file.
inline std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

inline thumbstore::ClipEntry clip(std::string path, std::string key, uint32_t frames) {
  thumbstore::ClipEntry e;
  e.path = std::move(path);
  e.key = std::move(key);
  e.frames = frames;
  e.fmt = 2;
  return e;
}

inline thumbstore::CaptureIndex index_of(std::string drive, std::string cap, std::vector<thumbstore::ClipEntry> clips,
                                         std::optional<std::string> at = std::nullopt, bool partial = false) {
  thumbstore::CaptureIndex i;
  i.drive_id = std::move(drive);
  i.capture_id = std::move(cap);
  i.captured_at = std::move(at);
  i.partial = partial;
  i.frames_per_clip = 3;
  i.clips = std::move(clips);
  return i;
}

}  // namespace fc::test
