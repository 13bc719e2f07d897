#pragma once
// The map bridge: draws a rectangle of the Web-Mercator map plane (2^28 map points on each
// side of the world, x east from longitude -180, y south from the northern edge) offline with
// cairo: a light or dark ground, a graticule with degree labels, a metric scale bar, and the
// GSHHG coastlines, borders and rivers that cross the frame. The result is a PNG of
// width × height pixels. A caller may hand in a picture to lay under the lines (the tiles of
// a tile service) with the attribution line to show in the bottom-right corner.
//
// The drawing runs on a worker thread that the caller waits for up to the time-out; a late
// worker is told to stop and its result is dropped. No exception crosses these functions:
// each reports one "[fennelcrag]" line to standard error and returns null.
#include <cstdint>

extern "C" {
// A malloc'd PNG with its length stored through out_len, or null (out_len is then 0) for
// w <= 0, h <= 0, width <= 0, height <= 0, a drawing failure or the time-out passing.
unsigned char* fc_map_snapshot(int32_t width, int32_t height, int32_t dark, uint64_t* out_len, double x, double y,
                               double w, double h, double timeout_seconds);
// The same, with `under` (width × height pixels in cairo's ARGB32 form, rows of width × 4
// bytes) painted over the ground and under the lines, dimmed in the dark appearance, and
// `attribution` (UTF-8; null or empty for none) drawn in the bottom-right corner. Both are
// copied before the call returns.
unsigned char* fc_map_snapshot_under(int32_t width, int32_t height, int32_t dark, uint64_t* out_len, double x, double y,
                                     double w, double h, double timeout_seconds, const unsigned char* under,
                                     const char* attribution);
void fc_map_free(unsigned char* buffer);
}
