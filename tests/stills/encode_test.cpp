// Frame encoding, looks, de-squeeze and frame positions, in process.
#include <gtest/gtest.h>

#include "stills/stills_env.hpp"
#include "thumbnail/decode.hpp"
#include "thumbnail/encode.hpp"
#include "thumbstore/thumbstore.hpp"

using namespace fc;
using namespace fc::thumbnail;
using fc::test::jpeg_facts;
using fc::test::looks_dir;
using fc::test::still_clip;

namespace {

// Fills rgb8 with w x h packed triples of one colour, three bytes per pixel and no row padding. As
// every pixel is alike, checking the first triple of a graded picture stands for the whole.
Picture solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Picture p;
  p.width = w;
  p.height = h;
  for (uint32_t i = 0; i < w * h; ++i) p.rgb8.insert(p.rgb8.end(), {r, g, b});
  return p;
}

// Text that does not decode becomes an empty string, so a bad frame reaches the checks as data
// without an empty optional being dereferenced.
std::string unb64(const std::string& t) { return thumbstore::detail::b64_decode(t).value_or(""); }

}  // namespace

TEST(Encode, ListFramesFit512As444WithTheProfile) {
  struct Case {
    // Source size, then the expected list size. The longer side is brought down to 512 and the
    // other follows, rounded to nearest: 1080 x 512 / 1920 = 288, and 1000 x 512 / 3000 = 170.67
    // gives 171. 400 x 300 already fits and is not enlarged.
    uint32_t w, h, ow, oh;
  } cases[] = {{1920, 1080, 512, 288}, {400, 300, 400, 300}, {1000, 3000, 171, 512}};
  for (const auto& c : cases) {
    auto pair = encode_pair(solid(c.w, c.h, 10, 20, 30), Look{}, false, 0);
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_FALSE(pair->hires);
    auto f = jpeg_facts(unb64(pair->list));
    EXPECT_TRUE(f.ok && f.full_chroma && f.icc && f.jfif_aspect) << c.w;
    EXPECT_EQ(f.width, c.ow);
    EXPECT_EQ(f.height, c.oh);
  }
  // A hi-res edge larger than the picture keeps it as it is.
  auto pair = encode_pair(solid(1920, 1080, 1, 2, 3), Look{}, true, 4000);
  ASSERT_TRUE(pair.ok() && pair->hires);
  auto hi = jpeg_facts(unb64(*pair->hires));
  EXPECT_EQ(hi.width, 1920u);
  EXPECT_EQ(hi.height, 1080u);
  // Qualities are clamped; sides of 0 cannot be encoded.
  EXPECT_TRUE(encode_rgb8_jpeg(solid(8, 8, 0, 0, 0), 0).ok());
  EXPECT_TRUE(encode_rgb8_jpeg(solid(8, 8, 0, 0, 0), 200).ok());
  auto bad = encode_rgb8_jpeg(Picture{}, 84);
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 can only match at the start, so this is a prefix test; the text after
  // the colon is left open.
  EXPECT_EQ(bad.error().rfind("jpeg encode failed: ", 0), 0u);
}

TEST(Encode, LooksBakeTheCdlBeforeTheLut) {
  Picture p = solid(4, 4, 200, 100, 50);
  Look identity = make_look(looks_dir() + "/identity.cube", std::nullopt, std::nullopt, std::nullopt);
  // Without this check a LUT that failed to load would pass the next comparison too, since no look
  // also leaves the pixels unchanged.
  ASSERT_TRUE(identity.lut);
  EXPECT_EQ(bake_lut_to_rgb8(p, identity).rgb8, p.rgb8);
  Look half = make_look(std::nullopt, looks_dir() + "/half.cdl", std::nullopt, std::nullopt);
  ASSERT_TRUE(half.cdl);
  auto halved = bake_lut_to_rgb8(p, half).rgb8;
  EXPECT_EQ((std::vector<uint8_t>(halved.begin(), halved.begin() + 3)), (std::vector<uint8_t>{100, 50, 25}));
  // CDL then the inverting LUT: 255 - 100, not (255 - 200) / 2.
  Look both = make_look(looks_dir() + "/invert.cube", looks_dir() + "/half.cdl", std::nullopt, std::nullopt);
  auto graded = bake_lut_to_rgb8(p, both).rgb8;
  // Traced for red: the CDL takes 200 to 100, then the LUT takes 100 to 155. The reverse order
  // would end near 27, far outside the tolerance of 1.
  EXPECT_NEAR(graded[0], 155, 1);
  // 16-bit pictures take the 16-bit path: no look is the plain conversion.
  Picture deep;
  deep.width = deep.height = 1;
  deep.sixteen_bit = true;
  deep.rgb16 = {65535, 32768, 0};
  // 32768 of 65535 is 127.502 on the 8-bit scale, so 128 is the nearest value.
  EXPECT_EQ(bake_lut_to_rgb8(deep, Look{}).rgb8, (std::vector<uint8_t>{255, 128, 0}));
  // Half of 65535 lands on 127.5, so the tolerance accepts 127 as well as 128.
  EXPECT_NEAR(bake_lut_to_rgb8(deep, half).rgb8[0], 128, 1);
  // A blank or missing LUT path is no LUT.
  EXPECT_FALSE(load_lut(std::string("   ")));
  EXPECT_FALSE(load_lut(std::string("/no/such.cube")));
}

