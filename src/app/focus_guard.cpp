// No permission prompts take the front on this build's shells; arming does nothing.
#include "app/focus_guard.hpp"

namespace fc::focus_guard {

[[gnu::weak]] void arm(shell::Host&) {}

}  // namespace fc::focus_guard
