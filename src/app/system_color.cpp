/*
 * Turns the desktop's accent colour into a hex string for the pages, answering null without a host
 * or a usable colour.
 */
#include "app/system_color.hpp"

#include <algorithm>
#include <cmath>

#include "commands/command.hpp"
#include "platform/desktop.hpp"
#include "shell/core/host.hpp"

namespace fc::system_color::imp {

std::optional<std::string> accent_hex(const std::optional<std::array<double, 3>>& rgb) {
  if (!rgb) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out = "#";
  for (double c : *rgb) {
    if (std::isnan(c)) return std::nullopt;
    // NaN is rejected first because clamping would let it through to lround. A component of 0.5
    // gives 127.5, rounds to 128 and is written as "80", high digit first.
    long v = std::lround(std::clamp(c, 0.0, 1.0) * 255.0);
    v = std::min(v, 255L);
    out.push_back(hex[v >> 4]);
    out.push_back(hex[v & 15]);
  }
  return out;
}

namespace {

app::CommandResult system_accent_color_cmd(const app::Call& c) {
  if (!c.host) return json(nullptr);
  auto hex = accent_hex(shell::desktop_of(c.host->backend()).accent_rgb());
  return hex ? json(*hex) : json(nullptr);
}

}  // namespace

FC_COMMANDS({{"system_accent_color", system_accent_color_cmd, app::kMain}});

}  // namespace fc::system_color::imp
