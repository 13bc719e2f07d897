/*
 * Requests map snapshots, both through the map_snapshot command in a child process and by calling
 * the function directly, and checks the resulting PNGs and the files left in the cache. A Cache
 * object points the cache folder at a temporary directory and turns tiles off, so it has to be
 * created before the first request of a test. frame_of turns degrees into the map units the
 * requests use, and decode turns the base64 answer back into a size and a count of shoreline
 * pixels.
 */
#include "mapsnap/mapsnap.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "support/invoke_child.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::mapsnap {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The side of the square world in map units, 2 to the power 28.
constexpr double kWorld = 268435456.0;

// x and y are the north-west corner; y grows towards the south.
struct Rect {
  double x, y, w, h;
};

// The map rectangle of a longitude/latitude box.
Rect frame_of(double west, double south, double east, double north) {
  // Longitude -180 maps to 0 and longitude 0 to 134217728. A value past 180, as in the Fiji frame,
  // runs on beyond the world's right edge instead of wrapping.
  auto mx = [](double lon) { return (lon + 180) / 360 * kWorld; };
  // Web Mercator: the equator lands at half of kWorld and northern latitudes give smaller values,
  // which is why the height is south minus north. The poles would be infinite, so frames must stop
  // short of them.
  auto my = [](double lat) {
    double s = std::sin(lat * M_PI / 180);
    return (0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI)) * kWorld;
  };
  return {mx(west), my(north), mx(east) - mx(west), my(south) - my(north)};
}

