// NeoFinder catalogue benchmark helper:
//   bench_neofinder gen <file> <items> <thumbs>   writes a catalogue (folders of 100 files, JPEG-like
//                                                 thumbnails of 4 KiB, details on every tenth file)
//   bench_neofinder summary <file>                neofinder_summaries' work for one catalogue
//   bench_neofinder parse <file> <answer.json>    neofinder_parse's work; writes its answer
// Each timed mode prints "<mode> <seconds>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "catalog/neofinder_import.hpp"
#include "tests/support/neofinder_builder.hpp"

using fc::test::NfBuilder;

namespace {
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5) {
    uint32_t items = uint32_t(std::stoul(argv[3])), thumbs = uint32_t(std::stoul(argv[4]));
    NfBuilder b;
    b.items.reserve(items);
    // Integer division comes first: 1000 items reserve 1000 + 100 * 2 = 1200 entries, the second
    // part being the two detail blocks of a tenth of the files.
    b.blocks.reserve(items + items / 10 * 2);
    uint32_t folder = 0;
    // Four leading bytes and 4092 of filler make 4096 bytes; the same string is the thumbnail of
    // every file that gets one.
    std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(4092, 'j');
    // The index counts folders as well as files, and the loop ends on the number of items held,
    // not on the index.
    for (uint32_t i = 0; b.items.size() < items; ++i) {
      // Index 0 opens "Reel 0" and 1 to 100 become its files; index 101 opens "Reel 1".
      if (i % 101 == 0) {
        folder = b.folder(0, "Reel " + std::to_string(i / 101));
        continue;
      }
      uint32_t f = b.file(folder, "A" + std::to_string(i) + "C001_240501.mov", 1000000ull + i, 33000000 + i);
      if (i % 10 == 0) {
        fc::test::NfExif ex;
        ex.exposure = {1, 50};
        ex.fnumber = {28, 10};
        ex.iso = 800;
        ex.texts[1] = "Canon";
        ex.texts[2] = "Canon EOS R5";
        b.blocks.push_back({f, 0x10006, ex.bytes()});
        b.blocks.push_back({f, 0x10002, fc::test::nf_video(12, 3840, 2160, "avc1")});
      }
      // Files get one thumbnail each from the first file on, until the requested count is reached.
      if (b.thumbs.size() < thumbs) b.thumbs.push_back({f, NfBuilder::kEtak, jpeg});
    }
    b.trailer = {{1, "Bench"}, {4, "BENCH"}};
    std::string bytes = b.build();
    std::ofstream(argv[2], std::ios::binary) << bytes;
    std::cout << "catalog_bytes " << bytes.size() << "\n";
    return 0;
  }
  if (mode == "summary" && argc == 3) {
    auto t0 = std::chrono::steady_clock::now();
    fc::json s = fc::neofinder::summary_of(argv[2]);
    double secs = since(t0);
    // Reading a missing key of a non-const json object yields null, so an absent error and a null
    // one both mean success.
    if (!s["error"].is_null()) {
      std::cerr << s["error"] << "\n";
      return 1;
    }
    std::cout << "summary " << secs << "\n";
    return 0;
  }
  if (mode == "parse" && argc == 4) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = fc::neofinder::parse_path(argv[2], "Bench");
    double secs = since(t0);
    if (!r) {
      std::cerr << r.error() << "\n";
      return 1;
    }
    // The answer is written after the time is taken, so this output does not count.
    std::ofstream(argv[3], std::ios::binary) << *r;
    std::cout << "parse " << secs << "\nanswer_bytes " << r->size() << "\n";
    return 0;
  }
  std::cerr << "usage: bench_neofinder gen <file> <items> <thumbs> | summary <file> | parse <file> <out>\n";
  return 2;
}
