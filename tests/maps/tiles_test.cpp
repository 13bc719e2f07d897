/*
 * Checks map snapshots drawn over tiles from a web service, using a local Python server and a
 * temporary cache. range_of works out which tiles a frame needs, write_tiles puts them where the
 * server finds them, and the FC_MAP_TILE_URL variable points the module at that server. The images
 * are then compared pixel by pixel with the tile colour or with plain_drawing, the picture without
 * tiles. Settings travel through environment variables, so the lifetimes and order of the Env
 * objects decide what each request sees.
 */
#include "mapsnap/tiles.hpp"

#include <arpa/inet.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "bridges/map.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "mapsnap/mapsnap.hpp"
#include "mapsnap/tile_settings.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::mapsnap {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// At zoom z a tile covers kWorld divided by 2 to the power z, in map units.
constexpr double kWorld = 268435456.0;

// Sets or clears a variable for the life of the object.
class Env {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. No value removes the variable, while an empty string sets it to empty; the module
  // treats the two differently.
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Puts back what was there at construction, so objects for the same name must be destroyed in
  // the reverse order of their creation.
  ~Env() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Rgb {
  int r, g, b;
};

// Cairo hands over the PNG in pieces, which the callback joins in png.
std::string encode(cairo_surface_t* s) {
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  return png;
}

std::string solid_png(Rgb c, int width = 256, int height = 256) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  // Cairo takes channels from 0 to 1. Dividing by 255 brings the same 8-bit values back, which the
  // exact comparisons with kTile need.
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png = encode(s);
  cairo_surface_destroy(s);
  return png;
}

// A picture that does not compress: a whole PNG of several megabytes.
std::string noise_png(int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may work from stale data.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  // The seed must not be 0, from which these shifts and XORs never get away. Being fixed, it gives
  // the same picture on each run.
  uint32_t state = 2463534242u;
  for (int i = 0; i < cairo_image_surface_get_stride(s) * height; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data[i] = static_cast<unsigned char>(state);
  }
  cairo_surface_mark_dirty(s);
  std::string png = encode(s);
  cairo_surface_destroy(s);
  return png;
}

// Pixels are stored row by row, and at() does not check its bounds.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  Rgb at(int x, int y) const {
    uint32_t v = px[static_cast<size_t>(y) * width + x];
    return {int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255};
  }
};

// Bytes that cannot be decoded give an image of 0 by 0 and no failure of their own. The callers'
// checks catch this: a width comparison fails, and so does "more than 70%" when both sides are 0.
Image decode(const std::string& b64) {
  auto png = thumbstore::detail::b64_decode(b64);
  Image img;
  if (!png) return img;
  std::string_view rest(*png);
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* d, unsigned int n) {
        auto* r = static_cast<std::string_view*>(c);
        if (r->size() < n) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(d, r->data(), n);
        r->remove_prefix(n);
        return CAIRO_STATUS_SUCCESS;
      },
      &rest);
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    img.width = cairo_image_surface_get_width(s);
    img.height = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        img.px.push_back(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff);
  }
  cairo_surface_destroy(s);
  return img;
}

