#pragma once
// The raster tiles drawn under a map snapshot's lines, from an XYZ tile service when one is
// configured: FC_MAP_TILE_URL (the environment, else the build setting of the same name) is
// the address template with "{z}", "{x}" and "{y}", and FC_MAP_TILE_ATTRIBUTION the line the
// service asks to be shown with its tiles. Unset or empty, no tile is fetched and the map is
// drawn as before.
//
// Tiles are kept in the app cache folder's "map-tiles", one file per template, zoom, column
// and row, written whole or not at all, at most 2,000 files (the newest by modification time).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fc::mapsnap {

inline constexpr size_t kMaxTileFiles = 2000;
inline constexpr uint64_t kMaxTileBytes = 2 * 1024 * 1024;  // a tile's body, on the wire and on disk
inline constexpr int kMaxTileSide = 1024;                   // pixels; larger pictures are refused
inline constexpr int kMaxZoom = 19;
inline constexpr std::chrono::milliseconds kTileTimeout{8000};

struct TileSource {
  std::string url_template;
  std::string attribution;
};

// The configured service, or nullopt when none is set or the template is not usable.
std::optional<TileSource> tile_source();

// An http or https address with "{z}", "{x}" and "{y}" and no white space or control
// characters.
bool usable_template(std::string_view url_template);

// The template with its placeholders replaced by the numbers; nothing else goes into it.
std::string tile_url(std::string_view url_template, int z, uint32_t x, uint32_t y);

// The zoom whose tiles (256 pixels a side) come nearest to one tile pixel per image pixel for
// a frame `w` map points wide drawn `width` pixels wide, within 0..19.
int tile_zoom(double w, uint32_t width);

// A tile's bytes are a PNG whose header gives a size of 1..1024 pixels a side.
bool tile_png_ok(std::string_view bytes);

struct TileLayer {
  // width × height pixels in cairo's ARGB32 form, rows of width × 4 bytes; transparent
  // where no tile was drawn.
  std::vector<unsigned char> argb;
  int needed = 0;  // tiles covering the frame
  int drawn = 0;   // of them, drawn from the cache or the service
};

// The tiles covering the frame, read from `folder` or fetched (tiles fetched are stored
// there). Fetching stops at `deadline`; a tile that fails, times out or is not a usable PNG
// is left out.
TileLayer tile_layer(const TileSource& source, const std::filesystem::path& folder, uint32_t width, uint32_t height,
                     double x, double y, double w, double h, std::chrono::steady_clock::time_point deadline);

}  // namespace fc::mapsnap
