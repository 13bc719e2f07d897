#pragma once
// Start at login. This system has no login-item service and the agent runs from no bundle,
// so the shell's autostart plugin holds the registration: the XDG autostart entry of
// platform/autostart. The older per-user registration the removal also clears is that same
// entry (uninstall::login_item_path).
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fc::shell {
class Host;
}

namespace fc::login_item {

// Whether the agent starts at login.
Result<bool> login_item_enabled();
// Registers or unregisters the agent's start at login.
Status set(bool enabled);
// True when a start-at-login registration exists in any form (also one switched off with
// Hidden=true or one that is not a regular file).
bool present();
// Unregisters every registration; the problems met, empty when all went well.
std::vector<std::string> remove_all();
// Moves a registration of the older kind to the current one: with no login-item service
// there is nothing to move, so this does nothing. Reports no failure.
void migrate_legacy(shell::Host& app);

}  // namespace fc::login_item
