// 16-bit PNG decoding (ffmpeg's rgb48 output), beside the 8-bit codecs of imageio.cpp.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "bridges/imageio.hpp"

namespace fc::imageio {
namespace {

constexpr uint64_t kMaxPixels16 = 200ull * 1000 * 1000;

struct Source {
  std::string_view bytes;
  size_t at = 0;
};

void read_cb(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  // png_error jumps out and does not return, so the copy runs only when n bytes are left. The
  // subtraction cannot wrap, because at never passes the size.
  if (n > s->bytes.size() - s->at) png_error(png, "PNG data ends early");
  std::memcpy(out, s->bytes.data() + s->at, n);
  s->at += n;
}

void error_cb(png_structp png, png_const_charp msg) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = msg ? msg : "PNG error";
  // An error handler must not return to libpng; this jumps to the setjmp branch of decode_png16,
  // which reads the stored message.
  png_longjmp(png, 1);
}

void warning_cb(png_structp, png_const_charp) {}

}  // namespace

int png_bit_depth(std::string_view b) {
  // The depth byte follows the signature (8 bytes), chunk length (4), type (4), width (4) and
  // height (4), hence offset 24 and the minimum of 25 bytes.
  if (b.size() < 25 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return 0;
  return static_cast<unsigned char>(b[24]);
}

Result<Image16> decode_png16(std::string_view bytes) {
  if (png_bit_depth(bytes) != 16) return err("PNG: not a 16-bit image");
  std::string message;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, error_cb, warning_cb);
  if (!png) return err("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return err("PNG: out of memory");
  }
  Source src{bytes};
  Image16 img;
  // src, img and rows are declared before setjmp, so a jump back from libpng does not skip their
  // destructors.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return err("PNG: " + message);
  }
  png_set_read_fn(png, &src, read_cb);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int colour = png_get_color_type(png, info);
  if (w == 0 || h == 0 || uint64_t(w) * h > kMaxPixels16) png_error(png, "image has no usable size");
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  png_set_swap(png);  // PNG stores big-endian samples
  png_read_update_info(png, info);
  // Rows must be exactly 6 bytes per pixel here, since the buffer below is sized for that.
  if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 16) png_error(png, "unexpected layout");
  img.width = w;
  img.height = h;
  img.px.resize(size_t(w) * h * 3);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = reinterpret_cast<png_bytep>(&img.px[size_t(y) * w * 3]);
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so a file cut off after its pixels also fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

}  // namespace fc::imageio
