// The start-up sweep of capture folders that a batch left without an index.
#include <sys/stat.h>

#include <thread>

#include "common/log.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

// Walks the library root two levels deep, through the drive folders to the folders inside them,
// and hands each one that holds frames but no index, is old enough and is not being written to
// detail::remove_store_folder. An error skips the folder concerned or ends its loop, so the caller
// gets a count and not a failure. start_startup_sweep runs run_startup_sweep on a detached thread,
// which resolves the root, sweeps and logs a count above zero.
uint64_t sweep_capture_stubs(const fs::path& root, std::chrono::nanoseconds max_age) {
  // The sweep deletes; it acts only inside a folder that is this app's library.
  if (!has_marker(root)) return 0;
  uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator drives(root, ec), end;
  if (ec) return 0;
  for (; drives != end; drives.increment(ec)) {
    if (ec) break;
    std::error_code e1;
    // symlink_status looks at the link itself, so a link to a directory does not pass as a
    // directory here and is never entered.
    auto dst = fs::symlink_status(drives->path(), e1);
    if (e1 || !fs::is_directory(dst)) continue;
    if (drives->path().filename() == kMastersDir) continue;
    fs::directory_iterator caps(drives->path(), e1);
    if (e1) continue;
    for (; caps != end; caps.increment(e1)) {
      if (e1) break;
      const fs::path folder = caps->path();
      std::error_code e2;
      auto cst = fs::symlink_status(folder, e2);
      if (e2 || !fs::is_directory(cst)) continue;
      struct stat st {};
      if (::stat((folder / kIndexFile).c_str(), &st) == 0) continue;
      if (!holds_frames(folder)) continue;
      if (::lstat(folder.c_str(), &st) != 0) continue;
      auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      auto now = std::chrono::system_clock::now();
      // A modification time in the future gives age 0 instead of a negative one, so such a folder
      // stays under any positive max_age.
      auto age =
          now > mtime ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime) : std::chrono::nanoseconds(0);
      if (age < max_age) continue;
      if (capture_active(folder)) continue;
      if (detail::remove_store_folder(folder)) ++removed;
    }
  }
  return removed;
}

void run_startup_sweep(App app) {
  auto root = resolved_root(app);
  if (!root) return;
  uint64_t n = sweep_capture_stubs(*root, std::chrono::seconds(600));
  if (n > 0)
    log::info("desktop_lib::thumbstore",
              "[thumbstore] removed " + std::to_string(n) + " unfinished capture folder(s) with no index");
}

void start_startup_sweep(App app) {
  try {
    std::thread([app] { run_startup_sweep(app); }).detach();
  } catch (const std::exception&) {
    // A thread that cannot start leaves the stubs for the next start.
  }
}

}  // namespace fc::thumbstore