bool same(Rgb a, Rgb b, int tolerance = 0) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// `python3 -m http.server` over a folder, on a free loopback port.
class TileServer {
 public:
  // Port 0 lets the system pick a free one, and -u stops Python from holding back the line that
  // names it. The constructor returns once that line has been read, so the server is already
  // listening when a test asks for the address.
  explicit TileServer(const fs::path& root) {
    auto child =
        spawn_child({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()},
                    {.pipe_out = true});
    if (!child) throw std::runtime_error(child.error());
    child_ = *child;
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    std::string said;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the end of the line so that the port number cannot be cut short. The 200 ms polls
    // let the 20 second limit take effect even if the child prints nothing.
    while (said.find(") ...") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{child_.out, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(child_.out, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    auto at = said.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("the tile server did not start: " + said);
    // " port " is 6 characters long, so the digits start at at + 6; atoi stops at the space after
    // them.
    port_ = std::atoi(said.c_str() + at + 6);
  }
  ~TileServer() { stop(); }
  // child_ is reset so that the destructor, running after an explicit stop, does not signal the
  // old pid or close the old descriptor again.
  void stop() {
    if (child_.pid > 0) kill_and_reap_child(child_.pid);
    if (child_.out >= 0) ::close(child_.out);
    child_ = {};
  }
  // Still works after stop(), because port_ is kept.
  std::string url_template() const { return "http://127.0.0.1:" + std::to_string(port_) + "/{z}/{x}/{y}.png"; }

 private:
  Child child_;
  int port_ = 0;
};

// A frame of `metres` across around a point, as the library page asks for a clip's position.
struct Frame {
  // The north-west corner and the size in map units; the next line holds the image size in pixels.
  double x, y, w, h;
  uint32_t width, height;
};

Frame frame_around(double lat, double lon, double metres, uint32_t width, uint32_t height) {
  double s = std::sin(lat * M_PI / 180);
  double cx = (lon + 180) / 360 * kWorld, cy = (0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI)) * kWorld;
  // 40075016.686 is the length of the equator in metres. Mercator stretches distances by 1 /
  // cos(latitude), so a unit covers fewer metres away from the equator. The height follows from
  // the image's proportions.
  double w = metres / (std::cos(lat * M_PI / 180) * 40075016.686 / kWorld), h = w * height / width;
  return {std::round(cx - w / 2), std::round(cy - h / 2), std::round(w), std::round(h), width, height};
}

struct TileRange {
  int z;
  int64_t x0, x1, y0, y1;  // half-open
};

// Takes the zoom from the module's own tile_zoom, so the tiles served are the ones it will ask
// for. The start is rounded down and the end up: with a side of 8,192, a frame from 8,000 to
// 16,384 gives 0 to 2, which is tiles 0 and 1.
TileRange range_of(const Frame& f) {
  int z = tile_zoom(f.w, f.width);
  double side = kWorld / std::ldexp(1.0, z);
  return {z, int64_t(std::floor(f.x / side)), int64_t(std::ceil((f.x + f.w) / side)), int64_t(std::floor(f.y / side)),
          int64_t(std::ceil((f.y + f.h) / side))};
}

// The folders z/x/y.png match the path in url_template().
void write_tiles(const fs::path& root, const TileRange& r, const std::string& bytes) {
  for (int64_t y = r.y0; y < r.y1; ++y)
    for (int64_t x = r.x0; x < r.x1; ++x)
      test::write_file(root / std::to_string(r.z) / std::to_string(x) / (std::to_string(y) + ".png"), bytes);
}

// Sets the cache folder alone; the tile address is left to the Env objects in each test.
struct Cache {
  TempDir tmp;
  test::ScopedEnv env{"XDG_CACHE_HOME", tmp.str()};
  fs::path root() const { return tmp.path() / "co.fennelcrag.agent"; }
  size_t count(const char* folder) const {
    std::error_code ec;
    size_t n = 0;
    // A folder that does not exist sets ec and counts as 0, which several checks below rely on.
    for (auto it = fs::directory_iterator(root() / folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

Result<std::string> snapshot(const Frame& f, bool dark = false, double timeout = 20.0) {
  return map_snapshot(nullptr, f.width, f.height, dark, f.x, f.y, f.w, f.h, timeout);
}

// What the bridge draws with no tiles at all.
std::string plain_drawing(const Frame& f, bool dark = false) {
  // Goes through the C bridge, which hands over a buffer that has to be given back with
  // fc_map_free once it is copied. The bytes are then encoded so they compare directly with the
  // result of snapshot().
  uint64_t len = 0;
  unsigned char* png = fc_map_snapshot(int32_t(f.width), int32_t(f.height), dark, &len, f.x, f.y, f.w, f.h, 20);
  std::string bytes(reinterpret_cast<const char*>(png), len);
  fc_map_free(png);
  return thumbstore::detail::b64_encode(bytes);
}

// Must differ from the colours of the plain drawing, or the pixel counts would prove nothing.
const Rgb kTile{200, 60, 160};
// 1,500 m at this latitude is about 12,876 units. On 320 pixels that lies nearest to zoom 15,
// where a tile is 8,192 units wide, so the frame spans at least two columns of tiles.
const Frame kLisbon = frame_around(38.7077, -9.1365, 1500, 320, 168);

TEST(MapTiles, AddressesZoomsAndTileHeaders) {
  struct Case {
    const char* tmpl;
    bool usable;
  };
  // The scheme may be in capitals but must be http or https, all three placeholders are required,
  // and a space or line break anywhere spoils the address.
  const Case templates[] = {
      {"https://tiles.example/{z}/{x}/{y}.png", true},
      {"HTTP://127.0.0.1:8080/t/{z}-{x}-{y}?key=abc", true},
      {"file:///tmp/{z}/{x}/{y}.png", false},
      {"ftp://tiles.example/{z}/{x}/{y}.png", false},
      {"https://tiles.example/{z}/{x}.png", false},
      {"https://tiles.example/{z}/{x}/{y}.png attribution", false},
      {"https://tiles.example/{z}/{x}/{y}.png\n", false},
      {"", false},
  };
  for (const auto& c : templates) EXPECT_EQ(usable_template(c.tmpl), c.usable) << c.tmpl;
  // {z} is replaced at both places, while a placeholder the module does not know, {s}, stays as it
  // is.
  EXPECT_EQ(tile_url("https://t.example/{z}/{x}/{y}@2x.png?z={z}&s={s}", 15, 15907, 12404),
            "https://t.example/15/15907/12404@2x.png?z=15&s={s}");

  EXPECT_EQ(tile_zoom(kWorld, 256), 0);                // the whole world on one tile
  EXPECT_EQ(tile_zoom(kWorld / 1024, 256), 10);        // a tenth-zoom tile's width on 256 pixels
  // 300 pixels are log2(300 / 256) = 0.23 zooms more than a tile and 400 are 0.64 more, hence 10
  // and 11.
  EXPECT_EQ(tile_zoom(kWorld / 1024, 300), 10);        // rounded to the nearest zoom
  EXPECT_EQ(tile_zoom(kWorld / 1024, 400), 11);        //
  EXPECT_EQ(tile_zoom(10, 2000), kMaxZoom);            // closer than any zoom
  EXPECT_GE(tile_zoom(kLisbon.w, kLisbon.width), 14);  // a clip's 1,500 m frame shows streets

  // The header is read before a tile is decoded: a small file may still claim a huge picture.
  std::string tile = solid_png(kTile);
  EXPECT_TRUE(tile_png_ok(tile));
  EXPECT_TRUE(tile_png_ok(solid_png(kTile, 1024, 1)));
  // The limit applies to each side: 1025 by 1 is refused though it has few pixels.
  EXPECT_FALSE(tile_png_ok(solid_png(kTile, 1025, 1)));
  // 30 bytes end inside the PNG header chunk, which runs to byte 33.
  EXPECT_FALSE(tile_png_ok(tile.substr(0, 30)));
  EXPECT_FALSE(tile_png_ok("<html>Not Found</html>"));
}

TEST(MapTiles, DrawnUnderTheLinesCachedOnDiskAndKeptOffline) {
  Cache cache;
  TempDir served;
  TileRange r = range_of(kLisbon);
  write_tiles(served.path(), r, solid_png(kTile));
  // The reference for every "as before" comparison in this test.
  const std::string today = plain_drawing(kLisbon);
  {
    // Leaves a snapshot without tiles in the cache, so that the first request with tiles meets an
    // outdated file.
    Env off("FC_MAP_TILE_URL", "");
    ASSERT_TRUE(snapshot(kLisbon));  // cached without tiles
  }
  auto server = std::make_unique<TileServer>(served.path());
  auto url = std::make_unique<Env>("FC_MAP_TILE_URL", server->url_template());
  Env credit("FC_MAP_TILE_ATTRIBUTION", "\u00a9 Test Tiles contributors");

  // The image cached before the service was configured is drawn anew, with the tiles.
  auto first = snapshot(kLisbon);
  ASSERT_TRUE(first) << first.error();
  Image img = decode(*first);
  ASSERT_EQ(img.width, 320);
  int tile_px = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) tile_px += same(img.at(x, y), kTile);
  // The remainder leaves room for the map's lines and the attribution.
  EXPECT_GT(tile_px, img.width * img.height * 7 / 10) << "the tile colour is the ground";

  // The attribution line is drawn in the bottom-right corner and nowhere else: without it the
  // image differs only there, where its text was.
  {
    Env none("FC_MAP_TILE_ATTRIBUTION", "");
    auto bare = snapshot(kLisbon);
    ASSERT_TRUE(bare);
    Image plain = decode(*bare);
    int outside = 0, text = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        bool corner = y >= img.height - 13 && x >= img.width - 160;
        Rgb a = img.at(x, y);
        // Inside the corner a pixel counts as text when it is dark here and plain tile colour in
        // the image without attribution. That leaves out map lines, which both images share.
        if (!corner) outside += !same(a, plain.at(x, y));
        else text += a.r < 110 && a.g < 110 && a.b < 110 && same(plain.at(x, y), kTile);
      }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(text, 30);
  }

  size_t tiles = static_cast<size_t>((r.x1 - r.x0) * (r.y1 - r.y0));
  EXPECT_EQ(cache.count("map-tiles"), tiles);
  // The versions drawn so far share one file name, so each replaced the one before. The cached one
  // now lacks the attribution, and the next request must notice that.
  EXPECT_EQ(cache.count("map-snapshots"), 1u);
  auto again = snapshot(kLisbon);  // not the cached image without the attribution
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *first);

  // With the service gone, the tiles come from the disk cache: the same image, drawn anew.
  server->stop();
  // Forces a new drawing while the tile folder stays, so the tiles can come from nowhere but the
  // disk.
  fs::remove_all(cache.root() / "map-snapshots");
  auto offline = snapshot(kLisbon);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(*offline == *first);
  EXPECT_EQ(cache.count("map-snapshots"), 1u);

  // Turned off again, the cached image with tiles is not the answer.
  url.reset();
  // The old Env is destroyed first. Assigning straight away would build the new one, then destroy
  // the old, whose destructor would overwrite the new value.
  url = std::make_unique<Env>("FC_MAP_TILE_URL", "");
  auto off = snapshot(kLisbon);
  ASSERT_TRUE(off);
  EXPECT_TRUE(*off == today);
  url.reset();
  // The server is still stopped: the dark image uses the tiles already on disk, so both
  // appearances share them.
  url = std::make_unique<Env>("FC_MAP_TILE_URL", server->url_template());

  // Dark: the tiles as served, dimmed.
  auto dark = snapshot(kLisbon, true);
  ASSERT_TRUE(dark);
  Image dim = decode(*dark);
  // Red is 0.7 * 200 = 140 plus about 10 from the ground. The tolerance of 3 in the count absorbs
  // rounding.
  const Rgb dimmed{150, 52, 124};  // 70% of the tile over the dark ground
  int dim_px = 0;
  for (int y = 0; y < dim.height; ++y)
    for (int x = 0; x < dim.width; ++x) dim_px += same(dim.at(x, y), dimmed, 3);
  EXPECT_GT(dim_px, dim.width * dim.height * 7 / 10);
}

TEST(MapTiles, WithoutUsableTilesTheDrawingStaysAsItWas) {
  Cache cache;
  TileRange r = range_of(kLisbon);
  const std::string today = plain_drawing(kLisbon);

  // The variable set empty turns a built-in service off; unset, the build setting holds.
  {
    Env off("FC_MAP_TILE_URL", "");
    auto a = snapshot(kLisbon);
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a == today);
  }
  // With an address built in, an unset variable would send the test to that service, so this part
  // is left out then.
  if (std::string(kBuiltInTileUrl).empty()) {
    // Otherwise the snapshot from the block above could answer the request.
    fs::remove_all(cache.root());
    Env unset("FC_MAP_TILE_URL", std::nullopt);
    auto a = snapshot(kLisbon);
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a == today);
    EXPECT_FALSE(fs::exists(cache.root() / "map-tiles"));
  }

  // Served but unusable: nothing found, not a picture, too large, too many pixels, and real
  // tiles at an address that is not http.
  std::string huge = noise_png(1024, 1024);
  // Makes sure the size row tests the byte limit; a smaller file would prove nothing about it.
  ASSERT_GT(huge.size(), kMaxTileBytes);
  struct Case {
    const char* what;
    std::optional<std::string> body;  // nullopt: no file, a 404
  };
  const Case cases[] = {
      {"404", std::nullopt},
      {"garbage", std::string("<html>tile server error</html>")},
      {"over the size cap", huge},
      {"over the pixel cap", solid_png(kTile, 2048, 2048)},
  };
  for (const auto& c : cases) {
    // A clean cache for each row, or the counts of 0 and the drawing could be decided by an
    // earlier one.
    fs::remove_all(cache.root());
    TempDir served;
    if (c.body) write_tiles(served.path(), r, *c.body);
    // Declared after served, so the server ends before its folder is removed.
    TileServer server(served.path());
    Env url("FC_MAP_TILE_URL", server.url_template());
    auto a = snapshot(kLisbon);
    ASSERT_TRUE(a) << c.what;
    EXPECT_TRUE(*a == today) << c.what;
    EXPECT_EQ(cache.count("map-tiles"), 0u) << c.what;
    // The plain drawing is returned but not stored while a service is configured and its tiles
    // failed.
    EXPECT_EQ(cache.count("map-snapshots"), 0u) << c.what << ": a later request tries the tiles again";
  }
  {
    fs::remove_all(cache.root());
    TempDir local;
    write_tiles(local.path(), r, solid_png(kTile));
    // The tiles exist and are readable, so the plain result shows that the scheme was refused.
    Env url("FC_MAP_TILE_URL", "file://" + local.str() + "/{z}/{x}/{y}.png");
    auto a = snapshot(kLisbon);
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a == today);
  }

