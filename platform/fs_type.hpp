#pragma once
// The file-system type name of the volume that holds a path, in the lower-case form the rest
// of the agent compares against ("apfs", "exfat", "msdos", "nfs", ...). On Linux the name comes
// from /proc/self/mountinfo for the mount that holds the path: "vfat" reads as "msdos", and a
// FUSE block mount ("fuseblk") is named by the file system found on its device (so exFAT
// through FUSE reads as "exfat"). Safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace fc::platform {

// None when the path holds a NUL byte or the volume cannot be queried (a missing path).
std::optional<std::string> fs_type_at(std::string_view path);

namespace detail {

// The agent's name for a kernel type name, lower-cased; `probed` is the type found on the
// device of a FUSE block mount, empty when unknown.
std::string agent_type_name(std::string_view kernel_type, std::string_view probed = {});

}  // namespace detail
}  // namespace fc::platform
