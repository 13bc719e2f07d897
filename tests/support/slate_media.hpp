#pragma once
// Slate pictures and clips made with ffmpeg (drawtext with DejaVu Sans) and qrencode the first
// time a test asks for them: a black board with white writing (PROD, ROLL A001, SCENE 12A,
// TAKE 3, a timecode and a date) on a grey ground, and beside it a QR code, a square that is
// not the board. Kept in one temporary folder for the life of the test binary.
#include <string>

namespace fc::test {

// Where the board sits in the 960x540 picture, as fractions (x, y, w, h).
inline constexpr double kBoardBox[4] = {0.125, 0.185, 0.5, 0.63};

// The board picture (PNG, 960x540); "" (and a failed test) when it cannot be made.
std::string slate_board_png();
// A 960x540 H.264 clip of `seconds` (testsrc2) showing the board from `from` to `to` seconds
// (no board when to <= from); with `fill` the board alone, enlarged, fills every frame.
std::string slate_clip(double seconds, double from, double to, bool fill = false, const std::string& ext = "mp4");

}  // namespace fc::test
