#pragma once
// A landing file layer that passes every call to the real one but can fail any single call
// on demand (a chosen errno on the n-th matching call of one step), ignore the calls of a step
// while answering success, or run a hook just before a
// step (to flip a byte on the disk, swap a file, fill the disk or unmount it). Calls are
// matched by the path they touch, also for descriptor calls (the path the descriptor was
// opened with). Thread-safe.
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/landing_fs.hpp"

namespace fc::test {

enum class Op {
  OpenRead,
  CreateExcl,
  Fstat,
  Stat,
  Lstat,
  Read,
  Write,
  FullFsync,
  Close,
  Unlink,
  Mkdirs,
  Realpath,
  SetXattr,
  RemoveXattr,
  RenameNoReplace,
  RenameExchange,
  RenamePlain,
  Link,
  DropCache,
  OpenReadBack,
  ReadBack,
  CopyMetadata,
  SetMtime,
  Count
};

inline const char* op_name(Op op) {
  static const char* names[] = {
      "open_read",        "create_excl",     "fstat",        "stat",   "lstat",      "read",           "write",
      "full_fsync",       "close",           "unlink",       "mkdirs", "realpath",   "set_xattr",      "remove_xattr",
      "rename_noreplace", "rename_exchange", "rename_plain", "link",   "drop_cache", "open_read_back", "read_back",
      "copy_metadata",    "set_mtime"};
  return names[static_cast<int>(op)];
}

class FaultFs : public platform::LandingFs {
 public:
  explicit FaultFs(platform::LandingFs& base = platform::real_landing_fs()) : base_(base) {}

