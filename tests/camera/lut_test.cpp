/*
 * Checks the .cube parser, the lookup that applies a parsed table to a colour, and the colour
 * modes that convert camera log values before the lookup. Text goes through parse_cube, which
 * gives either a table or an error message, and the table's apply then takes a colour and a
 * ColorMode. Small tables written in the tests pin down messages, clamping and interpolation,
 * while sample files and the built-in tables are compared with reference numbers. Tests that read
 * from disk load the whole file first, since the parser works on text.
 */
#include "camera/lut.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "camera/builtin_luts.hpp"
#include "common/meta_text.hpp"
#include "camera/samples.hpp"
#include "common/atomic_file.hpp"

namespace fc::lut {
namespace {

// Builds a table whose output equals its input. n must be at least 2, because the step is 1/(n -
// 1). The sizes used here, 5, 9 and 33, give steps of 0.25, 0.125 and 0.03125, which the six
// decimals of std::to_string hold exactly.
std::string identity_cube(int n, int dim) {
  std::string t = dim == 3 ? "LUT_3D_SIZE " + std::to_string(n) + "\n" : "LUT_1D_SIZE " + std::to_string(n) + "\n";
  auto v = [&](int i) { return std::to_string(double(i) / (n - 1)); };
  if (dim == 1) {
    for (int i = 0; i < n; ++i) t += v(i) + " " + v(i) + " " + v(i) + "\n";
  } else {
    // Red varies fastest and blue slowest, the row order of a 3D .cube file. Swapping the loops
    // would exchange channels instead of giving an identity.
    for (int b = 0; b < n; ++b)
      for (int g = 0; g < n; ++g)
        for (int r = 0; r < n; ++r) t += v(r) + " " + v(g) + " " + v(b) + "\n";
  }
  return t;
}

// Messages are compared whole, so wording is part of the contract. Keywords are reported in upper
// case however they were typed. A row that starts with "nan" is not counted as data, which shows
// up as a short row count, while a non-finite number later in a row is reported as a missing
// channel. The last case needs a count wider than 64 bits: 4294967296 cubed is 2^96, which would
// wrap to 0.
TEST(CubeParse, Messages) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"LUT_3D_SIZE\n", "LUT_3D_SIZE: missing/invalid size"},
      {"lut_1d_size -2\n", "LUT_1D_SIZE: missing/invalid size"},
      {"LUT_3D_SIZE +\n", "LUT_3D_SIZE: missing/invalid size"},
      {"LUT_3D_SIZE 99999999999999999999\n", "LUT_3D_SIZE: missing/invalid size"},
      {"DOMAIN_MIN 0 0\n", "bad DOMAIN_MIN"},
      {"DOMAIN_MAX 1 x 1\n", "bad DOMAIN_MAX"},
      {"LUT_1D_SIZE 2\n0 0 0\n\xc3\xa9 1 1\n", "bad LUT value: \xc3\xa9"},
      {"LUT_1D_SIZE 2\n0 0 0\n1 x 1\n", "LUT row: missing G"},
      {"LUT_1D_SIZE 2\n0 0 0\n1 1\n", "LUT row: missing B"},
      {"LUT_1D_SIZE 2\n0 0 0\nnan 1 1\n", "LUT data rows = 1, expected 2 for 1D size 2"},
      {"LUT_1D_SIZE 2\n0 0 0\n1 inf 1\n", "LUT row: missing G"},
      {"LUT_1D_SIZE 2\n0 0 0\n1 1 1e999\n", "LUT row: missing B"},
      {"LUT_3D_SIZE 1\n0 0 0\n", "no LUT_1D_SIZE / LUT_3D_SIZE (>=2) found"},
      {"just words\n", "no LUT_1D_SIZE / LUT_3D_SIZE (>=2) found"},
      {"LUT_3D_SIZE 4294967296\n0 0 0\n",
       "LUT data rows = 1, expected 79228162514264337593543950336 for 3D size 4294967296"},
  };
  for (const auto& c : cases) {
    auto r = parse_cube(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  std::string big = identity_cube(33, 3);
  // The search starts before the final newline, so it finds the one that ends the row before last,
  // and the + 1 keeps that newline. 33 cubed is 35937 rows, which leaves 35936.
  big.resize(big.rfind('\n', big.size() - 2) + 1);  // one row short
  auto r = parse_cube(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LUT data rows = 35936, expected 35937 for 3D size 33");
}

// One text mixes the tolerated forms: any letter case, CRLF and LF endings, blank lines, trailing
// comments, a signed size, exponents and a surplus fourth number. The later 3D size replaces the
// earlier 1D size of 4, so 2 cubed, or 8, rows are expected. Quotes are trimmed from both ends of
// the title, and the inner one stays.
TEST(CubeParse, AcceptedForms) {
  auto r = parse_cube(
      "# comment\r\ntitle \"My \"Look\"\"\r\nLuT_1d_SiZe 4 # four\r\nLUT_1D_INPUT_RANGE 0 1\r\n"
      "LUT_3D_SIZE +2\r\n\r\n0 0 0 9\r\n1e0 0 0\r\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1 # last\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dimension, 3);
  EXPECT_EQ(r->size, 2u);
  EXPECT_EQ(r->title, "My \"Look");
  EXPECT_EQ(r->rows.size(), 8u);
  EXPECT_EQ(r->rows[0], (Rgb{0, 0, 0}));
  auto empty_title = parse_cube("TITLE\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
  ASSERT_TRUE(empty_title);
  EXPECT_EQ(empty_title->title, "");
}

TEST(CubeApply, IdentityDomainAndClamp) {
  for (int dim : {1, 3}) {
    auto l = parse_cube(identity_cube(5, dim));
    ASSERT_TRUE(l);
    for (float x : {0.0f, 0.13f, 0.5f, 0.77f, 1.0f}) {
      Rgb out = l->apply({x, 1 - x, x * 0.5f}, ColorMode{});
      EXPECT_NEAR(out[0], x, 1e-5);
      EXPECT_NEAR(out[1], 1 - x, 1e-5);
      EXPECT_NEAR(out[2], x * 0.5f, 1e-5);
    }
    // Below the domain gives the first entry, above it the last, and NaN counts as the low end
    // instead of spreading into the result.
    Rgb out = l->apply({-1.0f, 2.0f, std::nanf("")}, ColorMode{});
    EXPECT_EQ(out, (Rgb{0, 1, 0}));
  }
  // Green has a domain of zero width, so scaling by its width would divide by zero. The first
  // row's 0.25 is expected whatever the input.
  auto flat = parse_cube("DOMAIN_MIN 0 0.5 0\nDOMAIN_MAX 1 0.5 1\nLUT_1D_SIZE 2\n0 0.25 0\n1 0.75 1\n");
  ASSERT_TRUE(flat);
  EXPECT_FLOAT_EQ(flat->apply({0.5f, 0.9f, 0.5f}, ColorMode{})[1], 0.25f);  // grid index 0
}

TEST(CubeApply, TetrahedralCasesAgreeOnEqualFractions) {
  // A non-linear table: every case must agree where the fractions are equal, and the result
  // is continuous across the cell's diagonal planes.
  std::string t = "LUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r)
        t += std::to_string(0.1 + 0.5 * r * g) + " " + std::to_string(0.2 * g + 0.3 * b * r) + " " +
             std::to_string(0.9 * b * g * r) + "\n";
  auto l = parse_cube(t);
  ASSERT_TRUE(l);
  // With equal fractions the result lies on the line between the corners 000 and 111. Those hold
  // (0.1, 0, 0) and (0.6, 0.5, 0.9), so 0.4 gives (0.3, 0.2, 0.36). The inputs below move by
  // 0.0001 to reach different orderings of the fractions.
  Rgb eq = l->apply({0.4f, 0.4f, 0.4f}, ColorMode{});
  for (Rgb in : {Rgb{0.4001f, 0.4f, 0.4f}, Rgb{0.4f, 0.4001f, 0.4f}, Rgb{0.4f, 0.4f, 0.4001f}, Rgb{0.3999f, 0.4f, 0.4f},
                 Rgb{0.4f, 0.4f, 0.3999f}, Rgb{0.4f, 0.3999f, 0.4001f}}) {
    Rgb out = l->apply(in, ColorMode{});
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], eq[c], 1e-3);
  }
}

// Matching is by parts of the name, without regard to case, and the exact label matters: "V-Log"
// and "vlog lgamut" give VLog, while "V-Log/V-Gamut" gives Linear.
TEST(SourceSpace, NamesAndCurves) {
  EXPECT_EQ(source_space_from_str("ARRI LogC3"), SourceSpace::LogC3);
  EXPECT_EQ(source_space_from_str("logc"), SourceSpace::LogC3);
  EXPECT_EQ(source_space_from_str("S-Log3/SGamut3.Cine"), SourceSpace::SLog3);
  EXPECT_EQ(source_space_from_str("V-Log/V-Gamut"), SourceSpace::Linear);
  EXPECT_EQ(source_space_from_str("vlog lgamut"), SourceSpace::VLog);
  // The two arrays are paired by index and the loop bound is written out, so a new name needs an
  // entry in both and a higher bound.
  const char* offered[] = {"S-Log3/SGamut3", "ARRI LogC3", "ARRI LogC4", "V-Log", "C-Log3",
                           "RED Log3G10",    "Cineon",     "Rec.709",    "sRGB",  "Linear"};
  SourceSpace want[] = {SourceSpace::SLog3,     SourceSpace::LogC3,   SourceSpace::LogC4,  SourceSpace::VLog,
                        SourceSpace::CanonLog3, SourceSpace::Log3G10, SourceSpace::Cineon, SourceSpace::Rec709,
                        SourceSpace::Srgb,      SourceSpace::Linear};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(source_space_from_str(offered[i]), want[i]) << offered[i];
  EXPECT_FLOAT_EQ(linearize_channel(SourceSpace::Srgb, 1.0f), 1.0f);
  // Rec.709 cuts negative input to 0, but the LogC4 and Log3G10 curves below go under zero at code
  // 0, and that must be kept.
  EXPECT_EQ(linearize_channel(SourceSpace::Rec709, -0.5f), 0.0f);
  EXPECT_FLOAT_EQ(linearize_channel(SourceSpace::LogC4, 0.0f), -0.018056994f);
  EXPECT_FLOAT_EQ(linearize_channel(SourceSpace::Log3G10, 0.0f), -0.01f);
  // S-Log3 changes from its straight segment to its logarithmic one here, at a linear value of
  // 0.01125. Checking both sides guards against a jump at the join.
  EXPECT_NEAR(linearize_channel(SourceSpace::SLog3, 0.16736099f), 0.01125f, 1e-6);
  EXPECT_NEAR(linearize_channel(SourceSpace::SLog3, 0.16736098f), 0.01125f, 1e-6);
  EXPECT_NEAR(linearize_channel(SourceSpace::SLog3, 420.0f / 1023), 0.18f, 1e-5);
  EXPECT_NEAR(linearize_channel(SourceSpace::LogC3, 0.391007f), 0.18f, 1e-4);
}

// The mode name ignores case and may use hyphens or underscores, but not a mix of both, which
// falls back to Direct. A missing source space counts as Linear, and Direct drops the source it is
// given.
TEST(ColorMode, FromRequest) {
  using K = ColorMode::Kind;
  EXPECT_EQ(ColorMode::from_request("INPUT-AWARE", std::string("V-Log")),
            (ColorMode{K::InputAware, SourceSpace::VLog}));
  EXPECT_EQ(ColorMode::from_request("input_aware_rec709", std::nullopt),
            (ColorMode{K::InputAwareRec709, SourceSpace::Linear}));
  EXPECT_EQ(ColorMode::from_request("input-aware_rec709", std::string("V-Log")).kind, K::Direct);
  EXPECT_EQ(ColorMode::from_request("direct", std::string("V-Log")), ColorMode{});
  auto id = parse_cube(identity_cube(9, 3));
  ASSERT_TRUE(id);
  Rgb in{0.5f, 0.4f, 0.3f};
  // For S-Log3 the Rec.709 variant adds no gamut step, so both modes agree exactly.
  EXPECT_EQ(id->apply(in, ColorMode::from_request("input-aware-rec709", std::string("S-Log3/SGamut3"))),
            id->apply(in, ColorMode::from_request("input-aware", std::string("S-Log3/SGamut3"))));
  // The ARRI gamut matrix changes a LogC3 colour but leaves neutral grey neutral.
  Rgb grey = id->apply({0.391007f, 0.391007f, 0.391007f},
                       ColorMode::from_request("input-aware-rec709", std::string("ARRI LogC3")));
  // The identity table hands the linearised value through, so 0.391007 comes out as 0.18. Equal
  // channels stay equal only if the rows of the matrix have equal sums.
  EXPECT_NEAR(grey[0], grey[1], 1e-4);
  EXPECT_NEAR(grey[0], 0.18f, 1e-3);
  EXPECT_NE(id->apply(in, ColorMode::from_request("input-aware-rec709", std::string("ARRI LogC3"))),
            id->apply(in, ColorMode::from_request("input-aware", std::string("ARRI LogC3"))));
}

TEST(CubeSamples, FieldFilesParse) {
  FC_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    bool ok;
    int dim;
    uint64_t size;
  } cases[] = {
      {"cube-lut/colour_iridas_cube_Demo.cube", true, 1, 3},
      {"cube-lut/colour_iridas_cube_eotf_sRGB_3D.cube", true, 3, 8},
      {"cube-lut/ocio_iridas_1d.cube", true, 1, 0},
      {"cube-lut/ocio_iridas_3d.cube", true, 3, 2},
  };
  for (const auto& c : cases) {
    auto text = fc::read_regular_file(test::sample(c.file), 1 << 20);
    ASSERT_TRUE(text) << c.file;
    auto l = parse_cube(*text);
    // The lines below read through l, so they rely on ok being true in each case.
    ASSERT_EQ(bool(l), c.ok) << c.file << ": " << (l ? "" : l.error());
    EXPECT_EQ(l->dimension, c.dim) << c.file;
    // A size of 0 in the table means that the size is not checked.
    if (c.size) {
      EXPECT_EQ(l->size, c.size) << c.file;
    }
    Rgb out = l->apply({0.5f, 0.5f, 0.5f}, ColorMode{});
    // NaN fails both comparisons, so this catches it as well as values out of range.
    for (float v : out) EXPECT_TRUE(v >= 0 && v <= 1);
  }
  // A 1D shaper followed by a 3D table in one file: the last size keyword counts, so the
  // shaper's rows make the count wrong.
  for (const char* f : {"cube-lut/colour_resolve_cube_Three_Dimensional_Table_With_Shaper.cube",
                        "cube-lut/colour_resolve_cube_LogC_Video.cube"}) {
    auto shaper = fc::read_regular_file(test::sample(f), 1 << 20);
    ASSERT_TRUE(shaper);
    auto r = parse_cube(*shaper);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().rfind("LUT data rows = ", 0), 0u) << r.error();
  }
  // The table needs 4 cubed, or 64, rows; the other 16 belong to the shaper.
  auto logc = parse_cube(*fc::read_regular_file(test::sample("cube-lut/colour_resolve_cube_LogC_Video.cube"), 1 << 20));
  EXPECT_EQ(logc.error(), "LUT data rows = 80, expected 64 for 3D size 4");
}

