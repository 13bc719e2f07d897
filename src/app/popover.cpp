#include "app/popover.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "app/library_window.hpp"
#include "app/lifecycle.hpp"
#include "shell/core/host.hpp"

namespace fc::app {

std::atomic<bool> PINNED{false};

namespace {
std::mutex g_hide_mu;
std::optional<std::chrono::steady_clock::time_point> LAST_HIDE;
}  // namespace

void ensure_tray_rect(shell::Host&) {
  // The shells of this build place the popover themselves; there is no rectangle to learn.
}

void position_and_show(shell::Host& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

void hide_popover_win(shell::Host& app) {
  if (shell::Window* w = app.window("main")) (void)w->hide();
  std::lock_guard lk(g_hide_mu);
  LAST_HIDE = std::chrono::steady_clock::now();
}

void toggle_popover(shell::Host& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  if (w->visible()) {
    hide_popover_win(app);
    return;
  }
  {
    std::lock_guard lk(g_hide_mu);
    if (LAST_HIDE && std::chrono::steady_clock::now() - *LAST_HIDE < std::chrono::milliseconds(250)) return;
  }
  position_and_show(app);
}

void status_item_event(shell::Host& app, const json& event) {
  if (!event.is_object()) return;
  if (event.value("type", "") == "Click" && event.value("button", "") == "Left" &&
      event.value("buttonState", "") == "Up")
    toggle_popover(app);
}

void status_menu_chosen(shell::Host& app, const std::string& id) {
  if (id == "app:settings") {
    position_and_show(app);
    app.emit("tray://navigate", "settings");
  } else if (id == "app:report") {
    library_window::open_library(app, std::string("/report"));
  } else if (id == "app:quit") {
    QUITTING = true;
    app.exit(0);
  }
}

void app_menu_chosen(shell::Host& app, const std::string& id) {
  if (id == "app:import-catalog") {
    library_window::open_library(app, std::string("/import"));
  } else if (id == "app:report") {
    library_window::open_library(app, std::string("/report"));
  } else if (id == "app:cmdq") {
    stow_library(app);
    notice_still_running(app);
  }
}

}  // namespace fc::app
