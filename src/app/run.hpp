#pragma once

namespace fc::app {

// Builds the application and runs its event loop; returns the process exit status.
int run();

}  // namespace fc::app
