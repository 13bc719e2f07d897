/*
 * Brings the library window back after a permission prompt has handed the front to another app.
 * arm starts at most one detached watch thread, with the WATCHING flag as its gate. That thread
 * polls the front app through the poster, classify sorts each sample, and Watch::next decides
 * whether to go on, stop or restore. The thread reaches into the host only from closures it posts.
 */
#include "app/focus_guard.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/main_thread.hpp"
#include "common/log.hpp"
#include "shell/core/host.hpp"

namespace fc::focus_guard {

std::atomic<bool> WATCHING{false};

namespace {
constexpr const char* kTarget = "desktop_lib::focus_guard";
constexpr const char* kLabel = "library";
constexpr int kPolls = 1500;
constexpr auto kPoll = std::chrono::milliseconds(200);
}  // namespace

std::vector<std::string> prompt_identifiers() {
  std::vector<std::string> ids = {"com.apple.coreservices.uiagent", "com.apple.UserNotificationCenter",
                                  "com.apple.SecurityAgent"};
  if (const char* extra = std::getenv("FC_FOCUS_GUARD_AGENT")) ids.emplace_back(extra);
  return ids;
}

// The order of the tests matters: our own app wins even if its identifier is listed, and an empty
// identifier is settled before the search, so an empty FC_FOCUS_GUARD_AGENT entry cannot match it.
Front classify(const platform::FrontApp& front, const std::vector<std::string>& prompts) {
  if (!front.readable) return Front::Unreadable;
  if (front.ours) return Front::Ours;
  if (front.identifier.empty()) return Front::OtherApp;
  if (std::find(prompts.begin(), prompts.end(), front.identifier) != prompts.end()) return Front::PermissionPrompt;
  return Front::OtherApp;
}

Watch::Step Watch::next(Front front) {
  if (front == Front::Unreadable) return Step::Stop;
  if (!prompt_seen_) {
    switch (front) {
      // The tenth poll with no prompt yet stops the watch, after about 10 x 200 ms = 2 s.
      case Front::Ours: return ++ours_ >= 10 ? Step::Stop : Step::Continue;
      case Front::OtherApp: return Step::Stop;
      case Front::PermissionPrompt:
        log::info(kTarget, "[focus] a permission prompt has the front; watching");
        prompt_seen_ = true;
        return Step::Continue;
      default: return Step::Stop;
    }
  }
  // With a prompt seen, the front coming back to us needs no restoring, so Ours falls to Stop.
  switch (front) {
    case Front::PermissionPrompt: return Step::Continue;
    case Front::OtherApp: return Step::Restore;
    default: return Step::Stop;
  }
}

namespace {

void restore(const std::shared_ptr<shell::Host::Poster>& poster, shell::Host* host) {
  auto on_screen = app::post_and_wait(poster, [host] {
    shell::Window* w = host->window(kLabel);
    return w && w->visible();
  });
  // A library that was hidden in the meantime stays hidden.
  if (!on_screen || !*on_screen) return;
  log::info(kTarget, "[focus] a permission prompt gave the front to another app; Library brought back");
  bool posted = poster->post([host] {
    // Looked up again, because the window may have gone since the visibility check.
    shell::Window* w = host->window(kLabel);
    if (!w) return;
    (void)w->set_focus();
    if (!host->on_main_thread()) {
      log::warn(kTarget, "[focus] refusing to order the Library forward off the main thread");
      return;
    }
    Status s = shell::desktop_of(host->backend()).raise_window(*w);
    if (!s.ok()) log::info(kTarget, "[focus] orderFrontRegardless raised: " + s.error());
  });
  if (!posted) log::info(kTarget, "[focus] main thread unreachable; Library left where the prompt put it");
}

void watch(std::shared_ptr<shell::Host::Poster> poster, shell::Host* host) {
  const auto prompts = prompt_identifiers();
  Watch w;
  // Bounds the watch while a prompt stays open: 1500 sleeps of 200 ms are 300 s.
  for (int i = 0; i < kPolls; ++i) {
    std::this_thread::sleep_for(kPoll);
    auto front = app::post_and_wait(poster, [host] { return shell::desktop_of(host->backend()).front_app(); });
    Front f = front ? classify(*front, prompts) : Front::Unreadable;
    Watch::Step step = w.next(f);
    if (step == Watch::Step::Continue) continue;
    if (step == Watch::Step::Restore) restore(poster, host);
    break;
  }
  // Cleared only after restore has returned, so two watchers never overlap.
  WATCHING = false;
}

}  // namespace

void arm(shell::Host& app) {
  shell::Window* lib = app.window(kLabel);
  if (!lib || !lib->visible()) return;
  // Tests and sets in one step, so two calls cannot both start a thread.
  if (WATCHING.exchange(true)) return;
  try {
    std::thread(watch, app.poster(), &app).detach();
  } catch (const std::system_error& e) {
    // No watcher runs, so none may be claimed to run: the next blur tries again.
    WATCHING = false;
    log::warn(kTarget, std::string("[focus] watcher could not start: ") + e.what());
  }
}

}  // namespace fc::focus_guard
