#pragma once
// The volumes-root watcher: "drives://changed" (null payload) whenever an entry of the
// volumes root is created, removed or renamed, or a volume is mounted on or unmounted from
// one of its folders, or one volume is swapped for another there (seen by polling the mount
// table, which inotify does not report).
// Bursts are not coalesced.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace fc::watcher {

// One mount sitting directly on a folder of the volumes root, as the watcher tells mounts
// apart: a volume swapped for another at the same folder is a change even when the kernel
// reuses the mount id and loop device, because its file system's UUID differs.
struct MountKey {
  std::string mount_point;
  int id = 0;
  unsigned major = 0, minor = 0;
  std::string source;
  std::string uuid;  // empty when the source is not a device or has none
};
bool operator<(const MountKey& a, const MountKey& b);
bool operator==(const MountKey& a, const MountKey& b);
std::set<MountKey> root_mounts(const std::string& root);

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
