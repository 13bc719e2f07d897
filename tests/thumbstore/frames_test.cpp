/*
 * Checks how stills are named, keyed, written and read back, down to the base64 text that the read
 * commands return. Writers put files straight into a capture folder under the key they are given,
 * while the read commands take raw drive, capture and clip ids and reduce them to file name
 * segments first. A frame's high-res still may be a JPEG or a HEIC, and a HEIC is converted to
 * JPEG on reading and cached. Checks that need a HEIC encoder depend on whether the machine has
 * one.
 */
#include <fstream>
#include <sstream>

#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

class Frames : public StoreTest {};

// Replacement goes by character, not by byte: the two-byte letter after "caf" gives one
// underscore, and the four-byte symbol plus "!" gives two. An empty id becomes "_", so it still
// names a folder, and "../.." loses its dots and slash and can't climb out.
TEST(SafeSeg, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "_"},          {"abc-XYZ_09", "abc-XYZ_09"}, {"a.b c", "a_b_c"},
      {"cap/1", "cap_1"}, {"caf\xc3\xa9", "caf_"},      {"\xf0\x9f\x8e\xac!", "__"},
      {"../..", "_____"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::safe_seg(c.in), c.out) << c.in;
}

TEST(ClipKey, MatchesXxhsumVectors) {
  std::ifstream f(std::string(FC_TEST_DIR) + "/fixtures/thumbstore/clip_keys.tsv");
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream s(line);
    std::string col;
    while (std::getline(s, col, '\t')) cols.push_back(col);
    ASSERT_EQ(cols.size(), 5u) << line;
    // The third column is read as unsigned and the fourth as signed; the fifth holds the expected
    // key.
    EXPECT_EQ(ts::clip_key(cols[0], cols[1], std::stoull(cols[2]), std::stoll(cols[3])), cols[4]) << line;
    ++n;
  }
  // A fixture that can't be opened yields no lines and so no failed comparison; this count catches
  // that.
  EXPECT_GE(n, 5);
}

TEST_F(Frames, NamesAndStoreFileNames) {
  // The name builders take a key of any form, here "k", while is_store_file_name below wants 16
  // lowercase hex digits.
  EXPECT_EQ(ts::frame_name("k", 12), "k_12.jpg");
  EXPECT_EQ(ts::hires_heic_name("k", 0), "k_0_hi.heic");
  EXPECT_EQ(ts::slate_name("k"), "k_slate.jpg");
  for (const char* n : {"index.json", "index.json.123.4.tmp", "0123456789abcdef_0.jpg", "0123456789abcdef_17_hi.jpg",
                        "0123456789abcdef_2_hi.heic", "0123456789abcdef_slate.jpg", "0123456789abcdef_0.jpg.12.3.tmp"})
    EXPECT_TRUE(ts::is_store_file_name(n)) << n;
  // Near misses: a camera name with the same shape but no hex key, capital hex digits, 15 digits
  // instead of 16, and temporary names without two numbers before ".tmp". Such files must not be
  // taken for the store's own.
  for (const char* n : {"IMG_0001.JPG", "holiday.jpg", "k_x.jpg", "_0.jpg", "notes.txt", ".DS_Store", "index.json.tmp",
                        "k_0.jpeg", "my photo_1.jpg", "IMG_0001.jpg", "0123456789ABCDEF_0.jpg", "0123456789abcde_0.jpg",
                        "k_2_hi.heic", "IMG_0001.jpg.1.2.tmp", "index.json.1.tmp", "index.json.x.2.tmp"})
    EXPECT_FALSE(ts::is_store_file_name(n)) << n;
}

