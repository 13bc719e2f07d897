#pragma once
// Looks: .cube LUTs (1D and 3D), the source encodings of camera footage with their published
// decoding curves, and the colour modes that choose how a LUT is applied. No file access and
// no state; a parsed Lut is immutable and may be shared by many threads.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace fc::lut {

using Rgb = std::array<float, 3>;

enum class SourceSpace { Linear, Srgb, Rec709, Cineon, SLog3, LogC3, LogC4, VLog, CanonLog3, Log3G10 };

// Never fails: an unknown name gives Linear.
SourceSpace source_space_from_str(std::string_view name);
// The scene-linear value of one encoded channel value.
float linearize_channel(SourceSpace space, float x);

struct ColorMode {
  enum class Kind { Direct, InputAware, InputAwareRec709 };
  Kind kind = Kind::Direct;
  SourceSpace space = SourceSpace::Linear;

  // "input-aware"/"input_aware" and "input-aware-rec709"/"input_aware_rec709" (ASCII case
  // ignored) choose the input-aware modes with the named space (Linear when none); any other
  // text gives Direct.
  static ColorMode from_request(std::string_view mode, const std::optional<std::string>& source_space);
  bool operator==(const ColorMode&) const = default;
};

struct Lut {
  std::vector<Rgb> rows;  // 3D: index r + g*N + b*N*N
  std::string title;
  uint64_t size = 0;  // N, at least 2
  Rgb domain_min{0, 0, 0};
  Rgb domain_max{1, 1, 1};
  int dimension = 3;  // 1 or 3

  // One RGB triple through the LUT, each output channel in [0, 1]; allocates nothing.
  Rgb apply(Rgb in, const ColorMode& mode) const;
};

// The table of a .cube text, or the first problem found.
Result<Lut> parse_cube(std::string_view text);

}  // namespace fc::lut
