#pragma once
// The popover window "main" under the status item "main-tray", and the handlers of the status
// item, its menu and the app menu.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell/core/host.hpp"
#include "platform/desktop.hpp"

namespace fc::app {

// While true the popover does not hide when it loses focus.
extern std::atomic<bool> PINNED;

using platform::Rect;

// ---- the status item's rectangle (TRAY_RECT) ----
// Stores a rectangle as the shell reports it: logical units are rounded to whole pixels
// (half away from zero) without scaling, pixels are taken unchanged.
void remember_tray_rect(double x, double y, double width, double height, bool logical);
std::optional<Rect> tray_rect();
// The bounds of the first monitor that contains the point (left/top inclusive, right/bottom
// exclusive); none when no monitor does.
std::optional<Rect> monitor_bounds_at(const std::vector<Rect>& monitors, int32_t x, int32_t y);
// Whether a reported rectangle may be the status item's: with the popover window present, a
// monitor contains its top-left point, which lies less than 200 px below that monitor's top
// and strictly right of its left edge; without the window, y < 200 and not negative.
bool plausible_tray_rect(const Rect& r, const std::vector<Rect>& monitors, bool have_window);
// The popover's x when placed by the fallback rule: centred on the rectangle, kept 8 px inside
// the monitor that contains the rectangle's top-left point when the window fits.
int32_t fallback_x(const Rect& tray, uint32_t window_width, const std::vector<Rect>& monitors);

// Makes the status item's rectangle known if it is not: up to 30 attempts 50 ms apart (one
// attempt, without sleeping, when called on the main loop).
void ensure_tray_rect(shell::Host& app);
// The same from a thread that may outlive the host: the host is reached only on its loop.
void ensure_tray_rect(const std::shared_ptr<shell::Host::Poster>& poster, shell::Host* app);
// Places the popover below the status item, shows it and gives it focus.
void position_and_show(shell::Host& app);
// Hides the popover and records the time.
void hide_popover_win(shell::Host& app);
// The status item's left click: hides a visible popover, else shows it unless it was hidden
// less than 250 ms ago.
void toggle_popover(shell::Host& app);

// A status-item event as the backends report it:
//   {"type": "Click"|"DoubleClick"|"Enter"|"Move"|"Leave", "button": "Left"|"Right"|"Middle",
//    "buttonState": "Up"|"Down", "rect": {"x", "y", "width", "height", "logical": bool}}
void status_item_event(shell::Host& app, const json& event);
void status_menu_chosen(shell::Host& app, const std::string& id);
void app_menu_chosen(shell::Host& app, const std::string& id);

namespace detail {
// Forgets TRAY_RECT, LAST_HIDE and PINNED (tests).
void reset_popover_state();
// Moves LAST_HIDE back by `ago` (tests of the 250 ms rule).
void set_last_hide_ago(std::chrono::milliseconds ago);
}  // namespace detail

}  // namespace fc::app