TEST(Encode, AnamorphicTextsAndSqueezes) {
  struct Case {
    // Only a missing text or the exact "off" switches de-squeeze off. Whatever cannot be read
    // falls back to Auto: other letter case, a leading space, "fill:" without a number, or a
    // factor out of range. 3.99 is accepted while 4 and 0.5 are not.
    std::optional<std::string> text;
    Anamorphic mode;
    float factor;
  } cases[] = {
      {std::nullopt, Anamorphic::Off, 1},   {"off", Anamorphic::Off, 1},    {"OFF", Anamorphic::Auto, 1},
      {"auto", Anamorphic::Auto, 1},        {"2", Anamorphic::Factor, 2},   {"1.33", Anamorphic::Factor, 1.33f},
      {"0.5", Anamorphic::Auto, 1},         {"4", Anamorphic::Auto, 1},     {"3.99", Anamorphic::Factor, 3.99f},
      {"fill:1.8", Anamorphic::Fill, 1.8f}, {"fill:", Anamorphic::Auto, 1}, {"fill:9", Anamorphic::Auto, 1},
      {" 2", Anamorphic::Auto, 1}};
  for (const auto& c : cases) {
    auto a = parse_anamorphic(c.text);
    EXPECT_EQ(a.mode, c.mode) << c.text.value_or("<none>");
    // The factor is compared only in the modes that carry one; the 1 in the other rows is a
    // filler.
    if (c.mode == Anamorphic::Factor || c.mode == Anamorphic::Fill) {
      EXPECT_FLOAT_EQ(a.factor, c.factor);
    }
  }
  EXPECT_EQ(anamorphic_text(parse_anamorphic("2")), "2");
  EXPECT_EQ(anamorphic_text(parse_anamorphic("fill:1.5")), "fill:1.5");
  EXPECT_EQ(anamorphic_text(parse_anamorphic("auto")), "auto");
  // Off has no text form, so it reads back the same as a setting that was never given.
  EXPECT_EQ(anamorphic_text(parse_anamorphic("off")), std::nullopt);

  // A factor this close to 1 counts as no squeeze: 1.01 and, for Fill, 1.005 give nothing, while
  // 1.02 is applied.
  EXPECT_EQ(vendor_squeeze_factor("/x.braw", "braw", {Anamorphic::Factor, 1.01f}), std::nullopt);
  EXPECT_EQ(vendor_squeeze_factor("/x.braw", "braw", {Anamorphic::Factor, 1.02f}), 1.02f);
  EXPECT_EQ(vendor_squeeze_factor("/x.braw", "braw", {Anamorphic::Fill, 1.5f}), 1.5f);  // no metadata
  EXPECT_EQ(vendor_squeeze_factor("/x.braw", "braw", {Anamorphic::Fill, 1.005f}), std::nullopt);

  AnamorphicSetting fill{Anamorphic::Fill, 1.5f};
  // Fill is a fallback for clips without a squeeze of their own. sar2.mp4 has one, so it resolves
  // to Auto; h264.mp4 does not, so the 1.5 becomes a plain Factor. The braw path and the still
  // picture below keep Fill unresolved.
  EXPECT_EQ(resolve_clip_desqueeze(still_clip("sar2.mp4"), "native", fill).mode, Anamorphic::Auto);
  EXPECT_EQ(resolve_clip_desqueeze(still_clip("h264.mp4"), "native", fill),
            (AnamorphicSetting{Anamorphic::Factor, 1.5f}));
  EXPECT_EQ(resolve_clip_desqueeze("/card/a.braw", "braw", fill), fill);
  EXPECT_EQ(resolve_clip_desqueeze(still_clip("still.jpg"), "native", fill), fill);
}

