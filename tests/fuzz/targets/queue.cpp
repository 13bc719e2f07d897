// The offline queue's files: "index.json", and a row file the index is rebuilt from when it
// cannot be read. Input: the index text, then "\n--\n" and the row file's text.
#include "fuzz_support.hpp"
#include "snapshots/queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto dir = [] {
    auto d = fc::fuzz::scratch() / "snapshot-queue";
    std::filesystem::create_directories(d);
    return d;
  }();
  auto p = fc::fuzz::parts(fc::fuzz::view(data, size), 2);
  fc::fuzz::write_file(dir / "index.json", p[0]);
  fc::fuzz::write_file(dir / "scan-1.json", p.size() > 1 ? p[1] : std::string_view("{}"));
  for (const auto& m : fc::queue::read_index(dir)) (void)fc::queue::safe_id(m.id);
  return 0;
}
