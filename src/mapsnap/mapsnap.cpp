/*
 * Answers a request for a map rectangle with a base64 PNG, from the disk cache when it can.
 * map_snapshot checks the frame, looks for a usable cached file, otherwise has tile_layer prepare
 * the background and the map bridge draw the picture, then stores complete images and prunes the
 * folder. A tag inside the PNG ties a stored image to the tile service it was drawn with. The
 * command at the end exposes this to the pages, and prune also serves the tile cache.
 */
#include "mapsnap/mapsnap.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/command.hpp"
#include "bridges/map.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/hash.hpp"
#include "mapsnap/tiles.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::mapsnap {

namespace fs = std::filesystem;

namespace {

constexpr double kLimit = 1073741824.0;  // 2^30 map points: four worlds either way
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
// The length is given explicitly because the text starts with NUL bytes, at which a plain C string
// would end.
constexpr std::string_view kPngEnd{"\0\0\0\0IEND\xae\x42\x60\x82", 12};

// isfinite turns away NaN and infinities. The limits also keep the rounding in file_name and the
// casts to int32_t for the bridge within range.
bool valid_frame(uint32_t width, uint32_t height, double x, double y, double w, double h) {
  auto in_range = [](double v) { return std::isfinite(v) && std::fabs(v) <= kLimit; };
  return in_range(x) && in_range(y) && in_range(w) && in_range(h) && w > 0 && h > 0 && width >= 1 && width <= 2000 &&
         height >= 1 && height <= 2000;
}

// A whole PNG: its signature at the start and its end chunk at the end. Anything else in the
// cache (a file torn by a crash, a stray file) is drawn anew.
bool whole_png(std::string_view bytes) {
  return bytes.size() >= kPngSignature.size() + kPngEnd.size() && bytes.substr(0, 8) == kPngSignature &&
         bytes.substr(bytes.size() - kPngEnd.size()) == kPngEnd;
}

// The CRC that PNG chunks carry, computed bit by bit. The subtraction gives an all-ones mask when
// the low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Images drawn with a tile service carry the service's tag (its address template and
// attribution) in a text chunk ("fc-tiles"), so a cached image is used only while the same
// service, or none, is configured.
constexpr std::string_view kTagChunk{"tEXtfc-tiles\0", 13};

// Changing either the address or the attribution changes the tag, so older images are drawn anew.
// The newline keeps the two parts apart, as usable_template admits no newline in an address.
// Without a service the tag is empty.
std::string source_tag(const std::optional<TileSource>& source) {
  return source ? hex16(xxh64(source->url_template + "\n" + source->attribution)) : std::string();
}

// Gives an empty string for an image without the chunk, which equals source_tag's answer when no
// service is configured.
std::string tag_of(std::string_view png) {
  size_t at = png.find(kTagChunk);
  if (at == png.npos || at + kTagChunk.size() + 16 > png.size()) return {};
  return std::string(png.substr(at + kTagChunk.size(), 16));
}

// The whole PNG with the tag chunk put before its end chunk.
std::string with_tag(std::string png, const std::string& tag) {
  std::string chunk = std::string(kTagChunk) + tag;
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // A chunk is length, type, data and CRC. The length leaves out the 4 type bytes while the CRC
  // covers them: 13 + 16 = 29 bytes here give a length of 25.
  std::string framed = be(static_cast<uint32_t>(chunk.size() - 4)) + chunk + be(crc32(chunk));
  // Needs a PNG that passed whole_png, since the position is counted back from an end chunk of
  // known size.
  png.insert(png.size() - kPngEnd.size(), framed);
  return png;
}

}  // namespace

// Rectangles that round to the same integers share a file. The tile service is not part of the
// name, so an image drawn with another service replaces the old one.
std::string file_name(uint32_t width, uint32_t height, bool dark, double x, double y, double w, double h) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%lld_%lld_%lld_%lld_%ux%u_%c.png", std::llround(x), std::llround(y), std::llround(w),
                std::llround(h), width, height, dark ? 'd' : 'l');
  return buf;
}

