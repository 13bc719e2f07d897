/*
 * Runs the image decoders, encoders, thumbnailer and colour profiles on sample photos and on
 * pictures built in memory, then checks sizes, chosen pixels and refusals. Most inputs start as a
 * small gradient or as hand-written file bytes, pass through the C++ functions or the C entry
 * points, and are decoded again for comparison. The C entry points return a byte count, 0 on
 * refusal, and hand back a buffer that must be released with fc_icc_free. Tests on sample photos
 * need the sample folder, and HEIC checks run only where an encoder is available.
 */
#include <gtest/gtest.h>
#include <gif_lib.h>
#include <lcms2.h>
#include <png.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>

#include "bridges/icc.hpp"
#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "support/tempdir.hpp"
#include "support/samples.hpp"

using namespace fc;
namespace fs = std::filesystem;

namespace {

// A macro because it leaves kSamples declared in the body of the test that uses it. Use it as a
// plain statement, once per test, before the first use of kSamples.
#define REQUIRE_SAMPLES() \
  FC_REQUIRE_SAMPLES();   \
  const fs::path kSamples = fc::test::samples_dir() / "exif-xmp-jpeg"

// Red grows from left to right and green from top to bottom, so a flipped, turned or shifted
// picture shows in the pixels. Both sides must be at least 2, because the divisors are w - 1 and h
// - 1. At width 33, column 16 gets 16 * 255 / 32 = 127. Rows are packed without padding.
imageio::Image gradient(uint32_t w, uint32_t h) {
  imageio::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.px.resize(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = 60;
    }
  return img;
}

// Expects three channels in packed rows: the row stride of 0 tells libpng to work the stride out
// from width and format. The struct must be zeroed and its version set before the call. Returns
// true on success.
bool write_png(const fs::path& p, const imageio::Image& img) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = img.width;
  im.height = img.height;
  im.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&im, p.c_str(), 0, img.px.data(), 0, nullptr) != 0;
}

// Owns one buffer handed out by the bridge; image output is freed by the same function as profile
// data. A second successful call into the same p would lose the first buffer, so such calls each
// get their own Buf. Calls expected to fail may share one, since p stays null.
struct Buf {
  uint8_t* p = nullptr;
  ~Buf() { fc_icc_free(p); }
};

}  // namespace

TEST(ImageBridge, DecodesTheSampleJpegs) {
  REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    bool decodes;
  } cases[] = {{"Canon_40D.jpg", true},        {"Nikon_D70.jpg", true},
               {"gps_DSCN0010.jpg", true},     {"orientation_portrait_6.jpg", true},
               {"long_description.jpg", true}, {"invalid_image01088.jpg", true}};
  for (const auto& c : cases) {
    auto bytes = read_file(kSamples / c.file);
    ASSERT_TRUE(bytes.ok()) << c.file;
    EXPECT_EQ(imageio::sniff(*bytes), imageio::Format::Jpeg) << c.file;
    auto img = imageio::decode(*bytes);
    EXPECT_EQ(img.ok(), c.decodes) << c.file << (img ? "" : img.error());
    if (img) {
      EXPECT_GT(img->width, 0u);
      // The buffer is exactly width * height * channels bytes, with no row padding.
      EXPECT_EQ(img->px.size(), size_t{img->width} * img->height * img->channels);
    }
  }
}

TEST(ImageBridge, ThumbnailIsUprightBoundedAndNeverEnlarged) {
  REQUIRE_SAMPLES();
  auto bytes = *read_file(kSamples / "orientation_portrait_6.jpg");
  EXPECT_EQ(imageio::jpeg_orientation(bytes), 6);
  auto full = *imageio::decode(bytes);
  int32_t w = 0, h = 0;
  Buf b;
  std::string path = (kSamples / "orientation_portrait_6.jpg").string();
  // The 100 limits the longer side, and the result has four bytes per pixel whatever the source
  // held.
  uint64_t n = fc_imageio_thumb_rgba(path.c_str(), 100, &w, &h, &b.p);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n, uint64_t(w) * h * 4);
  EXPECT_EQ(std::max(w, h), 100);
  // Orientation 6 turns the stored landscape picture upright (portrait).
  EXPECT_EQ(full.width > full.height, h > w);
  Buf big;
  // A limit far above the picture's size must give its own size. The sides are compared crosswise
  // because decode leaves the stored orientation alone, while the thumbnail is turned by a
  // quarter.
  n = fc_imageio_thumb_rgba(path.c_str(), 100000, &w, &h, &big.p);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(uint32_t(w), full.height);
  EXPECT_EQ(uint32_t(h), full.width);
  Buf none;
  // A zero limit and a file that does not exist both return 0 and leave the output pointer
  // untouched.
  EXPECT_EQ(fc_imageio_thumb_rgba(path.c_str(), 0, &w, &h, &none.p), 0u);
  EXPECT_EQ(fc_imageio_thumb_rgba("/no/such/file.jpg", 100, &w, &h, &none.p), 0u);
  EXPECT_EQ(none.p, nullptr);
  // 1 means upright, the answer expected here for a file that gives no other orientation.
  EXPECT_EQ(imageio::jpeg_orientation(*read_file(kSamples / "invalid_image01088.jpg")), 1);
}

