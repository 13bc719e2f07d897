/*
 * Checks how finished stills are saved, listed and read back as previews. save_master puts a
 * picture and its JSON record side by side in the drive's masters folder, under a stem built from
 * key and fraction; list_masters finds them through the records, while read_master_preview goes by
 * drive, key and fraction. The fixture's tests run these against a temporary library, which
 * marked_root has to set up before the first save. The stem and record tests need no library.
 */
#include <tiffio.h>

#include "store_env.hpp"
#include "thumbnail/single_frame.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

namespace {

// A small 16-bit RGB TIFF written with libtiff.
void write_tiff16(const fs::path& p, uint32_t w, uint32_t h) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  // A fatal assertion returns from this helper alone; the calling test runs on.
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<uint16_t> row(w * 3);
  for (uint32_t y = 0; y < h; ++y) {
    // The mask wraps values past 65535: x = 66, y = 0 gives 65802, stored as 266.
    for (uint32_t x = 0; x < w * 3; ++x) row[x] = static_cast<uint16_t>((x * 997 + y * 131) & 0xFFFF);
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

// file, preview and bytes stay unset here; the result of save_master carries them.
ts::MasterStill templ(double fraction) {
  ts::MasterStill m;
  m.key = "0123456789abcdef";
  m.path = "Card/A001.mov";
  m.drive_id = "drive/1";
  m.fraction = fraction;
  m.width = 64;
  m.height = 48;
  m.bit_depth = 16;
  m.saved_at = "2025-03-01T10:00:00.000Z";
  return m;
}

}  // namespace

class Masters : public StoreTest {};

// The fraction is clamped to 0..1 and rounded to thousandths: 0.1234 gives 123.4 and so 0123,
// 0.0005 gives 0.5 and rounds up to 0001, 1.7 ends at 1000. NaN compares with nothing, yet must
// still give 0000.
TEST(MasterStem, Thousandths) {
  struct Case {
    double f;
    const char* end;
  } cases[] = {{0.25, "0250"}, {0.1234, "0123"}, {1.0, "1000"},         {1.7, "1000"},
               {-0.3, "0000"}, {0.0005, "0001"}, {std::nan(""), "0000"}};
  for (const auto& c : cases) EXPECT_EQ(ts::master_stem("k", c.f), std::string("k_") + c.end) << c.f;
}

TEST_F(Masters, SaveListAndPreview) {
  fs::path r = marked_root();
  fs::path tif = tmp / "export.tif";
  write_tiff16(tif, 64, 48);
  auto saved = ts::save_master(r, templ(1.7), tif, std::nullopt, false);
  ASSERT_TRUE(saved.ok()) << saved.error();
  fs::path dir = ts::masters_dir(r, "drive/1");
  EXPECT_EQ(saved->file, (dir / "0123456789abcdef_1000.tif").string());
  EXPECT_EQ(saved->preview, "");
  EXPECT_EQ(saved->bytes, fs::file_size(tif));
  std::string rec = slurp(dir / "0123456789abcdef_1000.json");
  EXPECT_EQ(rec.rfind("{\n  \"key\": \"0123456789abcdef\",\n", 0), 0u) << rec;
  // Only the file name is clamped to 1000; the record keeps the fraction as given, so the two can
  // differ.
  EXPECT_NE(rec.find("\"fraction\": 1.7,"), std::string::npos);
  EXPECT_NE(rec.back(), '\n');

  // The first read builds the preview from the TIFF, the second reads the file.
  auto p1 = fc::thumbnail::read_master_preview(nullptr, "drive/1", "0123456789abcdef", 1.0);
  ASSERT_TRUE(p1.ok()) << p1.error();
  auto jpg = imageio::decode(*ts::detail::b64_decode(*p1));
  ASSERT_TRUE(jpg.ok());
  EXPECT_EQ(jpg->width, 64u);
  EXPECT_TRUE(fs::exists(dir / "0123456789abcdef_1000.jpg"));
  EXPECT_EQ(*fc::thumbnail::read_master_preview(nullptr, "drive/1", "0123456789abcdef", 1.0), *p1);
  // 0.5 leads to the stem ending in _0500, which nothing has saved, and the answer is an error
  // rather than a neighbouring still.
  EXPECT_EQ(fc::thumbnail::read_master_preview(nullptr, "drive/1", "0123456789abcdef", 0.5).error(),
            "no master still stored for this frame");

  // A JPEG export with its preview; a key with "/" is looked up under "_".
  fs::path jpeg = tmp / "export.jpg";
  write_file(jpeg, jpeg_of(40, 30));
  auto m = templ(0.25);
  m.key = "ab/cd";
  // With true as the last argument the still's name gains _full. Without it this JPEG still and
  // its JPEG preview would both be ab_cd_0250.jpg, and one would overwrite the other.
  auto s2 = ts::save_master(r, m, jpeg, jpeg_of(20, 15), true);
  ASSERT_TRUE(s2.ok()) << s2.error();
  EXPECT_EQ(s2->file, (dir / "ab_cd_0250_full.jpg").string());
  EXPECT_EQ(s2->preview, (dir / "ab_cd_0250.jpg").string());
  EXPECT_EQ(s2->key, "ab/cd");
  EXPECT_EQ(*fc::thumbnail::read_master_preview(nullptr, "drive/1", "ab/cd", 0.25),
            ts::detail::b64_encode(jpeg_of(20, 15)));

  // Broken records and records whose still is gone are not listed; "JSON" is not read.
  write_file(dir / "zz_0001.json", "{");
  // The content is a valid record, so its upper-case extension is what keeps it off the list.
  write_file(dir / "yy_0001.JSON", ts::master_record_text(*saved));
  auto list = ts::list_masters(r, "drive/1");
  EXPECT_EQ(list.size(), 2u);
  fs::remove(dir / "0123456789abcdef_1000.tif");
  fs::remove(dir / "0123456789abcdef_1000.jpg");
  for (const auto& e : ts::list_masters(r, "drive/1")) EXPECT_NE(e.fraction, 1.7);
  // rfind at position 0 tests for a prefix; whatever reason follows it is left open.
  EXPECT_EQ(ts::save_master(r, templ(0.5), tmp / "missing.tif", std::nullopt, false)
                .error()
                .rfind("could not store the master still: ", 0),
            0u);
}

TEST_F(Masters, RecordsAreFoundAgainAfterAMove) {
  fs::path r = marked_root();
  fs::path tif = tmp / "export.tif";
  write_tiff16(tif, 16, 16);
  ASSERT_TRUE(ts::save_master(r, templ(0.5), tif, jpeg_of(16, 16), false).ok());
  fs::path dst = home / "Moved";
  ASSERT_TRUE(ts::relocate_thumb_store(nullptr, dst.string()).ok());
  ASSERT_FALSE(fs::exists(r));
  auto list = ts::list_masters(dst, "drive/1");
  ASSERT_EQ(list.size(), 1u);
  // The still was saved under the old root, yet the listed paths must name the new one.
  EXPECT_EQ(list[0].file, (ts::masters_dir(dst, "drive/1") / "0123456789abcdef_0500.tif").string());
  EXPECT_EQ(list[0].preview, (ts::masters_dir(dst, "drive/1") / "0123456789abcdef_0500.jpg").string());
}

TEST(MasterRecord, ReadsObjectsAndArrays) {
  // The array form gives the fields by position: 99 lands in bytes, and an array that ends without
  // a preview reads it as empty. An object with the key alone is refused, and so is an array whose
  // seventh value goes from 8 to 300.
  auto a = ts::master_from(ojson::parse(R"(["k","p","d",0.5,10,20,8,99,"t","/f"])"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->preview, "");
  EXPECT_EQ(a->bytes, 99u);
  EXPECT_FALSE(ts::master_from(ojson::parse(R"({"key":"k"})")).ok());
  EXPECT_FALSE(ts::master_from(ojson::parse(R"(["k","p","d",0.5,10,20,300,99,"t","/f"])")).ok());
  auto m = templ(1.0);
  m.file = "/x";
  EXPECT_NE(ts::master_record_text(m).find("\"fraction\": 1.0,"), std::string::npos);
  auto back = ts::master_from(ojson::parse(ts::master_record_text(m)));
  ASSERT_TRUE(back.ok());
  // Comparing the texts covers every written field at once.
  EXPECT_EQ(ts::master_record_text(*back), ts::master_record_text(m));
}
