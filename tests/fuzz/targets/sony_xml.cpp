// Sony non-real-time clip XML: the text scanner, and the sidecar reader over the same bytes.
#include "camera/sony_xml.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fc::fuzz::view(data, size);
  auto meta = fc::sony_xml::parse_nrt_xml(text);
  (void)fc::sony_xml::collect(text, "Item", "value");
  for (auto tag : fc::sony_xml::each_tag(text, "Item")) (void)fc::sony_xml::attr(tag, "name");
  (void)fc::sony_xml::parse_fps(text);
  static const auto dir = fc::fuzz::scratch();
  fc::fuzz::write_file(dir / "C0001M01.XML", text);
  (void)fc::sony_xml::sidecar_meta((dir / "C0001.MP4").string());
  return 0;
}
