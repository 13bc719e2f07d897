#pragma once
// Recursive and flat folder watches over inotify (stands in for FSEvents). One reader thread
// per watcher turns kernel events into path events and hands each to the handler; new
// folders inside a recursive watch are watched as they appear, and a queue overflow is
// reported as a rescan of everything.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace fc::platform {

struct FsEvent {
  enum class Kind {
    Change,  // something at `paths` was created, removed, renamed, written or re-attributed
    Rescan,  // events were lost: everything under the watched folders may have changed
    Lost,    // the watched folder `paths[0]` went away (removed or unmounted); its watch ended
  };
  Kind kind = Kind::Change;
  std::vector<std::string> paths;
  bool created = false;  // Change: the entry was created or moved in
  bool removed = false;  // Change: the entry was removed or moved out
  bool renamed = false;  // Change: the entry was moved (either side)
};

class InotifyTree {
 public:
  using Handler = std::function<void(const FsEvent&)>;

  // Starts the reader thread; the handler runs on it.
  static Result<std::unique_ptr<InotifyTree>> create(Handler handler);
  ~InotifyTree();
  InotifyTree(const InotifyTree&) = delete;
  InotifyTree& operator=(const InotifyTree&) = delete;

  // Watches `root` (and, when recursive, every folder below it). Folders below that cannot
  // be watched are skipped; the error is only for `root` itself.
  Status watch(const std::string& root, bool recursive);
  // Stops watching `root`; nothing happens when it is not watched.
  void unwatch(const std::string& root);
  // `root` is watched and its watch has not been lost.
  bool watching(const std::string& root) const;

 private:
  InotifyTree(int fd, int wake_fd, Handler h);
  void run();
  void add_tree(const std::string& dir, const std::string& root, bool recursive, bool is_root);
  void drop_root_locked(const std::string& root);

  struct Watch {
    std::string path;
    std::set<std::string> roots;
  };
  int fd_;
  int wake_fd_;
  Handler handler_;
  mutable std::mutex mu_;
  std::map<int, Watch> watches_;
  std::map<std::string, bool> roots_;  // root -> recursive
  std::map<uint32_t, std::string> moves_;
  bool limit_logged_ = false;
  std::thread reader_;
};

}  // namespace fc::platform
