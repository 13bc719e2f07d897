#pragma once
// ffmpeg and ffprobe for the stills pipeline: where they are found, their one download when
// missing, and the two waits every stills child process goes through. Each wait polls the
// child every 50 ms up to its deadline, kills it when the calling thread's cancel flag
// (CANCEL_TOKEN) is set, always reaps it, and starts it at scheduling priority 10 on threads
// doing background work (BACKGROUND_WORK).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace fc::thumbnail {

// The folder for downloaded tools: "Fennelcrag" in the XDG data home ($XDG_DATA_HOME, else
// $HOME/.local/share, else ./.local/share).
std::filesystem::path app_support_dir();

// The first existing one of: $<variable>; the resources folder's "bin"; app_support_dir();
// the system folders ($FC_TOOL_DIRS, colon-separated, else /opt/homebrew/bin, /usr/local/bin
// and /usr/bin) — each joined with the tool name.
std::optional<std::string> tool_path(const std::string& tool, const std::string& variable);

// The tool's path, downloading and checking it when it is missing. Safe to call from many
// threads: one download per tool runs at a time and later callers find its result.
Result<std::string> ensure_tool(const std::string& tool);

// tool_path for "ffmpeg" (FC_FFMPEG) or "ffprobe" (FC_FFPROBE); when missing, runs the
// tool's download once per process (callers arriving meanwhile wait for it) and looks again.
std::optional<std::string> find_tool(const std::string& tool);

// Waits for a child whose result is a file: success once it exits (any status); otherwise
// label + " timed out", label + " cancelled" or label + " wait failed: " + the system's text.
// Closes the parent's pipe end.
Status wait_with_timeout(Child& child, double seconds, const std::string& label);

struct ChildOutput {
  bool ok = false;
  std::string out;        // the child's standard output, when ok
  bool transient = true;  // false only when the tool ran and refused the file (non-zero exit)
};

// Runs argv with standard output read by a reader thread and standard error discarded; the
// last argument names the file in log lines. With `max_bytes`, a child that writes more is
// killed at once and the run fails.
ChildOutput output_with_timeout_why(const std::vector<std::string>& argv, double seconds, const std::string& label,
                                    std::optional<size_t> max_bytes = std::nullopt);

// The non-empty entries of a colon-separated folder list ($PATH style).
std::vector<std::string> split_search_list(const std::string& list);

// The SHA-256 digest of a file as 64 lower-case hexadecimal characters, read in 1 MiB chunks.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace fc::thumbnail
