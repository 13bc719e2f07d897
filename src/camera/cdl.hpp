#pragma once
// ASC CDL: one colour decision (slope, offset and power per channel, one saturation) read
// from a .cdl or .ccc file, applied to decoded 8-bit and 16-bit RGB images, and the CDL
// files found next to a clip. The file is searched as text, not parsed as XML: only the
// first "SOPNode" and the first "SatNode" of a file are read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fc::cdl {

inline constexpr uint64_t kMaxCdlBytes = 4 * 1024 * 1024;

struct Cdl {
  std::array<float, 3> slope{1, 1, 1};
  std::array<float, 3> offset{0, 0, 0};
  std::array<float, 3> power{1, 1, 1};
  float saturation = 1;
  bool operator==(const Cdl&) const = default;
};

// Interleaved RGB samples.
struct Rgb8Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> data;
};
struct Rgb16Image {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> data;
};

// The decision of the file at the path; nothing for no path, a blank path, a file that is
// not a regular file under 4 MiB of UTF-8 text, or content without usable values or with a
// power not above zero (those two are logged as warnings).
std::optional<Cdl> load(const std::optional<std::string>& path);
// The decision in a CDL text; the warning's message when there is none.
std::optional<Cdl> parse(std::string_view text, std::string* problem = nullptr);

// The text between the first opening tag of the element and the next closing tag.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view element);

// In place; the identity leaves the picture untouched.
void apply_rgb8(Rgb8Image& img, const Cdl& cdl);
// A new picture; the input is left unchanged.
Rgb16Image apply_rgb16(const Rgb16Image& img, const Cdl& cdl);

// ".cdl" and ".ccc" files in the clip's folder and, while fewer than 20 were found, in its
// parent; sorted byte-wise, duplicates removed. Never fails.
std::vector<std::string> find_cdl_files(const std::string& clip_path);

}  // namespace fc::cdl
