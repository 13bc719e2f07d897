// GoPro GPMF telemetry payloads (KLV), walked and read for GPS points.
#include "camera/gps.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fc::fuzz::view(data, size);
  auto points = fc::gps::parse_gpmf(bytes);
  fc::gps::klv_walk(bytes, [](std::string_view, char type, uint8_t, uint16_t repeat, std::string_view payload) {
    (void)fc::gps::read_numbers(type, payload, repeat);
  });
  (void)fc::gps::spans_distance(points, 10);
  (void)fc::gps::downsample(points, 7);
  return 0;
}
