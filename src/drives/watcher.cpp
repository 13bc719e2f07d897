// Drives are not watched by this build yet; starting the watcher does nothing.
#include "drives/watcher.hpp"

namespace fc::watcher {

[[gnu::weak]] void start() {}

}  // namespace fc::watcher
