/*
 * Keeps two counts of keep-awake holds: a global one that starts and ends the system's keep-awake,
 * and one per window that limits what a page can release. The commands change the window's count
 * first and the global one after it. Each count has its own mutex and the two are never held
 * together, so there is no lock order to keep.
 */
#include "power/power.hpp"

#include <map>
#include <mutex>

#include "commands/command.hpp"
#include "common/log.hpp"

namespace fc::power {
namespace {

constexpr const char* kTarget = "desktop_lib::power";

// `activity` and `child` are tracked apart from `count`, since a hold stays counted even when no
// child could be started.
struct State {
  unsigned count = 0;
  std::optional<uint64_t> activity;
  std::optional<pid_t> child;
  std::unique_ptr<platform::KeepAwakeSystem> sys;
};

std::mutex STATE_MU;
State STATE;

// The caller must hold STATE_MU, and the reference is good only until set_system replaces the
// object.
platform::KeepAwakeSystem& sys_locked() {
  if (!STATE.sys) STATE.sys = platform::make_linux_keep_awake();
  return *STATE.sys;
}

}  // namespace

void power_assert_begin() {
  std::lock_guard lk(STATE_MU);
  auto& sys = sys_locked();
  STATE.count += 1;
  if (!STATE.activity) STATE.activity = sys.begin_activity("Reading or copying a drive");
  // A child that exited early is noticed at the next begin and replaced.
  if (STATE.child && sys.child_running(*STATE.child)) return;
  auto spawned = sys.spawn_child();
  if (spawned.ok()) {
    STATE.child = *spawned;
  } else {
    // The exited predecessor (if any) was reaped by child_running; keep the hold without a child.
    STATE.child.reset();
    log::warn(kTarget, "[power] keep-awake inhibitor spawn failed: " + spawned.error());
  }
}

void power_assert_end() {
  std::lock_guard lk(STATE_MU);
  auto& sys = sys_locked();
  unsigned before = STATE.count;
  if (STATE.count > 0) STATE.count -= 1;
  // Going from 3 to 2 stops here; going from 1 to 0 ends the keep-awake. An unmatched end at 0
  // leaves the count at 0 instead of wrapping round.
  if (before > 1) return;
  if (STATE.activity) {
    sys.end_activity(*STATE.activity);
    STATE.activity.reset();
  }
  if (STATE.child) {
    sys.kill_child(*STATE.child);
    STATE.child.reset();
  }
}

bool is_held() {
  std::lock_guard lk(STATE_MU);
  return STATE.count > 0;
}

namespace detail {
void set_system(std::unique_ptr<platform::KeepAwakeSystem> sys) {
  std::lock_guard lk(STATE_MU);
  STATE.sys = std::move(sys);
}
std::optional<pid_t> child_pid() {
  std::lock_guard lk(STATE_MU);
  return STATE.child;
}
unsigned count() {
  std::lock_guard lk(STATE_MU);
  return STATE.count;
}
}  // namespace detail

namespace {

std::mutex WINDOW_MU;
std::map<std::string, unsigned> WINDOW_HOLDS;

}  // namespace

unsigned release_window_holds(const std::string& window) {
  unsigned n = 0;
  {
    std::lock_guard lk(WINDOW_MU);
    auto it = WINDOW_HOLDS.find(window);
    if (it == WINDOW_HOLDS.end()) return 0;
    n = it->second;
    // Erased before the holds are ended, so a late end command from this window finds no entry and
    // can't release them twice.
    WINDOW_HOLDS.erase(it);
  }
  for (unsigned i = 0; i < n; ++i) power_assert_end();
  if (n > 0) log::info(kTarget, "[power] released " + std::to_string(n) + " hold(s) of the gone page " + window);
  return n;
}

unsigned window_holds(const std::string& window) {
  std::lock_guard lk(WINDOW_MU);
  auto it = WINDOW_HOLDS.find(window);
  return it == WINDOW_HOLDS.end() ? 0 : it->second;
}

namespace {
app::CommandResult begin_cmd(const app::Call& c) {
  // A call without a window name counts only globally, so release_window_holds can't give it back.
  if (!c.window.empty()) {
    std::lock_guard lk(WINDOW_MU);
    WINDOW_HOLDS[c.window] += 1;
  }
  power_assert_begin();
  return json(nullptr);
}
app::CommandResult end_cmd(const app::Call& c) {
  if (!c.window.empty()) {
    // A page releases only holds it took.
    std::lock_guard lk(WINDOW_MU);
    auto it = WINDOW_HOLDS.find(c.window);
    // Answers as a success and leaves the global count alone, so other windows' holds stay.
    if (it == WINDOW_HOLDS.end() || it->second == 0) return json(nullptr);
    if (--it->second == 0) WINDOW_HOLDS.erase(it);
  }
  power_assert_end();
  return json(nullptr);
}
}  // namespace

FC_COMMANDS({{"power_assert_begin", begin_cmd, app::kMain}, {"power_assert_end", end_cmd, app::kMain}});

}  // namespace fc::power
