/*
 * Drives the small window under the status item: status-item events, menu choices and page
 * commands end up here as showing, hiding or restyling. Events that carry a rectangle refresh the
 * stored one, the show command polls the desktop when none is stored, and placement computes the
 * window's position from it. Hiding stamps a time that the click toggle checks before it shows the
 * window again. The rectangle and the time each have their own mutex, so background threads can
 * look for the rectangle while window placement stays on the main loop.
 */
#include "app/popover.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include "commands/command.hpp"
#include "app/library_window.hpp"
#include "app/lifecycle.hpp"
#include "app/main_thread.hpp"
#include "shell/core/host.hpp"

namespace fc::app {

std::atomic<bool> PINNED{false};

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_rect_mu;
std::optional<Rect> TRAY_RECT;
std::mutex g_hide_mu;
std::optional<Clock::time_point> LAST_HIDE;

constexpr const char* kTray = "main-tray";
constexpr int kRectAttempts = 30;
constexpr auto kRectPause = std::chrono::milliseconds(50);
constexpr auto kReopenGuard = std::chrono::milliseconds(250);

int64_t round_away(double v) { return static_cast<int64_t>(std::llround(v)); }

}  // namespace

void remember_tray_rect(double x, double y, double width, double height, bool logical) {
  // Converting a non-finite double to an integer is undefined, and status_item_event passes NAN
  // for absent fields. An incomplete rectangle is therefore dropped whole and the previous one
  // stays.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return;
  Rect r;
  if (logical) {
    r.x = static_cast<int32_t>(round_away(x));
    r.y = static_cast<int32_t>(round_away(y));
    r.width = static_cast<uint32_t>(std::max<int64_t>(0, round_away(width)));
    r.height = static_cast<uint32_t>(std::max<int64_t>(0, round_away(height)));
  } else {
    // These casts drop any fraction, so 10.9 becomes 10, where the logical branch would give 11.
    // Negative sizes become 0 in both branches.
    r.x = static_cast<int32_t>(x);
    r.y = static_cast<int32_t>(y);
    r.width = static_cast<uint32_t>(std::max(0.0, width));
    r.height = static_cast<uint32_t>(std::max(0.0, height));
  }
  std::lock_guard lk(g_rect_mu);
  TRAY_RECT = r;
}

std::optional<Rect> tray_rect() {
  std::lock_guard lk(g_rect_mu);
  return TRAY_RECT;
}

std::optional<Rect> monitor_bounds_at(const std::vector<Rect>& monitors, int32_t x, int32_t y) {
  for (const Rect& m : monitors) {
    // The sums are 64-bit because a 32-bit position plus an unsigned width could wrap. With
    // monitors at x 0 and 1920, each 1920 wide, the point x = 1920 belongs only to the second.
    int64_t right = int64_t{m.x} + m.width, bottom = int64_t{m.y} + m.height;
    if (x >= m.x && x < right && y >= m.y && y < bottom) return m;
  }
  return std::nullopt;
}

bool plausible_tray_rect(const Rect& r, const std::vector<Rect>& monitors, bool have_window) {
  if (r.width == 0 || r.height == 0) return false;
  if (!have_window) return r.y >= 0 && r.y < 200;
  auto m = monitor_bounds_at(monitors, r.x, r.y);
  if (!m) return false;
  // The distance is taken from the monitor's own top: on a monitor that starts at y = 1080, a
  // rectangle at 1100 is 20 px down and passes, while one at 1300 is 220 px down and fails. It
  // cannot be negative, since the monitor contains the point.
  return int64_t{r.y} - m->y < 200 && r.x > m->x;
}

