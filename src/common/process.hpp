#pragma once
// Child processes: argv only (never a shell), a deadline after which the child is killed,
// and the child is always reaped.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fc {

struct ProcessOptions {
  std::chrono::milliseconds deadline{30000};
  std::optional<std::string> stdin_data;                     // written to the child's input, then closed
  std::vector<std::pair<std::string, std::string>> env_set;  // added to the inherited environment
  std::optional<std::string> cwd;
  int nice_increment = 0;         // lower the child's scheduling priority by this much
  size_t max_output = 64u << 20;  // bytes kept of each output stream
};

struct ProcessOutput {
  int exit_code = -1;      // exit status, or -1 when killed by a signal
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed at the deadline
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash). The error is only for a child that
// could not be started; a child that fails reports its status in ProcessOutput.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A child started without waiting for it. Its owner must reap it (try_reap_child, or
// kill_and_reap_child) and close `out`.
struct Child {
  int pid = -1;
  int out = -1;  // read end of the child's standard output when `pipe_out` was asked, else -1
};

struct SpawnOptions {
  bool pipe_out = false;  // standard output to a pipe (else /dev/null)
  int err_fd = -1;        // descriptor for standard error (-1: /dev/null)
  int nice_increment = 0;
};

// Starts argv[0] (looked up on PATH when it has no slash) with standard input from /dev/null,
// in a process group of its own. The error is the system's text for a child that could not
// be started.
Result<Child> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// Non-blocking: nullopt while the child runs; once it has exited (and was reaped), its exit
// status, or -1 when a signal ended it. The error is the system's text.
Result<std::optional<int>> try_reap_child(int pid);
// Kills the child and its process group and reaps it.
void kill_and_reap_child(int pid);

// Finds a program on PATH; nullopt when absent.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace fc
