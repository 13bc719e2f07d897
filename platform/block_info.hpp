#pragma once
// Facts of block devices from sysfs and the udev database (stands in for the IOKit registry
// as "ioreg" shows it). Both roots can be pointed at fixture trees.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fc::platform {

// Defaults "/sys" and "/run/udev/data"; an empty text restores the default.
void set_sysfs_root(std::string root);
void set_udev_data_dir(std::string dir);
std::string sysfs_root();

// One USB device above a disk, as its sysfs attributes give it.
struct UsbNode {
  std::optional<std::string> vendor;   // "manufacturer"
  std::optional<std::string> product;  // "product"
  std::optional<std::string> serial;   // "serial"
  std::optional<int> device_class;     // "bDeviceClass" (9 = hub)
};

// A Thunderbolt switch: its route (from its name "<domain>-<route in hex>") and names.
struct ThunderboltSwitch {
  uint64_t route = 0;
  std::optional<std::string> vendor;  // "vendor_name"
  std::optional<std::string> model;   // "device_name"
};

struct BlockFacts {
  std::string disk;  // kernel name of the whole disk ("sdb", "nvme0n1", "loop3")
  std::optional<std::string> vendor, model, serial, revision;
  std::optional<std::string> bus;  // "USB", "PCI-Express", "SATA", "Disk Image"...
  bool removable = false;
  bool read_only = false;
  std::optional<bool> rotational;
  std::optional<uint64_t> block_size;
  std::optional<bool> encrypted;   // a device-mapper crypt target
  std::vector<UsbNode> usb_chain;  // outermost first
};

// The whole disk behind the block device major:minor (a partition or the disk itself).
std::optional<BlockFacts> block_facts(unsigned major, unsigned minor);

// Every Thunderbolt switch of the system.
std::vector<ThunderboltSwitch> thunderbolt_switches();

// The "E:" properties of a block device in the udev database; empty when there are none.
std::map<std::string, std::string> udev_properties(unsigned major, unsigned minor);

}  // namespace fc::platform