// tmp must stay declared before env: members are initialised in this order and env reads its path.
struct Cache {
  TempDir tmp;
  ScopedEnv env{"XDG_CACHE_HOME", tmp.str()};
  ScopedEnv no_tiles{"FC_MAP_TILE_URL", ""};  // the drawing alone, whatever the build's tile service
  fs::path folder() const { return tmp.path() / "co.fennelcrag.agent" / "map-snapshots"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // With an error code a folder that does not exist yet gives an empty list instead of an
    // exception. The sort is needed because directory order is unspecified.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Feeds cairo from the front of the string view and shortens it by what was taken. Asking for more
// than is left is a read error, so a truncated PNG ends as a surface in an error state.
cairo_status_t read_chunk(void* closure, unsigned char* data, unsigned int length) {
  auto* rest = static_cast<std::string_view*>(closure);
  if (rest->size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, rest->data(), length);
  rest->remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

struct Decoded {
  int width = 0, height = 0;
  int coast_pixels = 0;  // pixels near the light map's shoreline colour
};

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
// caller gets zeros.
Decoded decode(const std::string& b64) {
  auto png = thumbstore::detail::b64_decode(b64);
  EXPECT_TRUE(png.has_value());
  Decoded d;
  if (!png) return d;
  std::string_view rest(*png);
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_chunk, &rest);
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  d.width = cairo_image_surface_get_width(s);
  d.height = cairo_image_surface_get_height(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  // px is null for a surface in an error state, and the loop is then skipped.
  for (int yy = 0; px && yy < d.height; ++yy)
    for (int xx = 0; xx < d.width; ++xx) {
      uint32_t v = *reinterpret_cast<const uint32_t*>(px + yy * stride + xx * 4);
      int r = (v >> 16) & 255, g = (v >> 8) & 255, b = v & 255;
      // The margin takes in blended edge pixels: red from 12 to 70 passes, for example.
      if (std::abs(r - 41) < 30 && std::abs(g - 97) < 30 && std::abs(b - 153) < 30) ++d.coast_pixels;
    }
  cairo_surface_destroy(s);
  return d;
}

TEST(MapSnapshotCommand, FramesSizesAndAppearanceThroughFcInvoke) {
  Cache cache;
  Rect lisbon = frame_of(-10.5, 38.0, -8.0, 39.5);
  auto args = [&](json patch) {
    json a = {{"x", lisbon.x}, {"y", lisbon.y}, {"w", lisbon.w}, {"h", lisbon.h},
              {"width", 320},  {"height", 168}, {"dark", false}};
    a.update(patch);
    return a;
  };
  // Each row spoils one value of a good frame. Height 2001 is just past the limit, as the 2000
  // wide request below succeeds; 2147483648 is one more than a signed 32-bit integer holds.
  const json bad[] = {
      {{"width", 0}}, {{"height", 2001}}, {{"w", 0}}, {{"h", -5}}, {{"x", 2147483648.0}}, {{"w", 1e12}},
  };
  for (const auto& patch : bad) {
    auto r = test::invoke_child("map_snapshot", args(patch));
    EXPECT_EQ(r.answer, json({{"err", "bad map frame"}})) << patch.dump();
  }
  // Values JSON cannot carry reach the module from other callers.
  for (double v : {INFINITY, -INFINITY, NAN}) {
    auto r = map_snapshot(nullptr, 320, 168, false, v, lisbon.y, lisbon.w, lisbon.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad map frame");
    // The same value in place of the width, so position and size are both checked.
    EXPECT_FALSE(map_snapshot(nullptr, 320, 168, false, lisbon.x, lisbon.y, v, lisbon.h));
  }
  // Has to come before the first good request, which fills the folder.
  EXPECT_TRUE(cache.names().empty());

  auto wide = test::invoke_child("map_snapshot", args({{"width", 2000}, {"height", 40}}));
  ASSERT_TRUE(wide.answer.contains("ok")) << wide.answer.dump();
  Decoded d = decode(wide.answer["ok"].get<std::string>());
  EXPECT_EQ(d.width, 2000);
  EXPECT_EQ(d.height, 40);

  auto light = test::invoke_child("map_snapshot", args(json::object()));
  auto dark = test::invoke_child("map_snapshot", args({{"dark", true}}));
  ASSERT_TRUE(light.answer.contains("ok") && dark.answer.contains("ok"));
  EXPECT_TRUE(light.answer != dark.answer);
  std::string stem = file_name(320, 168, false, lisbon.x, lisbon.y, lisbon.w, lisbon.h);
  // Cuts the six characters of "_l.png", as light and dark names differ in that ending alone.
  stem.resize(stem.size() - 6);
  std::vector<std::string> want = {stem + "_d.png", stem + "_l.png",
                                   file_name(2000, 40, false, lisbon.x, lisbon.y, lisbon.w, lisbon.h)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cache.names(), want);
}

TEST(MapSnapshotCache, RoundedRequestsShareOneFileAndTornFilesAreDrawnAnew) {
  // Halves round away from zero: -2.5 becomes -3, 2.5 becomes 3 and 0.5 becomes 1, while 10.49
  // becomes 10. In the next name -0.4 is written as 0, without a minus sign.
  EXPECT_EQ(file_name(300, 200, true, -2.5, 2.5, 10.49, 0.5), "-3_3_10_1_300x200_d.png");
  EXPECT_EQ(file_name(1, 2000, false, 134217728.4, -0.4, 1, 1), "134217728_0_1_1_1x2000_l.png");

  Cache cache;
  Rect g = frame_of(-10.5, 38.0, -8.0, 39.5);
  // Starts from whole numbers so that the offsets of 0.3, -0.2 and 0.1 used below round back to
  // the same frame.
  Rect f = {std::round(g.x), std::round(g.y), std::round(g.w), std::round(g.h)};
  auto first = map_snapshot(nullptr, 240, 120, false, f.x + 0.3, f.y, f.w, f.h);
  ASSERT_TRUE(first) << first.error();
  auto names = cache.names();
  ASSERT_EQ(names.size(), 1u);
  fs::path file = cache.folder() / names[0];
  auto stored = read_file(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(thumbstore::detail::b64_encode(*stored), *first);

  // A second request that rounds alike is answered from the same file, without drawing: a
  // marker written into the cached PNG's bytes comes back.
  std::string marked = *stored;
  // Byte 20 lies in the height field of the PNG header. The signature and the file's length stay
  // as they were, and the file still counts as a hit.
  marked[20] ^= 1;
  write_file(file, marked);
  auto second = map_snapshot(nullptr, 240, 120, false, f.x - 0.2, f.y + 0.1, f.w, f.h);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second == thumbstore::detail::b64_encode(marked));
  EXPECT_EQ(cache.names().size(), 1u);

  // Torn or foreign bytes under the name are a miss: drawn again and stored whole.
  for (const std::string& torn : {stored->substr(0, stored->size() / 2), std::string("not a png at all")}) {
    write_file(file, torn);
    auto again = map_snapshot(nullptr, 240, 120, false, f.x + 0.3, f.y, f.w, f.h);
    ASSERT_TRUE(again);
    // Relies on the drawing being repeatable byte for byte.
    EXPECT_TRUE(*again == *first);
    EXPECT_TRUE(*read_file(file) == *stored);
  }
}

// The new snapshot makes 401 files, so exactly one has to go: old399, the one with the earliest
// time.
TEST(MapSnapshotCache, PruneKeepsTheNewest400) {
  Cache cache;
  fs::create_directories(cache.folder());
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 400; ++i) {
    fs::path p = cache.folder() / ("old" + std::to_string(i) + ".png");
    write_file(p, "x");
    // Distinct times make the order certain, and the hour keeps all of them older than the new
    // snapshot.
    fs::last_write_time(p, now - std::chrono::hours(1) - std::chrono::seconds(i));
  }
  Rect f = frame_of(-150, 30, -145, 33);
  auto r = map_snapshot(nullptr, 64, 64, true, f.x, f.y, f.w, f.h);
  ASSERT_TRUE(r) << r.error();
  auto names = cache.names();
  EXPECT_EQ(names.size(), 400u);
  EXPECT_FALSE(fs::exists(cache.folder() / "old399.png"));
  EXPECT_TRUE(fs::exists(cache.folder() / "old398.png"));
  EXPECT_TRUE(fs::exists(cache.folder() / file_name(64, 64, true, f.x, f.y, f.w, f.h)));

  prune(cache.folder() / "missing");  // an unreadable folder ends the prune quietly
}

TEST(MapSnapshotCache, LateDrawingIsUnavailableAndCachesNothing) {
  Cache cache;
  ScopedEnv delay("FC_MAP_RENDER_DELAY_MS", "1500");
  Rect f = frame_of(-10.5, 38.0, -8.0, 39.5);
  // The last argument is the time-out in seconds: 0.05 against a drawing held back for 1.5.
  auto r = map_snapshot(nullptr, 200, 100, false, f.x, f.y, f.w, f.h, 0.05);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "map unavailable");
  EXPECT_TRUE(cache.names().empty());
}

TEST(MapSnapshotDrawing, ShorelinesWhereTheyCrossTheFrame) {
  if (!fs::exists("/usr/share/gmt-gshhg/binned_GSHHS_l.nc")) GTEST_SKIP() << "gmt-gshhg-low is not installed";
  Cache cache;
  struct Case {
    const char* where;
    Rect frame;
    bool coast;
  };
  // The ocean frame must give exactly 0, which shows that the colour margin does not count the
  // map's background as coast.
  const Case cases[] = {
      {"Lisbon's coast", frame_of(-10.5, 38.0, -8.0, 39.5), true},
      {"across the date line, Fiji", frame_of(177, -19, 182, -15), true},
      {"the whole world", frame_of(-180, -80, 180, 80), true},
      {"a harbour, closely", frame_of(-9.20, 38.66, -9.10, 38.72), true},
      {"the North Pacific", frame_of(-150, 30, -145, 33), false},
  };
  for (const auto& c : cases) {
    auto r = map_snapshot(nullptr, 300, 200, false, c.frame.x, c.frame.y, c.frame.w, c.frame.h);
    ASSERT_TRUE(r) << c.where << ": " << r.error();
    Decoded d = decode(*r);
    EXPECT_EQ(d.width, 300);
    // 30 of the 60,000 pixels is a low bar, enough to tell a drawn line from none.
    if (c.coast) EXPECT_GT(d.coast_pixels, 30) << c.where;
    else EXPECT_EQ(d.coast_pixels, 0) << c.where;
  }
}

}  // namespace
}  // namespace fc::mapsnap
