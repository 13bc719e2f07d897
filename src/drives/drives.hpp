#pragma once
// Drive detection, identity and eject. `detect` lists the volumes mounted under the volumes
// root, each described by one DetectedDrive; `local_drive` describes the computer's own
// volume as "This Mac"; `host_name` is the computer's name; `eject` lets go of a volume.
//
// Facts come from the system tools "ioreg" and "diskutil" when they are on PATH, otherwise
// from the Linux layers (mountinfo, sysfs and the udev database, libblkid, statvfs), which
// build the same property-list shaped facts so one set of identity rules runs on both.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::drives {

// The identity record of one mounted volume. Optional fields are written as null, never left
// out; the byte counts are always numbers and `removable`/`is_local` always booleans.
struct DetectedDrive {
  std::optional<std::string> mount_point;  // none for a folder whose path is not UTF-8
  std::string name;
  std::optional<std::string> filesystem;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  std::optional<std::string> volume_uuid;
  std::optional<std::string> serial;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> firmware_revision;
  std::optional<std::string> media_name;
  bool removable = false;
  std::optional<std::string> smart_status;
  std::optional<bool> solid_state;
  std::optional<std::string> protocol;
  std::optional<bool> read_only;
  std::optional<bool> encrypted;
  std::optional<uint64_t> block_size;
  bool is_local = false;
};

// The record in its JSON form, keys in field order.
void to_json(json& j, const DetectedDrive& d);

// Every external volume under the volumes root, sorted by lower-cased name (stable).
std::vector<DetectedDrive> detect();
// "This Mac": the root volume, mounted at the home folder; nullopt when HOME is unset/empty.
std::optional<DetectedDrive> local_drive();
// The computer's name, or nullopt.
std::optional<std::string> host_name();

// Lets go of one volume and ejects it. The mount point must be a mount point directly under
// the volumes root. Returns the sentence the user sees on failure.
Status eject(const std::string& mount_point);

// What eject asks of the video bridge; tests replace it to observe the calls.
struct BridgeHooks {
  std::function<void(const std::string&)> purge_prefix;
  std::function<void()> purge;
};
void set_bridge_hooks(BridgeHooks hooks);  // empty members restore the real bridge

// Whether `text` (a refusal of the eject tool) names process `pid` as the one holding the
// volume: "dissented by pid <pid>" or, failing that, "dissenter pid <pid>", ignoring case,
// the digits not followed by a further digit.
bool dissenter_is(const std::string& text, uint32_t pid);

}  // namespace fc::drives
