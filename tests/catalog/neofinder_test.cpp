// The NeoFinder catalogue reader over catalogues written by the test builder, and its refusal
// of damaged and forged ones.
#include "catalog/neofinder.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "catalog/neofinder_import.hpp"
#include "support/neofinder_builder.hpp"
#include "support/tempdir.hpp"

namespace nf = fc::neofinder;
using fc::test::NfBuilder;

namespace {

// Builds the sentence most refusals share. A file with the wrong opening bytes has its own
// sentence and does not go through here.
std::string refusal(const std::string& reason) { return "This catalog can't be imported: " + reason + "."; }

// A small volume catalogue: Shoot/A001/clip.mov with details, a thumbnail and a closing section.
NfBuilder sample() {
  // The damage table below patches this catalogue by byte offset and by id: Shoot is 1, A001 is 2,
  // clip.mov is 3, notes.txt is 4. Adding, removing or reordering items here means going through
  // those cases again.
  NfBuilder b;
  uint32_t shoot = b.folder(0, "Shoot");
  uint32_t reel = b.folder(shoot, "A001");
  uint32_t clip = b.file(reel, "clip.mov", 1234, 33000000);
  b.file(0, "notes.txt", 10);
  fc::test::NfExif ex;
  ex.fnumber = {28, 10};
  ex.exposure = {1, 250};
  ex.texts[1] = "Canon";
  ex.texts[2] = "Canon EOS R5";
  b.blocks.push_back({clip, 0x10006, ex.bytes()});
  b.blocks.push_back({clip, 0x10002, fc::test::nf_video(12, 3840, 2160, "avc1")});
  // Two detail records, a timecode and a date, joined in one block: the reader has to go on after
  // the first.
  b.blocks.push_back(
      {clip, 0x10008, fc::test::nf_ext(29, "01:00:00:00") + fc::test::nf_ext_date(2024, 2, 29, 10, 5, 7)});
  b.thumbs.push_back({clip, NfBuilder::kEtak, "\xFF\xD8jpeg"});
  b.trailer.push_back({1, "Shoot disk"});
  b.trailer.push_back({4, "SHOOT"});
  b.trailer.push_back({13, "Volumes:Media:Shoot"});
  return b;
}

// Summaries read a catalogue file a piece at a time, apart from decode: the summary of the
// bytes as a file must refuse what a names-only decode refuses, with its sentence, and else
// count what the decoded catalogue's kept items and thumbnails count.
void expect_summary_agrees(const std::string& bytes, const std::string& what) {
  fc::test::TempDir tmp;
  std::filesystem::path file = tmp.path() / "c.neofinder7";
  fc::test::write_file(file, bytes);
  fc::json s = nf::summary_of(file.string());
  // Names only, since a summary does not look into the details. A catalogue with a broken EXIF
  // block must therefore still get a summary.
  auto c = nf::decode(bytes, false);
  if (!c) {
    EXPECT_EQ(s["error"], c.error()) << what;
    // A refused catalogue has no items to compare with.
    return;
  }
  // Leaves this helper only; the test that called it goes on with its next case.
  ASSERT_EQ(s["error"], nullptr) << what;
  // Applies the rules on left-out names to the decoded items, so the two ways of counting can be
  // compared even with .Trashes or .DS_Store present.
  nf::Kept k = nf::kept(*c);
  uint64_t thumbs = 0, thumb_bytes = 0;
  for (const auto& t : c->thumbs)
    if (t.kind == nf::kThumbJpegKind) ++thumbs, thumb_bytes += t.length;
  EXPECT_EQ(s["files"], k.files) << what;
  EXPECT_EQ(s["folders"], k.folders) << what;
  EXPECT_EQ(s["totalBytes"], k.total_bytes) << what;
  EXPECT_EQ(s["thumbCount"], thumbs) << what;
  EXPECT_EQ(s["thumbBytes"], thumb_bytes) << what;
  // A catalogue without a volume name must give null, not an empty text.
  EXPECT_EQ(s["volumeName"], c->trailer.volume_name ? fc::json(*c->trailer.volume_name) : fc::json()) << what;
}

}  // namespace

