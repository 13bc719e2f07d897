// Writes seed catalogues for the NeoFinder fuzz target into the folder given as the argument,
// made by the tests' catalogue builder: an empty catalogue, a nested one, and one with every kind
// of detail block, thumbnails and a closing section.
#include <cstring>
#include <fstream>
#include <iostream>

#include "support/neofinder_builder.hpp"

using fc::test::NfBuilder;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: seed_neofinder <folder>\n";
    return 2;
  }
  // The folder has to exist beforehand, since an ofstream creates the file but not its parent
  // folders.
  auto write = [&](const char* name, const NfBuilder& b) {
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << b.build();
  };
  write("empty.neofinder7", NfBuilder{});

  NfBuilder nested;
  uint32_t p = 0;
  // Each call returns the new folder's number, which becomes the parent of the next: level0 sits
  // under 0, level1 under level0, and p ends at level5, the parent of deep.mov.
  for (int i = 0; i < 6; ++i) p = nested.folder(p, "level" + std::to_string(i));
  nested.file(p, "deep.mov", 99, 33000000);
  nested.words[128] = 0x8000;
  nested.trailer.push_back({13, "Volumes:Media"});
  write("nested.neofinder7", nested);

  NfBuilder b;
  b.words[156] = 0x4D010203;
  b.words[72] = 33000000;
  // These numbers are kept because the detail blocks and thumbnails below name the item they
  // belong to by number.
  uint32_t shoot = b.folder(0, "Shoot");
  uint32_t clip = b.file(shoot, "clip.mov", 1234, 33000000);
  uint32_t still = b.file(shoot, "still.jpg", 56, 33000100);
  b.file(shoot, ".DS_Store", 6);
  fc::test::NfExif ex;
  ex.focal = 50;
  ex.iso = 800;
  ex.date = 33000000;
  ex.exposure = {1, 250};
  ex.fnumber = {28, 10};
  ex.gps = true;
  // Degrees, minutes and seconds as fractions: 281/100 is 2.81 seconds, so the latitude is 43 +
  // 28/60 + 2.81/3600, about 43.4674.
  ex.lat = {{{43, 1}, {28, 1}, {281, 100}}};
  ex.lon = {{{11, 1}, {53, 1}, {646, 100}}};
  ex.altitude = {120, 1};
  ex.heading = 90;
  ex.texts = {"caption", "Canon", "Canon EOS R5", "", "creator", "copyright", ""};
  b.blocks.push_back({still, 0x10006, ex.bytes()});
  b.blocks.push_back({still, 0x10005, fc::test::nf_iptc({{0, "cap"}, {3, "title"}, {14, "a\rb"}}, 4)});
  b.blocks.push_back({clip, 0x10001, fc::test::nf_id3("song", "band")});
  b.blocks.push_back({clip, 0x10002, fc::test::nf_video(12, 3840, 2160, "avc1")});
  b.blocks.push_back({clip, 2, "a comment"});
  b.blocks.push_back({clip, 0x10007, std::string("\x01\x02\x03\x04", 4)});
  // The float's four bytes are copied as they lie in memory, so this record follows the byte order
  // of the machine that writes the seeds.
  std::string fps(4, '\0');
  float f = 23.976f;
  std::memcpy(fps.data(), &f, 4);
  b.blocks.push_back({clip, 0x10008,
                      fc::test::nf_ext(1, fps) + fc::test::nf_ext(2, "FE 24-70") + fc::test::nf_ext(11, "Studio") +
                          fc::test::nf_ext(29, "01:00:00:00") + fc::test::nf_ext_date(2024, 2, 29, 10, 5, 7)});
  // Both thumbnails open with an image signature but hold no decodable picture.
  b.thumbs.push_back({clip, NfBuilder::kEtak, "\xFF\xD8\xFF\xE0jpeg"});
  b.thumbs.push_back({still, NfBuilder::kEtak, "\x89PNG"});
  b.trailer = {{1, "Shoot disk"}, {4, "SHOOT"}, {31, "9A0B-11"}};
  write("shoot.neofinder7", b);
  return 0;
}
