/*
 * Builds, shows and recycles the library window. A recycle saves route, geometry and visibility in
 * REBUILD before closing the window; the destroyed event then takes that record out and posts a
 * build from it. While a record is pending, open_library only edits it. Each mutex guards the one
 * value declared after it, and no function holds two of them at once.
 */
#include "app/library_window.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "commands/command.hpp"
#include "app/library_health.hpp"
#include "app/lifecycle.hpp"
#include "power/power.hpp"
#include "common/log.hpp"
#include "platform/desktop.hpp"
#include "shell/core/host.hpp"

namespace fc::library_window {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLabel = "library";
constexpr auto kWatchdog = std::chrono::seconds(10);

std::mutex g_rebuild_mu;
std::optional<RebuildRecord> REBUILD;
std::mutex g_route_mu;
std::string LAST_ROUTE;
std::mutex g_built_mu;
std::optional<Clock::time_point> BUILT_AT;

void set_policy(shell::Host& app, bool regular) {
  app.set_activation_policy(regular ? shell::ActivationPolicy::Regular : shell::ActivationPolicy::Accessory);
}

// A thread whose failure to start is an unrecoverable fault.
void spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Dumping the text as JSON adds quotes and escapes, so a route containing a quote or backslash
// stays one string literal inside the script.
std::string json_string(const std::string& s) { return json(s).dump(); }

}  // namespace

std::string normalize_route(const std::optional<std::string>& route) {
  std::string r = route.value_or("/");
  // Takes unsigned char because isspace is undefined for negative values, which plain char can
  // give for non-ASCII bytes.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  r.erase(r.begin(), std::find_if(r.begin(), r.end(), not_space));
  // base() of the reverse iterator points just past the last non-blank character, so only trailing
  // blanks are erased.
  r.erase(std::find_if(r.rbegin(), r.rend(), not_space).base(), r.end());
  // Comes after trimming, so a "#" behind leading blanks is found too. Only one is removed: "##a"
  // becomes "/#a".
  if (!r.empty() && r[0] == '#') r.erase(0, 1);
  if (r.empty()) return "/";
  if (r[0] != '/') r.insert(r.begin(), '/');
  return r;
}

std::optional<RebuildRecord> take_rebuild() {
  std::lock_guard lk(g_rebuild_mu);
  auto r = std::move(REBUILD);
  // A moved-from optional still holds a value, so without the reset the rebuild would go on
  // looking pending.
  REBUILD.reset();
  return r;
}

bool rebuild_pending() {
  std::lock_guard lk(g_rebuild_mu);
  return REBUILD.has_value();
}

std::optional<Clock::time_point> built_at() {
  std::lock_guard lk(g_built_mu);
  return BUILT_AT;
}

void build_library(shell::Host& app, const std::string& route, bool visible, const std::optional<Geometry>& geometry) {
  {
    std::lock_guard lk(g_built_mu);
    BUILT_AT = Clock::now();
  }
  // A hidden build clears the flag, which keeps the monitor from recycling a window nobody has
  // opened since.
  library_health::USED = visible;
  if (visible) library_health::note_seen();

  config::WindowConfig cfg;
  cfg.label = kLabel;
  cfg.page = "library.html#" + route;
  cfg.title = "Fennel Crag";
  cfg.width = 1200;
  cfg.height = 880;
  cfg.visible = visible;
  cfg.transparent = true;
  cfg.resizable = true;
  cfg.hidden_title = true;
  shell::Window& w = app.create_window(std::move(cfg));
  (void)w.set_min_size(960, 800);
  // Without a saved geometry the 1200 x 880 from the config stands.
  if (geometry) {
    (void)w.set_size(geometry->width, geometry->height);
    (void)w.set_position(geometry->x, geometry->y);
  }
  auto& desk = shell::desktop_of(app.backend());
  // The appearance is pinned only on the main thread; elsewhere the window is still built, with
  // the inherited look.
  if (app.on_main_thread()) {
    if (!desk.pin_dark_appearance(w)) log::info(log::kApp, "[library] no NSWindow; appearance left as inherited");
  } else {
    log::warn(log::kApp, "[library] not on the main thread; appearance left as inherited");
  }
  Status s = app.backend().apply_material(w, "sidebar", "active", 0);
  if (!s.ok()) log::warn(log::kApp, "[library] vibrancy unavailable, falling back to the scrim alone: " + s.error());
  if (visible) {
    (void)w.show();
    (void)w.set_focus();
  }
}

void prewarm_library(shell::Host& app) {
  if (!app.window(kLabel)) build_library(app, "/", false, std::nullopt);
}