TEST(NeoFinderDecode, ReadsTheSampleAtBothDepths) {
  // Has to be kept for the whole test: decoded names refer into these bytes, and thumbnails are
  // only offsets into them.
  std::string bytes = sample().build();
  auto full = nf::decode(bytes, true);
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->items.size(), 4u);
  EXPECT_EQ(full->items[2].name, "clip.mov");
  // Depth starts at 1 for the top level: Shoot, A001 inside it, clip.mov inside that, then
  // notes.txt back at the top.
  EXPECT_EQ(full->depth, (std::vector<uint32_t>{1, 2, 3, 1}));
  const nf::Meta& m = *full->items[2].meta;
  ASSERT_TRUE(m.exif);
  EXPECT_EQ(m.exif->f_number, 2.8);
  EXPECT_EQ(m.exif->texts[2], "Canon EOS R5");
  EXPECT_EQ(m.media->width, 3840u);
  EXPECT_EQ(m.media->codec, "avc1");
  EXPECT_EQ(m.timecode, "01:00:00:00");
  ASSERT_TRUE(m.date);
  EXPECT_EQ(m.date->day, 29);
  ASSERT_EQ(full->thumbs.size(), 1u);
  // The decoder reports where the picture lies and how long it is; cutting it out is left to the
  // caller.
  EXPECT_EQ(bytes.substr(full->thumbs[0].offset, full->thumbs[0].length), "\xFF\xD8jpeg");
  EXPECT_EQ(full->trailer.catalog_name, "Shoot disk");
  // Stored with colons and no leading slash; the decoder makes an absolute path of it.
  EXPECT_EQ(full->trailer.folder_path, "/Volumes/Media/Shoot");

  auto names = nf::decode(bytes, false);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->items[2].name, "clip.mov");
  // The shallow read must leave the details out altogether, not hand back an empty set.
  EXPECT_FALSE(names->items[2].meta);
}

TEST(NeoFinderDecode, EmptyCatalogueAndNameRules) {
  auto empty = nf::decode(NfBuilder{}.build(), true);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->trailer.catalog_name);

  NfBuilder b;
  uint32_t f = b.file(0, "first");
  // A block of kind 1 carries a name, and it replaces the one given first. The names-only read has
  // to honour it too.
  b.blocks.push_back({f, 1, "second"});
  // 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, and the rest
  // of the name is kept.
  uint32_t g = b.file(0, "bad\xFFname");
  (void)g;
  const std::string bytes = b.build();  // the names refer into it
  auto c = nf::decode(bytes, false);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->items[0].name, "second");
  EXPECT_EQ(c->items[1].name, "bad\xEF\xBF\xBDname");
}