  // A service that takes the connection and never answers: the time-out ends the wait.
  {
    fs::remove_all(cache.root());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever calls accept. The system completes connections into the queue by itself, so a
    // client connects and then waits for an answer in vain.
    ASSERT_EQ(::listen(fd, 64), 0);
    // Binding to port 0 let the system choose; this reads back which port it took.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    Env url("FC_MAP_TILE_URL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/{z}/{x}/{y}.png");
    // Running out of time on tiles still yields the plain drawing, not an error. The socket is
    // closed before the ASSERT, which would leave the function early.
    auto s = snapshot(kLisbon, false, 2.0);
    ::close(fd);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(*s == today);
  }
}

TEST(MapTiles, AMissingTileLeavesOnlyItsSquareAsBefore) {
  Cache cache;
  TileRange r = range_of(kLisbon);
  // With a single column there would be no missing part to look at.
  ASSERT_GE(r.x1 - r.x0, 2);
  TempDir served;
  // Only the western column of tiles is served.
  write_tiles(served.path(), {r.z, r.x0, r.x0 + 1, r.y0, r.y1}, solid_png(kTile));
  TileServer server(served.path());
  Env url("FC_MAP_TILE_URL", server.url_template());
  Env credit("FC_MAP_TILE_ATTRIBUTION", "Test Tiles");

  auto s = snapshot(kLisbon);
  ASSERT_TRUE(s) << s.error();
  Image img = decode(*s), today = decode(plain_drawing(kLisbon));
  double side = kWorld / std::ldexp(1.0, r.z);
  // The right edge of the first tile column in image pixels. Here it lies about 3,362 units into a
  // frame of 12,876, so 3,362 / 12,876 * 320 gives 84.
  int edge = static_cast<int>(std::round(((r.x0 + 1) * side - kLisbon.x) / kLisbon.w * kLisbon.width));
  ASSERT_GT(edge, 0);
  ASSERT_LT(edge, img.width);
  int west_tile = 0, west = 0, east_same = 0, east = 0;
  // The bottom 14 rows are left out because the attribution is drawn there, and it would differ
  // from the plain drawing.
  for (int y = 0; y < img.height - 14; ++y)
    for (int x = 0; x < img.width; ++x) {
      if (x < edge) {
        ++west;
        west_tile += same(img.at(x, y), kTile);
      } else {
        ++east;
        east_same += same(img.at(x, y), today.at(x, y));
      }
    }
  EXPECT_GT(west_tile, west * 7 / 10);
  // Exact equality: where a tile is missing, the pixels match the drawing without tiles.
  EXPECT_EQ(east_same, east);
  EXPECT_EQ(cache.count("map-tiles"), static_cast<size_t>(r.y1 - r.y0));
  // A map with gaps is not stored, so a later request can try the missing tiles again, while those
  // that did arrive are kept on disk.
  EXPECT_EQ(cache.count("map-snapshots"), 0u);
}

}  // namespace
}  // namespace fc::mapsnap
