/*
 * Checks how positions are read from three sources, GPMF blocks, DJI subtitle files and ISO 6709
 * location tags, and how a track is thinned and printed. The helpers build GPMF from the inside
 * out: samples go into a GPS5 or GPS9 item, which sits beside its SCAL item in a STRM inside a
 * DEVC. Whatever order the source uses, a point holds latitude, longitude and altitude. The scale
 * entries are divisors, so the samples are large integers.
 */
#include "camera/gps.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/meta_text.hpp"
#include "camera/samples.hpp"
#include "common/atomic_file.hpp"
#include "support/tempdir.hpp"

namespace fc::gps {
namespace {

// Builds GPMF items: key, type, structure size, repeat, payload padded to 4 bytes.
std::string klv(const std::string& key, char type, uint8_t size, uint16_t repeat, const std::string& payload) {
  // The header is eight bytes, so padding the whole string to a multiple of 4 aligns the payload
  // as well. The padding is not counted in size or repeat.
  std::string out = key;
  out.push_back(type);
  out.push_back(static_cast<char>(size));
  out.push_back(static_cast<char>(repeat >> 8));
  out.push_back(static_cast<char>(repeat & 0xff));
  out += payload;
  while (out.size() % 4) out.push_back('\0');
  return out;
}
// High byte first, as GPMF stores numbers: -2 becomes ff ff ff fe.
std::string be32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}
std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
// Five 32-bit values make 20 bytes, the structure size the GPS5 items declare. The last two are
// left at zero because these cases do not look at them.
std::string gps5_sample(int32_t lat, int32_t lon, int32_t alt) {
  return be32(lat) + be32(lon) + be32(alt) + be32(0) + be32(0);
}
// 12 bytes of position, 18 bytes of filler and the 2-byte fix make the 32 bytes declared for GPS9.
// The fix has to stay at the end of the sample.
std::string gps9_sample(int32_t lat, int32_t lon, int32_t alt, uint16_t fix) {
  std::string s = be32(lat) + be32(lon) + be32(alt) + std::string(18, '\0') + be16(fix);
  return s;
}
// Type 0 marks a container. With structure size 1 the repeat count is the length in bytes, so the
// payload must stay below 65536. The inner item is built twice because the outer header needs its
// padded length.
std::string devc(const std::string& strm_payload) {
  return klv("DEVC", 0, 1, static_cast<uint16_t>(klv("STRM", 0, 1, uint16_t(strm_payload.size()), strm_payload).size()),
             klv("STRM", 0, 1, uint16_t(strm_payload.size()), strm_payload));
}
std::string scal(std::initializer_list<int32_t> v) {
  std::string p;
  for (auto x : v) p += be32(x);
  return klv("SCAL", 'l', 4, uint16_t(v.size()), p);
}

TEST(Gpmf, ScaleAndFixRules) {
  std::string two = gps5_sample(515000000, -1275000, 35000) + gps5_sample(515000100, -1275100, 36000);
  // Full scale list, no GPSF: points kept.
  auto p = parse_gpmf(devc(scal({10000000, 10000000, 1000}) + klv("GPS5", 'l', 20, 2, two)));
  ASSERT_EQ(p.size(), 2u);
  // 515000000 / 10000000 = 51.5. The altitude uses the third entry: 35000 / 1000 = 35.
  EXPECT_DOUBLE_EQ(p[0][0], 51.5);
  EXPECT_DOUBLE_EQ(p[0][1], -0.1275);
  EXPECT_DOUBLE_EQ(p[0][2], 35.0);
  // GPSF 0 or 1 drops the stream; a GPSF after the GPS5 does not matter.
  EXPECT_TRUE(
      parse_gpmf(devc(scal({10000000}) + klv("GPSF", 'L', 4, 1, be32(1)) + klv("GPS5", 'l', 20, 2, two))).empty());
  EXPECT_EQ(parse_gpmf(devc(scal({10000000}) + klv("GPS5", 'l', 20, 2, two) + klv("GPSF", 'L', 4, 1, be32(0)))).size(),
            2u);
  // One scale entry divides all three; two entries divide the altitude by the first.
  p = parse_gpmf(devc(scal({10000000}) + klv("GPS5", 'l', 20, 1, two.substr(0, 20))));
  // With a single entry the altitude is divided by it as well: 35000 / 10000000 = 0.0035.
  EXPECT_DOUBLE_EQ(p.at(0)[2], 0.0035);
  p = parse_gpmf(devc(scal({10000000, 1000000}) + klv("GPS5", 'l', 20, 1, two.substr(0, 20))));
  // The second entry applies to the longitude: -1275000 / 1000000 = -1.275.
  EXPECT_DOUBLE_EQ(p.at(0)[1], -1.275);
  EXPECT_DOUBLE_EQ(p.at(0)[2], 0.0035);
  // A short payload ends the item at the first sample without three values.
  std::string shortp = klv("GPS5", 'l', 20, 3, two + be32(1));
  EXPECT_EQ(parse_gpmf(devc(scal({10000000}) + shortp)).size(), 2u);
  // Zero scales count as one; padding between items is skipped.
  p = parse_gpmf(std::string(8, '\0') +
                 devc(std::string(4, '\0') + scal({0, 0, 0}) + klv("GPS5", 'l', 20, 1, gps5_sample(50, 10, 3))));
  ASSERT_EQ(p.size(), 1u);
  // Treating the scale 0 as 1 avoids a division by zero, so the raw 50 comes through.
  EXPECT_DOUBLE_EQ(p[0][0], 50.0);
}

TEST(Gpmf, Gps9FixAndWholeSamples) {
  // The middle sample has fix 0 and is dropped by itself; its neighbours stay. GPSF works
  // differently and drops the whole stream.
  std::string s = gps9_sample(515000000, 1000000, 10000, 3) + gps9_sample(515000000, 1000000, 10000, 0) +
                  gps9_sample(516000000, 1000000, 10000, 3);
  auto p = parse_gpmf(devc(scal({10000000, 10000000, 1000}) + klv("GPS9", 'l', 32, 3, s)));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_DOUBLE_EQ(p[1][0], 51.6);
  EXPECT_DOUBLE_EQ(p[1][2], 10.0);
  // The last sample is skipped when it does not fit wholly.
  std::string item = klv("GPS9", 'l', 32, 3, s.substr(0, 95));
  EXPECT_EQ(parse_gpmf(devc(scal({10000000, 10000000, 1000}) + item)).size(), 1u);
}

TEST(Gpmf, FieldSamples) {
  FC_REQUIRE_SAMPLES();
  auto hero5 = fc::read_regular_file(test::sample("gopro-gpmf/hero5.raw"), 1 << 20);
  ASSERT_TRUE(hero5);
  auto p = parse_gpmf(*hero5);
  ASSERT_EQ(p.size(), 18u);
  EXPECT_NEAR(p[0][0], 33.126497, 1e-6);
  EXPECT_NEAR(p[0][1], -117.327354, 1e-6);
  EXPECT_NEAR(p[0][2], -20.18, 0.01);
  // The Hero 6 payload was recorded without a fix (GPSF 0): its samples are dropped.
  auto hero6 = fc::read_regular_file(test::sample("gopro-gpmf/hero6.raw"), 1 << 20);
  ASSERT_TRUE(hero6);
  EXPECT_TRUE(parse_gpmf(*hero6).empty());
}

TEST(Gpmf, ReadNumbersAndWalkBounds) {
  // ff fe is -2 and 00 01 is 1 as signed 16-bit numbers. Five are asked for, but the data ends
  // after two, and that is no error.
  EXPECT_EQ(read_numbers('s', std::string("\xff\xfe\x00\x01", 4), 5), (std::vector<double>{-2, 1}));
  EXPECT_EQ(read_numbers('f', std::string("\x3f\x80\x00\x00", 4), 1), (std::vector<double>{1.0}));
  // An unknown type letter gives an empty list.
  EXPECT_TRUE(read_numbers('?', "abcd", 1).empty());
  int calls = 0;
  size_t got = 0;
  // The header claims 255 * 65535 bytes. The callback must get only what is really there, or it
  // would read past the input.
  klv_walk(klv("ABCD", 'B', 255, 65535, "xy"), [&](auto, char, uint8_t, uint16_t, std::string_view p) {
    ++calls;
    got = p.size();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, 4u);  // cut at the end of the input (two bytes plus padding)
}

TEST(DjiSrt, BlockForms) {
  // Four of the seven blocks give a point. Block 2 is dropped for its 0, 0 position, although the
  // same block also has a GPS(...) form. Block 6 fails because "xlatitude" is not the key, and
  // block 7 has no parentheses.
  auto p = parse_dji_srt(
      "1\n[latitude: 41.5] [longtitude : 2.25] [rel_alt: 1.5 abs_alt: 100]\n\n"
      "2\n[latitude: 0.0] [longitude: 0.0] GPS(10,20,30)\n\n"
      "3\nGPS(149.0251,-20.2533,16) BAROMETER:1.9\n\n"
      "4\nGPS (149.0, -20.0, x) BAROMETER:2.5\n\n"
      "5\nGPS(1, 2)\n\n"
      "6\nxlatitude: 5 [longitude: 6]\n\n"
      "7\nGPS 149,20\n");
  ASSERT_EQ(p.size(), 4u);
  // The misspelt "longtitude" is accepted, and the relative altitude is taken rather than the
  // absolute one.
  EXPECT_EQ(p[0], (Point{41.5, 2.25, 1.5}));
  // The GPS(...) form lists longitude first, so the two are swapped here. Its third number, 16, is
  // preferred to the barometer value.
  EXPECT_EQ(p[1], (Point{-20.2533, 149.0251, 16}));
  // The third number is unreadable, so the barometer value 2.5 steps in. The next block has
  // neither and gets altitude 0.
  EXPECT_EQ(p[2], (Point{-20.0, 149.0, 2.5}));
  EXPECT_EQ(p[3], (Point{2, 1, 0}));
  // "_key" does not match because the name must stand alone. A space before the colon and a plus
  // sign are allowed, but the colon itself is required.
  EXPECT_EQ(bracket_value("_key: 1 key : +2.5", "key"), 2.5);
  EXPECT_FALSE(bracket_value("key 1", "key"));
}

TEST(DjiSrt, FieldSamples) {
  FC_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    bool any;
    Point first;
  } cases[] = {
      {"dji-srt/air2s.srt", true, {41.424724, 2.234156, 117.0}},
      {"dji-srt/mavic_pro.SRT", true, {-20.2533, 149.0251, 16}},
      {"dji-srt/old_format.SRT", true, {-20.2533, 149.0251, 16}},
      {"dji-srt/p4_rtk.SRT", true, {-34.237922, -58.851745, 15}},
      {"dji-srt/mavic_air.SRT", false, {}},
      {"dji-srt/broken_empty.SRT", false, {}},
  };
  for (const auto& c : cases) {
    auto p = read_dji_srt(test::sample(c.file));
    EXPECT_EQ(!p.empty(), c.any) << c.file;
    // Guards the access to the first point: an empty result has already failed the check above.
    if (c.any && !p.empty()) {
      EXPECT_EQ(p[0], c.first) << c.file;
    }
  }
}

TEST(DjiSrt, SidecarLookup) {
  test::TempDir dir;
  std::string clip = (dir / "DJI_0001.MP4").string();
  EXPECT_FALSE(srt_sidecar(clip));
  test::write_file(dir / "DJI_0001.srt", "x");
  EXPECT_EQ(srt_sidecar(clip), (dir / "DJI_0001.srt").string());
  test::write_file(dir / "DJI_0001.SRT", "x");
  // With both spellings present, the upper-case extension is preferred.
  EXPECT_EQ(srt_sidecar(clip), (dir / "DJI_0001.SRT").string());
  EXPECT_TRUE(read_dji_srt((dir / "missing.srt").string()).empty());
  EXPECT_TRUE(read_dji_srt(dir.str()).empty());  // a folder is not read
}

TEST(LocationTags, Iso6709Forms) {
  auto loc = [](std::string v) { return location_from_tags({{"location", v}}); };
  auto a = loc("+51.5000-000.1275+040.000/");
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->latitude, 51.5);
  EXPECT_DOUBLE_EQ(a->longitude, -0.1275);
  EXPECT_EQ(a->altitude, 40.0);
  // Four digits before the point mean degrees and minutes: 5130.00 is 51 + 30 / 60 = 51.5, and
  // 00007.65 is 7.65 / 60 = 0.1275.
  auto dm = loc("+5130.00-00007.65/");
  ASSERT_TRUE(dm);
  EXPECT_NEAR(dm->latitude, 51.5, 1e-9);
  EXPECT_NEAR(dm->longitude, -0.1275, 1e-9);
  // Six digits add seconds: 0000739 is 0 degrees, 7 minutes and 39 seconds. The CRS part must not
  // be taken for an altitude.
  auto dms = loc("+513000-0000739CRSWGS_84/");
  ASSERT_TRUE(dms);
  EXPECT_NEAR(dms->latitude, 51.5, 1e-9);
  EXPECT_NEAR(dms->longitude, -(7.0 / 60 + 39.0 / 3600), 1e-9);
  EXPECT_FALSE(dms->altitude);
  // A latitude alone is no position. The next two fail on the digit count, three before the point,
  // and on the range, 95 being beyond 90.
  EXPECT_FALSE(loc("+51.5/"));
  EXPECT_FALSE(loc("+515.0-000.1275/"));
  EXPECT_FALSE(loc("+95.0-000.1275/"));
  // A position of exactly 0, 0 counts as not recorded, so the search goes on to the next tag. A
  // language suffix such as "-eng" is accepted.
  auto next = location_from_tags(
      {{"com.apple.quicktime.location.iso6709", "+00.0000+000.0000/"}, {"location-eng", "+10.5+020.5/"}});
  ASSERT_TRUE(next);
  EXPECT_DOUBLE_EQ(next->latitude, 10.5);
  EXPECT_FALSE(location_from_tags({}));
  // The second argument is the number of degree digits, 2 for latitude and 3 for longitude. A
  // leading sign is required, as the sign marks where each part begins.
  EXPECT_EQ(iso_component("-12.5", 2), -12.5);
  EXPECT_FALSE(iso_component("12.5", 2));
  EXPECT_FALSE(iso_component("+inf", 3));
}

