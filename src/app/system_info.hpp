#pragma once
// Small facts of the session the pages ask for: the idle time, the focused window, and the
// status-item preview override.
#include <optional>
#include <string>

namespace fc::shell {
class Host;
}

namespace fc::system_info {

// Seconds since the last input event; 0 when unknown, never negative or not a number.
double sanitize_idle(double seconds);

// The label of the app's window that is focused and visible, or none.
std::optional<std::string> focused_window(shell::Host& app);

// The value of "FC_TRAY_PREVIEW" unchanged; none when unset or only white space.
std::optional<std::string> tray_preview(const char* env);

}  // namespace fc::system_info
