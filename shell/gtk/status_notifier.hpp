#pragma once
// The status item as a StatusNotifierItem on the session bus, with its menu exported as
// com.canonical.dbusmenu. Activate (a left click) and menu choices come back through the
// callbacks, on the GLib main loop.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/core/models.hpp"

namespace fc::shell::gtk {

class StatusNotifier {
 public:
  struct Callbacks {
    std::function<void(int x, int y)> activate;
    std::function<void(int x, int y)> context_menu;
    std::function<void(const std::string& id)> menu_chosen;
  };

  explicit StatusNotifier(Callbacks cb);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Exports the item under "org.kde.StatusNotifierItem-<pid>-1" and registers it with the
  // panel's watcher whenever one is on the bus. False without a session bus.
  bool start();
  // Shows the item's new state (icon key, dot, title, tooltip, menu).
  void update(const StatusItem& item);
  // The breathing phase of the dot (0..1) changed.
  void set_dot_phase(double phase);
  const std::string& bus_name() const { return bus_name_; }

  // Internal to the D-Bus handlers.
  GVariant* property(const std::string& iface, const std::string& name);
  void method(const std::string& iface, const std::string& name, GVariant* params, GDBusMethodInvocation* inv);

 private:
  void register_with_watcher();
  void emit(const char* iface, const char* signal, GVariant* params);
  GVariant* pixmaps();
  GVariant* menu_layout();
  GVariant* menu_item_props(int id);

  Callbacks cb_;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0, watch_ = 0, item_reg_ = 0, menu_reg_ = 0;
  std::string bus_name_;
  StatusItem item_;
  double phase_ = 1;
  uint32_t revision_ = 1;
};

}  // namespace fc::shell::gtk
