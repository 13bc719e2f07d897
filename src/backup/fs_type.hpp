#pragma once
// The file-system type name of the volume that holds a path, in the lower-case form the rest
// of the agent compares against ("apfs", "exfat", "msdos", "nfs", ...). On Linux the name comes
// from /proc/self/mountinfo for the mount that holds the path: "vfat" reads as "msdos", and a
// FUSE block mount ("fuseblk") is named by the file system found on its device (so exFAT
// through FUSE reads as "exfat"). Safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fc::backupcopy {

// None when the path holds a NUL byte or the volume cannot be queried (a missing path).
std::optional<std::string> fs_type_at(std::string_view path);

namespace detail {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string mount_point;  // unescaped
  std::string fs_type;      // as the kernel names it ("ext4", "fuseblk", "fuse.sshfs")
  std::string source;       // unescaped ("/dev/loop0", "server:/export")
};

// The entries of a mountinfo text, in order; malformed lines are passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The agent's name for a kernel type name, lower-cased; `probed` is the type found on the
// device of a FUSE block mount, empty when unknown.
std::string agent_type_name(std::string_view kernel_type, std::string_view probed = {});

}  // namespace detail
}  // namespace fc::backupcopy
