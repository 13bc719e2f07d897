/*
 * Follows folders through one inotify descriptor and reports their changes to a handler. Each
 * kernel watch descriptor maps to a folder path and the set of roots that want it, so overlapping
 * roots share watches. Callers change these tables under mu_, and the reader thread uses the same
 * lock to translate a batch of kernel events, extend or drop watches and collect the results. It
 * hands the results over only after unlocking.
 */
#include "platform/inotify_tree.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/log.hpp"

namespace fc::platform {

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// True for dir itself and for paths below it. The slash test keeps siblings apart: with dir "/a",
// "/a/b" matches but "/ab" does not.
bool under(const std::string& p, const std::string& dir) {
  return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}
}  // namespace

Result<std::unique_ptr<InotifyTree>> InotifyTree::create(Handler handler) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so the eventfd failure is saved first.
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  std::unique_ptr<InotifyTree> t(new InotifyTree(fd, wake, std::move(handler)));
  // The thread starts only once the object is fully built, because run uses its descriptors and
  // handler at once.
  t->reader_ = std::thread([p = t.get()] { p->run(); });
  return t;
}

InotifyTree::InotifyTree(int fd, int wake_fd, Handler h) : fd_(fd), wake_fd_(wake_fd), handler_(std::move(h)) {}

// Writing to the eventfd wakes poll, and the join must come before the descriptors close because
// the reader still uses them. The object must not be destroyed from inside the handler, which
// would make the reader join itself.
InotifyTree::~InotifyTree() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

// Adds a watch on dir for root and, when recursive, on the folders below. The caller holds mu_.
// The watch is set before the folder is listed, so a subfolder created in between shows up in the
// listing, as an event, or both.
void InotifyTree::add_tree(const std::string& dir, const std::string& root, bool recursive, bool is_root) {
  // A root may itself be a symbolic link to a folder. Below it, links and non-folders are refused,
  // which keeps the walk inside the tree and out of link cycles.
  uint32_t mask = kMask | (is_root ? 0 : (IN_ONLYDIR | IN_DONT_FOLLOW));
  int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd < 0) {
    if (errno == ENOSPC && !limit_logged_) {
      limit_logged_ = true;
      log::warn(log::kApp, "[watcher] the system's limit of folder watches is reached; changes in " + dir +
                               " and further folders go unnoticed (raise fs.inotify.max_user_watches)");
    }
    return;
  }
  // The kernel returns the same descriptor for a folder that is already watched, so this entry may
  // exist under another root. Its path then stays, unless dir is itself a root, whose spelling
  // must match for the loss check in run.
  auto& w = watches_[wd];
  if (w.path.empty() || is_root) w.path = dir;
  w.roots.insert(root);
  if (!recursive) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first so that the folder is closed before the recursion, which keeps one
  // folder open at a time however deep the tree is.
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string child = dir + "/" + e->d_name;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems give no type in the listing. lstat rather than stat keeps a link to a
    // folder from counting as one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subs.push_back(child);
  }
  ::closedir(d);
  for (const auto& s : subs) add_tree(s, root, true, false);
}

Status InotifyTree::watch(const std::string& root, bool recursive) {
  std::lock_guard lk(mu_);
  // A root already watched succeeds unchanged, even when the recursive flag differs.
  if (roots_.count(root)) return {};
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(root + " is not a folder.");
  // add_tree returns no error, so this first call is what tells the caller that the root cannot be
  // watched. The repeat in add_tree gets the same descriptor.
  int probe = ::inotify_add_watch(fd_, root.c_str(), kMask);
  if (probe < 0) return err(os_error_text(errno));
  roots_[root] = recursive;
  add_tree(root, root, recursive, true);
  return {};
}

// Needs mu_ held. A watch is removed only when its last root goes: with "/a" and "/a/b" both
// watched, dropping "/a" keeps the watch on "/a/b".
void InotifyTree::drop_root_locked(const std::string& root) {
  roots_.erase(root);
  for (auto it = watches_.begin(); it != watches_.end();) {
    it->second.roots.erase(root);
    if (it->second.roots.empty()) {
      ::inotify_rm_watch(fd_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyTree::unwatch(const std::string& root) {
  std::lock_guard lk(mu_);
  if (roots_.count(root)) drop_root_locked(root);
}

bool InotifyTree::watching(const std::string& root) const {
  std::lock_guard lk(mu_);
  return roots_.count(root) != 0;
}

void InotifyTree::run() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    // Filled under the lock and delivered after it, so the handler can call watch or unwatch
    // without a deadlock.
    std::vector<FsEvent> out;
    {
      std::lock_guard lk(mu_);
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in length: ev->len counts the name and its padding.
        p += sizeof(inotify_event) + ev->len;
        // An overflow record belongs to no watch, so it must be handled before the lookup.
        if (ev->mask & IN_Q_OVERFLOW) {
          out.push_back(FsEvent{FsEvent::Kind::Rescan, {}});
          continue;
        }
        auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        Watch& w = it->second;
        if (ev->mask & IN_IGNORED) {
          // The watch ended: the folder was removed or its file system unmounted.
          std::string gone = w.path;
          std::vector<std::string> lost;
          // Only a root that is the vanished folder itself is lost. Roots higher up just lose this
          // one subfolder.
          for (const auto& root : w.roots)
            if (root == gone) lost.push_back(root);
          watches_.erase(it);
          for (const auto& root : lost) {
            drop_root_locked(root);
            out.push_back(FsEvent{FsEvent::Kind::Lost, {root}});
          }
          continue;
        }
        if (ev->mask & IN_UNMOUNT) continue;  // the IN_IGNORED that follows ends the watch
        std::string path = w.path;
        // An event about the watched folder itself carries no name, so its path stands alone.
        if (ev->len > 0 && ev->name[0]) path += std::string("/") + ev->name;
        FsEvent fe;
        fe.paths.push_back(path);
        fe.created = ev->mask & (IN_CREATE | IN_MOVED_TO);
        fe.removed = ev->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF);
        fe.renamed = ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF);
        if (ev->mask & IN_ISDIR) {
          // The cookie links the two halves of a rename, and the old path waits here for the
          // matching IN_MOVED_TO.
          if (ev->mask & IN_MOVED_FROM) moves_[ev->cookie] = path;
          if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
            auto mv = (ev->mask & IN_MOVED_TO) ? moves_.find(ev->cookie) : moves_.end();
            if (mv != moves_.end()) {
              // A folder moved inside the watched trees: its watches keep their descriptors.
              for (auto& [wd, ww] : watches_)
                if (under(ww.path, mv->second)) ww.path = path + ww.path.substr(mv->second.size());
              moves_.erase(mv);
            } else {
              // A new folder, or one moved in from outside, is walked to the bottom for each
              // recursive root, since it may already hold subfolders.
              std::set<std::string> roots = w.roots;
              for (const auto& root : roots)
                if (roots_.count(root) && roots_[root]) add_tree(path, root, true, false);
            }
          }
        }
        // A folder moved out of the trees never gets its second half, so leftovers are cleared to
        // bound the map.
        if (moves_.size() > 1024) moves_.clear();
        out.push_back(std::move(fe));
      }
    }
    for (const auto& e : out) handler_(e);
  }
}

}  // namespace fc::platform
