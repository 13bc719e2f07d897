// The agent's process entry: reads no arguments and hands over to the application at once.
// Environment the camera decoders read is settled here, before any thread exists.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/lifecycle.hpp"
#include "app/run.hpp"
#include "shell/core/host.hpp"

int main() {
  (void)fc::app::decide_canon_luts_dir();
  int code = fc::app::run();
  std::fflush(stdout);
  std::fflush(stderr);
  if (code == fc::shell::Host::kRestartCode) {
    // The updater's restart: the same program starts afresh in this process.
    char name[] = "fennel-crag";
    char* argv[] = {name, nullptr};
    execv("/proc/self/exe", argv);
    std::perror("fennel-crag: restart failed");
    std::_Exit(1);
  }
  // Background commands may still be running (a copy at Quit): end without waiting for them
  // or running static destructors under their feet.
  std::_Exit(code);
}