// Reference values from a tetrahedral evaluation written apart (tests/camera/
// tetrahedral_reference.py, in double precision). Off the grey axis a trilinear lookup
// misses the built-in tables' values by 4e-4 to 2e-2.
struct Reference {
  Rgb in, want;
};
// ASSERT macros need a void function and leave only this helper, so a caller goes on to its next
// file after a failure.
void expect_reference(const std::string& path, const std::vector<Reference>& refs) {
  auto text = fc::read_regular_file(path, 8 << 20);
  ASSERT_TRUE(text) << path;
  auto l = parse_cube(*text);
  ASSERT_TRUE(l) << path << ": " << l.error();
  for (const auto& r : refs) {
    Rgb out = l->apply(r.in, ColorMode{});
    // The tolerance is 20 times smaller than the least trilinear error given above, so a switch to
    // trilinear lookup would fail here.
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(out[c], r.want[c], 2e-5)
          << path << " (" << r.in[0] << ", " << r.in[1] << ", " << r.in[2] << ")[" << c << "]";
  }
}

TEST(CubeApply, TetrahedralReferenceValues) {
  const std::string luts = std::string(FC_SOURCE_DIR) + "/resources/luts/";
  expect_reference(luts + "ARRI_LogC4-to-Rec709.cube", {{{0.30f, 0.28f, 0.26f}, {0.524873f, 0.406110f, 0.348481f}},
                                                        {{0.262f, 0.301f, 0.283f}, {0.214390f, 0.503532f, 0.413646f}},
                                                        {{0.335f, 0.291f, 0.318f}, {0.685427f, 0.395508f, 0.542471f}}});
  // Both Sony tables share these expected values, as they agree at these mid-range codes and part
  // in the highlights.
  const std::vector<Reference> slog3 = {{{0.43f, 0.41f, 0.39f}, {0.481885f, 0.408381f, 0.353409f}},
                                        {{0.402f, 0.441f, 0.423f}, {0.326464f, 0.502451f, 0.430592f}},
                                        {{0.461f, 0.422f, 0.444f}, {0.578303f, 0.401182f, 0.494496f}}};
  expect_reference(luts + "Sony_SLog3-SGamut3Cine-to-Rec709.cube", slog3);
  expect_reference(luts + "Sony_SLog3-SGamut3Cine-to-LC709.cube", slog3);
}

