#pragma once
// The chosen-volume watcher: the pages name the volumes to watch; file changes on them are
// gathered per volume, filtered of system clutter and of the agent's own unfinished copies,
// and announced as "volume://changed" {mount} once a volume is quiet for 1.2 s (or 5 s after
// its first unannounced change). Nothing is announced while a backup copy or restore runs
// (COPY_GEN non-zero); the changes wait and are announced after it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::volwatch {

struct VolumeChanged {
  std::string mount;  // the watched path, made valid UTF-8
};
void to_json(json& j, const VolumeChanged& v);

// Replaces the watched set with `paths` (each must pass the volume-folder check); answers
// the paths really watched. The watcher and its pump start on the first non-empty call.
Result<std::vector<std::string>> watch_volumes(const std::vector<std::string>& paths);

// Stops watching `path` (an eject lets go of its volume first).
void release(const std::string& path);

// ---- the pump's rules, separate from its thread ----

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kQuiet{1200};
inline constexpr std::chrono::seconds kMaxDelay{5};
inline constexpr std::chrono::milliseconds kPendingWake{250};
inline constexpr std::chrono::seconds kIdleWake{3600};

// The longest watched path that contains `path`, comparing whole components.
std::optional<std::string> mount_of(const std::string& path, const std::vector<std::string>& mounts);
// A changed path (relative to its mount) that announces nothing.
bool ignored_change(const std::string& relative);

class PendingChanges {
 public:
  // A change at `paths` (all paths of the mount list when `rescan` and no paths).
  void note(const std::vector<std::string>& paths, bool rescan, const std::vector<std::string>& mounts,
            Clock::time_point now);
  // The mounts due for announcement, taken out of the pending map; none while a copy runs.
  std::vector<std::string> take_due(Clock::time_point now, bool copy_running);
  bool empty() const { return pending_.empty(); }

 private:
  void mark(const std::string& mount, Clock::time_point now);
  struct Times {
    Clock::time_point first, last;
  };
  std::map<std::string, Times> pending_;
};

}  // namespace fc::volwatch
