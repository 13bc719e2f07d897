#pragma once
// Plain models of what the shell shows: menus, the status item, the activation policy.
#include <optional>
#include <string>
#include <vector>

namespace fc::shell {

enum class ActivationPolicy { Regular, Accessory };

struct MenuItem {
  std::string id;
  std::string title;
  std::string accelerator;
  bool enabled = true;
  std::string predefined;  // "quit", "about", "hide", ... for the platform's own items; empty otherwise
  std::string symbol;      // system symbol name shown beside the title
  bool is_submenu = false;
  std::vector<MenuItem> items;  // of a submenu
};

struct Menu {
  std::vector<MenuItem> items;
};

struct StatusItem {
  std::string id;
  std::string icon_key;
  bool icon_template = false;
  std::string tooltip;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> dot;  // dot style drawn over the icon
  bool visible = true;
};

}  // namespace fc::shell
