#pragma once
// The mount table of this process, from /proc/self/mountinfo (stands in for getmntinfo).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fc::platform {

struct MountEntry {
  int id = 0;
  int parent = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the mounted folder inside its file system
  std::string mount_point;  // octal escapes (\040 ...) decoded
  std::string options;      // per-mount options ("rw,relatime")
  std::string fstype;       // "ext4", "fuseblk", "nfs4"...
  std::string source;       // "/dev/sdb1", "server:/export"...
  std::string super_options;
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads the table from the mountinfo file (normally /proc/self/mountinfo); empty on failure.
std::vector<MountEntry> read_mountinfo();

// Points read_mountinfo at another file (tests); an empty path restores the real one.
void set_mountinfo_path(std::string path);

// The last (topmost) entry mounted exactly at `path`, or nullopt.
std::optional<MountEntry> mount_at(const std::vector<MountEntry>& table, const std::string& path);

// True when the per-mount options include "ro".
bool mount_read_only(const MountEntry& e);

}  // namespace fc::platform
