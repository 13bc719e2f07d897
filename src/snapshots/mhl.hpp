#pragma once
// MHL checksum lists on a mounted drive: finding the list files, and verifying the drive's
// files against the XXH64 checksums a list expects, on parallel readers with the hashing of
// the deep verification (uncached 1 MiB reads, cancellable through cancel_snapshot).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::mhl {

// One expected file: an object {path, xxhash64, size?} or an array [path, xxhash64, size?].
struct MhlExpect {
  std::string path;      // relative to the base folder; leading "/" ignored
  std::string xxhash64;  // as the list writes it, any letter case
  uint64_t size = 0;     // for progress only
};
// Throws std::invalid_argument with the reason when the value is not an MhlExpect.
void from_json(const json& j, MhlExpect& e);

struct MhlVerifyEntry {
  std::string path;                   // as given
  std::string status;                 // "ok", "mismatch", "missing", "unreadable", "placeholder"
  std::string expected;               // as given
  std::optional<std::string> actual;  // 16 lower-case hex digits for "ok" and "mismatch"
};

struct MhlVerifyReport {
  uint64_t total = 0, ok = 0, mismatch = 0, missing = 0, unreadable = 0, placeholder = 0;
  std::vector<MhlVerifyEntry> problems;  // every entry not "ok", in the order expected
  bool cancelled = false;
};

void to_json(json& j, const MhlVerifyEntry& e);
void to_json(json& j, const MhlVerifyReport& r);

// Absolute paths of the MHL files on the volume at `mount_point`, sorted by bytes; empty when
// it is not a folder of a mounted volume. Reads the mount point and six levels below it, skips
// links, hidden folders and what the walk skips; stops entering folders after 200 results or
// 20,000 folders.
std::vector<std::string> find_mhl_files(const std::string& mount_point);

// True when the computed checksum (16 lower-case hex digits) is the expected one: equal
// ignoring ASCII case at the same length, or equal to it with its eight bytes reversed (lists
// written in little-endian order).
bool checksum_matches(const std::string& actual, const std::string& expected);

// Verifies the files of `expected` below the base folder (`base_dir` when it lies inside the
// mount point, else the mount point) and sends "snapshot://progress". Registers its own run.
// With `for_copy` the run is a backup copy's read-back of files already on the backup: it
// holds COPY_GEN for its whole run, so cancel_backup_copy stops it as it stops the copy, and
// it fails with "A copy is running. Try again when it finishes." while another copy holds it.
// Otherwise fails only with "The drive is not mounted under /Volumes.".
Result<MhlVerifyReport> verify(const std::string& mount_point, const std::vector<MhlExpect>& expected,
                               std::optional<uint32_t> workers, const std::optional<std::string>& base_dir,
                               bool for_copy = false);

}  // namespace fc::mhl
