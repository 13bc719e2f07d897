/*
 * Paints a status icon on an off-screen cairo surface and hands its pixels back as A, R, G, B
 * bytes. draw_icon picks the shape from the key: a solid, dashed or fainter outline, with a bar, a
 * small disc or nothing inside. That part is drawn in design units under a scale, then the
 * optional dot goes on top in pixel units. Nothing is kept between calls, so a new dot phase means
 * a full redraw.
 */
#include "shell/gtk/icons.hpp"

#include <cairo.h>

#include <cmath>

namespace fc::shell::gtk {

namespace {

constexpr double kCanvasW = 183, kCanvasH = 160;

// Cairo joins consecutive arcs with straight lines, so the four corners also give the sides. The
// new sub-path keeps a line from being drawn in from an earlier current point.
void rounded_rect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The bar of "work-<n>" within the inner area x 37..146.
bool work_bar(const std::string& key, double& x0, double& x1) {
  static const double bars[8][2] = {{37, 56},  {37, 71},  {48, 87},   {64, 103},
                                    {80, 119}, {95, 134}, {111, 146}, {127, 146}};
  // The length check makes key[5] the only digit: "work-3" gives 64 to 104, while "work-8" and
  // "work-12" fail and leave x0 and x1 untouched.
  if (key.size() != 6 || key.rfind("work-", 0) != 0) return false;
  int n = key[5] - '0';
  if (n < 0 || n > 7) return false;
  x0 = bars[n][0];
  x1 = bars[n][1] + 1;
  return true;
}

}  // namespace

std::optional<DotLook> dot_for(const std::optional<std::string>& style) {
  if (!style) return std::nullopt;
  if (*style == "needs") return DotLook{0.04, 0.52, 1.0, 1};
  if (*style == "wrong") return DotLook{1.0, 0.62, 0.04, 1};
  return std::nullopt;
}

Pixmap draw_icon(const std::string& key, int width, int height, double grey, const std::optional<DotLook>& dot) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_save(cr);
  cairo_scale(cr, width / kCanvasW, height / kCanvasH);
  const bool signedout = key == "signedout";
  const bool offline = key == "offline";
  double bx0 = 0, bx1 = 0;
  const bool working = work_bar(key, bx0, bx1);
  const double alpha = offline ? 109.0 / 255.0 : 1.0;
  cairo_set_source_rgba(cr, grey, grey, grey, alpha);
  // The drive outline: x 16..166, y 32..128, stroke 13.5.
  rounded_rect(cr, 16 + 6.75, 32 + 6.75, 166 - 6.75, 128 - 6.75, 18);
  // The path is inset by half this width, so the stroke's outer edge lands on the stated bounds.
  cairo_set_line_width(cr, 13.5);
  if (signedout) {
    const double dashes[] = {16, 10};
    cairo_set_dash(cr, dashes, 2, 0);
  }
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
  if (working) {
    cairo_rectangle(cr, bx0, 51, bx1 - bx0, 58);
    cairo_fill(cr);
  } else if (!signedout && !offline) {
    cairo_arc(cr, 128, 80, 9.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  // Drops the canvas scale, since the dot is placed in pixels: at 22 x 19 its centre is (15.4,
  // 9.5).
  cairo_restore(cr);
  if (dot) {
    // Centre 16.8 across and (12.0 - 1.5) down on the 24 x 21 grid; dot 4.5, halo 2.9 times.
    const double cx = width * 16.8 / 24, cy = height * (12.0 - 1.5) / 21;
    const double unit = width / 24.0;
    // The halo's radius grows from 0.7 to 1.08 times its base over the phase; at width 24 that is
    // about 4.57 to 7.05 pixels.
    const double scale = 0.7 + 0.38 * dot->phase;
    const double halo = unit * 4.5 * 2.9 / 2 * scale;
    cairo_pattern_t* g = cairo_pattern_create_radial(cx, cy, 0, cx, cy, halo);
    const double halo_alpha = 0.32 + 0.63 * dot->phase;
    cairo_pattern_add_color_stop_rgba(g, 0, dot->r, dot->g, dot->b, 0.72 * halo_alpha);
    cairo_pattern_add_color_stop_rgba(g, 1, dot->r, dot->g, dot->b, 0);
    cairo_set_source(cr, g);
    cairo_arc(cr, cx, cy, halo, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgba(cr, dot->r, dot->g, dot->b, 0.8 + 0.2 * dot->phase);
    cairo_arc(cr, cx, cy, unit * 4.5 / 2, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(s);
  Pixmap p;
  p.width = width;
  p.height = height;
  p.argb.resize(static_cast<size_t>(width) * height * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      uint32_t v = row[x];
      uint32_t a = v >> 24, r = (v >> 16) & 255, gg = (v >> 8) & 255, b = v & 255;
      // Cairo stores colour multiplied by alpha, so it is divided out here: white at alpha 109 is
      // stored as 109 and becomes 109 * 255 / 109 = 255. Alpha 0 would divide by zero, and 255
      // needs no change.
      if (a != 0 && a != 255) {
        r = std::min<uint32_t>(255, r * 255 / a);
        gg = std::min<uint32_t>(255, gg * 255 / a);
        b = std::min<uint32_t>(255, b * 255 / a);
      }
      uint8_t* o = &p.argb[(static_cast<size_t>(y) * width + x) * 4];
      o[0] = static_cast<uint8_t>(a);
      o[1] = static_cast<uint8_t>(r);
      o[2] = static_cast<uint8_t>(gg);
      o[3] = static_cast<uint8_t>(b);
    }
  }
  cairo_surface_destroy(s);
  return p;
}

}  // namespace fc::shell::gtk
