/*
 * Checks the raster encoder's printer jobs byte for byte against stored hex fixtures, and its
 * refusals word for word. The golden tests look up a roll's geometry, build rows as wide as its
 * dot count and pass both to a shared helper that encodes and compares. Fixed byte offsets are
 * then probed where a fixture alone would not explain the layout. The tests share no state, so
 * they can run in any order.
 */
#include "labels/raster.hpp"

#include <gtest/gtest.h>

#include "labels/label_support.hpp"

namespace {

using fc::labelprinter::media_for;
using fc::labelprinter::RollGeometry;
using fc::raster::encode;
using fc::raster::RasterOptions;
using fc::raster::Row;
using fc::test::first_difference;
using fc::test::hex_fixture;

// An unknown roll records a failure but does not stop the test, which carries on with a default
// geometry. The casts to int make the message show numbers, since uint8_t streams as a character.
RollGeometry roll(uint8_t w, uint8_t l) {
  auto g = media_for(w, l);
  EXPECT_TRUE(g) << int(w) << "x" << int(l);
  return g.value_or(RollGeometry{});
}

// Dots count from 0, so i must be below dots.
Row only_dot(uint32_t dots, uint32_t i) {
  Row r(dots, false);
  r[i] = true;
  return r;
}

void expect_job(const std::vector<Row>& rows, const RollGeometry& g, const RasterOptions& o,
                const std::string& fixture) {
  auto job = encode(rows, g, o);
  // ASSERT leaves only this helper, not the calling test, so callers that go on to use a job must
  // encode their own.
  ASSERT_TRUE(job.ok()) << job.error();
  auto want = hex_fixture(fixture);
  EXPECT_EQ(*job, want) << fixture << ": " << first_difference(*job, want);
  // A row costs 93 bytes: three of header and 90 of data, one bit for each of 720 head positions.
  // The other 241 are 240 before the first row and one closing byte.
  EXPECT_EQ(job->size(), 241 + 93 * rows.size());
}

TEST(RasterGolden, OneBlankRowOn62mmContinuousIs334Bytes) {
  auto g = roll(62, 0);
  expect_job({Row(696, false)}, g, RasterOptions{}, "continuous-62-one-blank-row.hex");
  auto job = encode({Row(696, false)}, g, RasterOptions{});
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->size(), 334u);
}

TEST(RasterGolden, FirstDotAndLastDotAreMirroredOntoTheHead) {
  auto g = roll(62, 0);
  expect_job({only_dot(696, 0), only_dot(696, 695)}, g, RasterOptions{}, "continuous-62-first-and-last-dot.hex");
  auto job = *encode({only_dot(696, 0)}, g, RasterOptions{});
  const size_t line = 243;          // the one raster line's data, after 0x67 0x00 0x5A
  // Dot 0 lands at 707 because the row is mirrored: 707 = 88 * 8 + 3, so byte 88 holds it, and
  // counting from the high bit 0x80 >> 3 is 0x10.
  EXPECT_EQ(job[line + 88], 0x10);  // head position 707
}

TEST(RasterGolden, DieCut17x54PrintInformationAndNoMargin) {
  Row full(165, true);
  expect_job({full, only_dot(165, 0), only_dot(165, 164)}, roll(17, 54), RasterOptions{},
             "diecut-17x54-three-rows.hex");
}

TEST(RasterGolden, OptionsOffAndCutEvery) {
  RasterOptions off{false, false, false, 5};
  expect_job({Row(306, true)}, roll(29, 0), off, "continuous-29-options-off-cut-every-5.hex");

  // ESC i A sits at bytes 227..230 of every job; cut_every 0 and 1 both give 1.
  for (auto [every, want] : {std::pair<uint8_t, uint8_t>{0, 1}, {1, 1}, {5, 5}, {255, 255}}) {
    RasterOptions o;
    o.cut_every = every;
    auto job = *encode({Row(696, false)}, roll(62, 0), o);
    EXPECT_EQ(std::vector<uint8_t>(job.begin() + 227, job.begin() + 231),
              (std::vector<uint8_t>{0x1B, 0x69, 0x41, want}))
        << int(every);
  }
}

TEST(RasterGolden, FullRowOnEveryRollOfTheTable) {
  const std::pair<uint8_t, uint8_t> rolls[] = {{12, 0},  {29, 0},  {38, 0},  {50, 0},  {54, 0},  {62, 0},
                                               {17, 54}, {17, 87}, {23, 23}, {24, 24}, {29, 42}, {29, 90},
                                               {38, 90}, {39, 48}, {52, 29}, {58, 58}, {62, 29}, {62, 100}};
  for (auto [w, l] : rolls) {
    // Names the roll in failures, which would otherwise all point at the same helper lines.
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(l));
    auto g = roll(w, l);
    expect_job({Row(g.dots, true)}, g, RasterOptions{}, "roll-" + std::to_string(w) + "x" + std::to_string(l) + ".hex");
  }
}

TEST(RasterGolden, LengthIs241Plus93PerRowAndRowCountIsLittleEndian) {
  auto g = roll(62, 100);
  // 70000 is 0x11170, so it needs the third count byte; 1109 is 0x0455 and needs two.
  for (size_t n : {1u, 2u, 1109u, 70000u}) {
    auto job = encode(std::vector<Row>(n, Row(696, false)), g, RasterOptions{});
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job->size(), 241 + 93 * n);
    // The top byte is widened to unsigned before the shift, as shifting it by 24 as an int could
    // reach the sign bit.
    const uint32_t count = (*job)[217] | (*job)[218] << 8 | (*job)[219] << 16 | uint32_t((*job)[220]) << 24;
    EXPECT_EQ(count, n);
    EXPECT_EQ(job->back(), 0x1A);
  }
}

// The cases pin the order of checks: no rows, then an unsupported roll, then row widths. With rows
// of 697 and 1, the first misfit, 697, is reported.
TEST(RasterRefusals, SentencesInTheirOrder) {
  auto wide = roll(102, 0);  // 1164 dots + 12 offset
  const std::string wide_sentence =
      "a 102 mm roll needs a wide-format QL (1296-dot head); this build encodes for the              720-dot "
      "QL-500..QL-820 class";
  struct Case {
    std::vector<Row> rows;
    RollGeometry g;
    std::string want;
  } cases[] = {
      {{}, wide, "nothing to print"},
      {{}, roll(62, 0), "nothing to print"},
      {{Row(5, true)}, wide, wide_sentence},  // refused before any row is looked at
      {{Row(1164, true)},
       roll(102, 51),
       "a 102 mm roll needs a wide-format QL (1296-dot head); this build encodes "
       "for the              720-dot QL-500..QL-820 class"},
      {{Row(695, false)}, roll(62, 0), "every row must be 696 dots wide for 62 mm media, found one of 695"},
      {{Row(696, false), Row(697, false), Row(1, false)},
       roll(62, 0),
       "every row must be 696 dots wide for 62 mm media, found one of 697"},
  };
  for (const auto& c : cases) {
    auto job = encode(c.rows, c.g, RasterOptions{});
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error(), c.want);
  }
  // The sentence carries fourteen spaces between "for the" and "720-dot".
  EXPECT_NE(wide_sentence.find("for the" + std::string(14, ' ') + "720-dot"), std::string::npos);
}

}  // namespace