Result<std::string> map_snapshot(shell::Host*, uint32_t width, uint32_t height, bool dark, double x, double y, double w,
                                 double h, double timeout_seconds) {
  if (!valid_frame(width, height, x, y, w, h)) return err(kBadFrame);
  auto cache = dirs::app_cache_dir();
  if (!cache) return err("unknown path");
  fs::path folder = *cache / "map-snapshots";
  fs::path file = folder / file_name(width, height, dark, x, y, w, h);

  std::optional<TileSource> source = tile_source();
  const std::string tag = source_tag(source);
  if (auto cached = read_file(file); cached && whole_png(*cached) && tag_of(*cached) == tag)
    return thumbstore::detail::b64_encode(*cached);

  // The time-out covers tiles and drawing together. With 20 seconds the tiles may use the first
  // 10, and the bridge gets whatever is left when they finish. A time-out that is not finite
  // counts as 0.
  auto start = std::chrono::steady_clock::now();
  auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, 0.0, 86400.0) : 0.0));
  TileLayer tiles;
  if (source) tiles = tile_layer(*source, *cache / "map-tiles", width, height, x, y, w, h, start + budget / 2);
  // Also true without a service, or when the frame touches no tile, as both counts are then 0.
  bool complete = tiles.drawn == tiles.needed;
  double left = std::chrono::duration<double>(start + budget - std::chrono::steady_clock::now()).count();

  uint64_t len = 0;
  unsigned char* png =
      tiles.drawn > 0
          ? fc_map_snapshot_under(static_cast<int32_t>(width), static_cast<int32_t>(height), dark ? 1 : 0, &len, x, y,
                                  w, h, std::max(left, 0.0), tiles.argb.data(), source->attribution.c_str())
          : fc_map_snapshot(static_cast<int32_t>(width), static_cast<int32_t>(height), dark ? 1 : 0, &len, x, y, w, h,
                            std::max(left, 0.0));
  if (!png || len == 0) {
    fc_map_free(png);
    return err(kUnavailable);
  }
  // The bytes are copied out before the bridge's buffer is freed.
  std::string bytes(reinterpret_cast<const char*>(png), len);
  fc_map_free(png);
  if (source && complete && whole_png(bytes)) bytes = with_tag(std::move(bytes), tag);

  std::error_code ec;
  fs::create_directories(folder, ec);
  // Storing is optional: if the folder or the file cannot be written, the image is still answered.
  // Pruning follows only a successful write, the one step that can add a file.
  if (complete && !ec && write_file_atomic(file, bytes)) prune(folder);
  return thumbstore::detail::b64_encode(bytes);
}

void prune(const fs::path& folder, size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code, so one unreadable entry is skipped without ending the walk.
    std::error_code e2;
    auto when = it->last_write_time(e2);
    if (!e2) files.emplace_back(when, it->path());
  }
  if (files.size() <= keep) return;
  // Newest first, so everything from index keep onward is surplus: of 403 files with keep 400, the
  // last three go.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < files.size(); ++i) fs::remove(files[i].second, ec);
}

namespace {

app::CommandResult map_snapshot_cmd(const app::Call& c) {
  auto x = c.arg<double>("x"), y = c.arg<double>("y"), w = c.arg<double>("w"), h = c.arg<double>("h");
  auto width = c.arg<uint32_t>("width"), height = c.arg<uint32_t>("height");
  bool dark = c.arg<bool>("dark");
  // The time-out is not an argument of the command, so the default of 20 seconds applies.
  auto r = map_snapshot(c.host, width, height, dark, x, y, w, h);
  if (!r) return err(r.error());
  return json(std::move(*r));
}

}  // namespace

FC_COMMANDS({{"map_snapshot", map_snapshot_cmd, app::kBackground}});

}  // namespace fc::mapsnap
