// Still images (JPEG, PNG, HEIC, whatever the EXIF reader recognises) with their EXIF, IPTC and
// XMP: the reader, the image bridge's summaries, and the summary parsers over what they give.
#include "camera/exif_meta.hpp"
#include "fuzz_support.hpp"

namespace em = fc::exif_meta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fc::fuzz::view(data, size);
  const char* ext = ".jpg";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") ext = ".heic";
  else if (bytes.size() >= 8 && bytes.substr(0, 4) == "\x89PNG") ext = ".png";
  auto file = fc::fuzz::scratch() / (std::string("image") + ext);
  fc::fuzz::write_file(file, bytes);
  (void)em::read(file.string());
  if (auto s = em::imageio::dump(file.string())) (void)em::from_summary(*s);
  if (auto s = em::imageio::photo_dump(file.string(), std::nullopt)) (void)em::photo_meta(*s);
  return 0;
}
