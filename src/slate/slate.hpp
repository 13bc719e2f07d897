#pragma once
// Slate recognition: the text lines and board rectangles of a picture (through the vision
// bridge), how slate-like the lines are, and the geometry of the board and its crop. Every
// position is normalised to the picture (x and width over its width, y and height over its
// height), origin top left. Everything but the two bridge calls is a pure function.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fc::slate {

struct TextLine {
  std::string text;  // trimmed, never empty
  double x = 0, y = 0, w = 0, h = 0;
  float confidence = 0;  // 0..1
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct LinePoints {
  int32_t points = 0;   // how slate-like the line is
  int32_t pattern = 0;  // the share that comes from number patterns
  bool operator==(const LinePoints&) const = default;
};

struct Score {
  uint32_t score = 0;
  std::optional<Rect> box;  // the union box of the slate's text cluster
};

namespace ffi {
// The bridge's answer as owned text; nothing when it answered null or the path holds a NUL.
std::optional<std::string> vision_text(const std::string& path, int tiles, float min_height);
std::optional<std::string> vision_rects(const std::string& path);
}  // namespace ffi

// Lines of the bridge's text answer, parsed, ordered by confidence (stable) and with the
// duplicates of overlapping tiles merged.
std::vector<TextLine> parse_text_lines(const std::string& answer);
// Recognised lines of the picture (minimum text height 0.008); nothing when it cannot be read.
std::optional<std::vector<TextLine>> text_lines(const std::string& path, int tiles);
// Rectangles of the bridge's rectangle answer.
std::vector<Rect> parse_rects(const std::string& answer);
// Board rectangles of the picture; empty when it cannot be read.
std::vector<Rect> board_rects(const std::string& path);

// aspect: the line's width over its height in pixels.
LinePoints line_points(const std::string& text, double aspect);
// image_aspect: the picture's width over its height in pixels.
Score score(const std::vector<TextLine>& lines, double image_aspect);

std::optional<Rect> choose_board(const Rect& text_box, const std::vector<Rect>& rects);
Rect refine_region(const Rect& r);
Rect board_crop_box(const Rect& text_box, const std::optional<Rect>& board);

}  // namespace fc::slate
