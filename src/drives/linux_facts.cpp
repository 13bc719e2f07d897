// The Linux stand-in for "ioreg" and "diskutil": the same facts, from the mount table,
// sysfs, the udev database, libblkid and statvfs, shaped as those tools print them.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "drives/detail.hpp"
#include "drives/text.hpp"
#include "platform/blkid_info.hpp"
#include "platform/block_info.hpp"
#include "pathpolicy/path_policy.hpp"

namespace fc::drives::detail {
namespace fs = std::filesystem;
using plist::Value;

namespace {

// An absent optional adds no key, so readers of the tree see a missing fact rather than an empty
// one. Bytes are made valid UTF-8 here, since sysfs and mount strings need not be.
void put_text(Value& d, const char* key, const std::optional<std::string>& v) {
  if (v) d.set(key, Value::string(utf8_lossy(*v)));
}
void put_flag(Value& d, const char* key, const std::optional<bool>& v) {
  if (v) d.set(key, Value::boolean(*v));
}
// Widening to 128 bits keeps the whole unsigned 64-bit range positive in the tree.
void put_number(Value& d, const char* key, const std::optional<uint64_t>& v) {
  if (v) d.set(key, Value::integer_of(static_cast<__int128>(*v)));
}

Value bsd_leaf(const std::string& disk_name) {
  Value leaf = Value::dict();
  leaf.set("BSD Name", Value::string(disk_name));
  return leaf;
}

Value children_of(Value child) {
  Value arr = Value::array();
  arr.push(std::move(child));
  return arr;
}

// Registry names must look like "disk<N>"; the number comes from the device numbers.
std::string disk_name_of(unsigned major, unsigned minor) {
  // The factor is 2^20, so a minor number below that can't run into the next major: device 8:16
  // gives 8 * 1048576 + 16, or "disk8388624". The product is taken in 64 bits because it can
  // exceed 32.
  return "disk" + std::to_string(static_cast<uint64_t>(major) * 1048576u + minor);
}

}  // namespace

// Gathers the facts of the volume holding `path`: sizes from statvfs, type and label from the file
// system probe, the rest from the block device. Each source may fail alone and then only leaves
// its keys out; nullopt means that no mount was found.
std::optional<LinuxVolume> linux_volume(const std::string& path, const std::vector<platform::MountEntry>& mounts) {
  auto entry = platform::mount_at(mounts, path);
  if (!entry) {
    // The path as given may pass through a symbolic link, so its resolved form gets a second
    // lookup.
    std::error_code ec;
    auto canon = fs::canonical(path, ec);
    if (!ec) entry = platform::mount_at(mounts, canon.string());
  }
  if (!entry) return std::nullopt;

  LinuxVolume v;
  Value& info = v.info;
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) == 0) {
    // statvfs counts blocks in units of f_frsize, not f_bsize. FreeSpace uses f_bavail, which
    // leaves out blocks reserved for privileged users.
    put_number(info, "TotalSize", static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize);
    put_number(info, "FreeSpace", static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize);
  }
  std::string fstype = entry->fstype;
  bool read_only = platform::mount_read_only(*entry);

  platform::FsIdentity id;
  // Sources outside /dev/, such as network shares, are not probed and so carry no UUID or name.
  if (entry->source.compare(0, 5, "/dev/") == 0) id = platform::probe_fs(entry->source);
  // FUSE mounts name the driver, not the format, so the probed type replaces it: "fuseblk" with a
  // probed "ntfs" becomes "ntfs".
  if (id.type && (fstype == "fuseblk" || fstype.compare(0, 5, "fuse.") == 0)) fstype = *id.type;
  put_text(info, "FilesystemType", fstype);
  put_text(info, "VolumeUUID", id.uuid);
  put_text(info, "VolumeName", id.label);

  // Major 0 marks mounts without a block device of their own, such as tmpfs or network mounts.
  if (entry->major != 0) {
    if (auto f = platform::block_facts(entry->major, entry->minor)) {
      std::string name = disk_name_of(entry->major, entry->minor);
      put_text(info, "ParentWholeDisk", name);
      put_text(info, "BusProtocol", f->bus);
      // External hard disks often report themselves as not removable, so the bus decides as well.
      bool hotplug = f->bus && (*f->bus == "USB" || *f->bus == "Thunderbolt");
      info.set("RemovableMedia", Value::boolean(f->removable || hotplug));
      // An unknown rotation leaves the key out instead of guessing a kind of disk.
      if (f->rotational) info.set("SolidState", Value::boolean(!*f->rotational));
      read_only = read_only || f->read_only;
      put_number(info, "DeviceBlockSize", f->block_size);
      put_flag(info, "Encryption", f->encrypted);

      Value block = Value::dict();
      Value chars = Value::dict();
      put_text(chars, "Serial Number", f->serial);
      put_text(chars, "Vendor Name", f->vendor);
      put_text(chars, "Product Name", f->model);
      put_text(chars, "Product Revision Level", f->revision);
      block.set("Device Characteristics", std::move(chars));
      // The leaf carries the same name as "ParentWholeDisk"; registry facts are keyed by it, so
      // the two must stay equal.
      block.set("IORegistryEntryChildren", children_of(bsd_leaf(name)));
      v.block_roots.push_back(std::move(block));

      if (!f->usb_chain.empty()) {
        // Nest the chain innermost-out so the disk sits under the deepest device.
        Value node = bsd_leaf(name);
        // For a chain of hub then enclosure, the enclosure first wraps the leaf and the hub then
        // wraps the enclosure.
        for (auto it = f->usb_chain.rbegin(); it != f->usb_chain.rend(); ++it) {
          Value dev = Value::dict();
          if (it->device_class) dev.set("bDeviceClass", Value::integer_of(*it->device_class));
          put_text(dev, "USB Serial Number", it->serial);
          put_text(dev, "USB Vendor Name", it->vendor);
          put_text(dev, "USB Product Name", it->product);
          dev.set("IORegistryEntryChildren", children_of(std::move(node)));
          node = std::move(dev);
        }
        v.usb_roots.push_back(std::move(node));
      }
    }
  }
  // Set last, because either the mount or the device itself can make the volume read-only.
  info.set("WritableVolume", Value::boolean(!read_only));
  return v;
}

