/*
 * Checks how tab-separated key and value lines from a camera become display values, and how those
 * are laid over a clip's existing record. The single-rule cases go through a small helper that
 * builds the text and hands it to parse_cam_meta; the merge cases start from a partly filled
 * ClipMeta. Merging camera text replaces some fields even with nothing, while merging Exif data
 * only fills gaps. The last case reads a real picture from the sample set.
 */
#include "thumbnail/cam_meta.hpp"

#include <gtest/gtest.h>

#include "camera/samples.hpp"
#include "thumbnail/meta_format.hpp"

namespace fc::thumbnail {
namespace {

// Keeps the pairs in the given order and allows the same key twice, so a case can set up which of
// two competing lines comes first. {"scene", "12"} becomes the line "scene", tab, "12", line feed.
CamMeta parse(std::initializer_list<std::pair<const char*, const char*>> lines) {
  std::string t;
  for (auto& [k, v] : lines) t += std::string(k) + "\t" + v + "\n";
  return parse_cam_meta(t);
}

TEST(MetaFormat, TrimFloatAndSpan) {
  EXPECT_EQ(trim_float(35.0), "35");
  EXPECT_EQ(trim_float(1.25), "1.25");
  EXPECT_EQ(trim_float(1.5), "1.5");
  EXPECT_EQ(span("a", std::nullopt), "a");
  // Equal start and end collapse to one value; the arrow is for a real change.
  EXPECT_EQ(span("a", std::string("a")), "a");
  EXPECT_EQ(span("a", std::string("b")), "a \u2192 b");
}

TEST(CamMeta, LensRules) {
  // The brand comes after the model and still does not replace it. Alone, as in the next check, it
  // serves as the lens name.
  EXPECT_EQ(parse({{"Lens_Model", "Zeiss 50"}, {"lens_brand", "Zeiss"}}).lens, "Zeiss 50");
  EXPECT_EQ(parse({{"lens_brand", "Zeiss"}}).lens, "Zeiss");
  // A key that merely begins with "Lens" is not enough: the mount must not be taken for the lens.
  EXPECT_FALSE(parse({{"Lens Mount", "PL"}}).lens);
  EXPECT_EQ(parse({{"Lens Type", "Anamorphic 40"}}).lens, "Anamorphic 40");
  EXPECT_EQ(parse({{"lens_model", "A"}, {"Lens Type", "B"}}).lens, "A");
}

TEST(CamMeta, ValueRulesTable) {
  // Each row is parsed as a text of its own, so rows cannot influence one another. The member
  // pointer lets one table cover different fields of CamMeta.
  struct Case {
    const char* key;
    const char* value;
    std::optional<std::string> CamMeta::*field;
    // An empty optional means the field must stay unset, which is different from holding an empty
    // string.
    std::optional<std::string> want;
  } cases[] = {
      {"shutter_angle", "180.0", &CamMeta::shutterAngle, "180.0\u00b0"},
      {"Shutter Angle", "172.8 deg", &CamMeta::shutterAngle, "172.8\u00b0"},
      {"nd_filter", "0", &CamMeta::ndFilter, std::nullopt},
      {"nd_filter", "0.6", &CamMeta::ndFilter, "0.6"},
      {"nd_filter", "ND 0.6", &CamMeta::ndFilter, "ND 0.6"},
      {"green_tint", "0", &CamMeta::tint, std::nullopt},
      {"green_tint", "auto", &CamMeta::tint, std::nullopt},
      {"Color Temperature (Kelvin)", "4300", &CamMeta::whiteBalance, "4300K"},
      {"wb_kelvin", "5600k", &CamMeta::whiteBalance, "5600k"},
      {"exposure_time_us", "20833", &CamMeta::shutter, "1/48 s"},
      {"exposure_time", "2000000", &CamMeta::shutter, "2 s"},
      {"exposure_time", "-5", &CamMeta::shutter, std::nullopt},
      {"pixel_aspect_ratio", "2.0", &CamMeta::anamorphic, "2"},
      {"pixel_aspect_ratio", "1.0", &CamMeta::anamorphic, std::nullopt},
      {"pixel_aspect_ratio", "inf", &CamMeta::anamorphic, std::nullopt},
      {"lens_focus_distance", "4294967295", &CamMeta::focusDistance, "\u221e"},
      {"lens_focus_distance", "250", &CamMeta::focusDistance, "25 cm"},
      {"lens_focus_distance", "abc", &CamMeta::focusDistance, std::nullopt},
      {"Focus Distance", "3 ft", &CamMeta::focusDistance, "3 ft"},
      {"lens_focal_length", "35.00", &CamMeta::focalLength, "35 mm"},
      {"lens_focal_length", "zoom", &CamMeta::focalLength, "zoom"},
      {"ISO Speed", "800", &CamMeta::iso, "800"},
      {"Camera Model Name", "Alexa", &CamMeta::camera, "Alexa"},
      {"sensor_name", "S35", &CamMeta::camera, "S35"},
      {"scene", "   ", &CamMeta::scene, std::nullopt},
      {"unrelated", "x", &CamMeta::scene, std::nullopt},
  };
  // Some rows traced: 20833 microseconds is 0.020833 s, and 1 / 0.020833 rounds to 48, so "1/48
  // s"; 2000000 is whole seconds, so "2 s". A focus distance of 250 mm reads as "25 cm", and
  // 4294967295, the largest unsigned 32-bit number, stands for infinity. Text that already has a
  // unit, such as "3 ft" or "5600k", passes through as it is.
  for (const auto& c : cases) EXPECT_EQ(parse({{c.key, c.value}}).*c.field, c.want) << c.key << " / " << c.value;
}

TEST(CamMeta, PrecedenceOfRepeatedKeys) {
  // A written shutter speed beats the exposure time in both orders, so this is a ranking of keys
  // and not a matter of who comes last.
  EXPECT_EQ(parse({{"exposure_time_us", "20833"}, {"shutter_speed", "1/50"}}).shutter, "1/50");
  EXPECT_EQ(parse({{"shutter_speed", "1/50"}, {"exposure_time_us", "20833"}}).shutter, "1/50");
  // A later square-pixel value clears the earlier 2.0 instead of being ignored.
  EXPECT_FALSE(parse({{"pixel_aspect_ratio", "2.0"}, {"pixel_aspect_ratio", "1.0"}}).anamorphic);
  EXPECT_EQ(parse({{"reel_8_character", "A001"}, {"reel_full_name", "A001_FULL"}}).reel, "A001_FULL");
  EXPECT_EQ(parse({{"reel_full_name", "A001_FULL"}, {"reel_8_character", "A001"}}).reel, "A001_FULL");
  // Between these two keys the first one seen stays.
  EXPECT_EQ(parse({{"reel", "one"}, {"reel_name", "two"}}).reel, "one");
  EXPECT_EQ(parse({{"good_take", "YES"}}).goodTake, true);
  // An unreadable later answer resets the flag to unknown; it does not leave the earlier yes in
  // place.
  EXPECT_FALSE(parse({{"good_take", "YES"}, {"circle_take", "maybe"}}).goodTake);
  EXPECT_EQ(parse({{"circle_take", "no"}}).goodTake, false);
  EXPECT_EQ(parse({{"sensor_fps", "23.976"}}).fps, 23.976);
  EXPECT_FALSE(parse({{"sensor_fps", "23.976"}, {"sensor_fps", "0"}}).fps);
  EXPECT_EQ(parse({{"image_width", "+4096"}}).width, 4096u);
  // The invalid repeat clears the width, as the zero does for fps above.
  EXPECT_FALSE(parse({{"image_width", "4096"}, {"image_width", "-1"}}).width);
}

TEST(CamMeta, LocalDateAndTime) {
  EXPECT_EQ(parse({{"local_date", "20240131"}, {"local_time", "093005"}}).dateTaken, "2024-01-31 09:30:05");
  // The time needs its six-digit form. Otherwise it is dropped and the date stands alone.
  EXPECT_EQ(parse({{"local_date", "20240131"}, {"local_time", "9:30"}}).dateTaken, "2024-01-31");
  EXPECT_FALSE(parse({{"local_date", "2024-01-31"}}).dateTaken);
  // An explicit date_taken wins over the composed local date whether it comes after or, as in the
  // next check, before.
  EXPECT_EQ(parse({{"local_date", "20240131"}, {"date_taken", "X"}}).dateTaken, "X");
  EXPECT_EQ(parse({{"date_taken", "X"}, {"local_date", "20240131"}}).dateTaken, "X");
}

TEST(CamMeta, LinesWithoutTabAndLastLineWithoutFeed) {
  // The first line has no tab and is skipped without disturbing the next ones; the last has no
  // line feed and must still count.
  CamMeta c = parse_cam_meta("garbage\nscene\t12\ntake\t3");
  EXPECT_EQ(c.scene, "12");
  EXPECT_EQ(c.take, "3");
}

TEST(CamMeta, MergeReplacesFillsAndComposes) {
  // The starting values give each rule something to act on: lens and scene are missing from the
  // text and get cleared, while anamorphic, fps and timecode are missing too but survive.
  ClipMeta m;
  m.lens = "Old lens";
  m.anamorphic = "1.5";
  m.fps = 25;
  m.timecode = "01:00:00:00";
  m.scene = "old";
  m = merge_cam_meta(m, std::string("camera_model\tALEXA 35\nwhite_balance\t5600K\ngreen_tint\t3\n"
                                    "lens_focus_distance\t4294967295\nlens_focus_distance_end\t1200\n"
                                    "lens_focal_length\t35\nlens_focal_length_end\t35\n"
                                    "lens_aperture_label\tT2.8\nlens_aperture_label_end\tT4\n"
                                    "image_width\t4608\ngps_latitude\t51.5\ngps_longitude\t-0.12\n"));
  EXPECT_EQ(m.camera, "ALEXA 35");
  EXPECT_FALSE(m.lens);  // replaced also when absent
  EXPECT_EQ(m.whiteBalance, "5600K (tint 3)");
  // Start and end are formatted separately and then joined: 4294967295 gives the infinity sign and
  // 1200 mm gives 1.2 m.
  EXPECT_EQ(m.focusDistance, "\u221e \u2192 1.2 m");
  EXPECT_EQ(m.focalLength, "35 mm");
  EXPECT_EQ(m.aperture, "T2.8 \u2192 T4");
  EXPECT_EQ(m.anamorphic, "1.5");  // kept: no value in the text
  EXPECT_EQ(m.fps, 25.0);
  EXPECT_FALSE(m.width);  // width without height changes neither
  EXPECT_EQ(m.timecode, "01:00:00:00");
  EXPECT_EQ(m.gps, "51.5, -0.12");
  EXPECT_FALSE(m.scene);
  // No text at all is different from text without values: nothing is cleared. Comparing the JSON
  // covers the written fields in one go.
  ClipMeta same = merge_cam_meta(m, std::nullopt);
  EXPECT_EQ(to_json_text(same), to_json_text(m));
}

TEST(CamMeta, MergeExifFillsOnlyGaps) {
  ClipMeta m;
  m.camera = "Mine";
  exif_meta::ExifMeta e;
  e.gps = "1.000000, 2.000000";
  e.camera = "Theirs";
  e.width = 10;
  merge_exif(m, e);
  EXPECT_EQ(m.camera, "Mine");
  EXPECT_EQ(m.gps, "1.000000, 2.000000");
  // Here the width is filled without a height, unlike the merge from camera text, which wants
  // both.
  EXPECT_EQ(m.width, 10u);
  EXPECT_FALSE(m.height);
}

TEST(CamMeta, StillMetaKeepsDecodedSize) {
  FC_REQUIRE_SAMPLES();
  // The size 1 by 2 is deliberately not that of the picture, whose Exif width is 100, so the check
  // shows that the size passed in wins.
  ClipMeta m = still_meta(test::sample("exif-xmp-jpeg/Canon_40D.jpg"), 1, 2);
  EXPECT_EQ(m.width, 1u);
  EXPECT_EQ(m.height, 2u);
  EXPECT_EQ(m.camera, "Canon EOS 40D");
  EXPECT_EQ(m.shutter, "1/160 s");
}

}  // namespace
}  // namespace fc::thumbnail
