#pragma once
// The identity rules: registry walks over "ioreg"-shaped trees, maker-name cleaning, generic
// name detection and the building of one DetectedDrive from a "diskutil"-shaped dictionary.
// Pure functions over property-list values; every source of facts feeds them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drives/drives.hpp"
#include "drives/plist.hpp"

namespace fc::drives {

struct DeviceInfo {
  std::optional<std::string> serial, vendor, product, revision;
};

struct UsbIdentity {
  std::optional<std::string> serial, vendor, product;
};

struct ThunderboltPair {
  std::optional<std::string> vendor;
  std::string model;
  bool operator==(const ThunderboltPair&) const = default;
};

// The registry facts of one detection run, keyed by whole-disk name ("disk4").
struct Registry {
  std::map<std::string, DeviceInfo> block;
  std::map<std::string, UsbIdentity> usb;
  std::map<std::string, ThunderboltPair> thunderbolt;
  std::vector<ThunderboltPair> thunderbolt_pairs;  // distinct pairs of the whole registry
};

// "disk" followed by one or more ASCII digits and nothing else.
bool is_whole_disk_name(const std::string& s);
// Appends the whole-disk names of `node` and its "IORegistryEntryChildren", depth first.
void collect_whole_disk_bsds(const plist::Value& node, std::vector<std::string>& out);

// The top-level dictionaries of an "ioreg -a" document: the array's dictionaries or the
// dictionary alone.
std::vector<plist::Value> roots_of(plist::Value doc);

std::map<std::string, DeviceInfo> block_devices(const std::vector<plist::Value>& roots);
std::map<std::string, UsbIdentity> usb_identities(const std::vector<plist::Value>& roots);
// Fills the per-disk map and the list of distinct pairs.
void thunderbolt_identities(const std::vector<plist::Value>& roots, std::map<std::string, ThunderboltPair>& by_disk,
                            std::vector<ThunderboltPair>& pairs);

// A USB serial written as hexadecimal bytes of printable ASCII, decoded; else as read.
std::string decode_usb_serial(const std::string& trimmed);
std::string clean_vendor(const std::string& name);
bool is_generic_name(const std::string& name);

// One record from a volume's "diskutil info" dictionary.
DetectedDrive build_record(const std::string& path, const plist::Value& info, const Registry& reg);
// "This Mac" from the home folder and the root volume's dictionary (nullptr when unknown).
DetectedDrive local_record(const std::string& home, const plist::Value* root_info);
// Stable sort by Unicode lower-cased name, compared byte by byte.
void sort_by_name(std::vector<DetectedDrive>& drives);

}  // namespace fc::drives
