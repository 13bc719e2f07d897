#pragma once
// The popover window "main" under the status item "main-tray", and the handlers of the status
// item, its menu and the app menu.
#include <atomic>
#include <string>

#include "common/json.hpp"

namespace fc::shell {
class Host;
}

namespace fc::app {

// While true the popover does not hide when it loses focus.
extern std::atomic<bool> PINNED;

// Makes the status item's rectangle known if it is not.
void ensure_tray_rect(shell::Host& app);
// Places the popover below the status item, shows it and gives it focus.
void position_and_show(shell::Host& app);
// Hides the popover and records the time.
void hide_popover_win(shell::Host& app);
// The status item's left click: hides a visible popover, else shows it unless it was hidden
// less than 250 ms ago.
void toggle_popover(shell::Host& app);

void status_item_event(shell::Host& app, const json& event);
void status_menu_chosen(shell::Host& app, const std::string& id);
void app_menu_chosen(shell::Host& app, const std::string& id);

}  // namespace fc::app
