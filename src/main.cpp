// The agent's process entry: reads no arguments and hands over to the application at once.
// Environment the camera decoders read is settled here, before any thread exists.
#include <cstdio>
#include <cstdlib>

#include "app/lifecycle.hpp"
#include "app/run.hpp"

int main() {
  (void)fc::app::decide_canon_luts_dir();
  int code = fc::app::run();
  // Background commands may still be running (a copy at Quit): end without waiting for them
  // or running static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
