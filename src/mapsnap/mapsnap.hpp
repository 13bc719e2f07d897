#pragma once
// Map snapshots for the pages: a rectangle of the Web-Mercator map plane (2^28 map points on
// each side of the world) drawn as a PNG by the map bridge and kept in the app cache folder's
// "map-snapshots", one file per rectangle, size and appearance, at most 400 files.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace fc::shell {
class Host;
}

namespace fc::mapsnap {

inline constexpr const char* kBadFrame = "bad map frame";
inline constexpr const char* kUnavailable = "map unavailable";
inline constexpr size_t kMaxFiles = 400;

// "<x>_<y>_<w>_<h>_<width>x<height>_<d|l>.png", each map value rounded to the nearest
// integer with halves away from zero.
std::string file_name(uint32_t width, uint32_t height, bool dark, double x, double y, double w, double h);

// The PNG bytes in standard base64. A file already in the cache is answered without drawing;
// otherwise the bridge draws it (waiting up to `timeout_seconds`) and the file is stored,
// whole or not at all, and the folder pruned. With a tile service configured (tiles.hpp) the
// tiles are fetched first, within half the time-out, and drawn under the lines; a tile that
// cannot be had leaves its square drawn as without the service, and such an image is answered
// but not stored, so that a later request tries its tiles again. Errors: "bad map frame" unless x, y, w, h are
// finite and within ±2^30, w and h above 0 and width and height 1..2000; "map unavailable"
// when nothing was drawn in time; the resolver's text when there is no cache folder.
Result<std::string> map_snapshot(shell::Host* host, uint32_t width, uint32_t height, bool dark, double x, double y,
                                 double w, double h, double timeout_seconds = 20.0);

// Keeps the newest `keep` files of the folder by modification time; entries whose time cannot
// be read are neither counted nor removed. Failures are ignored.
void prune(const std::filesystem::path& folder, size_t keep = kMaxFiles);

}  // namespace fc::mapsnap
