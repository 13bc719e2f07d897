/*
 * Runs the agent's lifecycle code against a recording shell instead of a real desktop: start-up,
 * window close and blur, deep links, the still-running notice, refused exits and the final quit.
 * In the window tests the handlers are installed first, then the configured windows are created,
 * then events are sent and the resulting window, tray, policy and quit records are checked.
 * PINNED, QUITTING, the notice poster and the log target are shared by the whole process, so what
 * a test changes there must be put back, except QUITTING, which stays set. Smaller tests cover
 * percent-encoding, the context-building thread, notification permission and the choice of the LUT
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "account/diagnostics.hpp"
#include "app/lifecycle.hpp"
#include "app/popover.hpp"
#include "app/system_notify.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "support/recording_shell.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fs = std::filesystem;
using fc::json;
using fc::shell::ActivationPolicy;
using fc::shell::Host;

namespace {

// Counts the notices posted while alive.
struct NoticeRecorder {
  // The poster captures `this`, so the recorder must stay where it is until its destructor takes
  // the poster away. Id, title and body are joined with `|`, which lets one string comparison
  // check all three.
  NoticeRecorder() {
    fc::system_notify::set_poster([this](const std::string& id, const std::string& title, const std::string& body) {
      posted.push_back(id + "|" + title + "|" + body);
      return fc::Status::success();
    });
  }
  // Without this, a notice posted by a later test would write into a vector that no longer exists.
  ~NoticeRecorder() { fc::system_notify::set_poster(nullptr); }
  std::vector<std::string> posted;
};

// Starts hidden, so a test that needs the library on screen has to show it, and a later hidden
// state proves that something hid it.
fc::config::WindowConfig library_config() {
  fc::config::WindowConfig c;
  c.label = "library";
  c.page = "library.html";
  c.visible = false;
  return c;
}

const char* kNotice =
    "fc-still-running|Fennel Crag is still running|It is in the menu bar. Quit it from there when you want it gone.";

}  // namespace

// Encoding works byte by byte: the two UTF-8 bytes C3 BC become two escapes, and a literal `%`
// becomes `%25`. Punctuation such as `!*'()` is escaped too, while `-._~` passes through.
TEST(Enc, PercentEncodesAllButTheUnreservedSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"/settings?x=1&y", "%2Fsettings%3Fx%3D1%26y"},
      {"100%", "100%25"},
      {"\xC3\xBC", "%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+!*'()", "%2B%21%2A%27%28%29"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(fc::app::enc(in), out) << in;
}

TEST(NoticeStillRunning, PostedOncePerInstallationAndRetriedWhenTheMarkerCannotBeWritten) {
  fc::test::RecordingShell s;
  NoticeRecorder notices;
  fs::path data = s.dir / "data" / "co.fennelcrag.agent";
  // The data folder cannot be made (a file stands where its parent should be): no notice.
  fc::test::write_file(s.dir / "data", "not a folder");
  fc::app::notice_still_running(s.host);
  EXPECT_TRUE(notices.posted.empty());
  fs::remove(s.dir / "data");
  // The failed attempt left nothing behind that counts as shown, so once the blocking file is gone
  // this call creates the folder, writes the marker and posts.
  fc::app::notice_still_running(s.host);
  ASSERT_EQ(notices.posted.size(), 1u);
  EXPECT_EQ(notices.posted[0], kNotice);
  EXPECT_EQ(fc::read_file(data / fc::app::kNoticeMarker).value(), "1");
  // The marker is on disk now, so a third call adds nothing and the count stays at 1.
  fc::app::notice_still_running(s.host);
  EXPECT_EQ(notices.posted.size(), 1u);
}

// No recorder is installed here. The marker must not depend on the result of the post, or a
// machine without notifications would try again at each request.
TEST(NoticeStillRunning, MarkerIsWrittenEvenWhenNotificationsFail) {
  fc::test::RecordingShell s;
  fc::app::notice_still_running(s.host);  // the default poster fails: not a bundled app
  EXPECT_TRUE(fs::exists(s.dir / "data" / "co.fennelcrag.agent" / fc::app::kNoticeMarker));
}

TEST(WindowEvents, LibraryCloseHidesAndPopoverHidesOnBlurUnlessPinned) {
  fc::test::RecordingShell s;
  fc::app::install_handlers(s.host);
  s.host.create_configured_windows();
  auto& lib = s.host.create_window(library_config());
  ASSERT_TRUE(lib.show().ok());
  // The close succeeds from the caller's view, but the handler turns it into a hide: the window
  // object survives, and the app returns to the Accessory policy.
  ASSERT_TRUE(lib.close().ok());
  EXPECT_FALSE(lib.destroyed());
  EXPECT_FALSE(lib.visible());
  EXPECT_EQ(s.host.activation_policy(), ActivationPolicy::Accessory);

  auto* main = s.host.window("main");
  ASSERT_NE(main, nullptr);
  fc::app::position_and_show(s.host);
  EXPECT_TRUE(main->visible());
  fc::app::PINNED = true;
  ASSERT_TRUE(lib.set_focus().ok());  // the popover loses focus while pinned
  EXPECT_TRUE(main->visible());
  fc::app::PINNED = false;
  // The popover must hold the focus again before the library takes it, otherwise there is no blur
  // to react to.
  ASSERT_TRUE(main->set_focus().ok());
  ASSERT_TRUE(lib.set_focus().ok());
  EXPECT_FALSE(main->visible());
  // A click right after the popover hid itself is ignored.
  fc::app::toggle_popover(s.host);
  // The blur hid the popover less than 250 ms ago. Without that rule, a click on the tray item
  // would first blur the popover away and then open it again at once.
  EXPECT_FALSE(main->visible());
}

// Set-up starts the stills library's sweep: an old unfinished capture folder goes, and the
// library's own line tells the count.
TEST(StartupSweep, SetUpSweepsTheStillsLibrary) {
  fc::test::TempDir tmp;
  // Both variables are set before the shell is built and before any library path is resolved.
  // Being declared earlier, they also outlast the shell, since locals are destroyed in reverse
  // order.
  fc::test::ScopedEnv home("HOME", (tmp / "home").string());
  fc::test::ScopedEnv vols("FC_VOLUMES_ROOT", (tmp / "vols").string());
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "vols");
  fc::test::RecordingShell s;  // its own data, state and cache folders
  fc::app::install_handlers(s.host);
  s.host.create_configured_windows();
  auto root = fc::thumbstore::resolved_root();
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(fc::thumbstore::ensure_root(*root).ok());
  // A capture folder that holds an image but no index, which is what the sweep counts as
  // unfinished.
  fs::path stub = *root / "drive" / "old";
  fc::test::write_file(stub / "0123456789abcdef_0.jpg", "x");
  // Back-dating has to follow the file write, because creating an entry in a folder renews the
  // folder's modification time. At 11 minutes the folder is old enough to be swept.
  fs::last_write_time(stub, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  // The log goes to a folder before set-up starts, so the sweep's line cannot be missed.
  fc::log::install(tmp / "logs");
  fc::log::set_stdout(false);

  ASSERT_TRUE(fc::app::setup(s.host).ok());
  const std::string line =
      "[desktop_lib::thumbstore][INFO] [thumbstore] removed 1 unfinished capture folder(s) with no index";
  std::string text;
  // The sweep may finish after set-up returns, so the log is polled: at most 500 rounds of 10 ms,
  // about 5 seconds, ending early once the line appears.
  for (int i = 0; i < 500 && text.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& e : fs::directory_iterator(tmp / "logs")) {
      auto r = fc::read_file(e.path());
      text = r.ok() ? *r : "";
    }
  }
  fc::log::set_stdout(true);
  fc::log::install(std::nullopt);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(stub));
}

TEST(DeepLinks, AnyLinkShowsThePopoverAndOtherPayloadsAreIgnored) {
  fc::test::RecordingShell s;
  fc::app::install_handlers(s.host);
  s.host.create_configured_windows();
  fc::log::set_stdout(false);
  ASSERT_TRUE(fc::app::setup(s.host).ok());
  fc::log::set_stdout(true);
  auto* main = s.host.window("main");
  // One payload for each way to be wrong: plain text, a number, an array without strings, a link
  // with no scheme, and an object.
  for (json bad : {json("not json"), json(42), json::array({1}), json("[\"no scheme\"]"), json::object()}) {
    s.host.emit("deep-link://new-url", bad);
    // Work queued by the handler has to run before the check, or a popover shown late would go
    // unnoticed.
    s.backend.drain();
    EXPECT_FALSE(main->visible()) << bad.dump();
  }
  s.host.emit("deep-link://new-url", json::array({"fennelcrag://anything/at/all?x=1"}));
  s.backend.drain();
  EXPECT_TRUE(main->visible());
  (void)main->hide();
  // The payload may also be JSON text that holds the array, and the scheme alone is enough,
  // without slashes. The hide just before makes the second show provable.
  s.host.emit("deep-link://new-url", json("[\"fennelcrag:x\"]"));
  s.backend.drain();
  EXPECT_TRUE(main->visible());
}

// QUITTING is never reset, so the whole life of one agent runs in one test: set-up, refused
// exit requests, the updater's restart, then Quit.
TEST(ExitRules, EveryExitIsRefusedUntilQuitAndTheCrashMarkerGoesOnExit) {
  fc::test::RecordingShell s;
  NoticeRecorder notices;
  fc::app::install_handlers(s.host);
  s.host.create_configured_windows();
  auto& lib = s.host.create_window(library_config());
  fs::path logs = s.dir / "state" / "co.fennelcrag.agent" / "logs";
  fc::log::set_stdout(false);
  fc::log::install(logs);

  bool checked = false;
  fs::path marker;
  // A named std::function, because the scenario posts itself again. It is captured by reference
  // and lives until `run` has returned.
  std::function<void()> scenario = [&] {
    Host& h = s.host;
    if (!h.ready()) return s.backend.post(scenario);  // after the set-up step
    // Any failure below still ends the loop.
    struct Stop {
      // A failed ASSERT returns from the lambda at once, and this destructor then ends the loop,
      // which would otherwise run forever. QUITTING is set before `exit`, since an exit without it
      // is refused.
      Host& h;
      ~Stop() {
        if (!fc::app::QUITTING) {
          fc::app::QUITTING = true;
          h.exit(0);
        }
      }
    } stop{h};
    EXPECT_EQ(h.activation_policy(), ActivationPolicy::Accessory);
    auto* tray = h.status_item("main-tray");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->tooltip, "Fennel Crag Snapshot Agent");
    EXPECT_EQ(tray->icon_key, "idle");
    EXPECT_TRUE(tray->icon_template);
    // A left click belongs to the popover toggle, so it must not open the menu.
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_TRUE(tray->menu.has_value());
    ASSERT_EQ(tray->menu->items.size(), 3u);
    EXPECT_EQ(tray->menu->items[0].id, "app:settings");
    EXPECT_EQ(tray->menu->items[2].title, "Quit");
    ASSERT_TRUE(h.app_menu().has_value());
    const auto& menu = *h.app_menu();
    const auto& app_sub = menu.items[0].items;
    EXPECT_TRUE(std::any_of(app_sub.begin(), app_sub.end(), [](const auto& i) {
      return i.id == "app:cmdq" && i.title == "Quit Fennel Crag" && i.accelerator == "CmdOrCtrl+Q";
    }));
    // A predefined quit item beside `app:cmdq` would offer a second way out that skips the
    // hide-only behaviour.
    EXPECT_FALSE(std::any_of(app_sub.begin(), app_sub.end(), [](const auto& i) { return i.predefined == "quit"; }));
    for (const auto& sub : menu.items) {
      if (sub.title == "File") {
        EXPECT_EQ(sub.items.front().id, "app:import-catalog");
        EXPECT_EQ(sub.items.front().title, "Import DiskCatalogMaker Catalog\u2026");
        EXPECT_EQ(sub.items.front().symbol, "square.and.arrow.down");
      }
      if (sub.title == "Help") {
        EXPECT_EQ(sub.items.back().id, "app:report");
      }
    }

    // An exit request (Cmd-Q, the predefined Quit) is refused: library hidden, notice once.
    ASSERT_TRUE(lib.show().ok());
    // Set by hand so that the return to Accessory below can only come from the refused exit.
    h.set_activation_policy(ActivationPolicy::Regular);
    h.exit(0);
    EXPECT_TRUE(s.backend.quits.empty());
    EXPECT_FALSE(lib.visible());
    EXPECT_EQ(h.activation_policy(), ActivationPolicy::Accessory);
    ASSERT_EQ(notices.posted.size(), 1u);
    EXPECT_EQ(notices.posted[0], kNotice);
    // A non-zero code is refused as well, and the marker from the first refusal keeps the notice
    // count at 1.
    h.exit(1);
    EXPECT_TRUE(s.backend.quits.empty());
    EXPECT_EQ(notices.posted.size(), 1u);
    // The app menu's replaced Quit only hides.
    ASSERT_TRUE(lib.show().ok());
    h.app_menu_chosen("app:cmdq");
    EXPECT_FALSE(lib.visible());
    EXPECT_TRUE(s.backend.quits.empty());

    // The updater's restart goes through even though QUITTING is false.
    h.restart();
    ASSERT_EQ(s.backend.quits.size(), 1u);
    EXPECT_EQ(s.backend.quits[0], Host::kRestartCode);
    // Cleared so that the check after the loop sees the final quit alone.
    s.backend.quits.clear();
    EXPECT_FALSE(fc::app::QUITTING);

    // Quit: `quit_app` from the popover's page sets QUITTING and the exit proceeds with 0.
    // The log folder is recorded once per process (by the first set-up in it).
    ASSERT_TRUE(fc::diagnostics::log_dir().has_value());
    marker = *fc::diagnostics::log_dir() / fc::diagnostics::kPanicMarker;
    fc::test::write_file(marker, "{}");
    // Sent as the raw message a page would send; id 7 is used after the loop to find the answer.
    h.handle_page_message("main", R"({"id":7,"cmd":"quit_app","args":{}})");
    EXPECT_TRUE(fc::app::QUITTING);
    // Reached only if no ASSERT above failed, so the check after the loop also catches a scenario
    // that stopped early.
    checked = true;
  };
  s.backend.post(scenario);
  int code = s.host.run();
  fc::log::install(std::nullopt);
  fc::log::set_stdout(true);
  EXPECT_TRUE(checked);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(s.backend.quits, std::vector<int>{0});
  EXPECT_EQ(s.backend.answer_for("main", 7)["ok"], nullptr);
  // An empty path means the scenario never got as far as planting the marker, which must count as
  // a failure too.
  EXPECT_FALSE(marker.empty() || fs::exists(marker));
  std::string log = fc::read_file(logs / fc::log::kFileName).value();
  EXPECT_NE(log.find("[desktop_lib][INFO] Fennel Crag 1.0.37 starting\n"), std::string::npos) << log;
}

TEST(ContextThread, BuildsOnAnEightMebibyteStackAndReportsAFailure) {
  size_t stack = 0;
  // The lambda runs on the new thread, so `pthread_self` measures that thread's stack and not the
  // test's. The comparison is "at least", as the system may give more than was asked for.
  auto ctx = fc::app::build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return fc::config::build_app_context({});
  });
  ASSERT_NE(ctx, nullptr);
  EXPECT_GE(stack, fc::app::kContextStackBytes);
  EXPECT_EQ(ctx->config.identity.version, "1.0.37");
  testing::internal::CaptureStderr();
  // An exception that leaves a thread's function ends the whole process, so it has to be caught on
  // that thread and handed back as a null context with a message on stderr.
  auto failed = fc::app::build_context_on_thread(
      []() -> std::unique_ptr<fc::config::AppContext> { throw std::runtime_error("bad value"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, nullptr);
  EXPECT_NE(err.find("application context panicked during creation"), std::string::npos);
}

TEST(AppCommands, NotificationPermissionWithoutABundle) {
  // No session bus: no notification service to reach.
  fc::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
  // D-Bus clients can also look for the session bus socket in the runtime folder, so that route is
  // closed as well.
  fc::test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", "/nonexistent");
  fc::test::RecordingShell s;
  EXPECT_EQ(s.call("main", "notification_permission")["ok"], "notBundled");
  EXPECT_EQ(s.call("library", "request_notification_permission")["err"],
            "not a bundled app — Notification Center is unavailable");
}

TEST(CanonLuts, AVariableSetBeforeStartIsLeftAloneAndTheBundledFolderIsUsedWhenPresent) {
  using D = fc::app::CanonLutsDecision;
  fc::test::TempDir res;
  // A variable that is set but empty still counts as set; only a null pointer, as `getenv` gives
  // for an absent one, leads on to the folder check.
  EXPECT_EQ(fc::app::plan_canon_luts_dir("", res.path()).kind, D::AlreadySet);
  EXPECT_EQ(fc::app::plan_canon_luts_dir("/elsewhere", res.path()).kind, D::AlreadySet);
  EXPECT_EQ(fc::app::plan_canon_luts_dir(nullptr, std::nullopt).kind, D::NoResources);
  auto missing = fc::app::plan_canon_luts_dir(nullptr, res.path());
  EXPECT_EQ(missing.kind, D::Missing);
  // The path is filled in even when the folder is missing, so the caller can name the place that
  // was tried.
  EXPECT_EQ(missing.path, res.path() / "canon" / "CanonLUTs");
  fc::test::write_file(res.path() / "canon" / "CanonLUTs" / "a.cube", "x");
  auto set = fc::app::plan_canon_luts_dir(nullptr, res.path());
  EXPECT_EQ(set.kind, D::Set);
  EXPECT_EQ(set.path, res.path() / "canon" / "CanonLUTs");
}
