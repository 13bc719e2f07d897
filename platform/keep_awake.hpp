#pragma once
// The system side of keep-awake. On macOS a process activity plus a "caffeinate" child keep
// the machine and its disks from idle sleep; on Linux one logind inhibitor ("idle:sleep")
// does both, held by a child process for as long as the hold lasts. The child waits on this
// process's id, so it also ends when the agent exits without releasing.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace fc::platform {

class KeepAwakeSystem {
 public:
  virtual ~KeepAwakeSystem() = default;
  // Begins a system activity with the given reason; its token, or none when it cannot be made.
  virtual std::optional<uint64_t> begin_activity(const std::string& reason) = 0;
  virtual void end_activity(uint64_t token) = 0;
  // Starts the keep-awake child; its process id, or the error why it could not start (a child
  // that gives up within its first moments counts as not started).
  virtual Result<pid_t> spawn_child() = 0;
  // True while the child has not exited (a non-blocking wait; an exited child is reaped).
  virtual bool child_running(pid_t pid) = 0;
  // Kills the child and waits for it; errors are ignored.
  virtual void kill_child(pid_t pid) = 0;
};

// The Linux implementation: no separate activity (the inhibitor covers it), and the child
//   systemd-inhibit --what=idle:sleep --who=<app> --why=<reason> --mode=block
//                   tail --pid=<this process> -f /dev/null
// in a process group of its own, so killing it releases the inhibitor and ends the waiter.
std::unique_ptr<KeepAwakeSystem> make_linux_keep_awake();

}  // namespace fc::platform
