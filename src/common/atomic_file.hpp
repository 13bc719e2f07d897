#pragma once
// Whole-file writes: the bytes go to a unique temporary name in the same folder, are synced,
// and the temporary file is renamed over the target, so a crash or a pulled drive never leaves
// a half-written file where a good one was.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace fc {

struct AtomicWriteOptions {
  bool create_parents = false;  // create missing folders above the file first
  bool sync = true;             // fsync the file and its folder
  bool owner_only = false;      // mode 0600 in place of 0644: the app's private records
};

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWriteOptions opts = {});

// Creates `dir` and any missing folders above it with mode 0700, and sets `dir` itself to 0700
// when it already exists (an older version made it 0755). For the app's private stores (the
// offline queue, local scans, the tree cache), which hold what the user has on their drives.
Status make_private_dir(const std::filesystem::path& dir);

// Reads a whole file. The error text is the system's description of the failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes` bytes, for files from outside. The file is
// opened without blocking (a FIFO or a device never stalls the caller) and its kind and size
// are checked on the opened descriptor; a file that grows past the cap while being read is
// refused too. The error text is the system's message or a short description.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// fsync of a folder, so that a rename inside it survives a crash.
void sync_dir(const std::filesystem::path& dir);

// The system's message for errno, as "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace fc
