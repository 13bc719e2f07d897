// Label images: PNG files decoded with libpng under fixed limits, composited over white and
// reduced to 8-bit grey.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fmt/format.h>

#include "labels/labelprinter.hpp"

namespace fc::labelprinter {

namespace {

// Everything the decoder touches lives here, outside the frame that calls setjmp, so that a
// longjmp out of libpng leaves nothing in an indeterminate state.
struct DecodeState {
  const std::vector<uint8_t>* file = nullptr;
  size_t pos = 0;
  std::string error;
  std::vector<uint8_t> rgba;
  std::vector<png_bytep> rows;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string limit;

  const char* limit_text(const char* what, uint32_t max) {
    limit = fmt::format("the image is more than {} pixels {}", max, what);
    return limit.c_str();
  }
};

void on_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<DecodeState*>(png_get_error_ptr(png));
  if (st->error.empty()) st->error = msg ? msg : "the PNG data is damaged";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, size_t n) {
  auto* st = static_cast<DecodeState*>(png_get_io_ptr(png));
  if (st->file->size() - st->pos < n) png_error(png, "the PNG data ends early");
  std::memcpy(out, st->file->data() + st->pos, n);
  st->pos += n;
}

constexpr uint64_t kMaxPixels = 24u << 20;

// Returns false with st->error set on failure. No C++ object with a destructor is created
// between setjmp and the end of this function.
bool decode_rgba(png_structp png, png_infop info, DecodeState* st) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, st, on_read);
  // The size limits are checked below, with sentences of our own, before anything is
  // allocated for the pixels.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_chunk_cache_max(png, 256);
  png_set_chunk_malloc_max(png, 4u << 20);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  if (w > kMaxImageWidth) png_error(png, st->limit_text("wide", kMaxImageWidth));
  if (h > kMaxImageHeight) png_error(png, st->limit_text("tall", kMaxImageHeight));
  if (static_cast<uint64_t>(w) * h > kMaxPixels) png_error(png, "the image has too many pixels");
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // opaque alpha for types without one
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "unsupported PNG pixel layout");
  st->width = w;
  st->height = h;
  st->rgba.resize(static_cast<size_t>(w) * h * 4);
  st->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = st->rgba.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, st->rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Result<GreyImage> decode_grey(const std::vector<uint8_t>& file) {
  if (file.size() > kMaxImageBytes)
    return err(fmt::format("the image file is larger than {} MiB", kMaxImageBytes >> 20));
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return err("the data is not a PNG image");

  DecodeState st;
  st.file = &file;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!png) return err("the PNG decoder could not start");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return err("the PNG decoder could not start");
  }
  bool ok = decode_rgba(png, info, &st);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return err(st.error.empty() ? std::string("the PNG data is damaged") : st.error);

  GreyImage g;
  g.width = st.width;
  g.height = st.height;
  g.luma.resize(static_cast<size_t>(st.width) * st.height);
  const uint8_t* p = st.rgba.data();
  for (size_t i = 0; i < g.luma.size(); ++i, p += 4) {
    // Composite over white, then luma with the ITU-R BT.709 weights, rounded.
    const uint32_t a = p[3], inv = 255 - a;
    const uint32_t r = (p[0] * a + 255 * inv + 127) / 255;
    const uint32_t gr = (p[1] * a + 255 * inv + 127) / 255;
    const uint32_t b = (p[2] * a + 255 * inv + 127) / 255;
    g.luma[i] = static_cast<uint8_t>((2126 * r + 7152 * gr + 722 * b + 5000) / 10000);
  }
  return g;
}

}  // namespace fc::labelprinter
