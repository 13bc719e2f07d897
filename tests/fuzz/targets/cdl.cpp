// ASC CDL texts: parsing, then the decision applied to small 8-bit and 16-bit pictures.
#include "camera/cdl.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fc::fuzz::view(data, size);
  std::string problem;
  auto cdl = fc::cdl::parse(text, &problem);
  (void)fc::cdl::tag_text(text, "Slope");
  if (!cdl) return 0;
  fc::cdl::Rgb8Image img8{2, 2, {0, 10, 20, 128, 128, 128, 255, 255, 255, 1, 2, 3}};
  fc::cdl::apply_rgb8(img8, *cdl);
  fc::cdl::Rgb16Image img16{2, 1, {0, 1000, 65535, 32768, 7, 40000}};
  (void)fc::cdl::apply_rgb16(img16, *cdl);
  return 0;
}
