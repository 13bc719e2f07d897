/*
 * Attaches a symbol to an app-menu entry found by its title and hands the edited menu back to the
 * host.
 */
#include "app/menu_symbol.hpp"

#include "shell/core/host.hpp"

namespace fc::menu_symbol::imp {

bool set_menu_item_symbol(shell::Host& app, std::string_view title, std::string_view symbol) {
  // An empty symbol is refused as well, while an empty title is simply searched for.
  if (title.find('\0') != std::string_view::npos || symbol.find('\0') != std::string_view::npos || symbol.empty())
    return false;
  auto menu = app.app_menu();
  if (!menu) return false;
  for (auto& top : menu->items) {
    if (!top.is_submenu) continue;
    for (auto& item : top.items) {
      if (item.title == title) {
        item.symbol = std::string(symbol);
        app.set_app_menu(*menu);
        return true;
      }
    }
  }
  return false;
}

}  // namespace fc::menu_symbol::imp
