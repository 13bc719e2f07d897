/*
 * Exercises the library window from opening to rebuilding, and the health check that asks for a
 * rebuild. Commands go through a recording shell whose posted work runs when a test drains it, so
 * a test decides when a rebuild or an event takes effect. The used flag, the keep-awake holds and
 * the time the window was last seen live outside the shell, so LibraryShell resets or releases
 * what would carry over into the next test. The monitor and the verdict take their times as
 * arguments and need no waiting. Two tests use real threads or sockets: one for a page that drops
 * its connection, one for the probe.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/library_health.hpp"
#include "app/library_window.hpp"
#include "app/lifecycle.hpp"
#include "power/power.hpp"
#include "support/live_headless.hpp"
#include "support/recording_shell.hpp"

using fc::json;
namespace lw = fc::library_window;
namespace lh = fc::library_health;
using fc::shell::ActivationPolicy;
using Clock = std::chrono::steady_clock;

namespace {

// Keep-awake without the system: no inhibitor child is started.
class QuietKeepAwake : public fc::platform::KeepAwakeSystem {
 public:
  std::optional<uint64_t> begin_activity(const std::string&) override { return 1; }
  void end_activity(uint64_t) override {}
  // Failing here means no process is started, so the other child calls have nothing to act on.
  fc::Result<pid_t> spawn_child() override { return fc::err("no inhibitor in tests"); }
  bool child_running(pid_t) override { return false; }
  void kill_child(pid_t) override {}
};

// A shell with its configured windows and handlers, plus a clean start and end for the state
// shared by all tests in the process.
struct LibraryShell {
  LibraryShell() {
    fc::power::detail::set_system(std::make_unique<QuietKeepAwake>());
    s.host.create_configured_windows();
    fc::app::install_handlers(s.host);
    lh::USED = false;
  }
  // The order matters: holds of the two windows go first, then holds that belong to no window are
  // ended one by one, and the quiet keep-awake system is removed last so that it still receives
  // these releases.
  ~LibraryShell() {
    (void)lw::take_rebuild();
    (void)fc::power::release_window_holds("main");
    (void)fc::power::release_window_holds("library");
    while (fc::power::is_held()) fc::power::power_assert_end();
    fc::power::detail::set_system(nullptr);
  }
  // Looked up anew on each use, because a rebuild destroys the window and creates another; a
  // pointer kept from before would dangle. Null while there is none.
  fc::shell::Window* library() { return s.host.window("library"); }
  // Runs posted work (the rebuild's build) until the library window exists again.
  bool settle() {
    // Tries 500 times with 2 ms between, about a second in all, so a rebuild that never comes
    // fails the test and does not hang it.
    for (int i = 0; i < 500; ++i) {
      s.backend.drain();
      if (library()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Events delivered to a window's page, by name.
  std::vector<json> events(const std::string& window, const std::string& name) {
    // Events still waiting as posted work must be delivered first or they would be missed. The
    // list covers everything since the shell was made, not just what is new since the last call.
    s.backend.drain();
    std::vector<json> out;
    for (const auto& [w, m] : s.backend.delivered)
      if (w == window && m.is_object() && m.value("event", "") == name) out.push_back(m["payload"]);
    return out;
  }
  fc::test::RecordingShell s;
};

}  // namespace

// Surrounding white space goes first, then a single leading "#", and a slash is put in front if
// there is none. So "##x" loses one "#", becomes "#x" and ends as "/#x".
TEST(LibraryWindow, RoutesAreNormalised) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"#", "/"},
      {"   ", "/"},
      {"report", "/report"},
      {"#/report", "/report"},
      {"/report", "/report"},
      {"  /report \n", "/report"},
      {"##x", "/#x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lw::normalize_route(in), out) << in.value_or("(null)");
}

TEST(LibraryWindow, OpenBuildsItVisibleAndCloseOnlyHidesIt) {
  LibraryShell l;
  lw::prewarm_library(l.s.host);
  ASSERT_NE(l.library(), nullptr);
  // Prewarming builds the window hidden and must not mark it as used, or the monitor would later
  // ask to recycle a window nobody opened.
  EXPECT_FALSE(l.library()->visible());
  EXPECT_EQ(l.library()->config().page, "library.html#/");
  EXPECT_FALSE(lh::USED) << "a prewarmed window was not used";

  EXPECT_EQ(l.s.call("main", "open_library", {{"route", "report"}})["ok"], nullptr);
  ASSERT_TRUE(l.library()->visible());
  // The app is a regular one while the library is on screen and goes back to an accessory once it
  // is hidden.
  EXPECT_EQ(l.s.host.activation_policy(), ActivationPolicy::Regular);
  EXPECT_TRUE(lh::USED);

  EXPECT_TRUE(l.library()->close().ok());
  ASSERT_NE(l.library(), nullptr) << "closing destroyed the window";
  EXPECT_FALSE(l.library()->visible());
  EXPECT_EQ(l.s.host.activation_policy(), ActivationPolicy::Accessory);

  // The space map of a local volume, with and without a scan.
  l.s.call("main", "open_space_map_local",
           {{"volumeKey", "a b"}, {"walkPath", "/x/y"}, {"title", "T"}, {"scanId", "s/1"}});
  l.s.call("main", "open_space_map_local",
           {{"volumeKey", "k"}, {"walkPath", "/"}, {"title", "T"}, {"scanId", nullptr}});
  EXPECT_EQ(
      l.s.call("main", "open_space_map_local", {{"volumeKey", "k"}, {"walkPath", "/"}})["err"],
      "invalid args `title` for command `open_space_map_local`: command open_space_map_local missing required key title");
  // The window was hidden by the close above, so it was the space map command that showed it
  // again.
  EXPECT_TRUE(l.library()->visible());
}

TEST(LibraryWindow, OpenSpaceMapRoutes) {
  LibraryShell l;
  l.s.call("main", "open_space_map_local",
           {{"volumeKey", "a b"}, {"walkPath", "/x/y"}, {"title", "T"}, {"scanId", "s/1"}});
  ASSERT_NE(l.library(), nullptr);
  // No window existed before the call, so the route is visible in the page it was created with.
  // The key's space becomes %20 and slashes in the path and scan id become %2F, which keeps them
  // from being read as parts of the route.
  EXPECT_EQ(l.library()->config().page, "library.html#/local/a%20b?path=%2Fx%2Fy&scan=s%2F1");
}

TEST(LibraryWindow, RecycleRefusalsAndARebuildThatKeepsRouteGeometryAndVisibility) {
  LibraryShell l;
  // A refusal is a normal answer of false, not an error.
  EXPECT_EQ(l.s.call("main", "recycle_library", {{"reason", "hidden"}})["ok"], false) << "no window";
  lw::open_library(l.s.host, std::string("/drives"));
  ASSERT_TRUE(l.library()->set_size(1300, 900).ok());
  ASSERT_TRUE(l.library()->set_position(40, 50).ok());

  EXPECT_EQ(l.s.call("main", "recycle_library", {{"reason", "hidden"}})["ok"], false) << "visible";
  fc::power::power_assert_begin();
  // "stalled" is accepted for a visible window, as the call after the release shows, so here it is
  // the hold alone that prevents the rebuild.
  EXPECT_EQ(l.s.call("main", "recycle_library", {{"reason", "stalled"}})["ok"], false) << "keep-awake held";
  fc::power::power_assert_end();

  EXPECT_EQ(l.s.call("main", "recycle_library", {{"reason", "stalled"}})["ok"], true);
  // The rebuild is posted from another thread and may already have run while the call's
  // answer was awaited; until it has, there is no window to recycle.
  if (l.library() == nullptr) {
    EXPECT_EQ(l.s.call("main", "recycle_library", {{"reason", "stalled"}})["ok"], false) << "nothing to recycle yet";
  }
  ASSERT_TRUE(l.settle());
  // Fetched after settle, since this is a new window; size, position, route and visibility must
  // have been carried over from the old one.
  fc::shell::Window* w = l.library();
  EXPECT_TRUE(w->visible());
  EXPECT_EQ(w->config().page, "library.html#/drives");
  EXPECT_EQ(w->width(), 1300);
  EXPECT_EQ(w->height(), 900);
  EXPECT_EQ(w->x(), 40);
  EXPECT_EQ(w->y(), 50);
  EXPECT_EQ(l.s.host.activation_policy(), ActivationPolicy::Regular);

  // A hidden window rebuilds hidden and leaves the app menu-bar-only.
  ASSERT_TRUE(w->close().ok());
  EXPECT_EQ(l.s.call("main", "recycle_library", {{"reason", "hidden"}})["ok"], true);
  ASSERT_TRUE(l.settle());
  EXPECT_FALSE(l.library()->visible());
  EXPECT_EQ(l.s.host.activation_policy(), ActivationPolicy::Accessory);
  EXPECT_FALSE(lh::USED) << "a window rebuilt hidden is not in use";
}

TEST(LibraryWindow, KeepAwakeHoldsOfAPageGoWithIt) {
  LibraryShell l;
  lw::open_library(l.s.host, std::nullopt);
  l.s.call("library", "power_assert_begin");
  l.s.call("library", "power_assert_begin");
  l.s.call("main", "power_assert_begin");
  // Holds are counted per window: two for the library page here, and one more for main.
  EXPECT_EQ(fc::power::window_holds("library"), 2u);
  // A page releases only its own holds.
  l.s.call("main", "power_assert_end");
  // main has no hold left at this point, so this extra release must not take one of the library's.
  l.s.call("main", "power_assert_end");
  EXPECT_EQ(fc::power::window_holds("library"), 2u);
  EXPECT_TRUE(fc::power::is_held());
  // The library page goes (its window destroyed): both of its holds are released.
  fc::shell::WindowEvent gone{fc::shell::WindowEventKind::Destroyed};
  // Reports the event a destroyed window sends, which is what triggers the release. main's hold is
  // already gone, so afterwards nothing is held.
  l.library()->report(gone);
  EXPECT_EQ(fc::power::window_holds("library"), 0u);
  EXPECT_FALSE(fc::power::is_held());
}

TEST(LibraryWindow, AHeadlessPageThatClosesItsConnectionLetsGoOfItsHolds) {
  // This test runs a live shell without LibraryShell, so it has to install and remove the quiet
  // keep-awake system itself.
  fc::power::detail::set_system(std::make_unique<QuietKeepAwake>());
  {
    fc::test::LiveShell s;
    const std::string ours = "http://" + s.self();
    fc::test::Ws page, other;
    // Each address carries the secret of one window, and that decides which window the holds of
    // this connection are counted for.
    ASSERT_EQ(page.open(s, "/w/" + s.secret("library") + "/ipc", ours), "");
    ASSERT_EQ(other.open(s, "/w/" + s.secret("main") + "/ipc", ours), "");
    EXPECT_TRUE(page.read().contains("hello"));
    EXPECT_TRUE(other.read().contains("hello"));
    EXPECT_TRUE(page.call(1, "power_assert_begin").contains("ok"));
    EXPECT_TRUE(other.call(1, "power_assert_begin").contains("ok"));
    // Closes the socket beneath the WebSocket without a closing handshake, so the shell has to
    // notice the lost connection by itself.
    page.ws.next_layer().close();  // the page reloads or goes
    // The release happens some time after the close, so this polls for up to about three seconds.
    for (int i = 0; i < 300 && fc::power::window_holds("library") > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fc::power::window_holds("library"), 0u);
    // The other window's page still holds its own.
    EXPECT_EQ(fc::power::window_holds("main"), 1u);
    EXPECT_TRUE(fc::power::is_held());
  }
  (void)fc::power::release_window_holds("main");
  EXPECT_FALSE(fc::power::is_held());
  fc::power::detail::set_system(nullptr);
}

TEST(LibraryHealth, RecyclePeriodAndInterval) {
  using std::chrono::seconds;
  // Plain digits with an optional plus sign are taken. Unset, empty, negative, padded, mixed or
  // overflowing text falls back to 3600 seconds.
  const std::pair<const char*, int64_t> periods[] = {
      {nullptr, 3600},
      {"", 3600},
      {"60", 60},
      {"2", 2},
      {"+20", 20},
      {"-5", 3600},
      {"1e3", 3600},
      {"12a", 3600},
      {" 5", 3600},
      {"+", 3600},
      {"99999999999999999999999", 3600},
  };
  for (auto [env, p] : periods) EXPECT_EQ(lh::recycle_period(env), seconds(p)) << (env ? env : "(unset)");
  // The results fit a quarter of the period kept between 1 and 300 seconds: 3600 / 4 = 900 is cut
  // to 300, 60 / 4 = 15 stays, and 2 / 4 = 0.5 is raised to 1.
  EXPECT_EQ(lh::check_interval(seconds(3600)), std::chrono::milliseconds(300'000));
  EXPECT_EQ(lh::check_interval(seconds(60)), std::chrono::milliseconds(15'000));
  EXPECT_EQ(lh::check_interval(seconds(2)), std::chrono::milliseconds(1000));
}

TEST(LibraryHealth, MonitorReportsAUsedWindowHiddenForAWholePeriod) {
  LibraryShell l;
  // Both pages listen, so the last check can show that the event went to main alone and was not
  // simply unheard.
  l.s.host.page_listen("main", "library://recycle", 7);
  l.s.host.page_listen("library", "library://recycle", 8);
  const auto period = std::chrono::seconds(60);
  const auto t0 = Clock::now();
  EXPECT_FALSE(lh::monitor_tick(l.s.host, t0, period)) << "no window";

  lw::prewarm_library(l.s.host);
  EXPECT_FALSE(lh::monitor_tick(l.s.host, t0 + std::chrono::hours(5), period)) << "only prewarmed";

  lw::open_library(l.s.host, std::nullopt);
  lh::note_seen(t0);
  EXPECT_FALSE(lh::monitor_tick(l.s.host, t0 + std::chrono::seconds(100), period)) << "on screen";
  // A tick that finds the window visible moves the last-seen time to its own time, so the hidden
  // period counts from second 100.
  EXPECT_EQ(lh::last_seen(), t0 + std::chrono::seconds(100));
  (void)l.library()->hide();
  // 159 - 100 = 59 seconds is short of the period; at 160 it is exactly 60, which is enough.
  EXPECT_FALSE(lh::monitor_tick(l.s.host, t0 + std::chrono::seconds(159), period));
  EXPECT_TRUE(lh::monitor_tick(l.s.host, t0 + std::chrono::seconds(160), period));
  EXPECT_EQ(l.events("main", "library://recycle"), std::vector<json>{"hidden"});
  EXPECT_TRUE(l.events("library", "library://recycle").empty()) << "only the popover page is asked";
}

TEST(LibraryHealth, ProbeVerdicts) {
  using std::chrono::seconds;
  const auto eight = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(8));
  // A missing process id or either missing CPU reading gives no verdict on the page.
  EXPECT_EQ(lh::judge(std::nullopt, 1, 2, eight), lh::Verdict::Unreadable);
  EXPECT_EQ(lh::judge(42, std::nullopt, 2, eight), lh::Verdict::Unreadable);
  EXPECT_EQ(lh::judge(42, 1, std::nullopt, eight), lh::Verdict::Unreadable);
  double share = 0;
  // The share is CPU time used over time passed: 2.4 s / 8 s = 0.3 is busy, while 0.16 s / 8 s =
  // 0.02 below is stalled.
  EXPECT_EQ(lh::judge(42, 0, 2'400'000'000, eight, &share), lh::Verdict::Busy);  // 30 %
  EXPECT_NEAR(share, 0.3, 1e-9);
  EXPECT_EQ(lh::judge(42, 0, 160'000'000, eight), lh::Verdict::Stalled);  // 2 %
  EXPECT_EQ(lh::judge(42, 500, 100, eight), lh::Verdict::Stalled) << "a CPU time that went back counts as 0";
  // With no time passed there is nothing to divide by, and the verdict is stalled.
  EXPECT_EQ(lh::judge(42, 0, 100, std::chrono::nanoseconds(0)), lh::Verdict::Stalled);
}

TEST(LibraryHealth, ProcessUsageOfThisProcess) {
  auto u = lh::process_usage(::getpid());
  ASSERT_TRUE(u.has_value());
  EXPECT_GT(u->footprint, 0u);
  // Process id 0 yields no reading, not a reading of zero.
  EXPECT_FALSE(lh::process_usage(0).has_value());
}

TEST(LibraryHealth, PongAndOnScreen) {
  LibraryShell l;
  EXPECT_EQ(l.s.call("main", "library_on_screen")["ok"], false);
  lw::open_library(l.s.host, std::nullopt);
  EXPECT_EQ(l.s.call("main", "library_on_screen")["ok"], true);
  EXPECT_EQ(l.s.call("library", "library_pong", {{"nonce", 17}})["ok"], nullptr);
  // The nonce is stored where the probe looks for its answer, so a pong can be matched to the
  // question asked.
  EXPECT_EQ(lh::PROBE_ANSWER.load(), 17u);
  // Without a page that runs scripts the probe stops at once and reports nothing.
  l.s.host.page_listen("main", "library://recycle", 7);
  std::atomic<bool> done{false};
  // The probe gets its own thread because it works through the poster; this thread has to keep
  // draining posted work meanwhile, and joining at once could leave both waiting.
  std::thread t([&] {
    lh::probe(l.s.host.poster(), &l.s.host, std::chrono::milliseconds(10));
    done = true;
  });
  while (!done) {
    l.s.backend.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_TRUE(l.events("main", "library://recycle").empty());
}
