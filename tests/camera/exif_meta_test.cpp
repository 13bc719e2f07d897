/*
 * Checks how photo metadata becomes display text, along three routes: whole files through read,
 * tab-separated summary lines through from_summary, and descriptive fields through photo_meta.
 * read uses an Exif reader and turns to the summary when that finds nothing. photo_dump produces
 * the lines that photo_meta takes in, drawing on the image and an optional XMP sidecar. The text
 * returned by the C function fc_imageio_exif belongs to the caller and goes back through
 * fc_imageio_free.
 */
#include "camera/exif_meta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bridges/exif.hpp"
#include "camera/samples.hpp"
#include "support/tempdir.hpp"

namespace fc::exif_meta {
namespace {

std::string jpeg(const char* name) { return test::sample(std::string("exif-xmp-jpeg/") + name); }

TEST(ExifRead, FieldSamples) {
  FC_REQUIRE_SAMPLES();
  ExifMeta canon = read(jpeg("Canon_40D.jpg"));
  EXPECT_EQ(canon.camera, "Canon EOS 40D");
  EXPECT_EQ(canon.iso, "100");
  EXPECT_EQ(canon.aperture, "f/7.1");
  EXPECT_EQ(canon.shutter, "1/160 s");
  EXPECT_EQ(canon.focalLength, "135 mm");
  // A bias of zero is a known value and is shown, without a sign.
  EXPECT_EQ(canon.exposureBias, "0 EV");
  EXPECT_EQ(canon.dateTaken, "2008-05-30 15:56:01");
  EXPECT_EQ(canon.width, 100u);
  EXPECT_FALSE(canon.orientation);  // 1, upright

  ExifMeta nikon = read(jpeg("Nikon_D70.jpg"));
  // The maker is put in front because the model does not begin with the full "NIKON CORPORATION".
  // The Canon model above already begins with its maker, so it is not repeated.
  EXPECT_EQ(nikon.camera, "NIKON CORPORATION NIKON D70");
  EXPECT_EQ(nikon.aperture, "f/9");
  EXPECT_EQ(nikon.exposureBias, "-1 EV");

  EXPECT_EQ(read(jpeg("gps_DSCN0010.jpg")).gps, "43.467448, 11.885127");
  EXPECT_EQ(read(jpeg("orientation_portrait_6.jpg")).orientation, 6);
  EXPECT_EQ(read(jpeg("xmp_BlueSquare.jpg")).dateTaken, "2005-09-07 15:09:51");
  ExifMeta broken = read(jpeg("invalid_image01088.jpg"));  // returns, without looping
  EXPECT_FALSE(broken.camera);
  // A missing file gives an empty record, not an error.
  EXPECT_TRUE(read("/nonexistent/file.jpg").empty());
}

// Some phones store the GPS coordinates as signed rationals; they are numbers like any other.
TEST(ExifRead, GpsCoordinatesStoredAsSignedRationals) {
  ExifMeta m = read(test::fixture("signed_gps.jpg"));
  EXPECT_EQ(m.gps, "51.500000, -0.120000");
  // The same file through the C interface, to show that the summary carries the coordinate too.
  char* dump = fc_imageio_exif(test::fixture("signed_gps.jpg").c_str());
  // This must stop the test on null, because building a string from a null pointer is undefined.
  ASSERT_NE(dump, nullptr);
  std::string text(dump);
  // The text is copied and the buffer released before the check, so a failing check does not leak
  // it.
  fc_imageio_free(dump);
  EXPECT_NE(text.find("gps_lat\t51.5"), std::string::npos) << text;
}

TEST(ExifRead, FallsBackToTheSummaryWhenTheReaderFindsNothing) {
  // A PNG without metadata: only the image size, from the summary.
  ExifMeta png = read(test::fixture("plain.png"));
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);
  EXPECT_FALSE(png.camera);
  // EXIF with a camera but no size is not completed from the summary.
  ExifMeta photo = read(test::fixture("photo.png"));
  EXPECT_EQ(photo.camera, "Canon EOS R5");
  // The fallback is for the whole record: once the reader has found something, single gaps stay
  // open.
  EXPECT_FALSE(photo.width);
  // HEIC: the EXIF reader does not open it; libheif's blocks feed the summary.
  ExifMeta heic = read(test::fixture("still.heic"));
  EXPECT_EQ(heic.camera, "Apple iPhone 13");
  EXPECT_EQ(heic.aperture, "f/1.6");
  EXPECT_EQ(heic.shutter, "1/250 s");
  EXPECT_EQ(heic.focalLength, "5.1 mm");
  EXPECT_EQ(heic.exposureBias, "-0.33 EV");
  EXPECT_EQ(heic.dateTaken, "2024-05-17 09:41:07");
  EXPECT_EQ(heic.gps, "-51.500000, -0.127500");
  EXPECT_EQ(heic.orientation, 6);
  EXPECT_EQ(heic.width, 64u);
}

TEST(ExifFormat, CameraDateAndBias) {
  // The maker is dropped when the model already starts with it, and stands alone when there is no
  // model.
  EXPECT_EQ(compose_camera(std::string("Canon"), std::string("Canon EOS R5")), "Canon EOS R5");
  EXPECT_EQ(compose_camera(std::string("SONY"), std::string("ILCE-7M4")), "SONY ILCE-7M4");
  EXPECT_EQ(compose_camera(std::string("Canon"), std::nullopt), "Canon");
  EXPECT_EQ(format_date("2024:05:17 09:41:07"), "2024-05-17 09:41:07");
  // A date without a time is accepted; only the colons of the date part turn into dashes.
  EXPECT_EQ(format_date("2024:05:17"), "2024-05-17");
  // Positive values carry a plus sign. -1/1000 rounds to zero at two decimals and must come out as
  // "0 EV", not with a leftover minus.
  struct {
    double v;
    const char* want;
  } bias[] = {{1.0 / 3, "+0.33 EV"}, {-2.0 / 3, "-0.67 EV"}, {0, "0 EV"},
              {2, "+2 EV"},          {-1.0 / 1000, "0 EV"},  {-1.0 / 3, "-0.33 EV"}};
  for (auto& b : bias) EXPECT_EQ(format_bias(b.v), b.want) << b.v;
}

TEST(ExifSummary, ConversionsTable) {
  // A row may hold several lines, because the camera name and the position are each composed from
  // more than one key.
  struct Case {
    const char* line;
    std::optional<std::string> ExifMeta::*field;
    std::optional<std::string> want;
  } cases[] = {
      {"exposure_time\t0.004", &ExifMeta::shutter, "1/250 s"},
      {"exposure_time\t0.0166667", &ExifMeta::shutter, "1/60 s"},
      {"exposure_time\t1", &ExifMeta::shutter, "1 s"},
      {"exposure_time\t1.5", &ExifMeta::shutter, "1.5 s"},
      {"exposure_time\t4", &ExifMeta::shutter, "4 s"},
      {"exposure_time\t0", &ExifMeta::shutter, "0 s"},
      {"exposure_time\tfast", &ExifMeta::shutter, std::nullopt},
      {"focal_length\t4.2", &ExifMeta::focalLength, "4.2 mm"},
      {"fnumber\t2.8", &ExifMeta::aperture, "f/2.8"},
      {"fnumber\t5.599", &ExifMeta::aperture, "f/5.6"},
      {"exposure_bias\t-0.3333", &ExifMeta::exposureBias, "-0.33 EV"},
      {"date_taken\t2024:05:17 09:41:07", &ExifMeta::dateTaken, "2024-05-17 09:41:07"},
      {"make\tSONY\r\nmodel\tILCE-7M4", &ExifMeta::camera, "SONY ILCE-7M4"},
      {"gps_lat\t51.5\ngps_lat_ref\tS\ngps_lon\t0.1275\ngps_lon_ref\tW", &ExifMeta::gps, "-51.500000, -0.127500"},
      {"gps_lat\t51.5\ngps_lat_ref\tS", &ExifMeta::gps, std::nullopt},
      {"gps_lat\t151.5\ngps_lon\t0.1275", &ExifMeta::gps, std::nullopt},
      {"gps_lat\tnan\ngps_lon\t0.1275", &ExifMeta::gps, std::nullopt},
      {"fnumber\t2.8\nfnumber\tbad", &ExifMeta::aperture, std::nullopt},
      {"lens\t   ", &ExifMeta::lens, std::nullopt},
  };
  // Some rows traced: 1 / 0.0166667 rounds to 60, so "1/60 s"; 5.599 rounds to "f/5.6"; the
  // reference S turns 51.5 into -51.500000. A latitude of 151.5 is beyond 90, so the whole
  // position is dropped. A second, unreadable fnumber clears the good one before it.
  for (const auto& c : cases) EXPECT_EQ(from_summary(c.line).*c.field, c.want) << c.line;
  // 1 means upright and is left unset, so a set orientation means there is something to turn. 9 is
  // outside the Exif range of 1 to 8.
  EXPECT_FALSE(from_summary("orientation\t1").orientation);
  EXPECT_EQ(from_summary("orientation\t6").orientation, 6);
  EXPECT_FALSE(from_summary("orientation\t9").orientation);
  EXPECT_EQ(from_summary("pixel_width\t4032").width, 4032u);
}

TEST(PhotoMeta, RulesTable) {
  auto pm = [](const std::string& s) { return photo_meta(s); };
  // This is a text the camera fills in by itself, so it counts as no caption, and the next line
  // can still supply the real one.
  EXPECT_FALSE(pm("caption\tOLYMPUS DIGITAL CAMERA\n").caption);
  EXPECT_EQ(pm("caption\tOLYMPUS DIGITAL CAMERA\ncaption\tReal\n").caption, "Real");
  // A serial of zeros alone counts as missing and does not replace the earlier one. A leading
  // zero, as in 0A12, is fine.
  EXPECT_EQ(pm("camera_serial\tAB1\ncamera_serial\t0000000\n").cameraSerial, "AB1");
  EXPECT_EQ(pm("camera_serial\t0A12\n").cameraSerial, "0A12");
  // 0 means unrated and 6 is out of range, so both give nothing. -1 is kept, and 4.6 rounds to 5.
  EXPECT_FALSE(pm("rating\t0\n").rating);
  EXPECT_FALSE(pm("rating\t6\n").rating);
  EXPECT_EQ(pm("rating\t-1\n").rating, -1);
  EXPECT_EQ(pm("rating\t4.6\n").rating, 5);
  EXPECT_EQ(pm("white_balance\t1\n").whiteBalance, "Manual");
  // An unknown later code clears the earlier answer. sub_sec below behaves differently: a bad
  // repeat leaves the good value alone.
  EXPECT_FALSE(pm("white_balance\t1\nwhite_balance\t2\n").whiteBalance);
  EXPECT_EQ(pm("white_balance\t0\n").whiteBalance, "Auto");
  EXPECT_EQ(pm("sub_sec\t045\nsub_sec\t4a\n").subSec, "045");
  EXPECT_EQ(pm("bit_depth\t+16\n").bitDepth, 16);
  EXPECT_FALSE(pm("bit_depth\t0\n").bitDepth);
  EXPECT_EQ(pm("caption\t" + std::string(3000, 'x') + "\n").caption->size(), 2000u);
  // Each \xc3 begins a two-byte character that is not completed. The cut must still end at 2000
  // bytes: 1500 letters and 500 of these.
  EXPECT_EQ(pm("caption\t" + std::string(1500, 'x') + std::string(1500, '\xc3') + "\n").caption->size(), 2000u);
}

TEST(PhotoSummary, PrecedenceOfSources) {
  // The image and the sidecar hold competing values, so the checks below show which source wins
  // for each field.
  auto text = imageio::photo_dump(test::fixture("photo.png"), test::fixture("side.xmp"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("caption\tdesc with tab\n"), std::string::npos);  // tab became a space
  EXPECT_NE(text->find("keywords\train, dusk\n"), std::string::npos);
  PhotoMeta p = photo_meta(*text);
  EXPECT_EQ(p.caption, "Real caption");  // XMP beats IPTC and TIFF
  EXPECT_EQ(p.title, "Sidecar title");   // the sidecar beats the file
  EXPECT_EQ(p.creator, "Ann Example");
  EXPECT_EQ(p.rating, -1);
  EXPECT_EQ(p.cameraSerial, "0A12");
  EXPECT_FALSE(p.lensSerial);  // all zeros
  EXPECT_EQ(p.subSec, "045");
  EXPECT_EQ(p.timeZone, "+02:00");
  EXPECT_EQ(p.bitDepth, 8);
  EXPECT_EQ(p.credit, "Crew");
  EXPECT_EQ(p.label, "Red");
  EXPECT_EQ(p.keywords, "rain, dusk");
}

TEST(PhotoSummary, SidecarAloneAndBadPaths) {
  test::TempDir dir;
  test::write_file(dir / "broken.jpg", "not an image");
  // The image cannot be read, yet the sidecar alone still gives a result. The exact comparison
  // also fixes the order of the lines.
  auto text = imageio::photo_dump((dir / "broken.jpg").string(), test::fixture("side.xmp"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "title\tSidecar title\ncreator\tAnn Example\nrating\t-1\n");
  EXPECT_FALSE(imageio::photo_dump((dir / "broken.jpg").string(), std::nullopt));
  // As a C string this path would end at the zero byte and name a different file, "a", so it is
  // refused.
  EXPECT_FALSE(imageio::dump(std::string("a\0b", 3)));
  EXPECT_FALSE(imageio::photo_dump(test::fixture("photo.png"), std::string("x\0y", 3)));
  // FIFOs are never opened: neither as the image nor as the sidecar.
  std::string fifo = (dir / "pipe.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(read(fifo).empty());
  // The broken image gives nothing on its own, so any answer here would have to come from the
  // pipe.
  EXPECT_FALSE(imageio::photo_dump((dir / "broken.jpg").string(), fifo));
  EXPECT_EQ(fc_imageio_exif(nullptr), nullptr);
  EXPECT_EQ(fc_imageio_photo(nullptr, nullptr), nullptr);
  // Releasing null must be harmless, so callers may free whatever they were given.
  fc_imageio_free(nullptr);
}

TEST(PhotoSummary, EmitRules) {
  std::string t;
  // Tabs and line breaks would split the record, since they separate keys and lines. Each such
  // character becomes one space, so the pair \r\n leaves two; U+2028 counts as a line break too.
  fc_emit(t, "caption", std::optional<std::string>("a\tb\nc\r\nd\u2028e"));
  // Blank and missing values write no line at all, not a key with nothing behind it.
  fc_emit(t, "title", std::optional<std::string>("   "));
  fc_emit(t, "title", std::optional<std::string>(std::nullopt));
  fc_emit(t, "keywords", std::vector<std::string>{"rain", "dusk"});
  EXPECT_EQ(t, "caption\ta b c  d e\nkeywords\train, dusk\n");
  fc_emit_xmp(t, nullptr);
  EXPECT_FALSE(fc_xmp(nullptr, "dc:title"));
}

}  // namespace
}  // namespace fc::exif_meta
