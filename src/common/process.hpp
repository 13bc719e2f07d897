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
  std::optional<std::string> stdin_data;  // written to the child's input, then closed
  std::vector<std::pair<std::string, std::string>> env_set;  // added to the inherited environment
  std::optional<std::string> cwd;
  int nice_increment = 0;          // lower the child's scheduling priority by this much
  size_t max_output = 64u << 20;   // bytes kept of each output stream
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

// Finds a program on PATH; nullopt when absent.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace fc
