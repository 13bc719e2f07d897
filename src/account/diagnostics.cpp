// The least of diagnostics that start-up and exit need: the recorded log folder and the
// removal of the crash marker. The crash handler that writes the marker comes with panic
// capture.
#include "account/diagnostics.hpp"

#include <mutex>
#include <system_error>

namespace fc::diagnostics {

namespace {
std::once_flag g_once;
std::optional<std::filesystem::path> g_dir;
}  // namespace

[[gnu::weak]] void init(const std::filesystem::path& dir) {
  std::call_once(g_once, [&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    g_dir = dir;
  });
}

[[gnu::weak]] std::optional<std::filesystem::path> log_dir() { return g_dir; }

[[gnu::weak]] void dismiss_panic_marker() {
  auto dir = log_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(*dir / kPanicMarker, ec);
}

}  // namespace fc::diagnostics
