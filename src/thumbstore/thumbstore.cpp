// Start-up's view of the stills library until the library itself is part of the build.
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

[[gnu::weak]] Result<std::filesystem::path> resolved_root(shell::Host*) {
  return err("The stills library is not available in this build.");
}

[[gnu::weak]] uint64_t sweep_capture_stubs(const std::filesystem::path&, std::chrono::seconds) { return 0; }

}  // namespace fc::thumbstore
