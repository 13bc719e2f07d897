/*
 * Builds the tile background of a map snapshot as an ARGB pixel buffer. tile_source decides
 * whether a service is configured; tile_layer picks a zoom, lists the tiles the frame touches,
 * takes them from the disk cache or fetches them on a few threads, and paints them with cairo. The
 * threads share a work counter, a flag and the list of tile bodies, and are joined before painting
 * reads that list. A tile that cannot be had only leaves its square transparent, and the drawn and
 * needed counts let map_snapshot see the gap.
 */
#include "mapsnap/tiles.hpp"

#include <cairo.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/hash.hpp"
#include "config/version.hpp"
#include "mapsnap/mapsnap.hpp"
#include "mapsnap/tile_settings.hpp"

namespace fc::mapsnap {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kWorld = 268435456.0;  // 2^28 map points on each side
constexpr int kFetchers = 4;            // transfers at once, as tile services ask of their users
constexpr int kMostTiles = 256;         // a frame needing more is drawn from a lower zoom

// A variable that is set wins even when it is empty, and an empty address fails usable_template,
// which switches the service off.
std::string setting(const char* name, const char* built_in) {
  if (const char* v = std::getenv(name)) return v;
  return built_in;
}

// The caller makes sure that four bytes exist at this position. Going through uint8_t keeps bytes
// above 0x7f from being sign-extended.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

struct Tile {
  int z;
  uint32_t x, y;  // x wrapped into the world
  bool operator==(const Tile&) const = default;
};

struct Body {
  std::string bytes;
  bool too_big = false;
};

// Called by curl for each piece of the body. A return value other than n makes the transfer fail,
// so the limit also holds for bodies whose size is not announced beforehand.
size_t on_data(char* data, size_t size, size_t count, void* closure) {
  auto* body = static_cast<Body*>(closure);
  size_t n = size * count;
  if (body->bytes.size() + n > kMaxTileBytes) {
    body->too_big = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// Several fetcher threads may arrive at once; call_once lets one initialise curl while the others
// wait for it.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One tile from the service: its body when the answer is 200 and a usable PNG.
std::optional<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout) {
  curl_once();
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  static const std::string agent = std::string("FennelCrag/") + config::kVersion + " (map snapshots)";
  Body body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTileBytes));
  // At least 1, because curl takes 0 as no time-out at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // Keeps curl from using signals for its time-outs, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // curl reports success for an error page as well, so the status is tested separately from the
  // return code.
  if (rc != CURLE_OK || status != 200 || body.too_big || !tile_png_ok(body.bytes)) return std::nullopt;
  return std::move(body.bytes);
}

// The closure is a view of the bytes still unread, shortened after each read. Running out early is
// a read error, which is how a truncated file shows up.
cairo_status_t read_chunk(void* closure, unsigned char* data, unsigned int length) {
  auto* rest = static_cast<std::string_view*>(closure);
  if (rest->size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, rest->data(), length);
  rest->remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

// The decoded tile, or null.
cairo_surface_t* decode(std::string_view png) {
  if (!tile_png_ok(png)) return nullptr;
  // The address of the local parameter is passed, so reading consumes this copy of the view and
  // not the caller's.
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_chunk, &png);
  // On failure cairo returns a surface in an error state rather than null, hence the status test.
  // A good surface belongs to the caller, who must destroy it.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) <= 0 ||
      cairo_image_surface_get_height(s) <= 0) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

// The hash of the address template keeps tiles of different services apart within one folder.
std::string cache_name(const std::string& url_template, const Tile& t) {
  return hex16(xxh64(url_template)) + "_" + std::to_string(t.z) + "_" + std::to_string(t.x) + "_" +
         std::to_string(t.y) + ".png";
}

}  // namespace

std::optional<TileSource> tile_source() {
  TileSource s{setting("FC_MAP_TILE_URL", kBuiltInTileUrl),
               setting("FC_MAP_TILE_ATTRIBUTION", kBuiltInTileAttribution)};
  if (!usable_template(s.url_template)) return std::nullopt;
  return s;
}