TEST(ImageBridge, JpegPngAndHeicRoundTrips) {
  fc::test::TempDir tmp;
  auto img = gradient(33, 17);
  // PNG with alpha, written by libpng through the bridge's own decoder's counterpart.
  auto jpeg = imageio::encode_jpeg(img, 92);
  ASSERT_TRUE(jpeg.ok());
  auto back = imageio::decode(*jpeg);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 33u);
  EXPECT_EQ(back->height, 17u);

  // Transcoding to JPEG keeps the size; damaged input gives nothing.
  Buf out;
  // The argument after the length picks the output format: 0 for JPEG, 1 for HEIC.
  uint64_t n = fc_imageio_transcode(reinterpret_cast<const uint8_t*>(jpeg->data()), jpeg->size(), 0, &out.p, 0.9f);
  ASSERT_GT(n, 0u);
  auto t = imageio::decode(std::string_view(reinterpret_cast<char*>(out.p), n));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->width, 33u);
  Buf none;
  EXPECT_EQ(fc_imageio_transcode(reinterpret_cast<const uint8_t*>("junk"), 4, 0, &none.p, 0.9f), 0u);
  // A null input is refused even though the length says 4 bytes.
  EXPECT_EQ(fc_imageio_transcode(nullptr, 4, 0, &none.p, 0.9f), 0u);
  EXPECT_EQ(none.p, nullptr);

  if (imageio::heic_encoder_available()) {
    Buf heic;
    n = fc_imageio_transcode(reinterpret_cast<const uint8_t*>(jpeg->data()), jpeg->size(), 1, &heic.p, 0.75f);
    ASSERT_GT(n, 0u);
    std::string hb(reinterpret_cast<char*>(heic.p), n);
    EXPECT_EQ(imageio::sniff(hb), imageio::Format::Heif);
    auto h = imageio::decode(hb);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->width, 33u);
    EXPECT_EQ(h->height, 17u);
  }

  // A PNG file read through the thumbnail path.
  const fs::path png = tmp / "a.png";
  ASSERT_TRUE(write_png(png, img));
  int32_t w = 0, hh = 0;
  Buf th;
  // The longer side, 33, shrinks to 16, so the height becomes 17 * 16 / 33 = 8.2, rounded to 8.
  ASSERT_GT(fc_imageio_thumb_rgba(png.c_str(), 16, &w, &hh, &th.p), 0u);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(hh, 8);
  auto pimg = imageio::decode(*read_file(png));
  ASSERT_TRUE(pimg.ok());
  // PNG is lossless, so every pixel can be compared. After JPEG and HEIC only the dimensions are.
  EXPECT_EQ(pimg->px, img.px);
}

