/*
 * One background thread merges two sources of news about the volumes root into the same event:
 * inotify reports, which a callback puts in a queue, and the mount table, read again on each pass
 * and compared with the last reading. A pass starts when a report arrives or the poll period runs
 * out. The destructor sets a flag that the loop tests once per pass, so joining can take about one
 * period.
 */
#include "drives/watcher.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>

#include "common/app_dirs.hpp"
#include "common/events.hpp"
#include "platform/blkid_info.hpp"
#include "platform/inotify_tree.hpp"
#include "platform/mountinfo.hpp"

namespace fc::watcher {
namespace fs = std::filesystem;

bool operator<(const MountKey& a, const MountKey& b) {
  return std::tie(a.mount_point, a.id, a.major, a.minor, a.source, a.uuid) <
         std::tie(b.mount_point, b.id, b.major, b.minor, b.source, b.uuid);
}
bool operator==(const MountKey& a, const MountKey& b) { return !(a < b) && !(b < a); }

std::set<MountKey> root_mounts(const std::string& root) {
  std::set<MountKey> out;
  fs::path r = fs::path(root).lexically_normal();
  // "/media/x/" has an empty last component and would never equal the parent of "/media/x/disk";
  // dropping it gives "/media/x".
  if (!r.has_filename() && r != r.root_path()) r = r.parent_path();
  for (const auto& e : platform::read_mountinfo()) {
    fs::path m(e.mount_point);
    if (m.parent_path() != r) continue;
    MountKey k{e.mount_point, e.id, e.major, e.minor, e.source, {}};
    // The kernel hands a freed mount id and loop device to the next mount, so a volume swapped
    // for another at the same folder can look the same but for its file system's UUID.
    if (e.source.compare(0, 5, "/dev/") == 0) k.uuid = platform::probe_fs(e.source).uuid.value_or("");
    out.insert(std::move(k));
  }
  return out;
}

VolumesWatcher::VolumesWatcher(std::string root, std::chrono::milliseconds mount_poll)
    : root_(std::move(root)), poll_(mount_poll) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

VolumesWatcher::~VolumesWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void VolumesWatcher::run() {
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<platform::FsEvent> q;
  };
  // The callback holds its own reference, so the queue lives as long as the callback does.
  auto ch = std::make_shared<Channel>();
  auto w = platform::InotifyTree::create([ch](const platform::FsEvent& e) {
    {
      std::lock_guard lk(ch->mu);
      ch->q.push_back(e);
    }
    ch->cv.notify_one();
  });
  if (!w || !(*w)->watch(root_, false)) {
    running_ = false;
    return;
  }
  auto mounts = root_mounts(root_);
  while (!stop_) {
    std::deque<platform::FsEvent> got;
    {
      std::unique_lock lk(ch->mu);
      ch->cv.wait_for(lk, poll_, [&] { return !ch->q.empty(); });
      // Taking the whole queue at once lets the events be emitted without holding the lock the
      // callback needs.
      got.swap(ch->q);
    }
    for (const auto& e : got) {
      bool changed = e.kind == platform::FsEvent::Kind::Rescan ||
                     (e.kind == platform::FsEvent::Kind::Change && (e.created || e.removed || e.renamed));
      if (changed) events::emit("drives://changed", nullptr);
    }
    // Compared independently of the reports above, so a new folder that is then mounted on can
    // announce twice.
    auto now = root_mounts(root_);
    if (now != mounts) {
      mounts = std::move(now);
      events::emit("drives://changed", nullptr);
    }
  }
  running_ = false;
}

void start() {
  static std::once_flag once;
  // If the constructor throws, the flag stays unset and a later call tries again.
  std::call_once(once, [] {
    // Lives until the process ends.
    new VolumesWatcher(dirs::volumes_root(), std::chrono::milliseconds(1000));
  });
}

}  // namespace fc::watcher
