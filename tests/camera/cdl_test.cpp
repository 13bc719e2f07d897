/*
 * Checks colour corrections in the ASC CDL format: parsing them from text, applying them to
 * pixels, loading them from disk and finding them near a clip. parse and load both answer with an
 * optional Cdl, and parse can also explain a refusal. apply_rgb8 changes its image in place, while
 * apply_rgb16 leaves the input alone and returns a new image. The search case sets the volumes
 * root and HOME to a temporary folder first, because the search is bounded by them.
 */
#include "camera/cdl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace fc::cdl {
namespace {

// A complete correction with all four kinds of value. The spaces around 0.8 are intended: number
// reading has to tolerate them.
const char* kCdl = R"(<ColorDecisionList xmlns="urn:ASC:CDL:v1.2">
 <ColorDecision><ColorCorrection id="a">
  <SOPNode><Slope>1.1 1.0 0.9</Slope><Offset>0.01 0 -0.01</Offset><Power>1 1 0.5</Power></SOPNode>
  <SatNode><Saturation> 0.8 </Saturation></SatNode>
 </ColorCorrection></ColorDecision></ColorDecisionList>)";

TEST(Cdl, ParseRules) {
  auto c = parse(kCdl);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slope, (std::array<float, 3>{1.1f, 1.0f, 0.9f}));
  EXPECT_EQ(c->power[2], 0.5f);
  // The f suffix matters: 0.8 as a double differs from the nearest float, so comparing with it
  // would fail.
  EXPECT_EQ(c->saturation, 0.8f);

  // A bare SatNode without any surrounding document is enough, and the missing slope stays at its
  // neutral 1. Saturation 0 is a valid value, not a missing one.
  auto sat_only = parse("<SatNode><Saturation>0</Saturation></SatNode>");
  ASSERT_TRUE(sat_only);
  EXPECT_EQ(sat_only->slope, (std::array<float, 3>{1, 1, 1}));

  std::string problem;
  // The slope has two numbers instead of three, and the offset uses decimal commas, which do not
  // make numbers. With neither usable, nothing is left to apply.
  EXPECT_FALSE(parse("<SOPNode><Slope>1 2</Slope><Offset>0,1 0,2 0,3</Offset></SOPNode>", &problem));
  EXPECT_EQ(problem, "no SOPNode or SatNode values found \u2014 is this an ASC CDL file?");
  // The word is skipped and the three numbers around it still make a full slope.
  auto stray = parse("<SOPNode><Slope>1.5 word 1.5 1.5</Slope></SOPNode>");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->slope, (std::array<float, 3>{1.5f, 1.5f, 1.5f}));
  EXPECT_FALSE(parse("<SOPNode><Power>1 0 1</Power></SOPNode>", &problem));
  EXPECT_EQ(problem, "power must be greater than zero (ASC CDL v1.2)");
  // Non-finite values are not numbers.
  EXPECT_FALSE(parse("<SOPNode><Slope>inf nan 1e999</Slope></SOPNode>"));
  // The first SOPNode and the first SatNode of a collection win, a comment naming the tag too.
  auto first = parse(
      "<!-- <SOPNode><Slope>2 2 2</Slope></SOPNode> -->"
      "<ColorCorrection><SOPNode><Slope>3 3 3</Slope></SOPNode></ColorCorrection>"
      "<ColorCorrection><SatNode><Saturation>0.5</Saturation></SatNode></ColorCorrection>");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->slope[0], 2.0f);
  // Slope and saturation are looked up separately, so the result can combine values from different
  // corrections.
  EXPECT_EQ(first->saturation, 0.5f);
  // The tag name must match as a whole, so a longer name with the same beginning does not count;
  // attributes after the name are fine.
  EXPECT_EQ(tag_text("<SOPNodeX>a</SOPNodeX>", "SOPNode"), std::nullopt);
  EXPECT_EQ(tag_text("<Slope a=\"1\">x</Slope>", "Slope"), "x");
}

