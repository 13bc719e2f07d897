/*
 * Checks where the tray popover is placed, when it shows and hides, and how page commands change
 * the status item. The geometry tests pass rectangles and monitors straight to the placement
 * functions. The others send tray events, blurs or page commands through a recording shell and
 * read the window and the status item afterwards. The remembered tray rectangle and the time of
 * the last hide are shared by the whole process, so tests that touch them reset them before and
 * after.
 */
#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/popover.hpp"
#include "support/recording_shell.hpp"

using fc::json;
using fc::app::Rect;
namespace app = fc::app;

namespace {

// Two monitors side by side as x, y, width, height; the second begins at x 1920, exactly where the
// first ends.
const std::vector<Rect> kMonitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};

struct PopoverShell {
  // The reset comes first, since a hide left over from an earlier test would make the first click
  // be ignored. The status item must carry the id `main-tray`, under which the tests look it up.
  PopoverShell() {
    app::detail::reset_popover_state();
    s.host.create_configured_windows();
    fc::shell::StatusItem tray;
    tray.id = "main-tray";
    tray.icon_key = "idle";
    s.host.create_status_item(tray);
  }
  ~PopoverShell() { app::detail::reset_popover_state(); }
  fc::shell::Window& main() { return *s.host.window("main"); }
  // The defaults form the one combination that toggles the popover. No rectangle is sent, so the
  // remembered one stays as it is.
  void click(const char* button = "Left", const char* state = "Up") {
    app::status_item_event(s.host, json{{"type", "Click"}, {"button", button}, {"buttonState", state}});
  }
  fc::test::RecordingShell s;
};

}  // namespace

