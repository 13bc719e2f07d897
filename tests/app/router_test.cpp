/*
 * Drives a recording shell as its two pages would, by window label, command name and JSON
 * arguments, and compares the answers with expected values or exact error texts. The first tests
 * cover the route from a command name to its handler and the capability check that can refuse it
 * on the way. The last follows events, which wait in the backend until drain() and then show up in
 * its delivered list. That list keeps growing during a test, so later counts include the earlier
 * deliveries.
 */
#include <gtest/gtest.h>

#include "common/events.hpp"
#include "support/recording_shell.hpp"

using fc::json;

namespace {

// Keeps delivery order, so an index into the result tells which event arrived first. Messages
// without an "event" key are passed over.
std::vector<json> events_to(const fc::test::RecordingBackend& b, const std::string& window) {
  std::vector<json> out;
  for (const auto& [w, m] : b.delivered)
    if (w == window && m.contains("event")) out.push_back(m);
  return out;
}

}  // namespace

TEST(Router, EveryGrantedShellCommandHasAHandler) {
  fc::test::RecordingShell s;
  // Walking the capability's own table means that a command granted later without a handler fails
  // here, with its name in the output.
  for (const auto& [name, grants] : s.ctx->capability.allowed) EXPECT_TRUE(s.host.has_plugin_command(name)) << name;
}

TEST(Router, CapabilityRefusalsAndAppCommands) {
  fc::test::RecordingShell s;
  s.host.create_configured_windows();
  struct Case {
    const char* window;
    const char* cmd;
    json args;
    json ok;          // expected value, when err is empty
    const char* err;  // expected error text
  };
  // The rows share one shell and run from top to bottom. The inner_size row expects the 380 by 300
  // that the set_size row before it passes, so keep those two in order.
  const Case cases[] = {
      {"main", "plugin:window|hide", json::object(), nullptr, "Command plugin:window|hide not allowed by ACL"},
      {"library", "plugin:window|hide", json::object(), nullptr, "Command plugin:window|hide not allowed by ACL"},
      {"main",
       "plugin:opener|open_path",
       {{"path", "/x/FC-DR-1.pdf"}},
       nullptr,
       "Command plugin:opener|open_path not allowed by ACL"},
      {"library", "plugin:opener|open_path", {{"path", "/x/FC-DR-1.pdf"}}, nullptr, ""},
      {"library",
       "plugin:opener|open_path",
       {{"path", "/x/other.pdf"}},
       nullptr,
       "Not allowed to open path /x/other.pdf"},
      {"main",
       "plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       nullptr,
       "Not allowed to open url file:///etc/passwd"},
      {"main", "plugin:opener|open_url", {{"url", "https://fennelcrag.com/help"}}, nullptr, ""},
      {"library", "plugin:autostart|enable", json::object(), nullptr,
       "Command plugin:autostart|enable not allowed by ACL"},
      {"main", "plugin:app|version", json::object(), "1.0.37", ""},
      {"main", "plugin:window|set_size", {{"value", {{"width", 380}, {"height", 300}}}}, nullptr, ""},
      {"main", "plugin:window|inner_size", json::object(), {{"width", 380.0}, {"height", 300.0}}, ""},
      {"main", "plugin:nosuch|thing", json::object(), nullptr, "Command plugin:nosuch|thing not allowed by ACL"},
      // App commands are never tested against the capability.
      {"main", "Quit_app", json::object(), nullptr, "Command Quit_app not found"},
      {"library", "plugin_window_hide", json::object(), nullptr, "Command plugin_window_hide not found"},
      {"library", "dev_hash_delay", {{"ms", 250}}, nullptr, ""},
      {"main",
       "dev_hash_delay",
       {{"ms", -1}},
       nullptr,
       "invalid args `ms` for command `dev_hash_delay`: invalid value: integer `-1`, expected u64"},
      {"library", "notification_permission", json::object(), "notBundled", ""},
  };
  for (const auto& c : cases) {
    json a = s.call(c.window, c.cmd, c.args);
    // The lookups below need an object: value() throws on other JSON types.
    ASSERT_TRUE(a.is_object()) << c.cmd << " got no answer";
    if (*c.err) {
      EXPECT_EQ(a.value("err", json("<none>")), c.err) << c.cmd << " from " << c.window;
    } else {
      // Without this check a refused command could pass, because a["ok"] on a missing key inserts
      // null, and null is what many rows expect.
      ASSERT_TRUE(a.contains("ok")) << c.cmd << ": " << a.dump();
      EXPECT_EQ(a["ok"], c.ok) << c.cmd;
    }
  }
  // The opener admitted the report PDF and the https address, and recorded them.
  int opened = 0;
  // rfind with position 0 is a starts-with test, and its result adds 0 or 1. The two admitted rows
  // make 2, so a refused open that was recorded would show up here.
  for (const auto& r : s.host.recorded()) opened += r["command"].get<std::string>().rfind("plugin:opener|", 0) == 0;
  EXPECT_EQ(opened, 2);
}