TEST(ImageBridge, EncodeRgba) {
  auto img = gradient(20, 10);
  std::vector<uint8_t> rgbx(20 * 10 * 4 + 40 * 10);  // rows padded to 120 bytes
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      std::memcpy(&rgbx[y * 120 + x * 4], &img.px[(y * 20 + x) * 3], 3);
      // The fourth byte varies by column, yet the decoded picture must have three channels.
      rgbx[y * 120 + x * 4 + 3] = static_cast<uint8_t>(x * 7);  // ignored
    }
  Buf a;
  // After width and height come the row stride in bytes, the bytes per pixel and the format flag.
  // A row holds 20 * 4 = 80 bytes of pixels and 40 of padding.
  uint64_t n = fc_imageio_encode_rgba(rgbx.data(), 20, 10, 120, 4, 0, &a.p, 0.9f);
  ASSERT_GT(n, 0u);
  auto d = imageio::decode(std::string_view(reinterpret_cast<char*>(a.p), n));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->width, 20u);
  EXPECT_EQ(d->channels, 3u);
  // RGB rows are encoded where they lie, padding skipped: the same bytes as packed rows.
  std::vector<uint8_t> padded(10 * 64);
  for (int y = 0; y < 10; ++y) std::memcpy(&padded[y * 64], &img.px[y * 60], 60);
  for (int heic : {0, 1}) {
    if (heic && !imageio::heic_encoder_available()) continue;
    Buf packed, spaced;
    uint64_t np = fc_imageio_encode_rgba(img.px.data(), 20, 10, 60, 3, heic, &packed.p, 0.9f);
    uint64_t ns = fc_imageio_encode_rgba(padded.data(), 20, 10, 64, 3, heic, &spaced.p, 0.9f);
    ASSERT_GT(np, 0u) << heic;
    // Equal lengths must be established first, since the memcmp reads np bytes from both buffers.
    ASSERT_EQ(ns, np) << heic;
    EXPECT_EQ(std::memcmp(packed.p, spaced.p, np), 0) << heic;
  }
  Buf bad;
  // Each call breaks one rule: a stride of 79 is below 20 * 4 = 80, 59 is below 20 * 3 = 60, two
  // bytes per pixel is not supported, and the width is zero.
  EXPECT_EQ(fc_imageio_encode_rgba(rgbx.data(), 20, 10, 79, 4, 0, &bad.p, 0.9f), 0u);
  EXPECT_EQ(fc_imageio_encode_rgba(padded.data(), 20, 10, 59, 3, 1, &bad.p, 0.9f), 0u);
  EXPECT_EQ(fc_imageio_encode_rgba(rgbx.data(), 20, 10, 120, 2, 0, &bad.p, 0.9f), 0u);
  EXPECT_EQ(fc_imageio_encode_rgba(rgbx.data(), 0, 10, 120, 4, 0, &bad.p, 0.9f), 0u);
  EXPECT_EQ(bad.p, nullptr);
}

TEST(ImageBridge, LanczosFitAndOrientation) {
  auto img = gradient(400, 100);
  // The longer side goes from 400 to 100, a factor of four, so the height goes from 100 to 25.
  auto s = imageio::fit_lanczos3(img, 100);
  EXPECT_EQ(s.width, 100u);
  EXPECT_EQ(s.height, 25u);
  // A gradient stays a gradient: the left edge dark, the right edge bright.
  EXPECT_LT(s.px[(12 * 100 + 2) * 3], 20);
  EXPECT_GT(s.px[(12 * 100 + 97) * 3], 235);
  // A limit above the longer side returns the pixels unchanged, not resampled.
  EXPECT_EQ(imageio::fit_lanczos3(img, 1000).px, img.px);
  auto r = imageio::apply_orientation(img, 6);
  EXPECT_EQ(r.width, 100u);
  EXPECT_EQ(r.height, 400u);
  // Orientation 6: the stored top-left pixel ends at the top-right.
  EXPECT_EQ(std::memcmp(&r.px[(0 * 100 + 99) * 3], &img.px[0], 3), 0);
}

TEST(IccBridge, ProfilesOfBothSpaces) {
  for (int kind : {0, 1, 2}) {
    Buf b;
    uint64_t n = fc_icc_data(kind, &b.p);
    // An ICC header alone takes 128 bytes, so a usable profile must be longer.
    ASSERT_GT(n, 128u);
    cmsHPROFILE p = cmsOpenProfileFromMem(b.p, static_cast<cmsUInt32Number>(n));
    ASSERT_TRUE(p);
    EXPECT_EQ(cmsGetColorSpace(p), cmsSigRgbData);
    char desc[64] = {};
    cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, kind == 1 ? "ITU-R BT.709" : "sRGB IEC61966-2.1");
    // The tone curve of sRGB maps 0.5 to about 0.214; that of BT.709 to about 0.26.
    auto* trc = static_cast<cmsToneCurve*>(cmsReadTag(p, cmsSigRedTRCTag));
    // The curve belongs to the profile: it is not freed here and must be read before
    // cmsCloseProfile.
    ASSERT_TRUE(trc);
    float v = cmsEvalToneCurveFloat(trc, 0.5f);
    if (kind == 1) EXPECT_NEAR(v, 0.2597, 0.002);
    else EXPECT_NEAR(v, 0.2140, 0.002);
    cmsCloseProfile(p);
  }
  // A null output pointer yields 0, and freeing null is allowed.
  EXPECT_EQ(fc_icc_data(0, nullptr), 0u);
  fc_icc_free(nullptr);
}