// With the monitors consulted, the item must have a width, lie strictly right of its monitor's
// left edge and be less than 200 px below the top. So y 199 passes and 200 fails, and x 1921
// passes on the second monitor while 1920 fails.
TEST(TrayRect, PlausibilityAgainstTheMonitors) {
  struct Case {
    Rect r;
    bool window;
    bool ok;
  };
  const Case cases[] = {
      {{1500, 0, 24, 24}, true, true},    {{1500, 199, 24, 24}, true, true},
      {{1500, 200, 24, 24}, true, false},                                   // 200 px below the top edge
      {{0, 0, 24, 24}, true, false},                                        // at the monitor's very left edge
      {{1920, 0, 24, 24}, true, false},                                     // the left edge of the second monitor
      {{1921, 10, 24, 24}, true, true},   {{1500, 0, 0, 24}, true, false},  // no width
      {{-5, 0, 24, 24}, true, false},                                       // on no monitor
      {{5000, 150, 24, 24}, false, true},                                   // without the window only y counts
      {{5000, -1, 24, 24}, false, false}, {{5000, 200, 24, 24}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::plausible_tray_rect(c.r, kMonitors, c.window), c.ok)
        << c.r.x << "," << c.r.y << " window " << c.window;
}

// The popover is centred under the item first and then pushed to 8 px inside the monitor's edges.
// An item at x 4 gives 4 + 12 - 190 = -174, which becomes 8.
TEST(TrayRect, FallbackPlacementKeepsThePopoverInsideItsMonitor) {
  // Centred under the item when there is room.
  EXPECT_EQ(app::fallback_x({900, 0, 24, 24}, 380, kMonitors), 900 + 12 - 190);
  // 10 px from the right edge: the window's right edge ends 8 px inside the monitor.
  int32_t x = app::fallback_x({1920 - 10 - 24, 0, 24, 24}, 380, kMonitors);
  // The item is at x 1886, so centring gives 1886 + 12 - 190 = 1708 and a right edge of 2088, past
  // 1920. Clamping moves x to 1532.
  EXPECT_EQ(x + 380, 1920 - 8);
  // At the left: 8 px in.
  EXPECT_EQ(app::fallback_x({4, 0, 24, 24}, 380, kMonitors), 8);
  // A window wider than the monitor stays where the centring put it.
  EXPECT_EQ(app::fallback_x({100, 0, 20, 20}, 3000, kMonitors), 100 + 10 - 1500);
  // Off every monitor: no clamping.
  EXPECT_EQ(app::fallback_x({-400, 0, 20, 20}, 380, kMonitors), -400 + 10 - 190);
}

TEST(TrayRect, LogicalRectanglesRoundHalfAwayFromZero) {
  app::detail::reset_popover_state();
  // The last argument marks the values as logical, so they are rounded: 10.5 to 11, -3.5 to -4,
  // 23.5 to 24 and 24.4 to 24. With false, as below, whole values are kept unchanged.
  app::remember_tray_rect(10.5, -3.5, 23.5, 24.4, true);
  EXPECT_EQ(app::tray_rect(), (Rect{11, -4, 24, 24}));
  app::remember_tray_rect(7, 8, 9, 10, false);
  EXPECT_EQ(app::tray_rect(), (Rect{7, 8, 9, 10}));
  app::detail::reset_popover_state();
}

TEST(Popover, ClicksToggleAndAClickRightAfterAHideIsIgnored) {
  PopoverShell p;
  ASSERT_FALSE(p.main().visible());
  p.click("Right");
  p.click("Left", "Down");
  EXPECT_FALSE(p.main().visible()) << "only a released left button toggles";
  p.click();
  EXPECT_TRUE(p.main().visible());
  EXPECT_TRUE(p.main().focused());
  // This click hides the popover and starts the 250 ms in which further clicks are ignored.
  p.click();
  EXPECT_FALSE(p.main().visible());
  p.click();  // within 250 ms of the hide
  EXPECT_FALSE(p.main().visible());
  // Moves the recorded hide into the past instead of sleeping. At 249 ms a click is still dropped;
  // at exactly 250 ms it counts again.
  fc::app::detail::set_last_hide_ago(std::chrono::milliseconds(249));
  p.click();
  EXPECT_FALSE(p.main().visible());
  fc::app::detail::set_last_hide_ago(std::chrono::milliseconds(250));
  p.click();
  EXPECT_TRUE(p.main().visible());
}

TEST(Popover, ShownUnderTheRectangleAClickCarried) {
  PopoverShell p;
  app::status_item_event(p.s.host, json{{"type", "Click"},
                                        {"button", "Left"},
                                        {"buttonState", "Up"},
                                        {"rect", {{"x", 1000}, {"y", 4}, {"width", 24}, {"height", 24}}}});
  ASSERT_TRUE(p.main().visible());
  // The monitor list is empty here, so the expected x is pure centring with no clamping: 1000 + 12
  // minus half the window's width.
  EXPECT_EQ(p.main().x(), app::fallback_x({1000, 4, 24, 24}, static_cast<uint32_t>(p.main().width()), {}));
  EXPECT_EQ(p.main().y(), 4);
  // A leave event's rectangle is not taken.
  app::status_item_event(p.s.host,
                         json{{"type", "Leave"}, {"rect", {{"x", 5}, {"y", 5}, {"width", 1}, {"height", 1}}}});
  // Still the click's rectangle; had the leave event been taken, the next show would be placed at
  // x 5.
  EXPECT_EQ(app::tray_rect(), (Rect{1000, 4, 24, 24}));
}

TEST(Popover, FocusLossHidesUnlessPinned) {
  PopoverShell p;
  app::install_handlers(p.s.host);
  app::position_and_show(p.s.host);
  // Pinned through the page command rather than the global, so the command's effect on the blur
  // handler is tested too.
  EXPECT_EQ(p.s.call("main", "set_popover_pinned", {{"pinned", true}})["ok"], nullptr);
  fc::shell::WindowEvent blur{fc::shell::WindowEventKind::Blurred};
  // The blur is reported directly, so no second window is needed to take the focus.
  p.main().report(blur);
  EXPECT_TRUE(p.main().visible());
  p.s.call("main", "set_popover_pinned", {{"pinned", false}});
  app::position_and_show(p.s.host);
  // The same blur as before now hides the popover, so the pin alone made the difference.
  p.main().report(blur);
  EXPECT_FALSE(p.main().visible());
}

TEST(Popover, CommandsDriveTheStatusItem) {
  PopoverShell p;
  // Fetched once and read after each command, which relies on the commands changing the item in
  // place rather than replacing it.
  auto* tray = p.s.host.status_item("main-tray");
  struct Case {
    const char* cmd;
    json args;
  };
  p.s.call("main", "set_tray_dot", {{"style", "needs"}});
  // Setting the same style twice must leave the dot on, not toggle it off.
  p.s.call("main", "set_tray_dot", {{"style", "needs"}});
  EXPECT_EQ(tray->dot, std::optional<std::string>("needs"));
  // This style takes the existing `needs` dot away instead of leaving it or storing the new name.
  p.s.call("main", "set_tray_dot", {{"style", "purple"}});
  EXPECT_FALSE(tray->dot.has_value());
  p.s.call("main", "set_tray_dot", {{"style", "wrong"}});
  p.s.call("main", "set_tray_dot", {{"style", nullptr}});
  EXPECT_FALSE(tray->dot.has_value());
  p.s.call("main", "set_tray_icon", {{"key", "work-3"}});
  EXPECT_EQ(tray->icon_key, "work-3");
  EXPECT_TRUE(tray->icon_template);
  p.s.call("main", "set_tray_progress", {{"title", "42%"}});
  EXPECT_EQ(tray->title, std::optional<std::string>("42%"));
  // A null title removes the text altogether, which differs from an empty title.
  p.s.call("main", "set_tray_progress", {{"title", nullptr}});
  EXPECT_FALSE(tray->title.has_value());
  // A missing key is refused with an error that names both the argument and the command.
  EXPECT_EQ(p.s.call("main", "set_tray_icon", json::object())["err"],
            "invalid args `key` for command `set_tray_icon`: command set_tray_icon missing required key key");
  // show_popover answers after the popover is up, also without a rectangle to find.
  EXPECT_EQ(p.s.call("main", "show_popover")["ok"], nullptr);
  EXPECT_TRUE(p.main().visible());
  EXPECT_EQ(p.s.call("main", "hide_popover")["ok"], nullptr);
  EXPECT_FALSE(p.main().visible());
}

TEST(Popover, CommandsWithoutAStatusItemDoNothing) {
  // A bare shell instead of the fixture above, so no `main-tray` item exists when the commands
  // arrive.
  fc::test::RecordingShell s;
  for (auto [cmd, args] : std::initializer_list<std::pair<const char*, json>>{{"set_tray_icon", {{"key", "idle"}}},
                                                                              {"set_tray_dot", {{"style", "needs"}}},
                                                                              {"set_tray_progress", {{"title", "x"}}}})
    EXPECT_EQ(s.call("main", cmd, args)["ok"], nullptr) << cmd;
}