void open_library(shell::Host& app, const std::optional<std::string>& requested) {
  const std::string route = normalize_route(requested);
  set_policy(app, true);
  library_health::USED = true;
  library_health::note_seen();
  {
    std::lock_guard lk(g_route_mu);
    LAST_ROUTE = route;
  }
  {
    std::lock_guard lk(g_rebuild_mu);
    // The old window is on its way out, so showing it would be lost. Setting the record makes
    // on_destroyed switch to the regular policy and build the new window visible at this route.
    if (REBUILD) {
      REBUILD->route = route;
      REBUILD->visible = true;
      return;
    }
  }
  shell::Window* w = app.window(kLabel);
  if (!w) {
    build_library(app, route, true, std::nullopt);
    return;
  }
  auto& desk = shell::desktop_of(app.backend());
  (void)desk.eval_script(*w, "window.location.hash = " + json_string("#" + route) + ";");
  (void)w->show();
  (void)w->set_focus();
  app.emit("library://navigate", route);

  auto built = built_at();
  // The cast drops fractions, so "> 29" means at least 30 full seconds: 29.9 s counts as 29. The
  // exchange stands last so that a window too young for a probe does not leave PROBE_RUNNING set.
  if (built && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *built).count() > 29 &&
      !library_health::PROBE_RUNNING.exchange(true)) {
    auto poster = app.poster();
    shell::Host* host = &app;
    spawn([poster, host] {
      library_health::probe(poster, host);
      library_health::PROBE_RUNNING = false;
    });
  }
}

bool recycle_library(shell::Host& app, const std::string& reason) {
  shell::Window* w = app.window(kLabel);
  if (!w) return false;
  // Only a stalled page may be taken away while the user can see it.
  if (w->visible() && reason != "stalled") return false;
  if (power::is_held()) {
    log::info(log::kApp, "[library] " + reason + " recycle refused: long work is running");
    return false;
  }
  auto& desk = shell::desktop_of(app.backend());
  RebuildRecord rec;
  {
    std::lock_guard lk(g_route_mu);
    // LAST_ROUTE is empty until the first open_library call, as prewarming does not set it.
    rec.route = LAST_ROUTE.empty() ? "/" : LAST_ROUTE;
  }
  rec.visible = w->visible();
  // Negative sizes are raised to 0 first, since converting a negative double to an unsigned type
  // is undefined.
  rec.geometry = Geometry{w->x(), w->y(), static_cast<uint32_t>(std::max(0.0, w->width())),
                          static_cast<uint32_t>(std::max(0.0, w->height()))};
  {
    std::lock_guard lk(g_rebuild_mu);
    // Check and store share one lock, so a second recycle cannot overwrite the record. It must be
    // in place before close(), because rebuild_pending lets the close through and on_destroyed
    // builds from it.
    if (REBUILD) return false;
    REBUILD = rec;
  }
  // Read before the web process is ended, while there is still a footprint to read.
  auto mb = library_health::footprint_mb(app);
  log::info(log::kApp,
            "[library] recycling (" + reason + "), was " + (mb ? std::to_string(*mb) : std::string("?")) + " MB");
  // The content process is ended through the web view, never by a process id that may
  // already belong to another process.
  (void)desk.terminate_web_process(*w);
  Status s = w->close();
  // The record is withdrawn on failure; left in place, it would make open_library return without
  // showing the window.
  if (!s.ok()) {
    log::warn(log::kApp, "[library] destroy failed: " + s.error());
    (void)take_rebuild();
    return false;
  }
  spawn([] {
    std::this_thread::sleep_for(kWatchdog);
    if (take_rebuild()) log::error(log::kApp, "[library] the old window never reported destroyed; rebuild abandoned");
  });
  return true;
}

bool on_destroyed(shell::Host& app) {
  // Holds the old page took cannot be released by it any more.
  power::release_window_holds(kLabel);
  auto rec = take_rebuild();
  // With no record this was no rebuild, and the caller sets the activation policy itself.
  if (!rec) return false;
  set_policy(app, rec->visible);
  auto poster = app.poster();
  shell::Host* host = &app;
  // The record is copied into the closures, since this call returns before the build runs.
  spawn([poster, host, rec = *rec] {
    poster->post([host, rec] { build_library(*host, rec.route, rec.visible, rec.geometry); });
  });
  return true;
}

// ------------------------------------------------------------------ commands

namespace {

app::CommandResult open_library_cmd(const app::Call& c) {
  auto route = c.arg<std::optional<std::string>>("route");
  if (c.host) open_library(*c.host, route);
  return json(nullptr);
}

app::CommandResult open_space_map_local_cmd(const app::Call& c) {
  auto volume_key = c.arg<std::string>("volumeKey");
  auto walk_path = c.arg<std::string>("walkPath");
  (void)c.arg<std::string>("title");
  auto scan_id = c.arg<std::optional<std::string>>("scanId");
  // Encoding keeps separators in the values from splitting the route: key "a/b" and path "/x y"
  // give "/local/a%2Fb?path=%2Fx%20y".
  std::string route = "/local/" + app::enc(volume_key) + "?path=" + app::enc(walk_path);
  if (scan_id) route += "&scan=" + app::enc(*scan_id);
  if (c.host) open_library(*c.host, route);
  return json(nullptr);
}

app::CommandResult recycle_library_cmd(const app::Call& c) {
  auto reason = c.arg<std::string>("reason");
  return json(c.host ? recycle_library(*c.host, reason) : false);
}

}  // namespace

FC_COMMANDS({{"open_library", open_library_cmd, app::kMain},
             {"open_space_map_local", open_space_map_local_cmd, app::kMain},
             {"recycle_library", recycle_library_cmd, app::kMain}});

}  // namespace fc::library_window
