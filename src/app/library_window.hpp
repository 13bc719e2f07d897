#pragma once
// The library window's life cycle, as start-up and the window handlers use it.
#include <optional>
#include <string>

namespace fc::shell {
class Host;
}

namespace fc::library_window {

// Builds the library window hidden (on the main loop).
void prewarm_library(shell::Host& app);

// Opens the library window at a route (null: its default route).
void open_library(shell::Host& app, const std::optional<std::string>& route);

// The library window was destroyed; true when a pending rebuild takes over.
bool on_destroyed(shell::Host& app);

}  // namespace fc::library_window
