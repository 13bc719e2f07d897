#pragma once
// GPS tracks and telemetry: GoPro GPMF telemetry, DJI subtitle sidecars and the container's
// ISO 6709 location tags, with the small functions around them. All are pure over bytes,
// text and lists (only the subtitle reader touches the file system), never fail, and never
// read outside their input: every position is checked for finite, in-range values.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fc::gps {

// Latitude (north positive), longitude (east positive), altitude in metres (0 when missing).
using Point = std::array<double, 3>;

struct Location {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;
};

inline constexpr uint64_t kMaxSrtBytes = 64ull * 1024 * 1024;

// Finite, |lat| <= 90, |lon| <= 180, and not the 0, 0 of a missing fix.
bool valid_position(double lat, double lon);

using KlvVisitor =
    std::function<void(std::string_view key, char type, uint8_t size, uint16_t repeat, std::string_view payload)>;
// Calls `visit` once per non-padding item; each payload is cut at the end of the input.
void klv_walk(std::string_view bytes, const KlvVisitor& visit);
// Up to `count` values of the sample type from the start of the payload; empty for an
// unknown type.
std::vector<double> read_numbers(char type, std::string_view payload, size_t count);
// The GPS points of a GoPro telemetry stream, in stream order.
std::vector<Point> parse_gpmf(std::string_view bytes);

// The DJI subtitle file beside the clip: stem + ".SRT", else stem + ".srt".
std::optional<std::string> srt_sidecar(const std::string& clip_path);
// The flight's points in file order; empty when the file cannot be read, is larger than
// 64 MiB, is not a regular file or holds no positions.
std::vector<Point> read_dji_srt(const std::string& path);
// Points of subtitle text.
std::vector<Point> parse_dji_srt(std::string_view text);
// The first number written after the key and a colon.
std::optional<double> bracket_value(std::string_view text, std::string_view key);

// The position of the first location tag that holds a readable ISO 6709 position.
std::optional<Location> location_from_tags(const std::map<std::string, std::string>& tags);
// One signed ISO 6709 component with `degree_digits` digits of whole degrees.
std::optional<double> iso_component(std::string_view component, size_t degree_digits);

// True when some point lies at least `metres` from the first (haversine).
bool spans_distance(const std::vector<Point>& points, double metres);
// At most `max` points, evenly picked with the first and last kept; all rounded (six
// decimals of degrees, one of metres).
std::vector<Point> downsample(const std::vector<Point>& points, size_t max);
// "lat, lon" in the shortest decimal form of each.
std::string format_point(double lat, double lon);

}  // namespace fc::gps
