#pragma once
// A shell for tests: the real host and plugins over a backend that keeps everything in
// memory and records what the agent asked of it, with the app folders in a temporary folder.
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/core/host.hpp"
#include "support/tempdir.hpp"

namespace fc::test {

class RecordingBackend final : public shell::LoopBackend {
 public:
  const char* name() const override { return "recording"; }
  void deliver(const std::string& window, const std::string& text) override;
  void quit(int code) override;
  void activation_policy_changed(shell::ActivationPolicy p) override { policies.push_back(p); }

  // Messages delivered to each window's page, parsed.
  std::vector<std::pair<std::string, json>> delivered;
  std::vector<int> quits;
  std::vector<shell::ActivationPolicy> policies;

  // The answer delivered to a window for a call id; null json when none arrived.
  json answer_for(const std::string& window, uint64_t id) const;
};

struct RecordingShell {
  RecordingShell();
  ~RecordingShell();

  // Sends one call from a window's page and runs the main loop until it is answered.
  json call(const std::string& window, const std::string& cmd, const json& args = json::object());

  TempDir dir;
  ScopedEnv data_home, state_home, cache_home;
  std::unique_ptr<config::AppContext> ctx;
  RecordingBackend backend;
  shell::Host host;
  uint64_t next_id = 1;
};

}  // namespace fc::test