TEST(Track, DistanceThinningAndText) {
  std::vector<Point> pts;
  pts.reserve(1000);
  for (int i = 0; i < 1000; ++i) pts.push_back({51.0 + i * 1e-7, 0.1234567891, 10.06});
  EXPECT_FALSE(spans_distance(pts, 15));  // about 11 m
  EXPECT_FALSE(spans_distance({}, 15));
  // 0.001 degrees of latitude is about 111 m, well over the 15 m limit. The point is removed again
  // because the thinning below counts on 1000 points.
  pts.push_back({51.001, 0.1234567891, 0});
  EXPECT_TRUE(spans_distance(pts, 15));
  pts.pop_back();
  auto thin = downsample(pts, 300);
  ASSERT_EQ(thin.size(), 300u);
  // Index 1 comes from round(999 / 299) = 3, and index 299 from 999, so the last point is kept.
  EXPECT_EQ(thin[1][0], std::round(pts[3][0] * 1e6) / 1e6);
  EXPECT_EQ(thin[299][0], std::round(pts[999][0] * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(thin[0][1], 0.123457);
  // Altitudes keep one decimal, so 10.06 becomes 10.1, while coordinates keep six.
  EXPECT_DOUBLE_EQ(thin[0][2], 10.1);
  // Exactly as many points as the limit are all kept.
  EXPECT_EQ(downsample(std::vector<Point>(pts.begin(), pts.begin() + 300), 300).size(), 300u);
  // Index 2 of 300 from 1000 is round(2 * 999 / 299) = 7.
  std::vector<Point> idx;
  idx.reserve(1000);
  for (int i = 0; i < 1000; ++i) idx.push_back({double(i), 0, 0});
  EXPECT_EQ(downsample(idx, 300)[2][0], 7.0);
  EXPECT_EQ(format_point(52, -0.5), "52, -0.5");
  // Small numbers must be written out in full, because an exponent such as 1e-07 is not wanted in
  // a coordinate.
  EXPECT_EQ(format_point(0.0000001, 1e-7), "0.0000001, 0.0000001");
}

}  // namespace
}  // namespace fc::gps
