/*
 * Starts child processes in two ways. run_process forks, feeds and reads the child through three
 * pipes in one poll loop, and returns when the child is reaped. spawn_child uses posix_spawn and
 * hands a running child to the caller, who follows up with try_reap_child or kill_and_reap_child.
 * Both look the program up with find_on_path and put the child in a process group whose id is its
 * pid, which is what lets a kill of -pid reach its descendants in that group.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/atomic_file.hpp"

extern char** environ;

namespace fc {

// A name with a slash bypasses the search and is only tested for execute permission. Otherwise the
// first match in PATH order wins.
std::optional<std::string> find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that a trailing colon still yields its empty last entry: "/bin:"
  // tries /bin and then the current directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    // Directories carry execute bits too, so the regular-file test is needed beside access.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Owns one descriptor and closes it on scope exit; -1 means none. Pass it by reference, since a
// copy would close the same number again. To give the descriptor away, set fd to -1 without
// calling reset.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Forks and execs `prog` with the three descriptors as its standard streams, in a process
// group of its own. The child's exec failure comes back through a close-on-exec pipe.
Result<int> fork_exec(const std::string& prog, std::vector<std::string> args, char** envp, int in_fd, int out_fd,
                      int err_fd, const std::optional<std::string>& cwd, int nice_increment) {
  // Built before the fork, because allocating in the child of a threaded process can deadlock on a
  // lock another thread held. The pointers refer to the strings in args, which must stay unchanged
  // until exec.
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  int exec_p[2];
  if (::pipe2(exec_p, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd exec_r{exec_p[0]}, exec_w{exec_p[1]};
  pid_t pid = ::fork();
  if (pid < 0) return err(os_error_text(errno));
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::setpgid(0, 0);
    if (cwd && ::chdir(cwd->c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    if (nice_increment) (void)!::nice(nice_increment);
    if (envp) ::execve(prog.c_str(), argp.data(), envp);
    else ::execv(prog.c_str(), argp.data());
    int e = errno;
    (void)!::write(exec_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  // The parent's write end has to go first, or the read below would never see end of file after a
  // successful exec.
  exec_w.reset();
  int exec_errno = 0;
  ssize_t got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
  // A whole int arrives only when chdir or exec failed. A successful exec closes the pipe and the
  // read gives 0. The failed child is about to exit, so it is reaped here and the caller gets no
  // pid.
  if (got == sizeof exec_errno) {
    int st;
    ::waitpid(pid, &st, 0);
    return err(os_error_text(exec_errno));
  }
  return static_cast<int>(pid);
}

}  // namespace

// On success the caller owns both the pid and the pipe end in `out`. The child inherits this
// process's environment and working directory.
Result<Child> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return err("no program given");
  auto prog = find_on_path(argv[0]);
  if (!prog) return err(os_error_text(ENOENT));
  Fd null_fd{::open("/dev/null", O_RDWR | O_CLOEXEC)};
  if (null_fd.fd < 0) return err(os_error_text(errno));
  Fd out_r, out_w;
  if (opts.pipe_out) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return err(os_error_text(errno));
    out_r.fd = p[0];
    out_w.fd = p[1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  // posix_spawn (a vfork underneath) rather than fork: a large parent with many threads
  // starts children much faster this way.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The duplicates at 0, 1 and 2 lose the close-on-exec flag and survive into the program, while
  // the originals close at exec.
  posix_spawn_file_actions_adddup2(&fa, null_fd.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, opts.pipe_out ? out_w.fd : null_fd.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.err_fd >= 0 ? opts.err_fd : null_fd.fd, 2);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group named after the child's own pid; kill_and_reap_child depends on it.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t child_pid = -1;
  int rc = ::posix_spawn(&child_pid, prog->c_str(), &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return err(os_error_text(rc));
  if (opts.nice_increment) ::setpriority(PRIO_PROCESS, static_cast<id_t>(child_pid), opts.nice_increment);
  Child c;
  c.pid = static_cast<int>(child_pid);
  c.out = out_r.fd;
  // Ownership moves to the Child, so the destructor must not close it. out_w does close on return,
  // which lets the reader see end of file once the child's side is closed.
  out_r.fd = -1;
  return c;
}

// Once a status has been returned the pid is released and may be reused by the system, so it must
// not be passed in again.
Result<std::optional<int>> try_reap_child(int pid) {
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) return std::optional<int>(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    if (w == 0) return std::optional<int>();
    if (errno == EINTR) continue;
    return err(os_error_text(errno));
  }
}

// Blocks until the child is reaped, retrying when a signal interrupts the wait. The pid is invalid
// afterwards.
void kill_and_reap_child(int pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Input and both outputs are served together, because a child blocked on one full pipe would
// otherwise stall the others.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return err("no program given");
  auto prog = find_on_path(argv[0]);
  if (!prog) return err(argv[0] + ": " + os_error_text(ENOENT));

  int in_p[2], out_p[2], err_p[2];
  if (::pipe2(in_p, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd in_r{in_p[0]}, in_w{in_p[1]};
  if (::pipe2(out_p, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd out_r{out_p[0]}, out_w{out_p[1]};
  if (::pipe2(err_p, O_CLOEXEC) != 0) return err(os_error_text(errno));
  Fd err_r{err_p[0]}, err_w{err_p[1]};

  // Environment: the inherited one with the given names replaced.
  std::map<std::string, std::string> envm;
  // Going through a map leaves one entry per name, so a name in env_set overrides the inherited
  // value instead of appearing twice. Entries without "=" are dropped.
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    envm[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env_set) envm[k] = v;
  std::vector<std::string> env_strs;
  for (auto& [k, v] : envm) env_strs.push_back(k + "=" + v);
  // These point into env_strs, which must not grow or change from here until the child has
  // started.
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  auto spawned = fork_exec(*prog, argv, envp.data(), in_r.fd, out_w.fd, err_w.fd, opts.cwd, opts.nice_increment);
  if (!spawned.ok()) return err(argv[0] + ": " + spawned.error());
  pid_t pid = *spawned;
  // The child holds its own copies. Keeping out_w or err_w open here would prevent end of file on
  // the outputs.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ProcessOutput po;
  std::string input = opts.stdin_data.value_or("");
  size_t in_off = 0;
  // Without input data the child sees end of file at once.
  if (!opts.stdin_data) in_w.reset();
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + opts.deadline;
  ::signal(SIGPIPE, SIG_IGN);
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      po.timed_out = true;
      break;
    }
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    pollfd fds[3];
    int n = 0;
    // An index of -1 marks a stream already closed and left out of this round's poll.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.fd >= 0) {
      idx_out = n;
      fds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (err_r.fd >= 0) {
      idx_err = n;
      fds[n++] = {err_r.fd, POLLIN, 0};
    }
    if (in_w.fd >= 0) {
      idx_in = n;
      fds[n++] = {in_w.fd, POLLOUT, 0};
    }
    int r = ::poll(fds, n, std::min(wait_ms, 1000));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Does one read per round. Hang-up is handled by reading too, so that bytes left in the pipe
    // are collected before the read of 0 closes the stream.
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.fd, buf, sizeof buf);
      if (k <= 0) {
        if (k < 0 && errno == EINTR) return;
        fd.reset();
        return;
      }
      // Output past the limit is still read but dropped, so the child never blocks on a full pipe.
      // With a limit of 100 and 90 bytes kept, a read of 50 adds 10.
      if (sink.size() < opts.max_output) sink.append(buf, std::min<size_t>(k, opts.max_output - sink.size()));
    };
    drain(idx_out, out_r, po.out);
    drain(idx_err, err_r, po.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (in_off < input.size()) {
        // A write may take only part of the data; in_off remembers where to resume. A lasting
        // error, such as the child closing its input, ends the feeding but not the run.
        ssize_t k = ::write(in_w.fd, input.data() + in_off, input.size() - in_off);
        if (k > 0) in_off += static_cast<size_t>(k);
        else if (k < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
      }
      if (in_off >= input.size()) in_w.reset();
    }
  }
  in_w.reset();
  int status = 0;
  if (po.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    // Outputs closed: wait for the child itself, still within the deadline.
    for (;;) {
      // A child can close its outputs and keep working, so its exit is polled against the same
      // deadline.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        po.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(2000);
    }
  }
  if (WIFEXITED(status)) po.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    po.exit_code = -1;
    po.signal = WTERMSIG(status);
  }
  return po;
}

}  // namespace fc
