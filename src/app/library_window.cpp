// The library window is not built by this build yet: prewarming and opening do nothing, and
// no rebuild is ever pending.
#include "app/library_window.hpp"

namespace fc::library_window {

[[gnu::weak]] void prewarm_library(shell::Host&) {}
[[gnu::weak]] void open_library(shell::Host&, const std::optional<std::string>&) {}
[[gnu::weak]] bool on_destroyed(shell::Host&) { return false; }

}  // namespace fc::library_window