TEST(EventBus, PageEventsReachBothPagesAndNativeEventsReachEveryListener) {
  fc::test::RecordingShell s;
  s.host.create_configured_windows();
  ASSERT_EQ(s.call("main", "plugin:event|listen", {{"event", "agent://scan-started"}, {"handler", 11}})["ok"], 11);
  ASSERT_EQ(s.call("library", "plugin:event|listen", {{"event", "agent://scan-started"}, {"handler", 4}})["ok"], 4);
  ASSERT_EQ(s.call("library", "plugin:event|listen", {{"event", "drives://changed"}, {"handler", 5}})["ok"], 5);
  json native_seen;
  s.host.listen("agent://scan-started", [&](const json& p) { native_seen = p; });

  s.call("library", "plugin:event|emit", {{"event", "agent://scan-started"}, {"payload", {{"driveId", "d1"}}}});
  s.backend.drain();
  auto main_ev = events_to(s.backend, "main");
  auto lib_ev = events_to(s.backend, "library");
  ASSERT_EQ(main_ev.size(), 1u);
  EXPECT_EQ(main_ev[0], json({{"event", "agent://scan-started"}, {"payload", {{"driveId", "d1"}}}, {"ids", {11}}}));
  ASSERT_EQ(lib_ev.size(), 1u);
  EXPECT_EQ(lib_ev[0]["ids"], json({4}));
  EXPECT_EQ(native_seen["driveId"], "d1");

  // emit_to reaches one window only; a native event from any thread reaches its listeners.
  s.call("main", "plugin:event|emit_to", {{"target", "library"}, {"event", "drives://changed"}, {"payload", 1}});
  fc::events::set_sink([&](std::string_view n, const json& p) { s.host.emit(n, p); });
  // The join ends the emitting thread before the sink is cleared, so the sink and the shell it
  // refers to are still there when the event passes through.
  std::thread([] { fc::events::emit("drives://changed", json{{"n", 2}}); }).join();
  fc::events::set_sink(nullptr);
  s.backend.drain();
  lib_ev = events_to(s.backend, "library");
  // One scan-started event from before, the emit_to payload and the native event make three.
  ASSERT_EQ(lib_ev.size(), 3u);
  EXPECT_EQ(lib_ev[1]["payload"], 1);
  EXPECT_EQ(lib_ev[2]["payload"]["n"], 2);
  EXPECT_EQ(events_to(s.backend, "main").size(), 1u);

  // After unlisten the page hears no more.
  s.call("main", "plugin:event|unlisten", {{"event", "agent://scan-started"}, {"eventId", 11}});
  s.call("library", "plugin:event|emit", {{"event", "agent://scan-started"}, {"payload", nullptr}});
  s.backend.drain();
  // Handler 11 was the main page's one listener for this event, so its count stays at 1, while the
  // library's handler 4 still hears it and goes from 3 to 4.
  EXPECT_EQ(events_to(s.backend, "main").size(), 1u);
  EXPECT_EQ(events_to(s.backend, "library").size(), 4u);
}
