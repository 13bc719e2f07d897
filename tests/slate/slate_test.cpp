#include "slate/slate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/slate_media.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/cam_meta.hpp"

namespace fc::slate {
namespace {

TEST(SlateLinePoints, Table) {
  struct Case {
    const char* text;
    double aspect;
    LinePoints want;
  };
  const Case cases[] = {
      {"SCENE TAKE ROLL", 5, {22, 0}},
      {"scene scene", 5, {8, 0}},
      {"SCENE: 4", 5, {8, 0}},
      {"SCENES", 5, {0, 0}},
      {"01:02:03:04", 1, {14, 14}},
      {"01:02:03:04A", 1, {14, 14}},
      {"1:2:3:4", 1, {0, 0}},
      {"A001C003", 1, {10, 10}},
      {"AOO1", 1, {10, 10}},
      {"AOOO", 1, {0, 0}},
      {"A00123", 1, {0, 0}},
      {"12/05/24", 1, {8, 8}},
      {"12-05-24", 1, {8, 8}},
      {"12 05 2023", 1, {8, 8}},
      {"12 05 24", 1, {10, 10}},  // the frame rate wins over the spaced date
      {"40 40 2023", 1, {0, 0}},
      {"23.976", 1, {10, 10}},
      {"25", 1, {10, 10}},
      {"12A", 1, {6, 6}},
      {"12J", 1, {0, 0}},
      {"7", 1, {2, 0}},
      {"12/05/24 01:02:03:04 A001", 1, {24, 32}},       // patterns capped at 24, pattern points not
      {"TAKE 12/05/24 01:02:03:04 A001", 1, {32, 32}},  // keywords on top of the cap
      {"12345658", 1, {10, 10}},                        // run-together timecode
      {"12345658 X", 1, {0, 0}},
      {"\"AB\"", 1, {4, 0}},
      {"B1:02:03:04", 3, {8, 0}},  // large code with a colon
      {"", 1, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_points(c.text, c.aspect), c.want) << c.text;
}

TextLine line(const char* t, double x, double y, double w = 0.1, double h = 0.02, float conf = 0.9f) {
  return {t, x, y, w, h, conf};
}

TEST(SlateScore, ClusterSeedMarginAndBonuses) {
  // Nothing scores: 0 and no box.
  auto none = score({line("hello", 0.1, 0.1), line("world", 0.5, 0.5)}, 16.0 / 9);
  EXPECT_EQ(none.score, 0u);
  EXPECT_FALSE(none.box);
  EXPECT_FALSE(score({}, 1).box);

  // Equal top points: the first line seeds; the far one stays out.
  auto tie = score({line("TAKE", 0.1, 0.1), line("SCENE", 0.8, 0.8)}, 1);
  ASSERT_TRUE(tie.box);
  EXPECT_EQ(tie.score, 8u);
  EXPECT_DOUBLE_EQ(tie.box->x, 0.1);

  // Tiny lines 6 % apart still join (the margin never falls below 0.06).
  auto joined = score({line("TAKE", 0.1, 0.1, 0.05, 0.005), line("SCENE", 0.205, 0.1, 0.05, 0.005)}, 1);
  EXPECT_EQ(joined.score, 16u);
  auto apart = score({line("TAKE", 0.1, 0.1, 0.05, 0.005), line("SCENE", 0.22, 0.1, 0.05, 0.005)}, 1);
  EXPECT_EQ(apart.score, 8u);

  // Five short lines with patterns in a small box: both bonuses (10 + 8).
  std::vector<TextLine> board = {line("SCENE 12A", 0.1, 0.1), line("TAKE 3", 0.1, 0.13), line("A001", 0.1, 0.16),
                                 line("01:02:03:04", 0.1, 0.19), line("12/05/24", 0.1, 0.22)};
  // Image aspect 0.4 keeps every line aspect below the large-code limit.
  EXPECT_EQ(score(board, 0.4).score, 14u + 8 + 10 + 14 + 8 + 10 + 8);
  // Three short lines: only the 10.
  std::vector<TextLine> three(board.begin(), board.begin() + 3);
  EXPECT_EQ(score(three, 0.4).score, 14u + 8 + 10 + 10);
  // Spread over a third of the frame: neither.
  std::vector<TextLine> wide = {line("SCENE 12A", 0.1, 0.1, 0.1, 0.1), line("TAKE 3", 0.55, 0.1, 0.1, 0.1),
                                line("A001", 0.1, 0.55, 0.1, 0.1), line("12/05/24", 0.55, 0.55, 0.1, 0.1)};
  EXPECT_EQ(score(wide, 0.4).score, 14u + 8 + 10 + 8);
  // Low confidence: no pattern points, no bonus.
  std::vector<TextLine> unsure = three;
  for (auto& l : unsure) l.confidence = 0.3f;
  EXPECT_EQ(score(unsure, 0.4).score, 14u + 8 + 10);
}

TEST(SlateGeometry, ChooseRefineCrop) {
  Rect text{0.3, 0.3, 0.2, 0.2};
  // 69 % of the text box covered: not a candidate; over 8 × its area: not a candidate.
  EXPECT_FALSE(choose_board(text, {{0.3, 0.3, 0.2, 0.138}}));
  EXPECT_FALSE(choose_board(text, {{0.0, 0.0, 0.9, 0.9}}));
  auto two = choose_board(text, {{0.2, 0.2, 0.5, 0.5}, {0.25, 0.25, 0.3, 0.3}, {0.8, 0.8, 0.1, 0.1}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Rect{0.25, 0.25, 0.3, 0.3}));
  EXPECT_FALSE(choose_board({0.3, 0.3, 0, 0.2}, {{0.2, 0.2, 0.5, 0.5}}));

  Rect corner = refine_region({0.9, 0.9, 0.1, 0.1});
  EXPECT_NEAR(corner.x, 0.82, 1e-9);
  EXPECT_NEAR(corner.y, 0.82, 1e-9);
  EXPECT_NEAR(corner.w, 0.18, 1e-9);
  EXPECT_NEAR(corner.h, 0.18, 1e-9);
  Rect centre = refine_region({0.475, 0.4, 0.05, 0.2});
  EXPECT_NEAR(centre.w, 0.2, 1e-9);
  EXPECT_NEAR(centre.x + centre.w / 2, 0.5, 1e-9);

  const Rect texts[] = {{0, 0, 1, 1}, {0.9, 0.9, 0.3, 0.3}, {-0.2, -0.1, 0.3, 0.2}, {0.4, 0.4, 0.1, 0.05}};
  for (const auto& t : texts)
    for (const auto& b : {std::optional<Rect>{}, std::optional<Rect>{Rect{0.1, 0.9, 0.95, 0.4}}}) {
      Rect c = board_crop_box(t, b);
      EXPECT_GE(c.x, 0);
      EXPECT_GE(c.y, 0);
      EXPECT_LE(c.x + c.w, 1 + 1e-12);
      EXPECT_LE(c.y + c.h, 1 + 1e-12);
    }
  Rect plain = board_crop_box({0.4, 0.4, 0.2, 0.1}, std::nullopt);
  EXPECT_NEAR(plain.x, 0.37, 1e-9);
  EXPECT_NEAR(plain.y, 0.355, 1e-9);
  EXPECT_NEAR(plain.h, 0.16, 1e-9);
}

TEST(SlateTextLines, ParsesSortsAndMergesTileDuplicates) {
  std::string answer =
      "0.10000\t0.10000\t0.20000\t0.05000\t0.700\tSCENE 12\n"
      "0.10500\t0.10000\t0.20000\t0.05000\t0.900\tSCENE 12A\n"
      "0.70000\t0.70000\t0.20000\t0.05000\t0.800\tSCENE 12\n"
      "bad\t0.1\t0.1\t0.1\t0.5\tx\n"
      "0.1\t0.1\t0.1\t0.1\t0.5\t   \n"
      "0.1\t0.1\t0.1\t0.1\n"
      "0.20000\t0.20000\t0.10000\t0.05000\t0.900\tTAKE\t3\n";
  auto lines = parse_text_lines(answer);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "SCENE 12A");  // the longer text of the two overlapping tiles
  EXPECT_EQ(lines[1].text, "TAKE\t3");
  EXPECT_EQ(lines[2].text, "SCENE 12");  // same text far away is kept
  EXPECT_DOUBLE_EQ(lines[2].x, 0.7);

  auto rects = parse_rects("0.1\t0.2\t0.3\t0.4\t0.9\n0.1\tx\t0.2\t0.3\n0.1\tx\t0.2\t0.3\t0.4\n");
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[1], (Rect{0.1, 0.2, 0.3, 0.4}));
}

TEST(SlateRecognition, GeneratedBoardIsReadAndChosenOverTheQrSquare) {
  const std::string board = test::slate_board_png();
  ASSERT_FALSE(board.empty());
  auto s = thumbnail::look_at(board);
  ASSERT_TRUE(s.box);
  EXPECT_GE(s.score, 15u);
  const double* b = test::kBoardBox;
  EXPECT_GE(s.box->x, b[0]);
  EXPECT_GE(s.box->y, b[1]);
  EXPECT_LE(s.box->x + s.box->w, b[0] + b[2]);
  EXPECT_LE(s.box->y + s.box->h, b[1] + b[3]);

  auto rects = board_rects(board);
  ASSERT_FALSE(rects.empty());
  for (const auto& r : rects) {
    EXPECT_GE(r.x, 0);
    EXPECT_LE(r.x + r.w, 1);
  }
  auto chosen = choose_board(*s.box, rects);
  ASSERT_TRUE(chosen);
  EXPECT_NEAR(chosen->x, b[0], 0.02);
  EXPECT_NEAR(chosen->w, b[2], 0.03);

  // A test pattern frame is no slate: its burned-in clock ("00:00:00.000") counts as a large
  // code (8 points), which stays far below the 15 a slate needs. An unreadable file gives no
  // lines and no rectangles.
  test::TempDir tmp;
  const std::string frame = (tmp / "frame.png").string();
  ASSERT_EQ(std::system(
                ("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=960x540 -frames:v 1 " + frame).c_str()),
            0);
  EXPECT_LT(thumbnail::look_at(frame).score, 15u);
  EXPECT_FALSE(text_lines((tmp / "missing.png").string(), 1));
  EXPECT_TRUE(board_rects((tmp / "missing.png").string()).empty());
  EXPECT_EQ(thumbnail::look_at((tmp / "missing.png").string()).score, 0u);
}

}  // namespace
}  // namespace fc::slate
