// The Linux stand-ins for "ioreg" and "diskutil": the mount table reader, sysfs and udev
// facts on a recorded device tree, and detection built from them.
#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>

#include "drives/drives.hpp"
#include "platform/block_info.hpp"
#include "platform/mountinfo.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using fc::test::ScopedEnv;
using fc::test::TempDir;
using fc::test::write_file;

namespace {

// Five lines go in and three rows come out. "garbage line" lacks the fields, and the row with id
// 92 has "x:1" where a numeric device pair belongs; both are dropped without failing the rest.
// Rows keep input order, so t[1] is id 90 and t[2] is id 91.
TEST(Mountinfo, ParsesFieldsEscapesAndOptionalTags) {
  auto t = fc::platform::parse_mountinfo(
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "90 22 8:33 / /Volumes/My\\040Drive\\011x rw,nosuid shared:7 master:2 - exfat /dev/sdc1 rw,fmask=0022\n"
      "garbage line\n"
      "91 22 0:55 /export /Volumes/Net ro - nfs4 server:/export rw,vers=4.2\n"
      "92 22 x:1 / /bad rw - ext4 /dev/x rw\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].id, 90);
  EXPECT_EQ(t[1].parent, 22);
  EXPECT_EQ(t[1].major, 8u);
  EXPECT_EQ(t[1].minor, 33u);
  // The table separates fields with spaces, so a blank inside a path arrives as a backslash and
  // three octal digits. Here 040 becomes a space and 011 a tab, which must be decoded after the
  // line is split, not before.
  EXPECT_EQ(t[1].mount_point, "/Volumes/My Drive\tx");
  EXPECT_EQ(t[1].fstype, "exfat");
  EXPECT_EQ(t[1].source, "/dev/sdc1");
  EXPECT_FALSE(fc::platform::mount_read_only(t[1]));
  EXPECT_EQ(t[2].root, "/export");
  // This row says "ro" before the dash and "rw" after it, so the options of the mount itself are
  // enough to make it read-only.
  EXPECT_TRUE(fc::platform::mount_read_only(t[2]));
  EXPECT_TRUE(fc::platform::mount_at(t, "/Volumes/Net"));
  // The lookup wants the whole mount point. "/Volumes" is a parent of two rows but is not mounted
  // itself.
  EXPECT_FALSE(fc::platform::mount_at(t, "/Volumes"));
}

// A recorded sysfs tree: a USB SSD behind a hub, one partition, and two Thunderbolt switches.
class SysTree : public ::testing::Test {
 protected:
  TempDir sys, udev, vols, mi;
  fs::path scsi, disk;

  // Sysfs ends its values with a newline, so the recorded ones do too and the reader has to strip
  // it. No folder is made beforehand, so this relies on write_file creating missing parents.
  void attr(const fs::path& p, const std::string& v) { write_file(p, v + "\n"); }

  void SetUp() override {
    // The SSD's folder sits inside the hub's, so the path from the root down to the disk meets the
    // hub first. The order of usb_chain is checked against this nesting.
    fs::path hub = sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1";
    attr(hub / "idVendor", "2109");
    attr(hub / "bDeviceClass", "09");
    attr(hub / "manufacturer", "VIA Labs, Inc.");
    attr(hub / "product", "USB3.1 Hub");
    attr(hub / "serial", "HUB0001");
    fs::path dev = hub / "2-1.2";
    attr(dev / "idVendor", "04e8");
    attr(dev / "bDeviceClass", "00");
    attr(dev / "manufacturer", "Samsung");
    attr(dev / "product", "Portable SSD T7");
    attr(dev / "serial", "3132333435363738");
    scsi = dev / "2-1.2:1.0/host3/target3:0:0/3:0:0:0";
    // SCSI identity strings are padded with blanks to 8, 16 and 4 characters. The padding is kept
    // here so the tests prove it is trimmed: "PSSD T7" plus nine blanks must come out as "PSSD
    // T7".
    attr(scsi / "vendor", "Samsung ");
    attr(scsi / "model", "PSSD T7         ");
    attr(scsi / "rev", "0   ");
    disk = scsi / "block/sdc";
    attr(disk / "dev", "8:32");
    attr(disk / "removable", "0");
    attr(disk / "ro", "0");
    attr(disk / "queue/rotational", "0");
    attr(disk / "queue/logical_block_size", "512");
    // The target is relative to the folder holding the link, block/sdc. Three steps up reach
    // target3:0:0, and 3:0:0:0 below it is the SCSI folder with vendor, model and rev.
    fs::create_directory_symlink("../../../3:0:0:0", disk / "device");
    attr(disk / "sdc1/partition", "1");
    attr(disk / "sdc1/dev", "8:33");
    attr(disk / "sdc1/ro", "0");
    fs::create_directories(sys / "dev/block");
    // Lookups by device number enter the tree here. Only 8:33 is linked, so a test that asks for
    // another number, such as 8:99, finds nothing.
    fs::create_directory_symlink(fs::relative(disk / "sdc1", sys / "dev/block"), sys / "dev/block/8:33");
    attr(sys / "bus/thunderbolt/devices/0-0/device_name", "iOS");
    attr(sys / "bus/thunderbolt/devices/0-1/vendor_name", "Other World Computing");
    attr(sys / "bus/thunderbolt/devices/0-1/device_name", "Envoy Express");
    // A Thunderbolt entry with a colon in its name and no attributes. It must not be counted,
    // which is why two switches are expected from three folders.
    fs::create_directories(sys / "bus/thunderbolt/devices/0-1:1.1");
    // The udev record belongs to 8:32, the whole disk. A query for partition 8:33 gets this serial
    // only by going up to the disk and reading its "dev" value first.
    write_file(udev / "b8:32", "S:disk/by-id/usb-Samsung_PSSD_T7\nE:ID_SERIAL_SHORT=S5SXNG0R123456\nE:ID_BUS=usb\n");
    fc::platform::set_sysfs_root(sys.str());
    fc::platform::set_udev_data_dir(udev.str());
  }
  // The overrides are not members of the fixture, so they would outlast it. TearDown runs before
  // the members are destroyed, so the overrides are replaced while the folders still exist.
  void TearDown() override {
    fc::platform::set_sysfs_root("");
    fc::platform::set_udev_data_dir("");
    fc::platform::set_mountinfo_path("");
  }
};

TEST_F(SysTree, BlockFactsOfAPartitionDescribeItsWholeDisk) {
  auto f = fc::platform::block_facts(8, 33);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->disk, "sdc");
  EXPECT_EQ(f->vendor, "Samsung");
  EXPECT_EQ(f->model, "PSSD T7");
  EXPECT_EQ(f->revision, "0");
  // The USB device has a serial attribute of its own in the tree, but ID_SERIAL_SHORT from the
  // udev record is the one that must win.
  EXPECT_EQ(f->serial, "S5SXNG0R123456");
  EXPECT_EQ(f->bus, "USB");
  EXPECT_EQ(f->rotational, false);
  EXPECT_EQ(f->block_size, 512u);
  EXPECT_FALSE(f->read_only);
  ASSERT_EQ(f->usb_chain.size(), 2u);
  EXPECT_EQ(f->usb_chain[0].device_class, 9);
  EXPECT_EQ(f->usb_chain[1].product, "Portable SSD T7");
  EXPECT_FALSE(fc::platform::block_facts(8, 99));

  auto tb = fc::platform::thunderbolt_switches();
  ASSERT_EQ(tb.size(), 2u);
  // The route follows the part of the folder name after the dash: 0-0 gives 0 and 0-1 gives 1.
  EXPECT_EQ(tb[0].route, 0u);
  EXPECT_EQ(tb[1].route, 1u);
  EXPECT_EQ(tb[1].vendor, "Other World Computing");
}

TEST_F(SysTree, DetectionFromMountTableSysfsAndStatvfs) {
  ScopedEnv root("FC_VOLUMES_ROOT", vols.str());
  // Statvfs sees these ordinary temporary folders, so the sizes come from whatever file system the
  // test runs on. That is why they are only checked to be above zero.
  for (const char* n : {"T7", "Net", "Plain Folder", "Locked"}) fs::create_directory(vols / n);
  write_file(mi / "mountinfo",
             "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
             "90 22 8:33 / " +
                 vols.str() +
                 "/T7 rw,nosuid - exfat /dev/fc-test-missing-sdc1 rw\n"
                 "91 22 0:55 / " +
                 vols.str() +
                 "/Net rw - nfs4 server:/export rw\n"
                 "93 22 8:33 / " +
                 vols.str() + "/Locked ro - exfat /dev/fc-test-missing-sdc1 ro\n");
  fs::create_directory_symlink("/", vols / "Root Link");  // the root file system is mounted
  fc::platform::set_mountinfo_path((mi / "mountinfo").string());
  auto drives = fc::drives::detect();
  // Five entries, three drives. "Plain Folder" has no row in the table and "Root Link" leads to
  // the root file system, so both are left out. The result is ordered by name, not by table row.
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].name, "Locked");
  EXPECT_EQ(drives[0].read_only, true);
  const auto& net = drives[1];
  EXPECT_EQ(net.name, "Net");
  EXPECT_EQ(net.filesystem, "nfs4");
  // Device 0:55 has no link under dev/block, so a network mount keeps its file system type but
  // gets no hardware facts.
  EXPECT_FALSE(net.vendor);
  EXPECT_FALSE(net.removable);
  const auto& t7 = drives[2];
  EXPECT_EQ(t7.mount_point, vols.str() + "/T7");
  EXPECT_EQ(t7.name, "T7");
  EXPECT_EQ(t7.filesystem, "exfat");
  EXPECT_GT(t7.total_bytes, 0u);
  EXPECT_GT(t7.free_bytes, 0u);
  EXPECT_EQ(t7.serial, "S5SXNG0R123456");
  EXPECT_EQ(t7.vendor, "Samsung");
  // The USB product name is preferred over the SCSI model, which is "PSSD T7" in the same tree.
  EXPECT_EQ(t7.model, "Portable SSD T7");
  EXPECT_EQ(t7.firmware_revision, "0");
  // The disk's own "removable" attribute is 0, yet a USB drive must be reported as removable, so
  // that attribute alone cannot decide it.
  EXPECT_TRUE(t7.removable);
  EXPECT_EQ(t7.solid_state, true);
  EXPECT_EQ(t7.protocol, "USB");
  EXPECT_EQ(t7.read_only, false);
  EXPECT_EQ(t7.block_size, 512u);
  EXPECT_FALSE(t7.is_local);
}

