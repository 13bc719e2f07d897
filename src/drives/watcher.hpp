#pragma once
// The volumes-root watcher: "drives://changed" (null payload) whenever an entry of the
// volumes root is created, removed or renamed, or a volume is mounted on or unmounted from
// one of its folders (seen by polling the mount table, which inotify does not report).
// Bursts are not coalesced.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace fc::watcher {

// Starts the watcher of the volumes root for the life of the process; called once at
// set-up. Throws std::runtime_error("failed to spawn thread") when its thread cannot start.
void start();

// One watcher with its own thread; the destructor stops it. `start` keeps one for good.
class VolumesWatcher {
 public:
  VolumesWatcher(std::string root, std::chrono::milliseconds mount_poll);
  ~VolumesWatcher();
  VolumesWatcher(const VolumesWatcher&) = delete;
  VolumesWatcher& operator=(const VolumesWatcher&) = delete;

  // False once the thread has ended (the root could not be watched) or was stopped.
  bool running() const { return running_.load(); }

 private:
  void run();
  std::string root_;
  std::chrono::milliseconds poll_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace fc::watcher
