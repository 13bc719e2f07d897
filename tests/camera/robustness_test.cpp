// Every reader here takes bytes from outside. These tests feed each one truncated and
// mutated copies of real files (a fixed seed, a bounded count) and check that it returns
// with sane results: no crash, no hang, nothing read outside its input.
#include <gtest/gtest.h>

#include <cmath>
#include <exiv2/exiv2.hpp>
#include <random>

#include "bridges/exif.hpp"
#include "camera/cdl.hpp"
#include "camera/exif_meta.hpp"
#include "camera/gps.hpp"
#include "camera/lut.hpp"
#include "common/meta_text.hpp"
#include "camera/samples.hpp"
#include "camera/sony_xml.hpp"
#include "common/atomic_file.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/cam_meta.hpp"

namespace fc {
namespace {

// ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
// and an empty string returned. An empty seed produces no variants, and the caller's loop then
// does nothing.
std::string load(const std::string& path) {
  auto r = fc::read_regular_file(path, 64 << 20);
  EXPECT_TRUE(r) << path;
  return r ? *r : std::string();
}

// Copies of `seed`: every prefix length in `step`s, then `count` mutants with a few bytes
// flipped, inserted or removed, and some spliced with the interesting bytes of the format.
std::vector<std::string> variants(const std::string& seed, size_t count, size_t step,
                                  const std::vector<std::string>& dict) {
  std::vector<std::string> out;
  // Lengths start at 0 and stop short of the full seed; a 100-byte seed with a step of 53 gives 0
  // and 53. A step of 0 is raised to 1, or the loop would never end.
  for (size_t n = 0; n < seed.size(); n += std::max<size_t>(1, step)) out.push_back(seed.substr(0, n));
  // The generator restarts from the same seed on each call, so a failing variant turns up again on
  // the next run.
  std::mt19937 rng(1234567);
  for (size_t i = 0; i < count && !seed.empty(); ++i) {
    std::string m = seed;
    int edits = 1 + int(rng() % 8);
    // Edits pile up on one copy of the seed, between one and eight of them. An erase can empty the
    // string, and the loop must stop then because the next line takes a remainder by its size.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 5) {
        case 0: m[at] = char(rng()); break;
        case 1: m[at] = char(m[at] ^ (1 << (rng() % 8))); break;
        case 2: m.insert(at, 1 + rng() % 16, char(rng() % 2 ? 0xff : 0x00)); break;
        // The count may run past the end, where erase simply stops; the start is always inside the
        // string.
        case 3: m.erase(at, 1 + rng() % 32); break;
        case 4:
          // With no dictionary this edit changes nothing, which also avoids a remainder by zero.
          if (!dict.empty()) m.insert(at, dict[rng() % dict.size()]);
          break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(Robustness, Gpmf) {
  FC_REQUIRE_SAMPLES();
  for (const char* f : {"gopro-gpmf/hero5.raw", "gopro-gpmf/hero6.raw"}) {
    std::string seed = load(test::sample(f));
    // The four zero bytes need the counted constructor, since a plain literal would end at its
    // first zero and add an empty string.
    for (const auto& v :
         variants(seed, 3000, 1, {"DEVC", "STRM", "GPS5", "GPS9", "SCAL", "GPSF", std::string(4, '\0')})) {
      for (const auto& p : gps::parse_gpmf(v)) {
        ASSERT_TRUE(gps::valid_position(p[0], p[1]));
        ASSERT_TRUE(std::isfinite(p[2]));
      }
    }
  }
}

TEST(Robustness, DjiSrt) {
  FC_REQUIRE_SAMPLES();
  for (const char* f : {"dji-srt/air2s.srt", "dji-srt/p4_rtk.SRT", "dji-srt/mavic_air.SRT"}) {
    std::string seed = load(test::sample(f));
    for (const auto& v :
         variants(seed, 400, 97, {"GPS(", ")", "latitude:", "longitude :", "\n\n", "1e308", "nan", "-"})) {
      // Damaged input may yield fewer points or none. What is returned must still have a valid
      // position and a finite third value.
      for (const auto& p : gps::parse_dji_srt(v)) {
        ASSERT_TRUE(gps::valid_position(p[0], p[1]));
        ASSERT_TRUE(std::isfinite(p[2]));
      }
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // The alphabet has 19 characters, so the remainder never picks the closing zero. Signs, digits
    // and the letters of the location syntax give the parser near misses more often than random
    // bytes would.
    for (int k = 0; k < 24; ++k) s.push_back("+-.0123456789CRS/ e"[rng() % 19]);
    if (auto l = gps::location_from_tags({{"location", s}})) {
      ASSERT_TRUE(gps::valid_position(l->latitude, l->longitude));
    }
  }
}

TEST(Robustness, SonyXmlAndCameraText) {
  std::string seed =
      R"(<NonRealTimeMeta><Duration value="2400"/><LtcChange value="16274910" status="increment"/>)"
      R"(<VideoFrame videoCodec="AVC" captureFps="23.98p"/><VideoLayout pixel="3840" pixelAspect="4:3"/>)"
      R"(<Device manufacturer="Sony" modelName="FX6"/><Element software="1"/><Lens modelName="L"/>)"
      R"(<Item name="ShutterSpeedAngle" value="17280"/><Meta name="Scene" content="1"/>)"
      R"(<RelatedTo rel="LUT" file="a.cube"/><CreationDate value="2023-08-12T14:33:05+09:00"/></NonRealTimeMeta>)";
  // A step of 1 cuts the text at each byte, so tags, attribute names and quoted values are all
  // broken off midway. Each result is also written out as JSON, which sends damaged strings
  // through the writer.
  for (const auto& v : variants(seed, 3000, 1, {"<", ">", "\"", "=\"", "<Item ", "<Meta ", "\xe2\x80\xa8", "T"})) {
    thumbnail::ClipMeta m = sony_xml::parse_nrt_xml(v);
    if (m.durationS) {
      ASSERT_TRUE(std::isfinite(*m.durationS));
    }
    (void)thumbnail::to_json_text(m);
  }
  std::string cam =
      "lens_model\tZeiss\nexposure_time_us\t20833\nlens_focus_distance\t1500\nlocal_date\t20240131\n"
      "local_time\t093005\npixel_aspect_ratio\t2.0\nShutter Angle\t172.8 deg\nreel_full\tA\n";
  // Merging starts from an empty ClipMeta, so the fields come from the damaged text alone. The
  // check is only that the call returns.
  for (const auto& v : variants(cam, 2000, 1, {"\t", "\n", "1e400", "\xc2\xb0", "kelvin", "reel"}))
    (void)thumbnail::merge_cam_meta(thumbnail::ClipMeta{}, v);
}

TEST(Robustness, CubeAndCdl) {
  FC_REQUIRE_SAMPLES();
  for (const char* f : {"cube-lut/colour_iridas_cube_eotf_sRGB_3D.cube", "cube-lut/ocio_iridas_1d.cube",
                        "cube-lut/colour_resolve_cube_LogC_Video.cube"}) {
    std::string seed = load(test::sample(f));
    for (const auto& v : variants(
             seed, 1500, 53,
             {"LUT_3D_SIZE 2\n", "LUT_1D_SIZE 65536\n", "DOMAIN_MIN 1 1 1\n", "nan", "1e39", "#", "\r\n", "\xa0"})) {
      auto l = lut::parse_cube(v);
      // Refusing a damaged table is a correct outcome; only accepted ones have to give sane
      // colours.
      if (!l) continue;
      // The inputs go outside 0 to 1 on both sides, and the log mode adds its curve before the
      // lookup. Whatever numbers the table holds, the output must stay within 0 to 1.
      for (float x : {-1.0f, 0.0f, 0.3f, 1.0f, 2.0f}) {
        lut::Rgb out =
            l->apply({x, x * 0.5f, 1 - x}, lut::ColorMode::from_request("input-aware-rec709", std::string("logc4")));
        for (float c : out) ASSERT_TRUE(c >= 0.0f && c <= 1.0f);
      }
    }
  }
  std::string cdl =
      "<ColorCorrection><SOPNode><Slope>1.1 1 0.9</Slope><Offset>0 0 0</Offset><Power>1 1 1</Power>"
      "</SOPNode><SatNode><Saturation>0.8</Saturation></SatNode></ColorCorrection>";
  cdl::Rgb8Image img{2, 1, {0, 128, 255, 12, 200, 99}};
  for (const auto& v : variants(cdl, 2000, 1, {"<SOPNode>", "</Slope>", "-1", "1e38", "inf", "<Power>"})) {
    auto c = cdl::parse(v);
    if (!c) continue;
    // An accepted correction must have positive exponents, and NaN fails this comparison too.
    for (float p : c->power) ASSERT_GT(p, 0.0f);
    // apply_rgb8 changes the image in place, so each variant gets a fresh copy of the same two
    // pixels.
    cdl::Rgb8Image copy = img;
    cdl::apply_rgb8(copy, *c);
  }
}

TEST(Robustness, ExifFiles) {
  FC_REQUIRE_SAMPLES();
  test::TempDir dir;
  std::vector<std::string> seeds = {
      test::sample("exif-xmp-jpeg/Canon_40D.jpg"), test::sample("exif-xmp-jpeg/Nikon_D70.jpg"),
      test::sample("exif-xmp-jpeg/gps_DSCN0010.jpg"), test::fixture("photo.png"), test::fixture("still.heic")};
  int n = 0;
  for (const auto& s : seeds) {
    std::string seed = load(s);
    // The step keeps the prefixes to at most 12 whatever the file size, so with 60 mutants a seed
    // costs no more than 72 files. Markers with zero bytes are given with their length so that
    // they are not cut short.
    for (const auto& v : variants(
             seed, 60, seed.size() / 12 + 1,
             {std::string("Exif\0\0", 6), std::string("II*\0", 4), std::string("MM\0*", 4), "\xff\xe1", "ftypheic"})) {
      // The seed's extension is kept, so a damaged HEIC is still read under a .heic name.
      std::string path = (dir / ("v" + std::to_string(n++) + std::filesystem::path(s).extension().string())).string();
      test::write_file(path, v);
      exif_meta::ExifMeta m = exif_meta::read(path);
      if (m.orientation) {
        // EXIF orientations run from 1 to 8. The upright value 1 is not reported, so a value that
        // is present starts at 2.
        ASSERT_TRUE(*m.orientation >= 2 && *m.orientation <= 8);
      }
      if (auto t = exif_meta::imageio::photo_dump(path, std::nullopt)) (void)exif_meta::photo_meta(*t);
      std::filesystem::remove(path);
    }
  }
}

// A HEIC whose first box claims a size of about 1 GiB: found by fuzzing, once hung a movie
// box walk of the EXIF reader.
TEST(Robustness, OversizedBoxDoesNotHang) {
  // Nothing here measures time: a hang would show as a test that never ends.
  exif_meta::ExifMeta m = exif_meta::read(test::fixture("hang_ftyp.heic"));
  EXPECT_FALSE(m.orientation && (*m.orientation < 2 || *m.orientation > 8));
  (void)exif_meta::imageio::photo_dump(test::fixture("hang_ftyp.heic"), std::nullopt);
}

TEST(Robustness, ExifRationals) {
  // A zero denominator must give no value instead of a division result.
  Exiv2::URationalValue zero;
  zero.read("1/0");
  EXPECT_FALSE(fc_exif_rational(&zero));
  Exiv2::RationalValue neg;
  neg.read("-1/3");
  EXPECT_NEAR(*fc_exif_rational(&neg), -1.0 / 3, 1e-12);
  // This is the largest unsigned 32-bit number, which would turn into -1 if it passed through a
  // signed type. A double holds it exactly, so plain equality is right.
  Exiv2::URationalValue big;
  big.read("4294967295/1");
  EXPECT_EQ(*fc_exif_rational(&big), 4294967295.0);
  Exiv2::FloatValue inf;
  inf.read("inf");
  EXPECT_FALSE(fc_exif_rational(&inf));
}

}  // namespace
}  // namespace fc