std::vector<Value> linux_thunderbolt_roots() {
  std::vector<Value> out;
  for (const auto& s : platform::thunderbolt_switches()) {
    Value n = Value::dict();
    n.set("Route String", Value::integer_of(static_cast<__int128>(s.route)));
    put_text(n, "Device Vendor Name", s.vendor);
    put_text(n, "Device Model Name", s.model);
    out.push_back(std::move(n));
  }
  return out;
}

// Lists the processes, as pid and command name, whose working directory, root or an open file lies
// within `mount`. A link that can't be read counts as outside.
std::vector<std::pair<int, std::string>> holders_of(const std::string& mount) {
  std::vector<std::pair<int, std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  auto inside = [&](const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    std::string t = target.string();
    // The kernel appends this 10-character mark to the target of a removed file; without the cut
    // the path would carry a false name.
    if (t.size() > 10 && t.compare(t.size() - 10, 10, " (deleted)") == 0) t.resize(t.size() - 10);
    // Descriptors of sockets and pipes read as "socket:[...]" or "pipe:[...]" and fail the leading
    // slash test.
    return !t.empty() && t[0] == '/' && pathpolicy::path_within(t, mount);
  };
  while (dirent* e = ::readdir(proc)) {
    std::string n = e->d_name;
    // Only all-digit entries of /proc are processes, which also makes the later stoi valid.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    fs::path base = fs::path("/proc") / n;
    bool holds = inside(base / "cwd") || inside(base / "root");
    if (!holds) {
      std::error_code ec;
      // The error_code forms matter: a process may exit during the scan, which must end this loop
      // and not throw.
      for (auto it = fs::directory_iterator(base / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (inside(it->path())) {
          holds = true;
          break;
        }
      }
    }
    if (!holds) continue;
    // Stays empty if the process has gone by now; it is listed all the same.
    std::string comm;
    if (FILE* f = std::fopen((base / "comm").c_str(), "r")) {
      char buf[64] = {0};
      if (std::fgets(buf, sizeof buf, f)) comm = trim(buf);
      std::fclose(f);
    }
    out.emplace_back(std::stoi(n), comm);
  }
  ::closedir(proc);
  return out;
}

}  // namespace fc::drives::detail
