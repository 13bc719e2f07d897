// No library window to watch in this build: the monitor does not start.
#include "app/library_health.hpp"

namespace fc::library_health {

[[gnu::weak]] void start_monitor(shell::Host&) {}

}  // namespace fc::library_health
