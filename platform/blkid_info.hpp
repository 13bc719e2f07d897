#pragma once
// File-system identity of a block device through libblkid (type, UUID, label), used where
// the mount table's type is a generic FUSE name and for the volume UUID.
#include <optional>
#include <string>

namespace fc::platform {

struct FsIdentity {
  std::optional<std::string> type;  // "ext4", "exfat", "vfat"...
  std::optional<std::string> uuid;
  std::optional<std::string> label;
};

// Probes the device node; every field absent when it cannot be opened or recognised.
FsIdentity probe_fs(const std::string& device_node);

}  // namespace fc::platform
