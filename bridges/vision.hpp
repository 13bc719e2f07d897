#pragma once
// The vision bridge: text lines (Tesseract) and board quadrilaterals (OpenCV) of an image
// file, written as UTF-8 lines of tab-separated fields. Boxes are fractions of the image
// (origin top left, clamped to the unit square).
//   text lines: "x\ty\tw\th\tconfidence\ttext\n" (%.5f for the box, %.3f for the confidence
//               0..1; tabs and line breaks inside the text become spaces)
//   rectangles: "x\ty\tw\th\tconfidence\n"
// Results are malloc'd, released with fc_vision_free; null when the image cannot be read.
// No exception crosses these functions: each reports one "[fennelcrag]" line to standard
// error and returns null.
#include <string>

namespace cv {
class Mat;
}

extern "C" {
// Text lines of the image, recognised over tiles × tiles overlapping regions (1 or less: the
// whole image); lines lower than min_height of their region's height are dropped (0 or less:
// no minimum).
char* fc_vision_text(const char* path, int tiles, float min_height);
// Up to 8 quadrilaterals that look like boards (aspect 0.35..1, at least 0.15 of the image,
// corners within 30° of square, filling their quadrilateral at least 0.3).
char* fc_vision_rects(const char* path);
void fc_vision_free(char* text);
}

// Appends the text lines of one region (x, y, w, h as fractions of the 8-bit grey image)
// to out, in the whole image's coordinates.
void fc_recognize_region(const cv::Mat& gray, std::string& out, double x, double y, double w, double h,
                         float min_height);
