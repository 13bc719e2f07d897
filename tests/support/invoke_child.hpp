#pragma once
// Runs one command in a real fc-invoke child: its answer and the events it printed.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace fc::test {

struct ChildInvoked {
  json answer;               // {"ok": ...} or {"err": ...}
  std::vector<json> events;  // {"event": name, "payload": ...} in the order printed
};

ChildInvoked invoke_child(const std::string& command, const json& args);

}  // namespace fc::test
