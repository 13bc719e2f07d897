/*
 * Connects start-up, window events, menus and exit. install_handlers registers the callbacks;
 * setup then runs once the host is ready and takes its steps in order, handing delayed work to
 * detached threads that go back to the main loop through the poster. Closing the library or asking
 * to exit only hides the window until QUITTING is set. decide_canon_luts_dir may change the
 * environment, so its first call belongs before other threads start; setup later reads the same
 * stored decision.
 */
#include "app/lifecycle.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "account/diagnostics.hpp"
#include "account/login_item.hpp"
#include "app/deep_link.hpp"
#include "app/focus_guard.hpp"
#include "app/library_health.hpp"
#include "app/library_window.hpp"
#include "app/menu_symbol.hpp"
#include "app/popover.hpp"
#include "app/system_notify.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "drives/watcher.hpp"
#include "shell/core/host.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::app {

namespace fs = std::filesystem;
using shell::Host;

std::atomic<bool> QUITTING{false};

// The policy changes even when there is no library window, so the app drops back to the menu bar
// either way.
void stow_library(Host& app) {
  if (shell::Window* lib = app.window("library")) (void)lib->hide();
  app.set_activation_policy(shell::ActivationPolicy::Accessory);
}

// Shows the notice once, with a marker file as its memory across runs.
void notice_still_running(Host&) {
  auto dir = dirs::app_data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::path marker = *dir / kNoticeMarker;
  // symlink_status does not follow links, so even a dangling link counts as the marker. If the
  // status cannot be read, the code goes on and tries to write the marker.
  if (fs::symlink_status(marker, ec).type() != fs::file_type::not_found && !ec) return;
  fs::create_directories(*dir, ec);
  // The marker is written before the notice is posted. If it cannot be written there is no notice,
  // otherwise every refused exit would show it again.
  if (!write_file_atomic(marker, "1").ok()) return;
  (void)system_notify::post_notification("fc-still-running", "Fennel Crag is still running",
                                         "It is in the menu bar. Quit it from there when you want it gone.");
}

