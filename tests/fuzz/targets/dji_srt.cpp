// DJI subtitle sidecars: the text reader, and the file reader over the same bytes.
#include "camera/gps.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fc::fuzz::view(data, size);
  auto points = fc::gps::parse_dji_srt(text);
  (void)fc::gps::bracket_value(text, "latitude");
  (void)fc::gps::downsample(points, 5);
  static const auto file = fc::fuzz::scratch() / "clip.SRT";
  fc::fuzz::write_file(file, text);
  (void)fc::gps::read_dji_srt(file.string());
  return 0;
}
