#pragma once
// Runs one command through the real dispatcher and waits for its answer.
#include <string>

#include "commands/dispatcher.hpp"

namespace fc::test {

struct Invoked {
  bool found = false;  // false: the dispatcher declined the name
  app::CommandResult result{json(nullptr)};
};

Invoked invoke(const std::string& command, const json& args = json::object(), std::string window = "main");

}  // namespace fc::test
