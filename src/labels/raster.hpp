#pragma once
// Brother QL raster jobs for printers with a 720-dot head (the QL-500 to QL-820 class): a
// label given as rows of dots becomes the complete byte stream of one print job. Pure: no
// state is read or written.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "labels/labelprinter.hpp"

namespace fc::raster {

// Dots across the print head, and the bytes of one raster line that cover them.
inline constexpr uint32_t kHeadDots = 720;
inline constexpr uint32_t kLineBytes = kHeadDots / 8;

struct RasterOptions {
  bool auto_cut = true;      // ESC i M 0x40
  bool cut_at_end = true;    // ESC i K 0x08
  bool high_quality = true;  // print-information flags 0xCE instead of 0x8E
  uint8_t cut_every = 1;     // ESC i A; 0 counts as 1
};

// One raster row: one value per printable dot across the tape, true for a printed dot. The
// first row leaves the printer first.
using Row = std::vector<bool>;

// The job for `rows` on the roll `geometry`; its length is 241 + 93 x rows. Fails, without
// building anything, with one of the sentences "nothing to print", the wide-format sentence
// for rolls wider than the head, or the row-width sentence when a row does not hold exactly
// geometry.dots values.
Result<std::vector<uint8_t>> encode(const std::vector<Row>& rows, const labelprinter::RollGeometry& geometry,
                                    const RasterOptions& options);

}  // namespace fc::raster
