/*
 * Checks the way from a command's name and JSON arguments to its handler and back to a result or
 * an error text. invoke reports separately whether the name was found and whether the command
 * succeeded, so bad arguments to a known command are an error result and not an unknown name. The
 * table is compared with the bindings it is made from, by name and by the kind that says where a
 * command runs. The bytes payload case calls dispatch directly, because it has to set a flag on
 * the call.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "support/invoke.hpp"

using fc::json;
using fc::test::invoke;

TEST(Dispatcher, UnknownNamesAreDeclined) {
  // Names are matched exactly: a trailing space or a capital letter is enough to be declined.
  for (const char* name : {"quit_app ", "Quit_app", "x", "no_such_command_here", ""}) {
    EXPECT_FALSE(invoke(name).found) << name;
  }
  EXPECT_EQ(fc::app::not_found_text("quit_app "), "Command quit_app  not found");
}

// The table is made from the features' FC_COMMANDS bindings alone; this is its check. A
// command added the old way (a table line beside a binding without its kind) fails here by name.
TEST(Dispatcher, TableAndBindingsAgree) {
  using fc::app::CommandKind;
  std::map<std::string, CommandKind> bound;
  for (const auto& b : fc::app::command_registrations()) {
    std::string name = b.name;
    EXPECT_NE(b.kind, CommandKind::Unset) << name << " is bound without where it runs (app::kMain or app::kBackground)";
    // emplace leaves an existing entry alone and reports false, which is how a second binding of a
    // name is noticed.
    EXPECT_TRUE(bound.emplace(name, b.kind).second) << name << " is bound twice";
    // The name rule of commands/command.hpp.
    EXPECT_TRUE(name.size() >= 7 && name.size() <= 31) << name << " is not 7 to 31 characters long";
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
  }
  std::map<std::string, CommandKind> table;
  for (const auto& c : fc::app::command_table()) {
    table.emplace(c.name, c.kind);
    // Compares addresses: the lookup must return the table's own entry and not an equal one
    // elsewhere.
    EXPECT_EQ(fc::app::find_command(c.name), &c) << c.name;
    EXPECT_TRUE(fc::app::find_handler(c.name)) << c.name;
  }
  // Bindings without a kind have already failed above by name; taking them out keeps the
  // comparison below to real differences between the two maps.
  std::erase_if(bound, [](const auto& b) { return b.second == CommandKind::Unset; });
  EXPECT_EQ(table, bound);
  // Two empty maps would be equal, so the comparison alone could pass with no commands at all.
  EXPECT_FALSE(table.empty());
  // ensure_ffmpeg and ensure_ffprobe may download: they run on the pool, not the main thread.
  EXPECT_EQ(fc::app::find_command("ensure_ffmpeg")->kind, CommandKind::Background);
  EXPECT_EQ(fc::app::find_command("ensure_ffprobe")->kind, CommandKind::Background);
  EXPECT_EQ(fc::app::find_command("quit_app")->kind, CommandKind::Main);
}

// One call and the exact error text it must give; a successful call must answer null.
struct ArgCase {
  const char* command;
  json args;
  const char* expect;  // nullptr: success
};

TEST(Dispatcher, ArgumentErrors) {
  const ArgCase cases[] = {
      {"dev_hash_delay",
       {{"ms", -1}},
       "invalid args `ms` for command `dev_hash_delay`: invalid value: integer `-1`, expected u64"},
      {"dev_hash_delay",
       {{"ms", 1.5}},
       "invalid args `ms` for command `dev_hash_delay`: invalid type: floating point `1.5`, expected u64"},
      {"dev_hash_delay", json::object(),
       "invalid args `ms` for command `dev_hash_delay`: command dev_hash_delay missing required key ms"},
      {"dev_hash_delay", {{"ms", 250}}, nullptr},
      {"dev_log",
       {{"line", 42}},
       "invalid args `line` for command `dev_log`: invalid type: integer `42`, expected a string"},
      {"dev_log", {{"line", "anything"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_TRUE(r.found) << c.command;
    if (c.expect) {
      ASSERT_FALSE(r.result.ok()) << c.args.dump();
      EXPECT_EQ(r.result.error(), c.expect);
    } else {
      ASSERT_TRUE(r.result.ok()) << r.result.error();
      EXPECT_TRUE(r.result.value().is_null());
    }
  }
}

TEST(Dispatcher, BytesPayloadIsRefused) {
  fc::app::Call c;
  c.command = "dev_log";
  c.bytes_payload = true;
  std::string got;
  // got is read right after dispatch returns, so the refusal has to be delivered before that. The
  // return value says only that the command exists.
  ASSERT_TRUE(fc::app::dispatch(c, [&](const fc::app::CommandResult& r) { got = r.error(); }));
  EXPECT_EQ(got,
            "invalid args `line` for command `dev_log`: command dev_log expected a value for key line but the IPC "
            "call used a bytes payload");
}

TEST(Dispatcher, BlockingWorkRunsOffTheCallingThread) {
  auto caller = std::this_thread::get_id();
  // The work returns the id of the thread it ran on, and run_blocking passes that result back to
  // the caller.
  auto worker = fc::app::run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(worker, caller);
  EXPECT_EQ(fc::app::run_blocking([] { return 6 * 7; }), 42);
}
