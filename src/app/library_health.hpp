#pragma once
// The library window's health monitor, as start-up uses it.

namespace fc::shell {
class Host;
}

namespace fc::library_health {

// Starts the monitor thread.
void start_monitor(shell::Host& app);

}  // namespace fc::library_health
