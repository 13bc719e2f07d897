#pragma once
// Panic capture and crash discovery.
//
// After `init`, every panic of the process leaves its trace: a call of `fc_panic`, an
// uncaught exception (std::terminate) and the signals SEGV, BUS, ILL, FPE and ABRT (handled on
// an alternate stack with async-signal-safe calls only) write the marker "last-panic.json"
// in the log folder, then one error record in the log file, then hand over to whatever was
// installed before (the earlier terminate handler; the earlier signal disposition, with the
// signal raised again). Markers go through a per-thread temporary name and a rename, so two
// threads panicking at once never mix their contents: the last rename wins whole.
//
// `pending_crash` finds the newest crash after a moment: the marker, a system crash report of
// the agent, or a crash systemd-coredump recorded for the agent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace fc::diagnostics {

inline constexpr const char* kPanicMarker = "last-panic.json";
inline constexpr const char* kTarget = "desktop_lib::diagnostics";
inline constexpr size_t kMarkerBacktraceLines = 80;
inline constexpr size_t kReportFrames = 40;
inline constexpr size_t kLogTailLines = 500;

// Creates the log folder with its parents (a failure is ignored), records it for the rest of
// the process (the first call wins) and installs the panic handlers once. Never fails.
void init(const std::filesystem::path& log_dir);

// The folder recorded by init, if any.
std::optional<std::filesystem::path> log_dir();

// Deletes "last-panic.json" in the recorded folder; a missing file or a failure is ignored.
void dismiss_panic_marker();

// The file's modification time in milliseconds since the epoch, following links; 0 when it
// cannot be had or lies before the epoch.
uint64_t mtime_ms(const std::filesystem::path& path);

// The marker of one panic, compact with its keys in alphabetical order. `backtrace` is cut to
// its first 80 lines.
std::string marker_json(uint64_t at_ms, std::string_view backtrace, std::string_view location, std::string_view message,
                        std::string_view thread);

// Where pending_crash and report_context look; the defaults are the system's places.
struct Sources {
  std::optional<std::filesystem::path> log_dir;  // default: the recorded log folder
  std::optional<std::string> home;               // default: HOME
  std::optional<std::string> exe_name;           // default: the running program's file name
  std::filesystem::path core_pattern = "/proc/sys/kernel/core_pattern";
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path os_release_fallback = "/usr/lib/os-release";
  std::optional<std::filesystem::path> sw_vers;  // the system-version tool, where there is one
  std::optional<std::string> volumes_root;       // default: fc::dirs::volumes_root()
};
Sources default_sources();

// The newest crash after `since_ms` ({id, at, count, report}), or null.
json pending_crash(uint64_t since_ms, const Sources& src = default_sources());

// The facts a problem report carries ({app, os, arch, features, logTail, home, user,
// volumes, volumesRoot}).
json report_context(const Sources& src = default_sources());

// The last `max_lines` lines of the ".log" files in `dir`, oldest first, joined with "\n".
std::string log_tail(const std::filesystem::path& dir, size_t max_lines = kLogTailLines);

}  // namespace fc::diagnostics

namespace fc {

// Ends the process with a panic: logs it with its location and backtrace, leaves the marker
// (after init), prints the standard panic text to standard error, and aborts. The location is
// the caller's, filled in by the compiler's built-ins (the clang of the fuzzing build has no
// std::source_location).
[[noreturn]] void fc_panic(std::string_view message, const char* file = __builtin_FILE(),
                           unsigned line = __builtin_LINE());

}  // namespace fc
