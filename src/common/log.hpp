#pragma once
// The log facade. Lines go to standard output always and, once `install` was given a folder,
// to "fennel-crag.log" in it, both as
//   [2025-03-01][09:15:02][desktop_lib][INFO] Fennel Crag 1.0.37 starting
// (local time; target before level). The target is the emitting module's path
// ("desktop_lib", "desktop_lib::login_item"); the app's own messages begin with a bracketed
// component tag ("[watcher] ..."). Before a write that would take the non-empty log file past
// 2,000,000 bytes the file is deleted and a new one begun; no copies are kept.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fc::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr uint64_t kMaxFileBytes = 2'000'000;
inline constexpr const char* kFileName = "fennel-crag.log";

// Installs the outputs: standard output always, the log file in `log_dir` when given (the
// folder is created when missing; a file that cannot be opened leaves standard output only).
// Calling it again replaces the outputs.
void install(const std::optional<std::filesystem::path>& log_dir);

// Turns the standard-output copy off or on (on by default); tests keep their output clean.
void set_stdout(bool on);

// The level below which lines of the target are dropped: information by default, warning for
// the windowing, web-view and HTTP layers and the shell's runtime binding, information for the
// updater.
Level threshold_for(std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }

// A line forwarded from a page: target "webview", or "webview::" + location when the page
// gave the caller's location ("fn@file:line:col").
void page_line(Level level, std::string_view message, std::string_view location = {});

// One formatted line without its newline (the clock is local time).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

const char* level_name(Level l);

// Target of the start-up and shell lines.
inline constexpr std::string_view kApp = "desktop_lib";

}  // namespace fc::log
