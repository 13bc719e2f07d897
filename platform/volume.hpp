#pragma once
// "Still the same volume": the one test every write the agent places on a drive, and every
// scan of one, makes before (and a scan also after) its work. A volume is named by the mount
// that holds a path (its mount id in this process's mount table, its mount point and its
// device); a drive pulled while the agent works leaves its mount folder behind as an ordinary,
// empty folder on the machine's own disk, which then names another mount and another device.
#include <sys/types.h>

#include <optional>
#include <string>

namespace fc::volume {

struct Identity {
  std::string mount_point;  // where the volume is mounted
  int mount_id = 0;         // its entry in the mount table (0 when the table could not be read)
  dev_t dev = 0;            // the device of the mount point
  bool operator==(const Identity&) const = default;
};

// The mounted volume that holds `path` (or its nearest existing ancestor); none when neither
// can be examined.
std::optional<Identity> identity_of(const std::string& path);

// True when `path` still lies on the volume `at_start` named: the same mount of the same device.
bool still_same_volume(const std::string& path, const Identity& at_start);

// The identity as text for the pages ("<mount id>:<device>:<mount point>"), and back.
std::string to_token(const Identity& id);
std::optional<Identity> from_token(const std::string& token);

// The error of a write that was refused because its drive went away.
std::string gone_text(const std::string& path);

}  // namespace fc::volume