TEST(ImageBridge, TaggedJpegsAreConvertedToSrgb) {
  imageio::Image grey;
  grey.width = grey.height = 16;
  grey.channels = 3;
  grey.px.assign(16 * 16 * 3, 128);
  std::string plain = *imageio::encode_jpeg(grey, 95);
  Buf icc;
  uint64_t n = fc_icc_data(FC_ICC_REC709, &icc.p);
  ASSERT_GT(n, 0u);
  // APP2 "ICC_PROFILE" segment 1 of 1, right after the start-of-image marker.
  std::string seg = std::string("ICC_PROFILE\0", 12) + '\x01' + '\x01' + std::string(reinterpret_cast<char*>(icc.p), n);
  // A JPEG segment length counts its own two bytes but not the marker, and is written high byte
  // first. It has 16 bits, so the profile must fit one segment of at most 65535.
  size_t len = seg.size() + 2;
  std::string tagged = plain.substr(0, 2) + "\xFF\xE2" + static_cast<char>(len >> 8) + static_cast<char>(len & 255) +
                       seg + plain.substr(2);
  // Both files hold the same coded pixels, so any difference comes from the profile. 128 / 255 =
  // 0.502 decodes through the BT.709 curve to about 0.26 linear, which sRGB encodes as 0.548, or
  // 140.
  auto a = imageio::decode(plain), b = imageio::decode(tagged);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NEAR(a->px[0], 128, 2);
  // Mid-grey in BT.709 encoding is lighter in sRGB: about 140.
  EXPECT_NEAR(b->px[0], 140, 3);
}

TEST(ImageBridge, GifFirstFrameWithTransparency) {
  fc::test::TempDir tmp;
  fs::path p = tmp / "a.gif";
  int e = 0;
  GifFileType* g = EGifOpenFileName(p.c_str(), false, &e);
  ASSERT_TRUE(g);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* cmap = GifMakeMapObject(4, colours);
  EGifSetGifVersion(g, true);
  ASSERT_EQ(EGifPutScreenDesc(g, 8, 4, 2, 0, cmap), GIF_OK);
  // The first byte sets the transparency flag, the next two are the delay, and the last is the
  // transparent index. This block must be written before the image descriptor it applies to.
  GifByteType gce[4] = {1, 0, 0, 3};  // colour 3 is transparent
  ASSERT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce), GIF_OK);
  ASSERT_EQ(EGifPutImageDesc(g, 0, 0, 8, 4, false, nullptr), GIF_OK);
  for (int y = 0; y < 4; ++y) {
    GifPixelType row[8];
    // Columns 0 to 5 take the row's colour, red, green, blue, then red again; columns 6 and 7 take
    // the transparent index.
    for (int x = 0; x < 8; ++x) row[x] = static_cast<GifPixelType>(x < 6 ? y % 3 : 3);
    ASSERT_EQ(EGifPutLine(g, row, 8), GIF_OK);
  }
  // Closing finishes the file, so it has to come before the read below.
  EGifCloseFile(g, &e);
  GifFreeMapObject(cmap);

  auto img = imageio::decode(*read_file(p));
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->channels, 4u);
  EXPECT_EQ(img->px[0], 255);                    // row 0 red
  EXPECT_EQ(img->px[(1 * 8 + 0) * 4 + 1], 255);  // row 1 green
  EXPECT_EQ(img->px[(0 * 8 + 7) * 4 + 3], 0);    // transparent column
  int32_t w = 0, h = 0;
  Buf b;
  // The limit of 64 exceeds both sides, so the thumbnail keeps 8 x 4 pixels at 4 bytes each, 128
  // bytes.
  EXPECT_EQ(fc_imageio_thumb_rgba(p.c_str(), 64, &w, &h, &b.p), 8u * 4 * 4);
}

