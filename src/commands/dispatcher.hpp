#pragma once
// The one dispatcher of app commands. The shell hands it every app command of either page;
// it looks the name up in the command table (made from the features' FC_COMMANDS bindings),
// takes the arguments, runs the handler on the calling (main) thread or as a background task,
// and answers exactly once.
#include <functional>
#include <future>
#include <string_view>
#include <type_traits>

#include "commands/command.hpp"
#include "common/task_pool.hpp"

namespace fc::app {

struct CommandInfo {
  const char* name;
  CommandKind kind;
};

// Every command name and where it runs, in name order: the FC_COMMANDS bindings that say where
// they run (CommandKind). Made on first use, after the static initialisers bound them.
const std::vector<CommandInfo>& command_table();
// nullptr when the name is not a command (exact, case-sensitive).
const CommandInfo* find_command(std::string_view name);
// Every binding as FC_COMMANDS made it, in the order made, a name bound twice or without its
// kind included: what the table's check compares with the table.
std::vector<CommandInfo> command_registrations();
// The handler bound to a name of the table; empty when there is none.
Handler find_handler(std::string_view name);

// Takes the result by value, so a large answer is moved, never copied.
using Answer = std::function<void(CommandResult)>;

// Returns false, without answering, for an unknown name or one whose handler is not part of
// this build; the shell then answers "Command <name> not found". Otherwise takes the call and
// answers it once: before returning for main-thread commands, from a background task for the
// others.
bool dispatch(Call call, Answer answer);

// The shell's text for a declined call.
std::string not_found_text(std::string_view name);

// Waits until every background task started so far has answered (fc-invoke, tests).
void wait_background_idle();

// The blocking pool beside the task pool: a background command hands work that blocks on
// disks, devices or child processes to it and waits for the result.
TaskPool& blocking_pool();

template <class F>
auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto done = task.get_future();
  blocking_pool().post([&task] { task(); });
  return done.get();
}

}  // namespace fc::app
