/*
 * Feeds decode_grey PNG files built in memory and checks the size, the grey values or the error
 * that comes back. PngLayout describes a file that write_png turns into bytes through the full
 * libpng interface, while make_png supplies a plain grey file. The first test expects each layout
 * to decode to known grey values. The second damages or oversizes files, expects an error for
 * each, and ends by decoding the undamaged file.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>

#include "labels/label_support.hpp"
#include "labels/labelprinter.hpp"

namespace {

using fc::labelprinter::decode_grey;
using fc::test::make_png;

// The cases fill this by position, so moving a field changes what they mean.
struct PngLayout {
  uint32_t width = 4, height = 2;
  int colour = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;               // palette alpha
  // In the 1-bit case one byte is a whole row: 0b10100000 reads white, black, white, black, and
  // the low four bits are padding.
  std::vector<std::vector<uint8_t>> rows;  // packed rows as libpng expects them
};

// Writes a PNG with the full libpng interface, for the layouts the simplified one cannot make.
std::vector<uint8_t> write_png(const PngLayout& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here; the test is then marked failed and the caller
  // gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "writing the test PNG failed";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
  // Writes the header chunks set above, so palette and transparency must be in place by now.
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  // png_write_image wants pointers to mutable bytes while s is const, hence a copy that has to
  // outlive ptrs.
  auto rows = s.rows;
  for (auto& r : rows) ptrs.push_back(r.data());
  // Runs the Adam7 passes itself, so the rows of an interlaced layout are given whole.
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(LabelImage, EveryPngLayoutBecomesGrey) {
  struct Case {
    const char* name;
    PngLayout layout;
    // Row by row. 16-bit 0x4500 becomes 69, its high byte; palette entry 2 is black with alpha 0
    // and becomes 255, as if laid on white.
    std::vector<uint8_t> luma;  // 4 x 2
  } cases[] = {
      {"1-bit grey",
       {4, 2, PNG_COLOR_TYPE_GRAY, 1, false, {}, {}, {{0b10100000}, {0b01010000}}},
       {255, 0, 255, 0, 0, 255, 0, 255}},
      {"16-bit grey",
       {4,
        2,
        PNG_COLOR_TYPE_GRAY,
        16,
        false,
        {},
        {},
        {{0, 0, 0x45, 0x00, 0x46, 0x00, 0xFF, 0xFF}, {0, 0, 0, 0, 0, 0, 0, 0}}},
       {0, 69, 70, 255, 0, 0, 0, 0}},
      {"interlaced RGB",
       {4,
        2,
        PNG_COLOR_TYPE_RGB,
        8,
        true,
        {},
        {},
        {{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 10, 10}, {255, 255, 255, 0, 0, 0, 1, 2, 3, 4, 5, 6}}},
       {54, 182, 18, 10, 255, 0, 2, 5}},
      {"palette with transparency",
       {4,
        2,
        PNG_COLOR_TYPE_PALETTE,
        8,
        false,
        {{0, 0, 0}, {255, 255, 255}, {0, 0, 0}},
        {255, 255, 0},
        {{0, 1, 2, 0}, {2, 2, 1, 1}}},
       {0, 255, 255, 0, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = decode_grey(write_png(c.layout));
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->width, 4u);
    EXPECT_EQ(g->height, 2u);
    EXPECT_EQ(g->luma, c.luma);
  }
}

TEST(LabelImage, DecoderLimitsAndDamage) {
  auto good = make_png(8, 8, PNG_FORMAT_GRAY, std::vector<uint8_t>(64, 0));
  auto truncated = good;
  truncated.resize(truncated.size() / 2);
  auto bad_crc = good;
  // The signature takes 8 bytes, the chunk length and type 8 and the IHDR fields 13, so byte 30
  // falls in the checksum at 29 to 32.
  bad_crc[30] ^= 0xFF;  // inside IHDR or the first data chunk
  // One pixel over the limit; 2049 one-bit pixels need (2048 + 8) / 8 = 257 bytes.
  PngLayout wide{fc::labelprinter::kMaxImageWidth + 1,
                 1,
                 PNG_COLOR_TYPE_GRAY,
                 1,
                 false,
                 {},
                 {},
                 {std::vector<uint8_t>((fc::labelprinter::kMaxImageWidth + 8) / 8, 0)}};
  PngLayout tall{1,
                 fc::labelprinter::kMaxImageHeight + 1,
                 PNG_COLOR_TYPE_GRAY,
                 1,
                 false,
                 {},
                 {},
                 std::vector<std::vector<uint8_t>>(fc::labelprinter::kMaxImageHeight + 1, std::vector<uint8_t>(1, 0))};
  std::vector<uint8_t> huge(fc::labelprinter::kMaxImageBytes + 1, 0);
  // Starting with a valid PNG leaves the size as the reason for refusal.
  std::copy(good.begin(), good.end(), huge.begin());

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string error;  // empty: any error will do
  } cases[] = {
      {"truncated", truncated, ""},
      {"damaged", bad_crc, ""},
      {"too wide", write_png(wide), "the image is more than 2048 pixels wide"},
      {"too tall", write_png(tall), "the image is more than 16384 pixels tall"},
      {"too many bytes", huge, "the image file is larger than 16 MiB"},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "the data is not a PNG image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = decode_grey(c.file);
    ASSERT_FALSE(g.ok());
    EXPECT_FALSE(g.error().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(g.error(), c.error);
    }
  }
  // Shows that the failures above come from the damage and not from the base file.
  EXPECT_TRUE(decode_grey(good).ok());
}

}  // namespace