// The scheme is compared without regard to case. Spaces and control characters are refused, and
// all three placeholders must appear, as otherwise different tiles would share one address.
bool usable_template(std::string_view t) {
  auto starts = [&](std::string_view p) {
    if (t.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != p[i]) return false;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (char c : t)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return t.find("{z}") != t.npos && t.find("{x}") != t.npos && t.find("{y}") != t.npos;
}

// A single pass from left to right, so inserted numbers are not searched again. "{z}/{x}/{y}.png"
// with 3, 4 and 2 becomes "3/4/2.png", and a repeated placeholder is replaced each time.
std::string tile_url(std::string_view t, int z, uint32_t x, uint32_t y) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    std::string_view rest = t.substr(i);
    if (rest.starts_with("{z}")) out += std::to_string(z);
    else if (rest.starts_with("{x}")) out += std::to_string(x);
    else if (rest.starts_with("{y}")) out += std::to_string(y);
    else {
      out += t[i++];
      continue;
    }
    i += 3;
  }
  return out;
}

int tile_zoom(double w, uint32_t width) {
  if (!(w > 0) || width == 0) return 0;
  // At zoom z a tile pixel is 2^28 / (256 × 2^z) map points; one per image pixel is w / width.
  double z = std::log2(width / w * kWorld / 256.0);
  // Rounded to the nearest zoom. The whole world at 1024 pixels gives log2(1024 / 256) = 2; at 400
  // pixels it gives about 0.64, hence zoom 1 with its tiles shrunk a little.
  return static_cast<int>(std::clamp(std::round(z), 0.0, double(kMaxZoom)));
}

// Looks only at the header: 8 signature bytes and the 25-byte IHDR chunk make the minimum of 33,
// with the width at byte 16 and the height at byte 20. This bounds the picture's size before cairo
// allocates pixels for it; damage further in shows up in decode.
bool tile_png_ok(std::string_view b) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  if (b.size() < 33 || b.size() > kMaxTileBytes || b.substr(0, 8) != kSignature || b.substr(12, 4) != "IHDR")
    return false;
  uint32_t width = be32(b, 16), height = be32(b, 20);
  return width >= 1 && height >= 1 && width <= kMaxTileSide && height <= kMaxTileSide;
}

