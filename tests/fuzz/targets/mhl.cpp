// The expectations of an MHL check as the pages send them (a JSON array of objects or arrays),
// verified against a small drive under a scratch volumes root.
#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "snapshots/mhl.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path drive = [] {
    fs::path root = fc::fuzz::scratch() / "Volumes";
    fs::path d = root / "CARD";
    fs::create_directories(d / "A001");
    fc::fuzz::write_file(d / "A001/clip.mov", "clip bytes");
    fc::fuzz::write_file(d / "A001/empty.txt", "");
    setenv("FC_VOLUMES_ROOT", root.c_str(), 1);
    return d;
  }();
  auto j = fc::json::parse(fc::fuzz::view(data, size), nullptr, false);
  if (!j.is_array()) return 0;
  std::vector<fc::mhl::MhlExpect> expected;
  for (const auto& e : j) {
    fc::mhl::MhlExpect x;
    try {
      from_json(e, x);
    } catch (const std::invalid_argument&) {
      return 0;
    }
    (void)fc::mhl::checksum_matches("0123456789abcdef", x.xxhash64);
    expected.push_back(std::move(x));
  }
  if (expected.size() > 64) return 0;
  (void)fc::mhl::verify(drive.string(), expected, 2, (drive / "A001").string());
  return 0;
}