// Eject through udisks: unmount by device, then power the whole disk off; a refusal falls
// back to umount(2), and the udisks text is what the user reads when that fails too.
TEST_F(SysTree, EjectThroughUdisks) {
  TempDir fake;
  ScopedEnv root("FC_VOLUMES_ROOT", vols.str());
  const char* old = std::getenv("PATH");
  // The folder with the fakes goes first, so its udisksctl is found before any on the host, while
  // the rest of the search path keeps working.
  ScopedEnv path("PATH", std::string(FC_TEST_DIR) + "/fakes/drives/linux:" + (old ? old : "/usr/bin:/bin"));
  ScopedEnv fake_env("FC_FAKE_DRIVES", fake.str());
  fs::create_directory(vols / "T7");
  write_file(mi / "mountinfo", "90 22 8:33 / " + vols.str() + "/T7 rw - exfat /dev/sdc1 rw\n");
  fc::platform::set_mountinfo_path((mi / "mountinfo").string());
  auto calls = [&] {
    std::ifstream in(fake / "calls.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_TRUE(fc::drives::eject(vols.str() + "/T7").ok());
  EXPECT_EQ(calls(),
            "udisksctl unmount --no-user-interaction -b /dev/sdc1\n"
            "udisksctl power-off --no-user-interaction -b /dev/sdc\n");

  // The mount table is a fixed file, so T7 still counts as mounted after the first eject and can
  // be ejected again. Dropping the log leaves only the second run's calls to compare.
  fs::remove(fake / "calls.log");
  write_file(fake / "udisks-unmount.err", "Error unmounting /dev/sdc1: GDBus.Error: target is busy\n");
  auto st = fc::drives::eject(vols.str() + "/T7");
  ASSERT_FALSE(st.ok());
  // Nothing is really mounted at T7, so the fallback fails as well and the udisks text is returned
  // without its final newline. The log then shows that no power-off follows a failed unmount.
  EXPECT_EQ(st.error(), "Error unmounting /dev/sdc1: GDBus.Error: target is busy");
  EXPECT_EQ(calls(), "udisksctl unmount --no-user-interaction -b /dev/sdc1\n");
}

}  // namespace