int32_t fallback_x(const Rect& tray, uint32_t window_width, const std::vector<Rect>& monitors) {
  // A 24 px item at x = 1800 with a 360 px window gives 1800 + 12 - 180 = 1632. On a monitor
  // spanning 0 to 1920 the limits are 8 and 1552, so the result is 1552.
  int64_t x = int64_t{tray.x} + tray.width / 2 - int64_t{window_width} / 2;
  if (auto m = monitor_bounds_at(monitors, tray.x, tray.y)) {
    int64_t left = int64_t{m->x} + 8;
    int64_t right = int64_t{m->x} + m->width - window_width - 8;
    // std::clamp needs its lower limit not to exceed the upper one. A window too wide for the
    // monitor fails this test and keeps the centred x.
    if (right >= left) x = std::clamp(x, left, right);
  }
  return static_cast<int32_t>(x);
}

namespace {

// One attempt, on the main loop: the panel's rectangle when it is plausible.
std::optional<Rect> tray_rect_attempt(shell::Host& app) {
  if (!app.status_item(kTray)) return std::nullopt;
  auto& desk = shell::desktop_of(app.backend());
  auto r = desk.status_item_rect();
  if (!r || r->width == 0 || r->height == 0) return std::nullopt;
  if (!plausible_tray_rect(*r, desk.monitors(), app.window("main") != nullptr)) return std::nullopt;
  return r;
}

void store_rect(const Rect& r) {
  std::lock_guard lk(g_rect_mu);
  TRAY_RECT = r;
}

}  // namespace

void ensure_tray_rect(shell::Host& app) {
  if (tray_rect()) return;
  // Sleeping between attempts here would stall the loop, so a miss leaves the rectangle unknown
  // until a later call or event.
  if (app.on_main_thread()) {
    if (auto r = tray_rect_attempt(app)) store_rect(*r);
    return;
  }
  ensure_tray_rect(app.poster(), &app);
}

void ensure_tray_rect(const std::shared_ptr<shell::Host::Poster>& poster, shell::Host* app) {
  if (tray_rect()) return;
  for (int attempt = 0; attempt < kRectAttempts; ++attempt) {
    // The result has two layers. The outer one is empty when the step could not be posted or gave
    // no answer in time, which ends the search; the inner one is empty when no plausible rectangle
    // exists yet, which leads to another attempt. The pauses add up to at most 30 x 50 ms = 1.5 s.
    auto found = post_and_wait(poster, [app] { return tray_rect_attempt(*app); });
    if (!found) return;  // the main loop is gone
    if (*found) {
      store_rect(**found);
      return;
    }
    std::this_thread::sleep_for(kRectPause);
  }
}

// Without a stored rectangle the move is skipped and the window is shown where it already is.
void position_and_show(shell::Host& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  // This shell has no placement of its own below the status item: the fallback rule places it.
  if (auto rect = tray_rect()) {
    auto& desk = shell::desktop_of(app.backend());
    auto size = desk.outer_size(*w);
    // The window's own width stands in when the desktop gives no outer size; it is floored at 0
    // before the unsigned conversion.
    uint32_t width = size ? (*size)[0] : static_cast<uint32_t>(std::max(0.0, w->width()));
    (void)w->set_position(fallback_x(*rect, width, desk.monitors()), rect->y);
  }
  (void)w->show();
  (void)w->set_focus();
}

// The time is stamped even when the window is absent or already hidden.
void hide_popover_win(shell::Host& app) {
  if (shell::Window* w = app.window("main")) (void)w->hide();
  std::lock_guard lk(g_hide_mu);
  LAST_HIDE = Clock::now();
}

void toggle_popover(shell::Host& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  if (w->visible()) {
    hide_popover_win(app);
    return;
  }
  {
    // If losing focus hides the popover while the status item is being pressed, the release
    // arrives here with the window already hidden. Without this check the same click would open it
    // again: a hide 100 ms ago makes the click do nothing, one 300 ms ago lets it show the window.
    std::lock_guard lk(g_hide_mu);
    if (LAST_HIDE && Clock::now() - *LAST_HIDE < kReopenGuard) return;
  }
  position_and_show(app);
}

