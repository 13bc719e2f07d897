#pragma once
// The desktop's accent colour.
#include <array>
#include <optional>
#include <string>

namespace fc::system_color::imp {

// "#rrggbb" (lower case) of sRGB components: each clamped to 0..1, times 255, rounded half
// away from zero, capped at 255. None for none, or for a component that is not a number.
std::optional<std::string> accent_hex(const std::optional<std::array<double, 3>>& rgb);

}  // namespace fc::system_color::imp
