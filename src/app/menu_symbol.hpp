#pragma once
// System symbols beside app-menu items.
#include <string_view>

namespace fc::shell {
class Host;
}

namespace fc::menu_symbol::imp {

// Gives the first item titled `title` one level below the menu bar the symbol; true when an
// item was found. A title or symbol with a NUL character gives false.
bool set_menu_item_symbol(shell::Host& app, std::string_view title, std::string_view symbol);

}  // namespace fc::menu_symbol::imp