void status_item_event(shell::Host& app, const json& event) {
  if (!event.is_object()) return;
  const std::string type = event.value("type", "");
  if (type == "Click" || type == "Enter" || type == "Move") {
    auto r = event.find("rect");
    if (r != event.end() && r->is_object()) {
      auto num = [&](const char* k) {
        auto it = r->find(k);
        return it != r->end() && it->is_number() ? it->get<double>() : NAN;
      };
      bool logical = r->value("logical", false);
      remember_tray_rect(num("x"), num("y"), num("width"), num("height"), logical);
    }
  }
  // Only the release counts, so the press and release of one click toggle the popover once.
  if (type == "Click" && event.value("button", "") == "Left" && event.value("buttonState", "") == "Up")
    toggle_popover(app);
}

void status_menu_chosen(shell::Host& app, const std::string& id) {
  if (id == "app:settings") {
    position_and_show(app);
    app.emit("tray://navigate", "settings");
  } else if (id == "app:report") {
    library_window::open_library(app, std::string("/report"));
  } else if (id == "app:quit") {
    // The flag must be set before the exit request, which would otherwise be refused.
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
    // This choice does not quit: it hides the library window and leaves the agent running.
    stow_library(app);
    notice_still_running(app);
  }
}

namespace detail {
void reset_popover_state() {
  {
    std::lock_guard lk(g_rect_mu);
    TRAY_RECT.reset();
  }
  {
    std::lock_guard lk(g_hide_mu);
    LAST_HIDE.reset();
  }
  PINNED = false;
}
void set_last_hide_ago(std::chrono::milliseconds ago) {
  std::lock_guard lk(g_hide_mu);
  LAST_HIDE = Clock::now() - ago;
}
}  // namespace detail

// ------------------------------------------------------------------ commands

namespace {

const json kNull = nullptr;

// ensure_tray_rect may sleep between attempts, so this command is registered for a background
// thread and only the placement is sent to the main loop. The page gets null whether or not the
// window was shown.
CommandResult show_popover_cmd(const Call& c) {
  if (!c.host) return kNull;
  shell::Host& app = *c.host;
  ensure_tray_rect(app);
  (void)on_main(app, [&app] {
    position_and_show(app);
    return true;
  });
  return kNull;
}

CommandResult hide_popover_cmd(const Call& c) {
  if (c.host) hide_popover_win(*c.host);
  return kNull;
}

CommandResult set_popover_pinned_cmd(const Call& c) {
  PINNED = c.arg<bool>("pinned");
  return kNull;
}

// Null without a host or a status item; the commands below then change nothing and still answer
// null.
shell::StatusItem* tray_of(const Call& c) { return c.host ? c.host->status_item(kTray) : nullptr; }

CommandResult set_tray_icon_cmd(const Call& c) {
  std::string key = c.arg<std::string>("key");
  if (auto* item = tray_of(c)) {
    item->icon_key = std::move(key);
    item->icon_template = true;
    c.host->status_item_changed(*item);
  }
  return kNull;
}

CommandResult set_tray_dot_cmd(const Call& c) {
  auto style = c.arg<std::optional<std::string>>("style");
  if (auto* item = tray_of(c)) {
    // Only the two known styles draw a dot; anything else removes it.
    if (style && (*style == "needs" || *style == "wrong")) item->dot = style;
    else item->dot.reset();
    c.host->status_item_changed(*item);
  }
  return kNull;
}

CommandResult set_tray_progress_cmd(const Call& c) {
  auto title = c.arg<std::optional<std::string>>("title");
  if (auto* item = tray_of(c)) {
    item->title = std::move(title);
    c.host->status_item_changed(*item);
  }
  return kNull;
}

}  // namespace

FC_COMMANDS({{"show_popover", show_popover_cmd, app::kBackground},
             {"hide_popover", hide_popover_cmd, app::kMain},
             {"set_popover_pinned", set_popover_pinned_cmd, app::kMain},
             {"set_tray_icon", set_tray_icon_cmd, app::kMain},
             {"set_tray_dot", set_tray_dot_cmd, app::kMain},
             {"set_tray_progress", set_tray_progress_cmd, app::kMain}});

}  // namespace fc::app
