/*
 * Holds off idle sleep on Linux by running systemd-inhibit around a tail that waits for this
 * process to end. The child leads its own process group, so one signal to the group ends both the
 * inhibitor and the waiter. The pid from spawn_child is the only state, and the caller keeps it
 * for child_running and kill_child.
 */
#include "platform/keep_awake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/process.hpp"

extern char** environ;

namespace fc::platform {
namespace {

class LinuxKeepAwake final : public KeepAwakeSystem {
 public:
  // The fixed token only signals success; there is nothing for end_activity to release.
  std::optional<uint64_t> begin_activity(const std::string&) override { return 1; }
  void end_activity(uint64_t) override {}

  Result<pid_t> spawn_child() override {
    auto inhibit = find_on_path("systemd-inhibit");
    if (!inhibit) return err("systemd-inhibit: " + os_error_text(ENOENT));
    auto tail = find_on_path("tail");
    if (!tail) return err("tail: " + os_error_text(ENOENT));
    // tail follows /dev/null, which never grows, so it blocks until the process named by --pid is
    // gone.
    std::vector<std::string> args = {*inhibit,
                                     "--what=idle:sleep",
                                     "--who=Fennel Crag",
                                     "--why=Reading or copying a drive",
                                     "--mode=block",
                                     *tail,
                                     "--pid=" + std::to_string(::getpid()),
                                     "-f",
                                     "/dev/null"};
    // These pointers refer into args, which must stay unchanged until the spawn. The list ends
    // with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Group 0 makes the child's group id equal its pid, which is what kill(-pid) relies on. The
    // child would otherwise inherit the agent's blocked and ignored signals, so both are reset.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so rc is used rather than errno.
    int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return err(os_error_text(rc));
    // The tool gives up at once when it cannot reach logind (no system bus, no login manager):
    // that is a failed start, not a hold.
    for (int i = 0; i < 10; ++i) {
      // Ten checks 5 ms apart give the tool about 50 ms to fail. Once waitpid returns the pid, the
      // child is reaped and only its group can still need killing.
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        ::kill(-pid, SIGKILL);
        std::string how = WIFEXITED(st) ? "exited with status " + std::to_string(WEXITSTATUS(st))
                                        : "ended by signal " + std::to_string(WTERMSIG(st));
        return err("systemd-inhibit " + how + " (is logind running?)");
      }
      ::usleep(5000);
    }
    return pid;
  }

  // The pid must be one that spawn_child returned: with 0, the kill would hit the agent's own
  // group.
  bool child_running(pid_t pid) override {
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == 0) return true;
    // Exited (now reaped) or not our child any more: not running. Its group may hold a waiter.
    ::kill(-pid, SIGKILL);
    return false;
  }

  void kill_child(pid_t pid) override {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    // Blocks until the child is reaped, going on after interruptions. A child reaped earlier gives
    // ECHILD, which ends the loop.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

std::unique_ptr<KeepAwakeSystem> make_linux_keep_awake() { return std::make_unique<LinuxKeepAwake>(); }

}  // namespace fc::platform