TEST_F(Frames, HiresWritersKeepOneKind) {
  fs::path f = ts::capture_dir(root(), "d", "c");
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string. The literal is split because "f" is a hex digit and would be read as part of the \x18
  // escape.
  std::string heic_brand = std::string(
                               "\0\0\0\x18"
                               "ftypheic",
                               12) +
                           "rest";
  std::string avif = std::string(
                         "\0\0\0\x18"
                         "ftypavif",
                         12) +
                     "rest";
  EXPECT_EQ(ts::write_frame_hires_encoded(f, "k", 0, "").error(), "empty still");
  // Empty input is turned down before the capture folder is created.
  EXPECT_FALSE(fs::exists(f));
  ASSERT_TRUE(ts::write_frame_hires_encoded(f, "k", 0, "short bytes").ok());
  EXPECT_EQ(slurp(f / "k_0_hi.jpg"), "short bytes");
  // AVIF has the same container layout as HEIC, but its brand differs, so it goes to the .jpg name
  // like unknown bytes.
  ASSERT_TRUE(ts::write_frame_hires_encoded(f, "k", 0, avif).ok());
  EXPECT_EQ(slurp(f / "k_0_hi.jpg"), avif);
  ASSERT_TRUE(ts::write_frame_hires_encoded(f, "k", 0, heic_brand).ok());
  EXPECT_TRUE(fs::exists(f / "k_0_hi.heic"));
  // Writing one kind removes the other, so an older still can't remain beside the new one.
  EXPECT_FALSE(fs::exists(f / "k_0_hi.jpg"));
  EXPECT_EQ(ts::hires_file(f, "k", 0), f / "k_0_hi.heic");

  // Bytes the bridge cannot read are stored as the JPEG, and the HEIC of the frame goes.
  ASSERT_TRUE(ts::write_frame_hires(f, "k", 0, "not an image").ok());
  EXPECT_EQ(slurp(f / "k_0_hi.jpg"), "not an image");
  EXPECT_FALSE(fs::exists(f / "k_0_hi.heic"));

  // A real JPEG becomes a HEIC where an encoder exists.
  ASSERT_TRUE(ts::write_frame_hires(f, "k", 1, jpeg_of(64, 48)).ok());
  if (imageio::heic_encoder_available()) {
    EXPECT_EQ(imageio::sniff(slurp(f / "k_1_hi.heic")), imageio::Format::Heif);
    EXPECT_FALSE(fs::exists(f / "k_1_hi.jpg"));
  } else {
    EXPECT_TRUE(fs::exists(f / "k_1_hi.jpg"));
  }
}

