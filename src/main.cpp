// The agent's process entry: reads no arguments and hands over to the application at once.
// Environment the camera decoders read is settled here, before any thread exists.
#include "app/lifecycle.hpp"
#include "app/run.hpp"

int main() {
  (void)fc::app::decide_canon_luts_dir();
  return fc::app::run();
}