TEST(ImageBridge, UncompressedBmp) {
  // 3 x 2, 24 bits, bottom-up rows padded to 12 bytes.
  std::string b = "BM";
  // Both helpers append to b, low byte first, so the order of the calls below is the layout of the
  // file.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 255);
  };
  auto le16 = [&](uint16_t v) {
    b += static_cast<char>(v & 255);
    b += static_cast<char>(v >> 8);
  };
  // Total size: a 14-byte file header, a 40-byte info header and two rows of 12 bytes. The 54
  // written below is where the pixels start.
  le32(54 + 24);
  le32(0);
  le32(54);
  le32(40);
  le32(3);
  // A positive height means the bottom row is stored first, which is why bottom is appended before
  // top.
  le32(2);
  le16(1);
  le16(24);
  le32(0);
  le32(24);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  // Three pixels take 9 bytes, and rows are padded to a multiple of four, hence 12.
  const uint8_t bottom[12] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};     // red green blue (BGR)
  const uint8_t top[12] = {255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0};  // white black grey
  b.append(reinterpret_cast<const char*>(bottom), 12);
  b.append(reinterpret_cast<const char*>(top), 12);
  auto img = imageio::decode(b);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->px[0], 255);                // top-left white
  EXPECT_EQ(img->px[(3 + 0) * 3 + 0], 255);  // bottom-left red
  EXPECT_EQ(img->px[(3 + 2) * 3 + 2], 255);  // bottom-right blue
  // Sixty bytes keep both headers whole but only 6 of the 24 pixel bytes, so the decoder must
  // notice the missing rows.
  EXPECT_FALSE(imageio::decode(b.substr(0, 60)).ok());
}

TEST(ImageBridge, DamagedInputIsRefusedSafely) {
  // Every format, cut short and with bytes flipped: decoding answers an error or a picture
  // whose buffer matches its size, never more.
  std::vector<std::string> inputs;
  auto img = gradient(24, 16);
  inputs.push_back(*imageio::encode_jpeg(img, 80));
  if (imageio::heic_encoder_available()) inputs.push_back(*imageio::encode_heic(img, 50));
  std::string bmp = "BM";
  // Header of a 4 x 4 picture: four rows of 4 * 3 = 12 bytes make the 48 pixel bytes.
  for (uint32_t v : {54u + 48u, 0u, 54u, 40u, 4u, 4u})
    for (int i = 0; i < 4; ++i) bmp += static_cast<char>((v >> (8 * i)) & 255);
  bmp += std::string("\x01\0\x18\0", 4) + std::string(24, '\0') + std::string(48, '\x7f');
  inputs.push_back(bmp);
  inputs.push_back(std::string("GIF89a\x08\0\x04\0\x81\0\0", 13) + std::string(6, '\xff') +
                   ",\0\0\0\0\x08\0\x04\0\0\x02\x05" + std::string(5, '\x44') + "\0;");
  inputs.push_back(std::string("RIFF\x20\0\0\0WEBPVP8 \x14\0\0\0", 20) + std::string(20, '\x55'));
  // A little-endian TIFF whose directory starts at byte 8. The filler there reads as 0x0101 = 257
  // entries, far more than the 40 bytes can hold.
  inputs.push_back(std::string("II*\0\x08\0\0\0", 8) + std::string(40, '\x01'));
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  uint32_t seed = 12345;
  for (const auto& in : inputs) {
    for (size_t cut : {size_t{0}, size_t{3}, in.size() / 3, in.size() / 2, in.size() - 1, in.size()}) {
      for (int flip = 0; flip < 4; ++flip) {
        std::string d = in.substr(0, cut);
        // Makes 0, 3, 6 or 9 changes, so the first round tests the cut alone. The empty check also
        // keeps the modulo below from dividing by zero.
        for (int k = 0; k < flip * 3 && !d.empty(); ++k) {
          seed = seed * 1103515245u + 12345u;
          // Higher bits of the seed choose the position and its top byte the bits to flip; a top
          // byte of zero leaves the character as it was.
          d[(seed >> 8) % d.size()] ^= static_cast<char>(seed >> 24);
        }
        auto r = imageio::decode(d);
        if (r) {
          EXPECT_EQ(r->px.size(), size_t{r->width} * r->height * r->channels);
        }
        // Starts as null so that freeing it is valid when the transcode refuses the input. The
        // result is not checked: damaged bytes may still decode.
        uint8_t* out = nullptr;
        fc_imageio_transcode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0, &out, 0.5f);
        fc_icc_free(out);
      }
    }
  }
}