TileLayer tile_layer(const TileSource& source, const fs::path& folder, uint32_t width, uint32_t height, double x,
                     double y, double w, double h, Clock::time_point deadline) {
  TileLayer layer;
  int z = tile_zoom(w, width);
  // Gives half-open tile ranges. Rows are cut to the world, but columns are not, since the map
  // repeats sideways. At zoom 2, x = -10 with w = 20 gives columns -1 and 0.
  auto span = [&](int zoom) {
    double side = kWorld / std::ldexp(1.0, zoom);
    int64_t n = int64_t(1) << zoom;
    int64_t x0 = static_cast<int64_t>(std::floor(x / side)), x1 = static_cast<int64_t>(std::ceil((x + w) / side));
    int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(y / side)));
    int64_t y1 = std::min<int64_t>(n, static_cast<int64_t>(std::ceil((y + h) / side)));
    return std::make_tuple(side, n, x0, x1, y0, y1);
  };
  // Each step down doubles the side of a tile, so a large frame soon falls within the limit.
  while (z > 0) {
    auto [side, n, x0, x1, y0, y1] = span(z);
    if ((x1 - x0) * std::max<int64_t>(0, y1 - y0) <= kMostTiles) break;
    --z;
  }
  auto [side, n, x0, x1, y0, y1] = span(z);
  // A frame wholly above or below the world returns an empty layer with both counts 0, which
  // map_snapshot treats as complete.
  if (y1 <= y0 || x1 <= x0 || (x1 - x0) * (y1 - y0) > kMostTiles) return layer;

  // The tiles to draw, each world copy of a tile drawn from one fetch.
  std::vector<Tile> unique;
  for (int64_t ty = y0; ty < y1; ++ty)
    for (int64_t tx = x0; tx < x1; ++tx) {
      // In C++ the remainder of a negative number is negative, hence the added n: at zoom 2,
      // column -1 becomes 3.
      Tile t{z, static_cast<uint32_t>(((tx % n) + n) % n), static_cast<uint32_t>(ty)};
      if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
    }
  // Runs parallel to unique; an empty entry means the tile is not available.
  std::vector<std::string> bytes(unique.size());
  std::vector<size_t> missing;
  for (size_t i = 0; i < unique.size(); ++i) {
    auto cached = read_regular_file(folder / cache_name(source.url_template, unique[i]), kMaxTileBytes);
    // A cached file that fails the check is fetched again like a missing one.
    if (cached && tile_png_ok(*cached)) bytes[i] = std::move(*cached);
    else missing.push_back(i);
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> stored{false};
  auto fetcher = [&] {
    // The atomic counter hands every index to one thread only, so each entry of bytes has a single
    // writer and needs no lock.
    for (size_t k; (k = next++) < missing.size();) {
      // Measured anew for every tile, so no transfer starts after the deadline and a late one gets
      // just the time that remains.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      size_t i = missing[k];
      auto body =
          fetch(tile_url(source.url_template, unique[i].z, unique[i].x, unique[i].y), std::min(left, kTileTimeout));
      if (!body) continue;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (!ec && write_file_atomic(folder / cache_name(source.url_template, unique[i]), *body, {.sync = false}))
        stored = true;
      // Comes after the write, which still needs the body. The tile is used even when it could not
      // be stored.
      bytes[i] = std::move(*body);
    }
  };
  std::vector<std::thread> fetchers;
  for (int i = 0; i < std::min<int>(kFetchers, static_cast<int>(missing.size())); ++i) fetchers.emplace_back(fetcher);
  // After the joins no thread touches bytes or stored, so the code below reads them without
  // locking.
  for (auto& t : fetchers) t.join();
  if (stored) prune(folder, kMaxTileFiles);

  const int stride = static_cast<int>(width) * 4;
  // Zero is fully transparent, so squares without a tile stay empty. The surface draws straight
  // into this buffer, which therefore must not be resized while the surface exists.
  layer.argb.assign(static_cast<size_t>(stride) * height, 0);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      layer.argb.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height), stride);
  cairo_t* cr = cairo_create(surface);
  std::vector<cairo_surface_t*> decoded(unique.size(), nullptr);
  for (size_t i = 0; i < unique.size(); ++i) decoded[i] = bytes[i].empty() ? nullptr : decode(bytes[i]);
  // Tile edges are put on whole pixels, so neighbours meet without a seam.
  auto px = [&](double map_x) { return std::round((map_x - x) / w * width); };
  auto py = [&](double map_y) { return std::round((map_y - y) / h * height); };
  for (int64_t ty = y0; ty < y1; ++ty)
    for (int64_t tx = x0; tx < x1; ++tx) {
      // Counts squares, not distinct tiles: a tile that shows in two world copies is counted
      // twice, and drawn counts the same way.
      ++layer.needed;
      Tile t{z, static_cast<uint32_t>(((tx % n) + n) % n), static_cast<uint32_t>(ty)};
      // Always found, because the first pass built unique from the same ranges with the same
      // wrapping.
      size_t i = static_cast<size_t>(std::find(unique.begin(), unique.end(), t) - unique.begin());
      cairo_surface_t* tile = decoded[i];
      if (!tile) continue;
      double left = px(tx * side), right = px((tx + 1) * side), top = py(ty * side), bottom = py((ty + 1) * side);
      if (right <= left || bottom <= top) {
        ++layer.drawn;  // narrower than a pixel: nothing of it shows
        continue;
      }
      cairo_save(cr);
      // The clip confines the paint to this square; with the padded pattern below, the paint would
      // otherwise cover the whole image.
      cairo_rectangle(cr, left, top, right - left, bottom - top);
      cairo_clip(cr);
      cairo_translate(cr, left, top);
      // Fits the tile to its square whatever its pixel size: a 256-pixel tile on a 200-pixel
      // square is scaled by 0.78125.
      cairo_scale(cr, (right - left) / cairo_image_surface_get_width(tile),
                  (bottom - top) / cairo_image_surface_get_height(tile));
      cairo_set_source_surface(cr, tile, 0, 0);
      // Repeats the border pixels outward, so smoothing at the edge does not blend in transparency
      // and leave a faint seam.
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_restore(cr);
      ++layer.drawn;
    }
  for (auto* s : decoded)
    if (s) cairo_surface_destroy(s);
  cairo_destroy(cr);
  // Completes pending drawing into layer.argb before the surface goes and the buffer is handed to
  // the caller.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return layer;
}

}  // namespace fc::mapsnap
