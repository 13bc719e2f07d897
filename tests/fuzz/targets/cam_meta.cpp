// Camera metadata text (the clip reader's key and value lines) and the focal-length formats.
#include "fuzz_support.hpp"
#include "thumbnail/cam_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fc::fuzz::view(data, size));
  (void)fc::thumbnail::parse_cam_meta(text);
  (void)fc::thumbnail::merge_cam_meta({}, text);
  (void)fc::thumbnail::format_mm(text);
  (void)fc::thumbnail::format_focus_mm(text);
  return 0;
}
