#pragma once
// The focus guard, as the window handlers use it.

namespace fc::shell {
class Host;
}

namespace fc::focus_guard {

// Starts the watcher that brings the library back after a permission prompt (at most one).
void arm(shell::Host& app);

}  // namespace fc::focus_guard
