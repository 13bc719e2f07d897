#pragma once
// The status item's icons, drawn with cairo from their description: a drive outline of the
// 183 x 160 design canvas in one colour, shaped by its alpha, with the optional dot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fc::shell::gtk {

struct Pixmap {
  int width = 0, height = 0;
  std::vector<uint8_t> argb;  // ARGB32 in network byte order, not premultiplied (as the panel reads it)
};

struct DotLook {
  double r = 0, g = 0, b = 0;
  double phase = 1;  // 0..1 of the breathing cycle; 1 is full opacity and size
};

// The dot of a style: "needs" (blue), "wrong" (orange); none for any other.
std::optional<DotLook> dot_for(const std::optional<std::string>& style);

// Draws the icon of a key ("idle" for an unknown key) at the given size in the given grey.
Pixmap draw_icon(const std::string& key, int width, int height, double grey, const std::optional<DotLook>& dot);

}  // namespace fc::shell::gtk
