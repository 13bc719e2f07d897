#pragma once
// Helpers of the label tests: hex job fixtures and PNG label images made in memory.
#include <png.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fc::test {

// Reads tests/fixtures/labels/<name>: hex bytes, "XX*N" for a run of N, "#" comments.
inline std::vector<uint8_t> hex_fixture(const std::string& name) {
  std::ifstream in(std::string(FC_TEST_DIR) + "/fixtures/labels/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      size_t star = w.find('*');
      auto byte = static_cast<uint8_t>(std::stoul(w.substr(0, star), nullptr, 16));
      size_t count = star == std::string::npos ? 1 : std::stoul(w.substr(star + 1));
      out.insert(out.end(), count, byte);
    }
  }
  return out;
}

// A PNG file of the given pixels (format: PNG_FORMAT_GRAY, _GA, _RGB, _RGBA; 8 bits each).
inline std::vector<uint8_t> make_png(uint32_t width, uint32_t height, uint32_t format,
                                     const std::vector<uint8_t>& pixels) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = format;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(img.message);
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(img.message);
  out.resize(size);
  return out;
}

// A grey PNG `width` wide where each row is given as the grey value of every pixel.
inline std::vector<uint8_t> grey_png(uint32_t width, const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<uint8_t> px;
  for (const auto& r : rows) px.insert(px.end(), r.begin(), r.end());
  return make_png(width, static_cast<uint32_t>(rows.size()), PNG_FORMAT_GRAY, px);
}

// A hex dump of the first difference between two byte strings, for failure messages.
inline std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "identical";
  std::ostringstream o;
  o << "lengths " << got.size() << " and " << want.size() << ", first difference at byte " << i;
  if (i < got.size() && i < want.size()) o << ": got 0x" << std::hex << int(got[i]) << ", want 0x" << int(want[i]);
  return o.str();
}

}  // namespace fc::test
