/*
 * Checks small desktop services in two ways: their pure helpers with chosen inputs, and their
 * commands through a recording shell that has no desktop behind it. In that shell the accent
 * colour, idle time and front window have no real source, so the fallback answers are what is
 * tested. Environment overrides stand in for a tray preview, a missing session bus and an extra
 * prompt name. The focus guard is taken in three stages: classifying one front window, deciding
 * over a series of polls, and arming the live watcher.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/focus_guard.hpp"
#include "app/system_color.hpp"
#include "app/system_info.hpp"
#include "app/system_notify.hpp"
#include "support/recording_shell.hpp"

using fc::json;
namespace fg = fc::focus_guard;
namespace sn = fc::system_notify;

TEST(Services, AccentColourHex) {
  using A = std::array<double, 3>;
  // Channels run from 0 to 1 and scale to 255: 0.2 gives 51 (33) and 0.04 gives 10.2, so 10 (0a).
  // Values out of range are clamped, as 1.3 to ff and -0.2 to 00, but a NaN channel yields no
  // colour at all.
  const std::pair<std::optional<A>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},     {A{0, 0, 0}, "#000000"},
      {A{1, 1, 1}, "#ffffff"},          {A{0.5, 0.2, 0.04}, "#80330a"},  // 127.5 rounds away from zero
      {A{1.3, -0.2, 0.999}, "#ff00ff"}, {A{NAN, 0, 0}, std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fc::system_color::imp::accent_hex(in), out);
}

TEST(Services, TrayPreviewIdleAndFocusedWindow) {
  EXPECT_EQ(fc::system_info::tray_preview(nullptr), std::nullopt);
  EXPECT_EQ(fc::system_info::tray_preview("   \t"), std::nullopt);
  // Blank text counts as unset, yet the spaces around real text are kept, not trimmed.
  EXPECT_EQ(fc::system_info::tray_preview(" idle "), std::optional<std::string>(" idle "));
  for (double bad : {-1.0, double(NAN), double(INFINITY)}) EXPECT_EQ(fc::system_info::sanitize_idle(bad), 0.0);
  EXPECT_EQ(fc::system_info::sanitize_idle(12.5), 12.5);

  fc::test::RecordingShell s;
  s.host.create_configured_windows();
  EXPECT_EQ(s.call("main", "focused_window")["ok"], nullptr);
  EXPECT_EQ(s.call("main", "idle_seconds")["ok"], 0.0) << "no desktop: no input time";
  EXPECT_EQ(s.call("main", "system_accent_color")["ok"], nullptr) << "no desktop: no accent colour";
  // Focus comes first and show second, so the query between them proves that a hidden window is
  // not reported even when it has the focus.
  fc::shell::Window* main = s.host.window("main");
  (void)main->set_focus();
  EXPECT_EQ(s.call("main", "focused_window")["ok"], nullptr) << "focused but hidden";
  (void)main->show();
  EXPECT_EQ(s.call("main", "focused_window")["ok"], "main");
  {
    fc::test::ScopedEnv preview("FC_TRAY_PREVIEW", "attention");
    EXPECT_EQ(s.call("main", "tray_preview")["ok"], "attention");
  }
}

TEST(Services, NotificationPermissionFromTheServer) {
  using P = sn::NotificationPermission;
  EXPECT_EQ(sn::permission_for(sn::ServerProbe::NoBus), P::NotBundled);
  EXPECT_EQ(sn::permission_for(sn::ServerProbe::Answered), P::Granted);
  EXPECT_EQ(sn::permission_for(sn::ServerProbe::NoServer), P::Denied);
  // A bus without a notification server is a firm no, while a server that stays silent leaves the
  // question open.
  EXPECT_EQ(sn::permission_for(sn::ServerProbe::NoAnswer), P::NotDetermined);
  EXPECT_STREQ(sn::permission_name(P::NotBundled), "notBundled");
  // Without any session bus the service is unavailable, and nothing is started to find one.
  fc::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
  fc::test::TempDir rt;
  // A session bus can also be found through a socket in the runtime folder, so that points at a
  // fresh temporary folder too. The folder is declared first and so outlives the override.
  fc::test::ScopedEnv runtime("XDG_RUNTIME_DIR", rt.str());
  EXPECT_EQ(sn::notification_permission(), P::NotBundled);
  EXPECT_EQ(sn::request_notification_permission().error(), sn::kNotBundled);
  fc::test::RecordingShell s;
  EXPECT_EQ(s.call("main", "post_notification", {{"id", "x"}, {"title", "T"}, {"body", "B"}})["err"], sn::kNotBundled);
  EXPECT_EQ(s.call("main", "notification_permission")["ok"], "notBundled");
}

TEST(FocusGuard, ClassifiesTheFrontWindow) {
  // Set before the prompt names are collected, because classify() works from that collected list
  // and the last check expects this name in it.
  fc::test::ScopedEnv agent("FC_FOCUS_GUARD_AGENT", "Polkit-gnome-authentication-agent-1");
  auto prompts = fg::prompt_identifiers();
  using F = fc::platform::FrontApp;
  EXPECT_EQ(fg::classify(F{}, prompts), fg::Front::Unreadable);
  // Being our own window wins whatever the name says. A readable window with an empty name still
  // counts as another app, not as unreadable.
  EXPECT_EQ(fg::classify(F{true, true, "x"}, prompts), fg::Front::Ours);
  EXPECT_EQ(fg::classify(F{true, false, ""}, prompts), fg::Front::OtherApp);
  EXPECT_EQ(fg::classify(F{true, false, "Firefox"}, prompts), fg::Front::OtherApp);
  EXPECT_EQ(fg::classify(F{true, false, "com.apple.SecurityAgent"}, prompts), fg::Front::PermissionPrompt);
  EXPECT_EQ(fg::classify(F{true, false, "Polkit-gnome-authentication-agent-1"}, prompts), fg::Front::PermissionPrompt);
}

TEST(FocusGuard, WatcherDecisions) {
  using S = fg::Watch::Step;
  using F = fg::Front;
  struct Case {
    std::vector<F> fronts;
    S last;
  };
  const Case cases[] = {
      {{F::OtherApp}, S::Stop},  // lost to an ordinary app: first poll
      {{F::Unreadable}, S::Stop},
      {{F::PermissionPrompt, F::PermissionPrompt, F::Ours}, S::Stop},  // the user came back
      {{F::PermissionPrompt, F::OtherApp}, S::Restore},                // the prompt handed the front away
      {{F::Ours, F::Ours, F::PermissionPrompt, F::OtherApp}, S::Restore},
      {{F::PermissionPrompt, F::Unreadable}, S::Stop},
  };
  for (const auto& c : cases) {
    // A new Watch for each row, since it remembers a prompt seen earlier: OtherApp alone gives
    // Stop, but after a PermissionPrompt it gives Restore.
    fg::Watch w;
    S step = S::Continue;
    for (size_t i = 0; i < c.fronts.size(); ++i) {
      step = w.next(c.fronts[i]);
      if (i + 1 < c.fronts.size()) {
        ASSERT_EQ(step, S::Continue) << "poll " << i;
      }
    }
    EXPECT_EQ(step, c.last);
  }
  fg::Watch ours;
  for (int i = 0; i < 9; ++i) ASSERT_EQ(ours.next(F::Ours), S::Continue);
  EXPECT_EQ(ours.next(F::Ours), S::Stop) << "the tenth poll of our own front stops the watcher";
}

TEST(FocusGuard, ArmsOnlyForAVisibleLibraryAndOnce) {
  fc::test::RecordingShell s;
  fg::arm(s.host);
  EXPECT_FALSE(fg::WATCHING) << "no library window";
  fc::config::WindowConfig lib;
  lib.label = "library";
  lib.visible = true;
  s.host.create_window(lib);
  fg::arm(s.host);
  EXPECT_TRUE(fg::WATCHING);
  fg::arm(s.host);  // a second blur while watching does nothing
  // No desktop: the front is unreadable and the watcher ends at its first poll.
  for (int i = 0; i < 500 && fg::WATCHING; ++i) {
    // The watcher needs the backend drained to make progress. 500 passes of 2 ms allow it about a
    // second before the final check fails.
    s.backend.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(fg::WATCHING);
}