  // Fails matching calls number skip+1 .. skip+times of `op` with `err`. A call matches when
  // its path (or the second path of a two-path call) contains `path_has`.
  void fail(Op op, int err, std::string path_has = "", int skip = 0, int times = INT_MAX) {
    std::lock_guard lk(mu_);
    rules_.push_back({op, std::move(path_has), err, skip, times, 0});
  }
  // Answers matching calls of `op` with success without doing them, as a file system that
  // takes a request and ignores it (a modification time that is never kept).
  void ignore(Op op, std::string path_has = "") {
    std::lock_guard lk(mu_);
    ignored_.push_back({op, std::move(path_has)});
  }
  // Runs `hook` (with the call's first path) before the matching calls of `op`; `once` runs it
  // for the first matching call only.
  void before(Op op, std::function<void(const std::string&)> hook, std::string path_has = "", bool once = true) {
    std::lock_guard lk(mu_);
    hooks_.push_back({op, std::move(path_has), std::move(hook), once, false});
  }
  int calls(Op op) {
    std::lock_guard lk(mu_);
    return counts_[static_cast<int>(op)];
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  int open_read(const std::string& p, int& fd) override {
    if (int e = enter(Op::OpenRead, p)) return e;
    int rc = base_.open_read(p, fd);
    if (!rc) remember(fd, p);
    return rc;
  }
  int create_excl(const std::string& p, mode_t m, int& fd) override {
    if (int e = enter(Op::CreateExcl, p)) return e;
    int rc = base_.create_excl(p, m, fd);
    if (!rc) remember(fd, p);
    return rc;
  }
  int fstat(int fd, struct stat& st) override {
    return pass(Op::Fstat, path_of(fd), [&] { return base_.fstat(fd, st); });
  }
  int stat(const std::string& p, struct stat& st) override {
    return pass(Op::Stat, p, [&] { return base_.stat(p, st); });
  }
  int lstat(const std::string& p, struct stat& st) override {
    return pass(Op::Lstat, p, [&] { return base_.lstat(p, st); });
  }
  int read(int fd, void* b, size_t n, size_t& got) override {
    return pass(Op::Read, path_of(fd), [&] { return base_.read(fd, b, n, got); });
  }
  int write_all(int fd, const void* b, size_t n) override {
    return pass(Op::Write, path_of(fd), [&] { return base_.write_all(fd, b, n); });
  }
  int full_fsync(int fd, const std::string& p) override {
    return pass(Op::FullFsync, p, [&] { return base_.full_fsync(fd, p); });
  }
  int close(int fd) override {
    std::string p = path_of(fd);
    int injected = enter(Op::Close, p);
    // Forgotten while still open, so a descriptor another thread opens under the same number
    // keeps its path; released even when the call is failed.
    forget(fd);
    int rc = base_.close(fd);
    return injected ? injected : rc;
  }
  int unlink(const std::string& p) override {
    return pass(Op::Unlink, p, [&] { return base_.unlink(p); });
  }
  int mkdirs(const std::string& p) override {
    return pass(Op::Mkdirs, p, [&] { return base_.mkdirs(p); });
  }
  int realpath(const std::string& p, std::string& out) override {
    return pass(Op::Realpath, p, [&] { return base_.realpath(p, out); });
  }
  int set_xattr(int fd, const std::string& n, const std::string& v) override {
    return pass(Op::SetXattr, path_of(fd), [&] { return base_.set_xattr(fd, n, v); });
  }
  int remove_xattr(const std::string& p, const std::string& n) override {
    return pass(Op::RemoveXattr, p, [&] { return base_.remove_xattr(p, n); });
  }
  int rename_noreplace(const std::string& a, const std::string& b) override {
    return pass(
        Op::RenameNoReplace, a, [&] { return base_.rename_noreplace(a, b); }, b);
  }
  int rename_exchange(const std::string& a, const std::string& b) override {
    return pass(
        Op::RenameExchange, a, [&] { return base_.rename_exchange(a, b); }, b);
  }
  int rename_plain(const std::string& a, const std::string& b) override {
    return pass(
        Op::RenamePlain, a, [&] { return base_.rename_plain(a, b); }, b);
  }
  int link(const std::string& a, const std::string& b) override {
    return pass(
        Op::Link, a, [&] { return base_.link(a, b); }, b);
  }
  int start_writeback(int fd, uint64_t off, uint64_t n) override { return base_.start_writeback(fd, off, n); }
  int drop_cache(int fd) override {
    return pass(Op::DropCache, path_of(fd), [&] { return base_.drop_cache(fd); });
  }
  int open_read_back(const std::string& p, platform::ReadBackFile& f) override {
    if (int e = enter(Op::OpenReadBack, p)) return e;
    int rc = base_.open_read_back(p, f);
    if (!rc) remember(f.fd, p);
    return rc;
  }
  int read_back(platform::ReadBackFile& f, char* b, size_t n, size_t& got) override {
    return pass(Op::ReadBack, path_of(f.fd), [&] { return base_.read_back(f, b, n, got); });
  }
  int copy_metadata(const std::string& a, const std::string& b, const std::string& skip) override {
    return pass(
        Op::CopyMetadata, a, [&] { return base_.copy_metadata(a, b, skip); }, b);
  }
  int set_mtime(const std::string& p, const struct timespec& t) override {
    return pass(Op::SetMtime, p, [&] { return base_.set_mtime(p, t); });
  }

 private:
  struct Rule {
    Op op;
    std::string path_has;
    int err, skip, times, seen;
  };
  struct Hook {
    Op op;
    std::string path_has;
    std::function<void(const std::string&)> fn;
    bool once, done;
  };

  static bool matches(const std::string& want, const std::string& a, const std::string& b) {
    return want.empty() || a.find(want) != std::string::npos || (!b.empty() && b.find(want) != std::string::npos);
  }

  // Counts the call, runs its hooks and answers the injected error (0: go on).
  int enter(Op op, const std::string& p, const std::string& p2 = {}) {
    std::vector<std::function<void(const std::string&)>> run;
    int injected = 0;
    {
      std::lock_guard lk(mu_);
      ++counts_[static_cast<int>(op)];
      log_.push_back(std::string(op_name(op)) + " " + p);
      for (auto& h : hooks_)
        if (h.op == op && !(h.once && h.done) && matches(h.path_has, p, p2)) {
          h.done = true;
          run.push_back(h.fn);
        }
      for (auto& r : rules_)
        if (r.op == op && matches(r.path_has, p, p2)) {
          int n = r.seen++;
          if (!injected && n >= r.skip && n - r.skip < r.times) injected = r.err;
        }
    }
    for (auto& f : run) f(p);
    return injected;
  }
  template <class F>
  int pass(Op op, const std::string& p, F&& f, const std::string& p2 = {}) {
    if (int e = enter(op, p, p2)) return e;
    if (is_ignored(op, p, p2)) return 0;
    return f();
  }
  bool is_ignored(Op op, const std::string& p, const std::string& p2) {
    std::lock_guard lk(mu_);
    for (const auto& [o, has] : ignored_)
      if (o == op && matches(has, p, p2)) return true;
    return false;
  }
  void remember(int fd, const std::string& p) {
    std::lock_guard lk(mu_);
    fds_[fd] = p;
  }
  void forget(int fd) {
    std::lock_guard lk(mu_);
    fds_.erase(fd);
  }
  std::string path_of(int fd) {
    std::lock_guard lk(mu_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
  }

  platform::LandingFs& base_;
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Hook> hooks_;
  std::vector<std::pair<Op, std::string>> ignored_;
  std::map<int, std::string> fds_;
  int counts_[static_cast<int>(Op::Count)] = {};
  std::vector<std::string> log_;
};

// Installs a layer for the life of the object.
class ScopedLandingFs {
 public:
  explicit ScopedLandingFs(platform::LandingFs& fs) { platform::set_landing_fs(&fs); }
  ~ScopedLandingFs() { platform::set_landing_fs(nullptr); }
  ScopedLandingFs(const ScopedLandingFs&) = delete;
  ScopedLandingFs& operator=(const ScopedLandingFs&) = delete;
};

}  // namespace fc::test