TEST(CubeSamples, TetrahedralReferenceValues) {
  FC_REQUIRE_SAMPLES();
  expect_reference(test::sample("cube-lut/colour_iridas_cube_eotf_sRGB_3D.cube"),
                   {{{0.2f, 0.6f, 0.9f}, {0.043088f, 0.347746f, 0.861314f}},
                    {{0.75f, 0.3f, 0.1f}, {0.536582f, 0.096251f, 0.029974f}},
                    {{0.41f, 0.52f, 0.33f}, {0.150422f, 0.250315f, 0.119895f}}});
  expect_reference(test::sample("cube-lut/ocio_iridas_3d.cube"),  // its own domain, outputs past 1 clamp
                   {{{0.2f, 1.6f, 0.9f}, {0.2f, 1.0f, 1.0f}}, {{1.5f, 1.3f, 0.1f}, {1.0f, 0.6f, 0.2f}}});
}

TEST(BuiltinLuts, FilesDoWhatTheirNamesSay) {
  // Eighteen per cent grey in each log encoding comes out as neutral Rec.709 mid grey
  // (the BT.709 curve gives 0.409 for 0.18), and log black stays near black.
  struct Case {
    const char* file;
    float grey_code;
    float want;
  } cases[] = {
      {"ARRI_LogC4-to-Rec709.cube", 0.2783f, 0.409f},
      {"Sony_SLog3-SGamut3Cine-to-Rec709.cube", 420.0f / 1023, 0.409f},
      {"Sony_SLog3-SGamut3Cine-to-LC709.cube", 420.0f / 1023, 0.409f},
  };
  // Ties the cases to the built-in table: a fourth entry fails here until a case is added for it.
  ASSERT_EQ(builtin_luts::table().size(), 3u);
  for (const auto& c : cases) {
    auto text = fc::read_regular_file(std::string(FC_SOURCE_DIR) + "/resources/luts/" + c.file, 8 << 20);
    ASSERT_TRUE(text) << c.file;
    auto l = parse_cube(*text);
    ASSERT_TRUE(l) << c.file << ": " << l.error();
    EXPECT_EQ(l->size, 33u);
    Rgb g = l->apply({c.grey_code, c.grey_code, c.grey_code}, ColorMode{});
    EXPECT_NEAR(g[0], c.want, 0.02) << c.file;
    // Green and blue are compared with red and not with the target, so a colour cast fails even
    // when the brightness is within its wider tolerance.
    EXPECT_NEAR(g[1], g[0], 0.01) << c.file;
    EXPECT_NEAR(g[2], g[0], 0.01) << c.file;
    EXPECT_LT(l->apply({0.0f, 0.0f, 0.0f}, ColorMode{})[1], 0.02f) << c.file;
  }
  // LC-709 keeps highlights that Rec.709 clips.
  auto rec = parse_cube(*fc::read_regular_file(
      std::string(FC_SOURCE_DIR) + "/resources/luts/Sony_SLog3-SGamut3Cine-to-Rec709.cube", 8 << 20));
  auto lc = parse_cube(*fc::read_regular_file(
      std::string(FC_SOURCE_DIR) + "/resources/luts/Sony_SLog3-SGamut3Cine-to-LC709.cube", 8 << 20));
  float bright = 0.75f;  // about 600 % scene reflectance in S-Log3
  EXPECT_FLOAT_EQ(rec->apply({bright, bright, bright}, ColorMode{})[1], 1.0f);
  EXPECT_LT(lc->apply({bright, bright, bright}, ColorMode{})[1], 0.99f);
}

}  // namespace
}  // namespace fc::lut
