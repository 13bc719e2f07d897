#pragma once
// Start-up, the run and window events, and the exit rules: the agent stays alive until the
// user explicitly quits. Closing the library window only hides it, and every exit request is
// refused unless QUITTING is set (the updater's restart still goes through).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/app_config.hpp"

namespace fc::shell {
class Host;
}

namespace fc::app {

// Set only by `quit_app` and the status-item menu's Quit, just before they ask to exit.
extern std::atomic<bool> QUITTING;

inline constexpr const char* kNoticeMarker = "cmdq-notice-shown";

// Hides the library window if it exists, then makes the app menu-bar-only.
void stow_library(shell::Host& app);

// Posts "Fennel Crag is still running" once per installation (marker "cmdq-notice-shown" in
// the app data folder, written before the notice).
void notice_still_running(shell::Host& app);

// Percent-encodes one URL component: A-Z a-z 0-9 - . _ ~ are kept, every other byte is %XX.
std::string enc(std::string_view text);

// Registers the window-event, run-event, menu and status-item handlers and the set-up step.
void install_handlers(shell::Host& app);

// The set-up step, run once on the main loop's first ready event.
Status setup(shell::Host& app);

// What the process entry decided about CANON_LUTS_DIR before any thread started.
struct CanonLutsDecision {
  enum Kind { NoResources, AlreadySet, Set, Missing } kind = NoResources;
  std::filesystem::path path;  // the bundled LUT folder looked for (Set, Missing)
};
// The rule: a variable that is set (even to an empty value) is left alone; otherwise the
// folder "canon/CanonLUTs" of the resource folder is used when it is a folder.
CanonLutsDecision plan_canon_luts_dir(const char* current, const std::optional<std::filesystem::path>& resources);
// Applies the rule to this process (sets CANON_LUTS_DIR for Set). Call from main, before any
// thread starts; later calls answer the first decision.
CanonLutsDecision decide_canon_luts_dir();

// Builds the application context on a dedicated thread with an 8 MiB stack and joins it.
// Null after one line on standard error when the build failed (the caller exits with 101).
std::unique_ptr<config::AppContext> build_context_on_thread(
    const std::function<std::unique_ptr<config::AppContext>()>& build);

inline constexpr size_t kContextStackBytes = 8u * 1024 * 1024;
inline constexpr int kContextFailureStatus = 101;

}  // namespace fc::app