TEST_F(Frames, ReadCommandsAndHiresCache) {
  fs::path f = ts::capture_dir(root(), "drive/1", "cap 1");
  std::string jpg = jpeg_of(32, 32);
  // Stored under "k_x" but requested below as "k/x": the commands clean the key, whereas the
  // writers use it as given.
  ASSERT_TRUE(ts::write_frame(f, "k_x", 0, jpg).ok());
  // These bytes are no image, which shows that the plain read commands encode a file without
  // decoding it.
  ASSERT_TRUE(ts::write_frame_slate(f, "k_x", "slate").ok());
  EXPECT_EQ(*ts::read_thumb(nullptr, "drive/1", "cap 1", "k/x", 0), ts::detail::b64_encode(jpg));
  EXPECT_EQ(*ts::read_thumb_slate(nullptr, "drive/1", "cap 1", "k/x"), ts::detail::b64_encode("slate"));
  EXPECT_EQ(ts::read_thumb(nullptr, "drive/1", "cap 1", "k/x", 1).error(), "No such file or directory (os error 2)");
  // Any negative frame number stands for the slate here, not just -1.
  EXPECT_EQ(*ts::thumb_file_path(nullptr, "drive/1", "cap 1", "k/x", -7), (f / "k_x_slate.jpg").string());
  EXPECT_EQ(*ts::thumb_file_path(nullptr, "drive/1", "cap 1", "k/x", 0), (f / "k_x_0.jpg").string());
  EXPECT_EQ(ts::thumb_file_path(nullptr, "drive/1", "cap 1", "k/x", 2).error(), "that still isn't stored on this Mac");

  EXPECT_EQ(ts::read_thumb_hires(nullptr, "drive/1", "cap 1", "k/x", 0).error(), "no high-res still stored");
  // An empty file still counts as stored: the answer is empty text, not the error above.
  write_file(f / "k_x_0_hi.jpg", "");
  EXPECT_EQ(*ts::read_thumb_hires(nullptr, "drive/1", "cap 1", "k/x", 0), "");
  if (!imageio::heic_encoder_available()) GTEST_SKIP() << "no HEIC encoder";
  auto heic = imageio::encode_heic(imageio::to_rgb(gradient(40, 30)), 75);
  ASSERT_TRUE(heic.ok());
  // The empty JPEG is still there, so the converted result below also shows that the HEIC is
  // preferred.
  write_file(f / "k_x_0_hi.heic", *heic);
  auto first = ts::read_thumb_hires(nullptr, "drive/1", "cap 1", "k/x", 0);
  ASSERT_TRUE(first.ok()) << first.error();
  auto jpeg = ts::detail::b64_decode(*first);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(imageio::sniff(*jpeg), imageio::Format::Jpeg);
  // Served from the cache while path, size and time are unchanged: bytes replaced in place
  // with the same size and time are not converted again.
  auto t = fs::last_write_time(f / "k_x_0_hi.heic");
  // The filler can't be decoded as an image, so a successful read can come only from the cache.
  write_file(f / "k_x_0_hi.heic", std::string(heic->size(), 'z'));
  fs::last_write_time(f / "k_x_0_hi.heic", t);
  auto second = ts::read_thumb_hires(nullptr, "drive/1", "cap 1", "k/x", 0);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  // A rewritten still (another size) is converted again.
  auto heic2 = imageio::encode_heic(imageio::to_rgb(gradient(80, 60)), 75);
  write_file(f / "k_x_0_hi.heic", *heic2);
  // With the old time put back, the changed size alone has to cause the new conversion.
  fs::last_write_time(f / "k_x_0_hi.heic", t);
  auto third = ts::read_thumb_hires(nullptr, "drive/1", "cap 1", "k/x", 0);
  ASSERT_TRUE(third.ok());
  auto img = imageio::decode(*ts::detail::b64_decode(*third));
  EXPECT_EQ(img->width, 80u);
  write_file(f / "k_x_0_hi.heic", "damaged");
  EXPECT_EQ(ts::read_thumb_hires(nullptr, "drive/1", "cap 1", "k/x", 0).error(), "couldn't read the still");
}

// Only names are judged: capital "A.JPG" doesn't count, yet a directory called "sub.jpg" does. A
// missing folder gives false instead of throwing.
TEST_F(Frames, HoldsFrames) {
  fs::path f = tmp / "hf";
  fs::create_directories(f);
  EXPECT_FALSE(ts::holds_frames(f));
  write_file(f / "A.JPG", "x");
  EXPECT_FALSE(ts::holds_frames(f));
  fs::create_directories(f / "sub.jpg");
  EXPECT_TRUE(ts::holds_frames(f));
  EXPECT_FALSE(ts::holds_frames(tmp / "missing"));
}

// Lengths 0 to 6 cover each padding case twice or more, and the last string holds NUL and 0xff
// bytes.
TEST(Base64, StrictCanonicalForm) {
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(ts::detail::b64_decode(ts::detail::b64_encode(s)), std::optional<std::string>(s));
  EXPECT_EQ(ts::detail::b64_encode("foobar"), "Zm9vYmFy");
  // "Zh==" and "Zm9=" have valid length and letters but set bits that the padding leaves unused;
  // "Zg==" and "Zm8=" are the accepted spellings. The others lack padding, put it first, or hold a
  // newline or a URL-style "-".
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", "Zm-v", "=Zm9"})
    EXPECT_FALSE(ts::detail::b64_decode(bad)) << bad;
}
