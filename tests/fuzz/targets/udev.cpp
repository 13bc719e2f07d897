// The udev database's text for a block device ("E:KEY=value" lines, "\x20" escapes in the *_ENC
// values) and the sysfs attributes beside it, read through the block-device facts of a small
// fixed sysfs tree: a USB disk "sda" with its partition "sda1".
// Input: udev text, then "\n--\n" and the disk's "dev" attribute, then "\n--\n" and its model.
#include "fuzz_support.hpp"
#include "platform/block_info.hpp"

namespace fs = std::filesystem;

namespace {
struct Tree {
  fs::path udev, disk;
  Tree() {
    fs::path sys = fc::fuzz::scratch() / "sys";
    disk = sys / "devices/pci0000:00/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sda";
    fs::create_directories(disk / "sda1");
    fs::create_directories(disk / "device");
    fs::create_directories(disk / "queue");
    fc::fuzz::write_file(disk / "sda1/partition", "1\n");
    fc::fuzz::write_file(disk / "sda1/dev", "8:1\n");
    fc::fuzz::write_file(disk / "queue/rotational", "0\n");
    fs::path usb = sys / "devices/pci0000:00/usb2/2-1";
    fc::fuzz::write_file(usb / "idVendor", "04e8\n");
    fc::fuzz::write_file(usb / "manufacturer", "Samsung\n");
    fs::create_directories(sys / "dev/block");
    fs::create_symlink(disk / "sda1", sys / "dev/block/8:1");
    fs::create_symlink(disk, sys / "dev/block/8:0");
    udev = fc::fuzz::scratch() / "udev";
    fs::create_directories(udev);
    fc::platform::set_sysfs_root(sys.string());
    fc::platform::set_udev_data_dir(udev.string());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  auto p = fc::fuzz::parts(fc::fuzz::view(data, size), 3);
  fc::fuzz::write_file(tree.udev / "b8:0", p[0]);
  fc::fuzz::write_file(tree.disk / "dev", p.size() > 1 ? p[1] : "8:0\n");
  fc::fuzz::write_file(tree.disk / "device/model", p.size() > 2 ? p[2] : "");
  (void)fc::platform::udev_properties(8, 0);
  (void)fc::platform::block_facts(8, 1);
  (void)fc::platform::block_facts(8, 0);
  return 0;
}
