// The status item's pixmaps, as the panel receives them. Built only with the desktop shell.
#include <gtest/gtest.h>

#ifdef FC_HAVE_GTK
#include "shell/gtk/icons.hpp"

using fc::shell::gtk::dot_for;
using fc::shell::gtk::draw_icon;
using fc::shell::gtk::Pixmap;

namespace {

// The pixel at a point of the 183 x 160 design canvas: {a, r, g, b}.
std::array<int, 4> at(const Pixmap& p, double x, double y) {
  // At 183 x 160 pixels a canvas point is its own pixel, and fractions are cut off: y 38.75 reads
  // row 38. Points must stay below 183 and 160, or the index leaves the row or the buffer.
  int px = static_cast<int>(x * p.width / 183.0), py = static_cast<int>(y * p.height / 160.0);
  const uint8_t* o = &p.argb[(static_cast<size_t>(py) * p.width + px) * 4];
  return {o[0], o[1], o[2], o[3]};
}

}  // namespace

TEST(TrayIcons, ShapesOfTheKeys) {
  const int w = 183, h = 160;
  Pixmap idle = draw_icon("idle", w, h, 1.0, std::nullopt);
  ASSERT_EQ(idle.argb.size(), size_t{w} * h * 4);
  EXPECT_EQ(at(idle, 128, 80)[0], 255) << "the indicator light";
  EXPECT_EQ(at(idle, 20, 80)[0], 255) << "the outline";
  EXPECT_EQ(at(idle, 90, 80)[0], 0) << "inside the drive";
  EXPECT_EQ(at(idle, 5, 5)[0], 0) << "outside the drawing";
  EXPECT_EQ(at(idle, 20, 80)[1], 255) << "template icons are drawn in the panel's light foreground";

  Pixmap unknown = draw_icon("work-8", w, h, 1.0, std::nullopt);
  EXPECT_EQ(unknown.argb, idle.argb) << "an unknown key shows the idle image";

  Pixmap offline = draw_icon("offline", w, h, 1.0, std::nullopt);
  EXPECT_NEAR(at(offline, 20, 80)[0], 109, 2);
  EXPECT_EQ(at(offline, 128, 80)[0], 0) << "no indicator light";

  // The three points lie inside the bar, left of it, and where the idle image has its light.
  Pixmap work3 = draw_icon("work-3", w, h, 1.0, std::nullopt);
  EXPECT_EQ(at(work3, 80, 80)[0], 255) << "the bar of work-3 spans x 64..103";
  EXPECT_EQ(at(work3, 50, 80)[0], 0);
  EXPECT_EQ(at(work3, 128, 80)[0], 0);

  Pixmap signedout = draw_icon("signedout", w, h, 1.0, std::nullopt);
  int gaps = 0;
  // Counts the columns, out of 120 along row 38, whose alpha is below half. An unbroken outline
  // there would leave the count at zero.
  for (int x = 30; x < 150; ++x) gaps += at(signedout, x, 38.75)[0] < 128;
  EXPECT_GT(gaps, 10) << "the outline is dashed";
}

TEST(TrayIcons, TheDotOfEachStyle) {
  EXPECT_FALSE(dot_for(std::nullopt));
  EXPECT_FALSE(dot_for(std::string("other")));
  auto needs = dot_for(std::string("needs"));
  ASSERT_TRUE(needs);
  // Ten pixels per grid unit, so the centre 16.8, 10.5 falls on pixel 168, 105.
  Pixmap p = draw_icon("idle", 240, 210, 1.0, needs);
  // Centre 16.8 across and 10.5 down on the 24 x 21 grid.
  const uint8_t* o = &p.argb[(static_cast<size_t>(105) * 240 + 168) * 4];
  EXPECT_EQ(o[0], 255);
  // Channels are fractions of 255: 0.52 x 255 = 132.6, hence 133, with a tolerance of 2 for
  // rounding and blending.
  EXPECT_NEAR(o[1], 10, 2);   // 0.04
  EXPECT_NEAR(o[2], 133, 2);  // 0.52
  EXPECT_EQ(o[3], 255);
}
#endif
