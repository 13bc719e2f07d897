#pragma once
// The focus guard: when a permission prompt takes the front while the library window is open
// and then hands the front to another application, the library window is brought back.

#include <atomic>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace fc::shell {
class Host;
}

namespace fc::focus_guard {

// True while a watcher thread runs; false again when its thread could not start.
extern std::atomic<bool> WATCHING;

enum class Front { Ours = 0, PermissionPrompt = 1, OtherApp = 2, Unreadable = 3 };

// The prompt applications' identifiers, with "FC_FOCUS_GUARD_AGENT" when it is set.
std::vector<std::string> prompt_identifiers();
Front classify(const platform::FrontApp& front, const std::vector<std::string>& prompts);

// The watcher's decisions, poll by poll.
class Watch {
 public:
  enum class Step { Continue, Stop, Restore };
  Step next(Front front);
  bool prompt_seen() const { return prompt_seen_; }

 private:
  bool prompt_seen_ = false;
  int ours_ = 0;
};

// Starts the watcher when the library window is on screen and none runs (at most one).
void arm(shell::Host& app);

}  // namespace fc::focus_guard
