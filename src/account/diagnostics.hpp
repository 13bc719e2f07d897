#pragma once
// Diagnostics as start-up and exit use them: the log folder and the crash marker
// "last-panic.json" in it.
#include <filesystem>
#include <optional>

namespace fc::diagnostics {

inline constexpr const char* kPanicMarker = "last-panic.json";

// Creates the log folder with its parents (a failure is ignored) and records it for the rest
// of the process (the first call wins). Never fails.
void init(const std::filesystem::path& log_dir);

// The folder recorded by init, if any.
std::optional<std::filesystem::path> log_dir();

// Deletes "last-panic.json" in the recorded folder; a missing file or a failure is ignored.
void dismiss_panic_marker();

}  // namespace fc::diagnostics