TEST(Cdl, ApplyMaths) {
  // With saturation 0 each channel becomes the luma: 0.2126 * 255 = 54.2, rounded to 54.
  Rgb8Image red{1, 1, {255, 0, 0}};
  Cdl grey;
  grey.saturation = 0;
  apply_rgb8(red, grey);
  EXPECT_EQ(red.data, (std::vector<uint8_t>{54, 54, 54}));

  // Default values must change nothing. Pixels near both ends of the range would show a rounding
  // drift.
  Rgb8Image same{2, 1, {1, 2, 3, 250, 251, 252}};
  apply_rgb8(same, Cdl{});
  EXPECT_EQ(same.data, (std::vector<uint8_t>{1, 2, 3, 250, 251, 252}));

  // Slope 2 pushes white past 1 before saturation; only the end result is clipped.
  Cdl hot;
  hot.slope = {2, 2, 2};
  hot.saturation = 0.5f;
  // Traced: 128 / 255 * 2 = 1.0039 and luma = 0.2134. Red is 0.2134 + 0.5 * 0.7905 = 0.6087,
  // stored as 155; green is half the luma, stored as 27.
  Rgb8Image px{1, 1, {128, 0, 0}};
  apply_rgb8(px, hot);
  float v = 128 / 255.0f * 2, luma = 0.2126f * v;
  EXPECT_EQ(px.data[0], uint8_t(std::round(std::min(1.0f, luma + 0.5f * (v - luma)) * 255)));
  EXPECT_EQ(px.data[1], uint8_t(std::round(luma * 0.5f * 255)));

  Rgb16Image in{1, 1, {65535, 32768, 0}};
  Cdl p;
  p.power = {1, 0.5f, 1};
  Rgb16Image out = apply_rgb16(in, p);
  EXPECT_EQ(in.data[1], 32768);
  EXPECT_EQ(out.data[0], 65535);
  // 32768 / 65535 is just over 0.5; its square root 0.70711 times 65535 rounds to 46341.
  EXPECT_EQ(out.data[1], uint16_t(std::round(std::sqrt(32768 / 65535.0f) * 65535)));
}

TEST(Cdl, LoadFromFiles) {
  test::TempDir dir;
  EXPECT_FALSE(load(std::nullopt));
  EXPECT_FALSE(load(std::string("  ")));
  EXPECT_FALSE(load((dir / "missing.cdl").string()));
  test::write_file(dir / "a.cdl", kCdl);
  EXPECT_TRUE(load((dir / "a.cdl").string()));
  // The node itself is well formed, so the refusal comes from the two leading bytes, which cannot
  // occur in UTF-8.
  test::write_file(dir / "bad.cdl", "\xff\xfe<SatNode><Saturation>1</Saturation></SatNode>");
  EXPECT_FALSE(load((dir / "bad.cdl").string()));
  // A FIFO is refused without blocking.
  std::string fifo = (dir / "pipe.cdl").string();
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(load(fifo));
  // The correction at the start of the file stays complete; the padding alone takes it over the
  // size limit.
  std::string big(kMaxCdlBytes + 1, ' ');
  test::write_file(dir / "big.cdl", std::string(kCdl) + big);
  EXPECT_FALSE(load((dir / "big.cdl").string()));
}

TEST(Cdl, FindFilesBesideAClip) {
  test::TempDir root;
  test::ScopedEnv vols("FC_VOLUMES_ROOT", (root / "Volumes").string());
  test::ScopedEnv home("HOME", (root / "home").string());
  std::filesystem::create_directories(root / "home");
  auto card = root / "Volumes" / "Card";
  test::write_file(card / "DCIM" / "clip.mov", "");
  // The extension matches in either case. Names starting with a dot are left out, even when they
  // end in .cdl.
  test::write_file(card / "DCIM" / "b.CDL", "");
  test::write_file(card / "DCIM" / "a.ccc", "");
  test::write_file(card / "DCIM" / "._a.cdl", "");
  test::write_file(card / "DCIM" / ".cdl", "");
  test::write_file(card / "DCIM" / "note.txt", "");
  test::write_file(card / "up.cdl", "");
  std::string clip = (card / "DCIM" / "clip.mov").string();
  auto found = find_cdl_files(clip);
  std::vector<std::string> want = {(card / "DCIM" / "a.ccc").string(), (card / "DCIM" / "b.CDL").string(),
                                   (card / "up.cdl").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  auto r = test::invoke("find_cdl_files", {{"clipPath", clip}});
  ASSERT_TRUE(r.found);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result.value().size(), 3u);
  // Outside a volume and the home folder nothing is listed, and no error is answered.
  auto outside = test::invoke("find_cdl_files", {{"clipPath", (root / "elsewhere" / "x.mov").string()}});
  ASSERT_TRUE(outside.result.ok());
  EXPECT_TRUE(outside.result.value().empty());

  // 20 new files plus a.ccc and b.CDL make 22. With that many beside the clip, up.cdl drops out of
  // the result.
  for (int i = 0; i < 20; ++i) test::write_file(card / "DCIM" / ("c" + std::to_string(i) + ".cdl"), "");
  found = find_cdl_files(clip);
  EXPECT_EQ(found.size(), 22u);  // the parent folder is not searched
  EXPECT_EQ(std::count(found.begin(), found.end(), (card / "up.cdl").string()), 0);
}

}  // namespace
}  // namespace fc::cdl
