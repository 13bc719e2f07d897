#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commands/dispatcher.hpp"

// The command table: made from the FC_COMMANDS bindings of the features, which are the only
// place a command is added (see commands/command.hpp). tests/app/dispatcher_test.cpp checks that
// the table and the bindings agree: every binding says where it runs, no name is bound twice
// and every name keeps to the name rule.

namespace fc::app {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<CommandInfo> bindings;  // as made, repeats included
  std::unordered_map<std::string, Handler> handlers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The name rule (commands/command.hpp): 7 to 31 characters.
constexpr size_t kShortestName = 7;
constexpr size_t kLongestName = 31;

}  // namespace

CommandRegistrar::CommandRegistrar(std::initializer_list<CommandBinding> bindings) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (const auto& b : bindings) {
    r.bindings.push_back({b.name, b.kind});
    r.handlers[b.name] = b.handler;
  }
}

std::vector<CommandInfo> command_registrations() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.bindings;
}

const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> t;
    for (const auto& b : command_registrations()) {
      if (b.kind == CommandKind::Unset) continue;
      auto same = [&](const CommandInfo& c) { return std::string_view(c.name) == b.name; };
      if (std::find_if(t.begin(), t.end(), same) == t.end()) t.push_back(b);
    }
    std::sort(t.begin(), t.end(),
              [](const CommandInfo& a, const CommandInfo& b) { return std::string_view(a.name) < b.name; });
    return t;
  }();
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  static const std::unordered_map<std::string_view, const CommandInfo*> index = [] {
    std::unordered_map<std::string_view, const CommandInfo*> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

Handler find_handler(std::string_view name) {
  if (!find_command(name)) return {};
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.handlers.find(std::string(name));
  return it == r.handlers.end() ? Handler{} : it->second;
}

}  // namespace fc::app