// Percent-encodes byte by byte, leaving only ASCII letters, digits and "-._~" as they are. A UTF-8
// "é" is two bytes and becomes "%C3%A9".
std::string enc(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps the value within 0 to 255; a negative char would index outside the hex
  // table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: "/" is 0x2F and gives "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// ------------------------------------------------------------------ handlers

namespace {

void window_event(Host& app, shell::Window& w, shell::WindowEvent& ev) {
  using K = shell::WindowEventKind;
  if (w.label() == "library") {
    if (ev.kind == K::CloseRequested) {
      // A rebuild destroys the window on purpose; every other close only hides it.
      if (library_window::rebuild_pending()) return;
      ev.close_prevented = true;
      stow_library(app);
    } else if (ev.kind == K::Destroyed) {
      // When a rebuild takes over, on_destroyed has already set the policy to suit the new window,
      // so it must not be overridden here.
      if (!library_window::on_destroyed(app)) app.set_activation_policy(shell::ActivationPolicy::Accessory);
    } else if (ev.kind == K::Blurred) {
      // Losing focus is the moment a permission prompt may have taken the front.
      focus_guard::arm(app);
    }
  } else if (w.label() == "main") {
    if (ev.kind == K::Blurred && !PINNED) hide_popover_win(app);
  }
}

// Returning false refuses the exit: the library is hidden and the app stays in the menu bar.
bool exit_requested(Host& app, int) {
  if (QUITTING) return true;
  stow_library(app);
  notice_still_running(app);
  return false;
}

// A detached start-up thread; one that cannot be created ends the program.
void spawn_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

// Takes a JSON array or a string holding one. A single bad entry rejects the whole list, while an
// empty list passes.
bool parses_as_url_list(const json& payload) {
  json list = payload;
  if (payload.is_string()) {
    auto parsed = parse_json(payload.get<std::string>());
    if (!parsed) return false;
    list = *parsed;
  }
  if (!list.is_array()) return false;
  for (const auto& u : list) {
    if (!u.is_string()) return false;
    const std::string& s = u.get_ref<const std::string&>();
    size_t colon = s.find(':');
    // The text before the first colon must be a scheme: a letter, then letters, digits, "+", "-"
    // or ".". "a+b:x" passes; "1a:x", ":x" and "abc" do not.
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
  }
  return true;
}

shell::MenuItem menu_item(const char* id, std::string title, const char* accelerator = "") {
  shell::MenuItem it;
  it.id = id;
  it.title = std::move(title);
  it.accelerator = accelerator;
  return it;
}

// Menu titles may carry "&" as a mnemonic mark, so "&File" has to compare equal to "File".
std::string without_ampersands(std::string s) {
  std::erase(s, '&');
  return s;
}

// The pointer leads into m.items and becomes invalid once that vector grows, so callers must
// finish with it before adding top-level items.
shell::MenuItem* first_submenu_titled(shell::Menu& m, std::string_view title) {
  for (auto& it : m.items)
    if (it.is_submenu && without_ampersands(it.title) == title) return &it;
  return nullptr;
}

// Used both for the item and for the call that sets its symbol, so the two titles cannot drift
// apart.
constexpr const char* kImportTitle = "Import DiskCatalogMaker Catalog\u2026";

// Step 9: the app menu with the import item, "Report a Problem" and a Quit that only hides.
void build_app_menu(Host& app) {
  std::optional<shell::Menu> menu = app.backend().default_app_menu();
  if (!menu) {
    log::warn(log::kApp, "[menu] default menu unavailable, skipping File item: no default menu on this system");
    return;
  }
  shell::MenuItem import = menu_item("app:import-catalog", kImportTitle, "CmdOrCtrl+Shift+I");
  if (shell::MenuItem* file = first_submenu_titled(*menu, "File")) {
    // The import item goes first in an existing File menu; without one, a File menu is added at
    // the end.
    file->items.insert(file->items.begin(), import);
  } else {
    shell::MenuItem sub;
    sub.is_submenu = true;
    sub.title = "File";
    sub.items.push_back(import);
    menu->items.push_back(sub);
  }
  shell::MenuItem report = menu_item("app:report", "Report a Problem");
  if (shell::MenuItem* help = first_submenu_titled(*menu, "Help")) {
    help->items.push_back(report);
  } else {
    shell::MenuItem sub;
    sub.is_submenu = true;
    sub.title = "Help";
    sub.items.push_back(report);
    menu->items.push_back(sub);
  }
  // Only the first submenu is searched for Quit, which is where the application menu stands.
  if (!menu->items.empty() && menu->items.front().is_submenu) {
    auto& items = menu->items.front().items;
    for (auto& it : items) {
      // rfind with position 0 tests for a prefix, so "Quit Fennel Crag" matches too.
      if (!it.predefined.empty() && it.title.rfind("Quit", 0) == 0) {
        std::string title = it.title.empty() ? "Quit Fennel Crag" : it.title;
        // The predefined item is replaced by an ordinary one with its own id, so choosing it
        // reaches the app's menu handler. The title was copied beforehand because this assignment
        // overwrites it.
        it = menu_item("app:cmdq", title, "CmdOrCtrl+Q");
        break;
      }
    }
  }
  app.set_app_menu(*menu);
  (void)menu_symbol::imp::set_menu_item_symbol(app, kImportTitle, "square.and.arrow.down");
}

}  // namespace

void install_handlers(Host& app) {
  app.on_ready(setup);
  // The lambda holds a reference to app, so the host must outlive its handlers.
  app.on_window_event([&app](shell::Window& w, shell::WindowEvent& ev) { window_event(app, w, ev); });
  app.on_exit_requested(exit_requested);
  app.on_exit([](Host&) { diagnostics::dismiss_panic_marker(); });
  app.on_app_menu(app_menu_chosen);
  app.on_status_menu(status_menu_chosen);
  app.on_status_event(status_item_event);
}

Status setup(Host& app) {
  // 1-2. Diagnostics in the log folder, then the start line.
  if (auto dir = dirs::app_log_dir()) diagnostics::init(*dir);
  log::info(log::kApp, "Fennel Crag " + app.version() + " starting");

  // 3. Sweep unfinished capture folders out of the stills library.
  thumbstore::start_startup_sweep();

  // 4. Deep links: any link of the app's scheme shows the popover.
  app.listen("deep-link://new-url", [&app](const json& payload) {
    // A payload that is not a list of URLs is ignored and the popover stays as it is.
    if (parses_as_url_list(payload)) position_and_show(app);
  });
  deep_link::install(app);

  // 5. A menu-bar agent without a Dock icon.
  app.set_activation_policy(shell::ActivationPolicy::Accessory);

  // 6. The Canon LUT folder was decided before any thread started; only its message is left.
  CanonLutsDecision canon = decide_canon_luts_dir();
  if (canon.kind == CanonLutsDecision::Missing)
    log::info(log::kApp, "[canon] no bundled LUTs at " + canon.path.string());

  // 7. An older launch-at-login registration moves to the current kind.
  try {
    login_item::migrate_legacy(app);
  } catch (...) {
    log::warn(log::kApp, "[login-item] migration panicked; continuing without it");
  }

  // 8. The popover's translucent material.
  if (shell::Window* main = app.window("main")) {
    Status s = app.backend().apply_material(*main, "menu", "active", 16);
    if (!s.ok()) log::warn(log::kApp, "[popover] vibrancy unavailable, falling back to a clear panel: " + s.error());
  }

  // 9-10. The app menu and its handler (registered with the others).
  build_app_menu(app);

  // 11-12. The status item and its menu.
  shell::Menu tray_menu;
  tray_menu.items = {menu_item("app:settings", "Settings"), menu_item("app:report", "Report a Problem"),
                     menu_item("app:quit", "Quit")};
  shell::StatusItem tray;
  tray.id = "main-tray";
  tray.icon_key = "idle";
  tray.icon_template = true;
  tray.tooltip = "Fennel Crag Snapshot Agent";
  tray.menu = std::move(tray_menu);
  tray.menu_on_left_click = false;
  app.create_status_item(std::move(tray));

  // 13. Learn the status item's rectangle shortly after start.
  // The lookup waits between its attempts, so it runs on this thread, not on the main loop.
  auto poster = app.poster();
  spawn_detached([poster, host = &app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ensure_tray_rect(poster, host);
  });

  // 14. The volumes-root watcher.
  try {
    watcher::start();
  } catch (...) {
    log::warn(log::kApp, "[watcher] failed to start; drives will not auto-detect");
  }

  // 15. Build the library window hidden after 1.5 s, on the main loop.
  spawn_detached([poster, &app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // If the user has opened the library within the first 1.5 s, prewarm_library finds the window
    // and does nothing.
    poster->post([&app] { library_window::prewarm_library(app); });
  });

  // 16. The library health monitor.
  library_health::start_monitor(app);
  return Status::success();
}

// ------------------------------------------------------------------ before threads

CanonLutsDecision plan_canon_luts_dir(const char* current, const std::optional<fs::path>& resources) {
  CanonLutsDecision d;
  // Only null means unset; a variable set to empty text still counts as the user's choice.
  if (current != nullptr) {
    d.kind = CanonLutsDecision::AlreadySet;
    return d;
  }
  if (!resources) return d;
  d.path = *resources / "canon" / "CanonLUTs";
  std::error_code ec;
  // With the error_code overload a path that cannot be read does not throw, but counts as Missing.
  d.kind = fs::is_directory(d.path, ec) ? CanonLutsDecision::Set : CanonLutsDecision::Missing;
  return d;
}

CanonLutsDecision decide_canon_luts_dir() {
  // The static runs the lambda once. Deciding afresh on a later call would find the variable set
  // by the first one and report AlreadySet, losing the original outcome.
  static const CanonLutsDecision decision = [] {
    CanonLutsDecision d = plan_canon_luts_dir(std::getenv("CANON_LUTS_DIR"), dirs::resource_dir());
    // setenv is not synchronized with getenv in other threads, which is why the first call must
    // come early. The final 0 keeps an existing value.
    if (d.kind == CanonLutsDecision::Set) ::setenv("CANON_LUTS_DIR", d.path.c_str(), 0);
    return d;
  }();
  return decision;
}

namespace {

// Lives on the stack of build_context_on_thread; the new thread reaches it by pointer, which holds
// only because the caller joins.
struct ContextJob {
  const std::function<std::unique_ptr<config::AppContext>()>* build;
  std::unique_ptr<config::AppContext> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving the thread's entry function would end the program, so it is turned into
  // an empty result.
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

// Runs build on a thread with its own stack size and waits for it. It returns null when build
// throws or itself returns null.
std::unique_ptr<config::AppContext> build_context_on_thread(
    const std::function<std::unique_ptr<config::AppContext>()>& build) {
  ContextJob job{&build, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread has no way to choose a stack size, hence the pthread calls.
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t t;
  int rc = pthread_create(&t, &attr, context_thread, &job);
  // The attributes are needed only for creation; destroying them does not affect the running
  // thread.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  // Linux limits thread names to 15 characters; this one has 11.
  pthread_setname_np(t, "app-context");
  // Once joined, the thread has finished writing, so job.result can be read without a lock.
  pthread_join(t, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "fennel-crag: the generated application context panicked during creation\n");
    std::fflush(stderr);
  }
  // The move is needed: a member of a local is not moved implicitly on return, and a unique_ptr
  // cannot be copied.
  return std::move(job.result);
}

}  // namespace fc::app
