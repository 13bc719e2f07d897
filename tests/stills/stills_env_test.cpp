/*
 * Makes the test media on demand, puts it where the commands can read it, and reads back the
 * pictures they write. A request goes through made_clip, which reuses or creates the file in the
 * shared clips folder, and then through on_drive, which links it under the volumes root. That root
 * is read from the environment at each call, so SetUp must have run before a test asks for a clip.
 * The picture readers answer default values on bad input instead of failing the test themselves.
 */
#include <gtest/gtest.h>

#include "stills/stills_env.hpp"

#include <mutex>

#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"

namespace fc::test {

namespace {

// Held from the existence check to the finished file, so two threads can't make the same clip at
// once. clip() takes a lock of its own inside this one.
std::mutex g_mu;

// ASSERT needs a void function and leaves only this one: the failure is recorded and made_clip
// carries on.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error());
}

}  // namespace

std::string looks_dir() { return std::string(FC_TEST_DIR) + "/fixtures/looks"; }

// The clip in the folder it is made in, made the first time.
static std::string made_clip(const std::string& name) {
  std::lock_guard lk(g_mu);
  std::string out = clips_dir() + "/" + name;
  if (fs::exists(out)) return out;
  if (name == "rgb.mp4") {
    // Three sources of 25 frames each are joined into 75. "lime" is used because ffmpeg's "green"
    // is only half bright, and a key frame every 5 frames keeps seeks short.
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "color=red:s=640x360:r=25:d=1",
            "-f",
            "lavfi",
            "-i",
            "color=lime:s=640x360:r=25:d=1",
            "-f",
            "lavfi",
            "-i",
            "color=blue:s=640x360:r=25:d=1",
            "-filter_complex",
            "[0][1][2]concat=n=3:v=1[v]",
            "-map",
            "[v]",
            "-c:v",
            "libx264",
            "-pix_fmt",
            "yuv420p",
            "-g",
            "5",
            out});
  } else if (name == "ten.mp4") {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-timecode",
            "01:00:00:00", out});
  } else if (name == "blip.mp4") {
    // 0.04 s at 25 fps is exactly one frame.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=0.04", "-c:v", "libx264", "-pix_fmt", "yuv420p", out});
  } else if (name == "hd.png") {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1", out});
  } else if (name == "small.png") {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1", out});
  } else if (name == "pic.heic") {
    // A flat grey picture encoded by the app's own bridge instead of ffmpeg; when encoding fails,
    // no file is written.
    imageio::Image img;
    img.width = 64;
    img.height = 48;
    img.px.assign(64 * 48 * 3, 120);
    auto heic = imageio::encode_heic(img, 80);
    if (heic.ok()) write_file(out, *heic);
  } else if (name == "bad.tif") {
    // The length is given because the literal holds zero bytes: 8 of header plus 7 of "garbage"
    // make 15. The header points to a directory at offset 8, where the garbage starts.
    write_file(out, std::string("II*\0\x08\0\0\0garbage", 15));
  } else if (name == "notes.txt") {
    write_file(out, "not a picture");
  } else {
    return clip(name);
  }
  return out;
}

std::string on_drive(const std::string& file) {
  const char* root = std::getenv("FC_VOLUMES_ROOT");
  // An empty name, from a clip that could not be made, passes through unchanged.
  if (file.empty() || !root || !*root) return file;
  fs::path out = fs::path(root) / "Clips" / fs::path(file).filename();
  std::error_code ec;
  if (!fs::exists(out, ec)) {
    fs::create_directories(out.parent_path(), ec);
    // A hard link costs no space but can't cross file systems, so a copy is the fallback. An entry
    // already there is reused by file name alone.
    fs::create_hard_link(file, out, ec);
    if (ec) fs::copy_file(file, out, ec);
  }
  return out.string();
}

std::string still_clip(const std::string& name) { return on_drive(made_clip(name)); }

// Walks the segments from the start marker on. The two length bytes count themselves but not the
// marker, so a segment at 2 with length 16 has 14 bytes of content and the next begins at 20. A
// cut-off segment ends the walk with what was found so far.
JpegFacts jpeg_facts(const std::string& b) {
  JpegFacts f;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() < 4 || u8(0) != 0xFF || u8(1) != 0xD8) return f;
  size_t i = 2;
  while (i + 4 <= b.size() && u8(i) == 0xFF) {
    uint8_t m = u8(i + 1);
    size_t len = (size_t(u8(i + 2)) << 8) | u8(i + 3);
    if (i + 2 + len > b.size()) break;
    std::string_view seg(b.data() + i + 4, len - 2);
    if (m == 0xE0 && seg.substr(0, 5) == std::string_view("JFIF\0", 5) && seg.size() >= 12)
      f.jfif_aspect = seg[7] == 0 && seg[8] == 0 && seg[9] == 1 && seg[10] == 0 && seg[11] == 1;
    if (m == 0xE2 && seg.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12)) f.icc = true;
    // Only a baseline frame header sets ok; a progressive JPEG leaves it false. Sizes are
    // big-endian: 0x02 0x80 is 2 * 256 + 128 = 640. Each component takes three bytes, the middle
    // one holding its sampling factors.
    if (m == 0xC0) {
      f.ok = true;
      f.height = (uint32_t(uint8_t(seg[1])) << 8) | uint8_t(seg[2]);
      f.width = (uint32_t(uint8_t(seg[3])) << 8) | uint8_t(seg[4]);
      int n = uint8_t(seg[5]);
      f.full_chroma = true;
      for (int c = 0; c < n; ++c)
        if (uint8_t(seg[6 + c * 3 + 1]) != 0x11) f.full_chroma = false;
    }
    // Compressed data follows the scan header and has no segment lengths to step by.
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return f;
}

// ok means only that libtiff opened the file; a tag that is absent leaves its field at 0.
TiffFacts tiff_facts(const std::string& path) {
  TiffFacts f;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return f;
  f.ok = true;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &f.bits);
  uint32_t n = 0;
  // Points into memory owned by the TIFF handle, so it is not freed here.
  void* data = nullptr;
  f.icc = TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &data) == 1 && n > 0;
  TIFFClose(t);
  return f;
}

// For 640x360 the index is (180 * 640 + 320) * 3 = 346560. A picture that can't be decoded gives
// -1, which no real channel can hold.
std::array<int, 3> centre_rgb(const std::string& jpeg) {
  auto img = imageio::decode(jpeg);
  if (!img.ok()) return {-1, -1, -1};
  auto rgb = imageio::to_rgb(*img);
  size_t at = (size_t(rgb.height / 2) * rgb.width + rgb.width / 2) * 3;
  return {rgb.px[at], rgb.px[at + 1], rgb.px[at + 2]};
}

// The variables are set here and not in the members' initialisers because their values depend on
// the folders under tmp. Being declared after tmp, their holders are destroyed before the folder
// is.
void StillsTest::SetUp() {
  home = tmp / "home";
  vols = tmp / "Volumes";
  fs::create_directories(home);
  fs::create_directories(vols);
  data_env = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home / ".local/share").string());
  home_env = std::make_unique<ScopedEnv>("HOME", home.string());
  vol_env = std::make_unique<ScopedEnv>("FC_VOLUMES_ROOT", vols.string());
}

}  // namespace fc::test
