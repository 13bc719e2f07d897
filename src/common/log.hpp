#pragma once
// The log facade. Lines go to standard output and to "fennel-crag.log" in the app log folder
// once `install` ran, as
//   [2025-03-01][09:15:02][desktop_lib][INFO] Fennel Crag 1.0.37 starting
// The target is the emitting module's path ("desktop_lib", "desktop_lib::login_item"); the
// app's own messages begin with a bracketed component tag ("[watcher] ...").
#include <filesystem>
#include <optional>
#include <string_view>

namespace fc::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Installs the outputs: standard output always, the log file when a folder is given.
void install(const std::optional<std::filesystem::path>& log_dir);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }

// Target of the start-up and shell lines.
inline constexpr std::string_view kApp = "desktop_lib";

}  // namespace fc::log
