// XMP sidecars read beside a still, and the summary parsers over arbitrary summary text.
#include "camera/exif_meta.hpp"
#include "fuzz_support.hpp"

namespace em = fc::exif_meta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string image = FC_SOURCE_DIR "/tests/fixtures/camera/photo.png";
  std::string text(fc::fuzz::view(data, size));
  auto side = fc::fuzz::scratch() / "photo.xmp";
  fc::fuzz::write_file(side, text);
  if (auto s = em::imageio::photo_dump(image, side.string())) (void)em::photo_meta(*s);
  (void)em::from_summary(text);
  (void)em::photo_meta(text);
  (void)em::format_date(text);
  return 0;
}