TEST(NeoFinderDecode, RefusesDamagedAndForgedCatalogues) {
  using Mutate = std::function<void(NfBuilder&, std::string&)>;
  // Throws the sample away for a chain of folders, each inside the one before. The level count is
  // captured by value because the returned function runs after this call has ended.
  auto nest = [](uint32_t levels) {
    return [levels](NfBuilder& b, std::string& s) {
      b = NfBuilder{};
      uint32_t p = 0;
      for (uint32_t i = 0; i < levels; ++i) p = b.folder(p, "d");
      s = b.build();
    };
  };
  // For changes made through the builder, which writes matching counts and lengths. Cases that
  // need those to disagree patch the finished bytes instead.
  auto rebuild = [](std::function<void(NfBuilder&)> f) {
    return [f](NfBuilder& b, std::string& s) {
      f(b);
      s = b.build();
    };
  };
  // The 200 bytes of header and four records of 36 bytes end at 344, where the first details block
  // starts.
  const size_t items_end = 200 + 36 * 4;
  struct Case {
    const char* what;
    Mutate mutate;
    std::string error;  // empty: decodes
    bool full = true;
  };
  const std::vector<Case> cases = {
      {"bad magic", [](NfBuilder&, std::string& s) { s[0] = 'X'; }, "This file is not a NeoFinder catalog."},
      {"7 bytes", [](NfBuilder&, std::string& s) { s.resize(7); }, "This file is not a NeoFinder catalog."},
      {"8 bytes", [](NfBuilder&, std::string& s) { s.resize(8); }, refusal("the file is damaged or incomplete")},
      {"159 bytes", [](NfBuilder&, std::string& s) { s.resize(159); }, refusal("the file is damaged or incomplete")},
      {"version 3", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 8, 3); },
       refusal("it uses a NeoFinder catalog format this version of Fennel Crag doesn't read (format 3)")},
      {"item records cut short", [](NfBuilder&, std::string& s) { s.resize(200 + 36 * 3 + 5); },
       refusal("the file is damaged or incomplete")},
      {"a forged item count", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 56, 0xFFFFFFFF); },
       refusal("the file is damaged or incomplete")},
      {"an id gap", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 200 + 36, 3); },
       refusal("its item list is out of order")},
      {"parent = count accepted", rebuild([](NfBuilder& b) {
         // Two items, and the file's parent is item 2, the last valid id. The folder also comes
         // after its child, so a parent need not be listed first.
         b = NfBuilder{};
         b.file(2, "f");
         b.folder(0, "d");
       }),
       ""},
      {"parent > count", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 200 + 4, 5); },
       refusal("an item belongs to a folder that isn't in the catalog")},
      {"a self-loop", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 200 + 4, 1); },
       refusal("its folders contain each other in a loop")},
      {"a two-folder loop", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 200 + 4, 2); },
       refusal("its folders contain each other in a loop")},
      {"counts that don't match", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 16, 1); },
       refusal("its file and folder counts don't match its item list")},
      {"filed inside a file", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, 200 + 36 * 3 + 4, 3); },
       refusal("an item is filed inside something that isn't a folder")},
      {"children before their folders, one folder left out", rebuild([](NfBuilder& b) {
         // Items 1 and 2 name folders 3 and 4, which come later, and item 5 gets its final name
         // only after all the records. A reader that goes through the file once must not settle
         // what is left out too early.
         b = NfBuilder{};
         b.file(3, "in the trash", 5);
         b.file(4, "kept", 7);
         b.folder(0, ".Trashes");
         b.folder(0, "Reel");
         b.file(0, ".DS_Store", 11);
         b.blocks.push_back({5, 1, "renamed"});  // a later name replaces the first
       }),
       ""},
      {"512 deep", nest(512), ""},
      {"513 deep", nest(513), refusal("its folders are nested more than 512 levels deep")},
      {"a block naming item 0", [](NfBuilder&, std::string& s) { fc::test::put_le32(s, items_end, 0); },
       refusal("an item's details point outside the catalog")},
      {"a block one byte past the file",
       [](NfBuilder&, std::string& s) {
         // The block has a 12-byte head, so the bytes after it are size - 344 - 12. One more than
         // that is the smallest length that runs over.
         fc::test::put_le32(s, items_end + 4, uint32_t(s.size() - items_end - 12 + 1));
       },
       refusal("an item's details point outside the catalog")},
      {"no thumbnail marker", [](NfBuilder&, std::string& s) { s.resize(s.find("DAEDFEEB")); },
       refusal("the file is damaged or incomplete")},
      {"bad EXIF, names only", rebuild([](NfBuilder& b) {
         // 134 bytes is not a size an EXIF block can have, but the names-only read passes over the
         // block. The same bytes are refused in the next case.
         b.blocks.push_back({3, 0x10006, "exi1" + std::string(130, '\0')});
       }),
       "", false},
      {"bad EXIF, full read", rebuild([](NfBuilder& b) {
         b.blocks.push_back({3, 0x10006, "exi1" + std::string(130, '\0')});
       }),
       refusal("an item's EXIF block has the wrong size")},
      {"bad audio tag", rebuild([](NfBuilder& b) {
         b.blocks.push_back({3, 0x10001, "BB"});
       }),
       refusal("an item's audio tag block has the wrong size")},
      {"bad IPTC", rebuild([](NfBuilder& b) {
         // A well-formed block with one byte left over: the size must match exactly, not just be
         // large enough.
         b.blocks.push_back({3, 0x10005, fc::test::nf_iptc({{0, "x"}}) + "y"});
       }),
       refusal("an item's IPTC block has the wrong size")},
      {"short media", rebuild([](NfBuilder& b) {
         // The length is given because the text starts with a zero byte, where a plain literal
         // would end.
         b.blocks.push_back({3, 0x10002, std::string("\x00\x05\x00", 3)});
       }),
       refusal("an item's media block has the wrong size")},
      {"a picture without sizes", rebuild([](NfBuilder& b) {
         b.blocks.push_back({3, 0x10002, std::string(8, '\0')});
       }),
       refusal("an item's media block has the wrong size")},
      {"extended details running past", rebuild([](NfBuilder& b) {
         b.blocks.push_back({3, 0x10008, fc::test::nf_ext(2, "lens").substr(0, 6)});
       }),
       refusal("an item's extended details run past their end")},
      {"extended details with 3 bytes left", rebuild([](NfBuilder& b) {
         // The first record is whole, but the three bytes behind it are too few to be another one
         // and may not be ignored.
         b.blocks.push_back({3, 0x10008, fc::test::nf_ext(2, "lens") + "abc"});
       }),
       refusal("an item's extended details run past their end")},
      {"thumbnail lengths one short",
       [](NfBuilder&, std::string& s) {
         // The thumbnail is 6 bytes long and this makes it 7. Its length is also kept further on
         // in the section, and only this copy is changed, so the two disagree.
         size_t a = s.find("DAEDFEEB");
         fc::test::put_le32(s, a + 20, uint32_t(s[a + 20]) + 1);
       },
       refusal("its thumbnail section is damaged")},
      {"a forged thumbnail count",
       [](NfBuilder&, std::string& s) {
         // The count is kept in two places and both are changed alike. Comparing them finds
         // nothing, so the count itself has to be held against the size of the file.
         size_t a = s.find("DAEDFEEB");
         fc::test::put_le32(s, a + 16, 0x7FFFFFFF);
         fc::test::put_le32(s, a + 16428, 0x7FFFFFFF);
       },
       refusal("its thumbnail section is damaged")},
      {"no DNBA", [](NfBuilder&, std::string& s) { s[s.find("DNBA")] = 'X'; },
       refusal("its thumbnail section is damaged")},
      {"a closing record one byte early", [](NfBuilder&, std::string& s) { s += 'x'; },
       refusal("its closing section is damaged")},
      {"a closing record cut short", [](NfBuilder&, std::string& s) { s.pop_back(); },
       refusal("its closing section is damaged")},
      {"thumbnail data past the end",
       [](NfBuilder& b, std::string& s) {
         // Without closing records the picture is the last thing in the file. Both copies of its
         // length then agree on 7, but only 6 bytes are there.
         b.trailer.clear();
         s = b.build();
         size_t a = s.find("DAEDFEEB");
         fc::test::put_le32(s, a + 20, 7);
         fc::test::put_le32(s, a + 16436 + 8, 7);
       },
       refusal("its closing section is damaged")},
  };
  for (const auto& c : cases) {
    // A fresh catalogue for every case, so that no damage carries over to the next.
    NfBuilder b = sample();
    std::string s = b.build();
    c.mutate(b, s);
    auto r = nf::decode(s, c.full);
    // Done for each case whatever its depth, and before the assertion below, which could end the
    // test.
    expect_summary_agrees(s, c.what);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(NeoFinderDecode, SummaryOfALargeCatalogueAgrees) {
  // Larger than the summaries' read buffer several times over, with records, blocks, a name and
  // a thumbnail that each run across its edges.
  NfBuilder b;
  uint32_t folder = 0;
  for (uint32_t i = 0; b.items.size() < 60000; ++i) {
    // 909 is 9 times 101, so every ninth folder, the very first included, is a .Trashes whose
    // files must not be counted.
    if (i % 101 == 0) {
      folder = b.folder(0, i % 909 == 0 ? ".Trashes" : "Reel " + std::to_string(i));
      continue;
    }
    // The sizes all differ, so skipping one file and counting another in its place would still
    // show in the total.
    uint32_t f = b.file(folder, i % 97 == 0 ? ".DS_Store" : "A" + std::to_string(i) + ".mov", 1000 + i);
    if (i % 10 == 0) b.blocks.push_back({f, 0x10002, fc::test::nf_video(12, 3840, 2160, "avc1")});
  }
  // A name of 3 MiB for item 7, given in a block, so the record's own name is not the last word.
  b.blocks.push_back({7, 1, std::string(3 << 20, 'n')});
  b.thumbs.push_back({2, NfBuilder::kEtak, "\xFF\xD8" + std::string(3 << 20, 'j')});
  // Lies behind the 3 MiB picture; it is counted correctly only if the reader skipped exactly the
  // right number of bytes.
  b.thumbs.push_back({3, NfBuilder::kEtak, "\xFF\xD8"});
  b.trailer = {{4, "BIG"}};
  std::string bytes = b.build();
  expect_summary_agrees(bytes, "large");
  // Cuts into the last closing record. Both readers have to refuse the file, and with the same
  // sentence.
  bytes.pop_back();
  expect_summary_agrees(bytes, "large, cut short");
}

TEST(NeoFinderDecode, DetailValues) {
  struct Case {
    const char* what;
    std::string ext;
    bool has_date;
  };
  // A date that cannot exist is dropped, and the catalogue is still read. The years test the leap
  // rule: 1900 divides by 100 but not by 400 and has no 29 February, while 2000 has one.
  for (const auto& [what, ext, has_date] : std::vector<Case>{
           {"2023-02-29", fc::test::nf_ext_date(2023, 2, 29, 0, 0, 0), false},
           {"2024-02-29", fc::test::nf_ext_date(2024, 2, 29, 23, 59, 59), true},
           {"1900-02-29", fc::test::nf_ext_date(1900, 2, 29, 0, 0, 0), false},
           {"2000-02-29", fc::test::nf_ext_date(2000, 2, 29, 0, 0, 0), true},
           {"hour 24", fc::test::nf_ext_date(2024, 1, 1, 24, 0, 0), false},
       }) {
    NfBuilder b;
    uint32_t f = b.file(0, "f");
    b.blocks.push_back({f, 0x10008, ext});
    auto c = nf::decode(b.build(), true);
    ASSERT_TRUE(c) << what << ": " << c.error();
    EXPECT_EQ(c->items[0].meta->date.has_value(), has_date) << what;
  }

  NfBuilder b;
  uint32_t f = b.file(0, "f");
  fc::test::NfExif ex;
  // An exposure of zero makes no sense as a shutter time and is taken as not given, while the
  // aperture in the same block is kept.
  ex.exposure = {0, 100};
  ex.fnumber = {28, 10};
  ex.gps = true;
  // Degrees, minutes and seconds as fractions: 43, 28 and 2.81 give about 43.46745 degrees.
  ex.lat = {{{43, 1}, {28, 1}, {281, 100}}};
  // The seconds are 0/0 and must count as zero; dividing would turn the longitude into
  // not-a-number. West makes it negative, about -11.88333.
  ex.lon = {{{11, 1}, {53, 1}, {0, 0}}};
  ex.lon_ref = 'W';
  ex.texts[0] = "caption";
  b.blocks.push_back({f, 0x10006, ex.bytes()});
  // The codec's four letters are stored in reverse, so "ccaa" is read as "aacc".
  std::string audio = std::string("ccaa", 4) + std::string(4, '\0');
  // The channel count is in the low 32 bits, here 2. The 7 in the high half must not get into it.
  fc::test::add_le64(audio, 0x700000002ull);
  b.blocks.push_back({f, 0x10008, fc::test::nf_ext(6, audio)});
  auto c = nf::decode(b.build(), true);
  ASSERT_TRUE(c) << c.error();
  const auto& m = *c->items[0].meta;
  EXPECT_FALSE(m.exif->exposure);
  EXPECT_EQ(m.exif->f_number, 2.8);
  EXPECT_NEAR(m.exif->latitude, 43 + 28 / 60.0 + 2.81 / 3600, 1e-9);
  EXPECT_NEAR(m.exif->longitude, -(11 + 53 / 60.0), 1e-9);
  EXPECT_EQ(m.audio_codec, "aacc");
  EXPECT_EQ(m.audio_channels, 2u);
}
