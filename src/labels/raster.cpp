/*
 * Turns rows of dots into the byte stream of one print job. encode first checks the rows and the
 * roll against the head, then appends the set-up commands, one fixed-size line per row and the
 * final print command. The checks come first because the line loop indexes rows and line bytes
 * without testing bounds.
 */
#include "labels/raster.hpp"

#include <fmt/format.h>

namespace fc::raster {

namespace {

constexpr uint8_t ESC = 0x1B;

void put(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(b);
}

}  // namespace

Result<std::vector<uint8_t>> encode(const std::vector<Row>& rows, const labelprinter::RollGeometry& g,
                                    const RasterOptions& o) {
  if (rows.empty()) return err("nothing to print");
  // Widened to 64 bits so the sum cannot wrap. A 62 mm roll needs 696 + 12 = 708 dots and fits; a
  // 102 mm roll needs 1176 and fails.
  if (static_cast<uint64_t>(g.dots) + g.offset > kHeadDots)
    return err(
        fmt::format("a {} mm roll needs a wide-format QL (1296-dot head); this build encodes for the              "
                    "720-dot QL-500..QL-820 class",
                    g.width_mm));
  for (const auto& r : rows)
    if (r.size() != g.dots)
      return err(
          fmt::format("every row must be {} dots wide for {} mm media, found one of {}", g.dots, g.width_mm, r.size()));

  std::vector<uint8_t> out;
  // Each row takes 93 bytes: a 3-byte header and 90 bytes of dots.
  out.reserve(rows.size() * 93 + 512);
  put(out, {ESC, 'i', 'a', 0x01});   // raster mode
  out.insert(out.end(), 200, 0x00);  // invalidate
  put(out, {ESC, '@'});              // initialise
  put(out, {ESC, 'i', 'a', 0x01});   // raster mode again
  // The row count is sent low byte first: 991 rows (0x03DF) go out as DF 03 00 00.
  const uint32_t n = static_cast<uint32_t>(rows.size());
  put(out, {ESC, 'i', 'z',  // print information
            static_cast<uint8_t>(o.high_quality ? 0xCE : 0x8E), static_cast<uint8_t>(g.die_cut ? 0x0B : 0x0A),
            g.width_mm, g.length_mm, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24), 0x00, 0x00});
  put(out, {ESC, 'i', 'M', static_cast<uint8_t>(o.auto_cut ? 0x40 : 0x00)});
  put(out, {ESC, 'i', 'A', o.cut_every < 1 ? uint8_t{1} : o.cut_every});
  put(out, {ESC, 'i', 'K', static_cast<uint8_t>(o.cut_at_end ? 0x08 : 0x00)});
  // Continuous tape gets a feed margin of 35 dots, die-cut labels none.
  const uint16_t margin = g.die_cut ? 0 : 35;
  put(out, {ESC, 'i', 'd', static_cast<uint8_t>(margin), static_cast<uint8_t>(margin >> 8)});

  // Dot i lands at head position offset + dots - 1 - i (the row is mirrored onto the head);
  // position p is bit 7 - p % 8 of byte p / 8.
  const uint32_t top = g.offset + g.dots - 1;
  for (const auto& r : rows) {
    put(out, {0x67, 0x00, static_cast<uint8_t>(kLineBytes)});
    // Kept as an index, not a pointer, so it stays valid if the vector reallocates.
    const size_t line = out.size();
    out.insert(out.end(), kLineBytes, 0x00);
    for (uint32_t i = 0; i < g.dots; ++i) {
      if (!r[i]) continue;
      const uint32_t p = top - i;
      // On a 29 mm roll (offset 6, 306 dots) top is 311: dot 0 sets 0x01 in byte 38, and dot 305
      // at position 6 sets 0x02 in byte 0.
      out[line + p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8));
    }
  }
  out.push_back(0x1A);  // print with feeding
  return out;
}

}  // namespace fc::raster
