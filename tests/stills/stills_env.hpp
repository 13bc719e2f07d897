#pragma once
// Clips and pictures for the stills tests, made once per test binary, and readers of the JPEG
// and TIFF headers the stills are checked by.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "support/clips.hpp"
#include "support/invoke_child.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::test {

namespace fs = std::filesystem;

// "rgb.mp4": 640x360 at 25 fps, one second each of red, green and blue; "ten.mp4": 64x36,
// 10 s at 25 fps; "blip.mp4": 0.04 s; "hd.png" 1920x1080; "small.png" 400x300; "pic.heic";
// "bad.tif" (a TIFF header and nothing usable); "notes.txt". The commands read only what lies on
// a drive: with a volumes root set, the clip is answered as a file of the drive "Clips" there.
std::string still_clip(const std::string& name);

// `file` as a file of the drive "Clips" under the volumes root, when one is set.
std::string on_drive(const std::string& file);

std::string looks_dir();

struct JpegFacts {
  bool ok = false;
  uint32_t width = 0, height = 0;
  bool full_chroma = false;  // every component sampled 1x1
  bool icc = false;          // an APP2 ICC_PROFILE segment
  bool jfif_aspect = false;  // JFIF density unit 0, 1x1
};
JpegFacts jpeg_facts(const std::string& bytes);

struct TiffFacts {
  bool ok = false;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  bool icc = false;
};
TiffFacts tiff_facts(const std::string& path);

// The RGB of the centre pixel of a JPEG.
std::array<int, 3> centre_rgb(const std::string& jpeg);

// A private stills library (XDG data home) and home folder for the children of one test.
class StillsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<ScopedEnv> data_env, home_env, vol_env;
  fs::path home, vols;
  void SetUp() override;
  fs::path root() const { return *thumbstore::resolved_root(); }
};

}  // namespace fc::test
