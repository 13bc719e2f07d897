#pragma once
// The library window's life cycle: built hidden shortly after start, shown and hidden rather
// than closed, and rebuilt (same route, size, position and visibility) when the health watch
// asks for it through the popover page. Every function is for the main loop unless it says so.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace fc::shell {
class Host;
}

namespace fc::library_window {

struct Geometry {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

struct RebuildRecord {
  std::string route;  // starts with "/"
  std::optional<Geometry> geometry;
  bool visible = false;
};

// "report", "#/report" and " /report " give "/report"; null, "", "#" and blanks give "/".
std::string normalize_route(const std::optional<std::string>& route);

// Builds the library window hidden at "/" unless it exists.
void prewarm_library(shell::Host& app);

// Shows the library window at a route (null: "/"), building it if needed; re-targets a
// pending rebuild instead. Switches the app to the regular activation policy.
void open_library(shell::Host& app, const std::optional<std::string>& route);

// Builds the window at the route, visible or hidden, with the given geometry in pixels.
void build_library(shell::Host& app, const std::string& route, bool visible, const std::optional<Geometry>& geometry);

// Starts a rebuild; true when one was started. Refused (false) with no window, with a visible
// window unless the reason is "stalled", while a keep-awake hold is active, or while another
// rebuild is pending.
bool recycle_library(shell::Host& app, const std::string& reason);

// The library window was destroyed; true when a pending rebuild takes over.
bool on_destroyed(shell::Host& app);

// Takes the pending rebuild record out, leaving none.
std::optional<RebuildRecord> take_rebuild();
// Whether a rebuild is pending (the window-event handler lets the window close then).
bool rebuild_pending();

// When the library window was last built (none before the first build). Any thread.
std::optional<std::chrono::steady_clock::time_point> built_at();

}  // namespace fc::library_window