TEST(Encode, CropAndFramePositions) {
  Picture p = solid(100, 50, 1, 2, 3);
  // The rectangle is in fractions of the picture. It starts at x 95, y 45 and asks for 50 x 25,
  // but only 5 x 5 pixels remain before the edges, so it is cut to that.
  auto c = crop_to_rect(p, {0.95, 0.9, 0.5, 0.5});
  EXPECT_EQ(c.width, 5u);
  EXPECT_EQ(c.height, 5u);
  // A side of zero still yields one pixel, which keeps the result encodable.
  EXPECT_EQ(crop_to_rect(p, {0.2, 0.2, 0, 0.5}).width, 1u);

  // A count of 0 still gives index 0, so the caller has a frame to try.
  EXPECT_EQ(frame_indices(0, 3), (std::vector<uint64_t>{0}));
  EXPECT_EQ(frame_indices(1, 3), (std::vector<uint64_t>{0}));
  EXPECT_EQ(frame_indices(10, 1), (std::vector<uint64_t>{4}));
  EXPECT_EQ(frame_indices(100, 3), (std::vector<uint64_t>{12, 50, 87}));
  // With fewer frames than positions wanted, each frame is listed once instead of repeating some.
  EXPECT_EQ(frame_indices(3, 5), (std::vector<uint64_t>{0, 1, 2}));
  // A one-second clip gets only its middle, although three positions were asked for.
  EXPECT_EQ(time_fractions(1.0, 3), (std::vector<double>{0.5}));
  EXPECT_EQ(time_fractions(10, 1), (std::vector<double>{0.5}));
  EXPECT_EQ(time_fractions(10, 3).size(), 3u);
}

TEST(Decode, RawClipsTakeTheFallBacksAndFailuresReadAsSentences) {
  // No vendor decoder in this build: a RAW clip goes the other-file way and names its type.
  auto r = decode_clip(still_clip("notes.txt"), "r3d", Look{}, 3, false, 0, {}, false);
  ASSERT_FALSE(r.ok());
  // The QuickLook wording shows which route the clip took, as the text file yields no picture
  // there.
  EXPECT_EQ(r.error(), "QuickLook produced no preview for this format");
  EXPECT_EQ(
      frame_failure_message("/a/b.mov", "ffmpeg timed out").rfind("Timed out reading a frame from this MOV file.", 0),
      0u);
  EXPECT_EQ(frame_failure_message("/a/b.mov", "ffmpeg cancelled"), "Stopped before this frame finished decoding.");
  // The file type in the message comes from the extension, as MOV above; a path without one is
  // called camera RAW.
  EXPECT_NE(frame_failure_message("/a/clip", "no frame").find("from this camera RAW file."), std::string::npos);

  // A look on a 10-bit source skips the frame bridge: ffmpeg delivers 16-bit frames.
  Look look = make_look(std::nullopt, looks_dir() + "/half.cdl", std::nullopt, std::nullopt);
  auto graded = decode_clip(still_clip("prores.mov"), "native", look, 1, false, 0, {}, false);
  ASSERT_TRUE(graded.ok()) << graded.error();
  EXPECT_EQ(graded->frames.size(), 1u);
  auto deep = load_still_dynamic(still_clip("prores.mov"), "native", 1024, true, {}, true, 0.5, false);
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_TRUE(deep->sixteen_bit);

  // The 2:1 clip is twice as wide on "auto", not on "off".
  auto wide =
      load_still_dynamic(still_clip("sar2.mp4"), "native", 1024, false, parse_anamorphic("auto"), false, 0.5, false);
  auto plain = load_still_dynamic(still_clip("sar2.mp4"), "native", 1024, false, {}, false, 0.5, false);
  ASSERT_TRUE(wide.ok() && plain.ok());
  // Comparing the two results with each other avoids fixing the clip's size here: de-squeeze
  // stretches the width and leaves the height alone.
  EXPECT_EQ(wide->width, 2 * plain->width);
  EXPECT_EQ(wide->height, plain->height);
}
