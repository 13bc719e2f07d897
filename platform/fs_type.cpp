#include "platform/fs_type.hpp"

#include <climits>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/utf8.hpp"
#include "platform/blkid_info.hpp"
#include "platform/mountinfo.hpp"

namespace fc::platform {
namespace detail {

std::string agent_type_name(std::string_view kernel_type, std::string_view probed) {
  std::string t = ascii_lower(kernel_type);
  // FUSE mounts: "fuse.<subtype>" / "fuseblk.<subtype>" name their file system; a bare
  // "fuseblk" is named by what the device holds.
  for (std::string_view pre : {"fuseblk.", "fuse."}) {
    if (t.rfind(pre, 0) == 0 && t.size() > pre.size()) {
      t = t.substr(pre.size());
      break;
    }
  }
  if ((t == "fuseblk" || t == "fuse") && !probed.empty()) t = ascii_lower(probed);
  if (t == "vfat" || t == "fat" || t == "umsdos" || t == "fat12" || t == "fat16" || t == "fat32") return "msdos";
  if (t == "exfat-fuse" || t == "exfat") return "exfat";
  if (t == "nfs4") return "nfs";
  if (t == "smb3") return "cifs";
  if (t == "hfsplus") return "hfs";
  if (t == "davfs") return "webdav";
  return t;
}

}  // namespace detail

namespace {

using platform::MountEntry;

// The file system the device of a FUSE block mount holds, probed once per device.
std::string probe_device_type(const std::string& dev_path, dev_t dev) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, std::string>, std::string> cache;
  std::lock_guard lk(mu);
  auto key = std::make_pair(dev, dev_path);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string type = platform::probe_fs(dev_path).type.value_or("");
  // A failed probe (no read access to the device) is not remembered: it may work later.
  if (!type.empty()) cache[key] = type;
  return type;
}

bool under(const std::string& path, const std::string& mp) {
  if (mp == "/") return true;
  return path.compare(0, mp.size(), mp) == 0 && (path.size() == mp.size() || path[mp.size()] == '/');
}

// The mount that holds `real_path` (device `dev`): among the entries of that device the one
// with the longest mount point above the path; without such an entry (file systems whose
// files report a device of their own) the longest mount point above the path.
const MountEntry* holding_mount(const std::vector<MountEntry>& mounts, dev_t dev, const std::string& real_path) {
  const MountEntry* best_dev = nullptr;
  const MountEntry* any_dev = nullptr;
  const MountEntry* best_path = nullptr;
  for (const auto& m : mounts) {
    bool is_dev = makedev(m.major, m.minor) == dev;
    bool above = under(real_path, m.mount_point);
    if (is_dev) any_dev = &m;
    // Later entries win ties: they were mounted over the earlier ones.
    if (is_dev && above && (!best_dev || m.mount_point.size() >= best_dev->mount_point.size())) best_dev = &m;
    if (above && (!best_path || m.mount_point.size() >= best_path->mount_point.size())) best_path = &m;
  }
  if (best_dev) return best_dev;
  if (any_dev) return any_dev;
  return best_path;
}

// Names for the statfs magic numbers, used only when mountinfo cannot be read.
std::optional<std::string> magic_name(long magic) {
  switch (static_cast<unsigned long>(magic) & 0xffffffffUL) {
    case EXT4_SUPER_MAGIC: return "ext4";
    case MSDOS_SUPER_MAGIC: return "msdos";
    case 0x2011BAB0UL: return "exfat";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case 0x58465342UL: return "xfs";
    case TMPFS_MAGIC: return "tmpfs";
    case NFS_SUPER_MAGIC: return "nfs";
    case 0xFF534D42UL: return "cifs";
    case 0x65735546UL: return "fuse";
    case 0x794c7630UL: return "overlay";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> fs_type_at(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p(path);
  struct statfs sfs {};
  if (::statfs(p.c_str(), &sfs) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  char buf[PATH_MAX];
  std::string real_path = ::realpath(p.c_str(), buf) ? std::string(buf) : p;

  auto mounts = platform::read_mountinfo();
  if (const MountEntry* m = holding_mount(mounts, st.st_dev, real_path)) {
    std::string probed;
    if ((m->fstype == "fuseblk" || m->fstype == "fuse") && m->source.rfind("/dev/", 0) == 0)
      probed = probe_device_type(m->source, st.st_dev);
    return detail::agent_type_name(m->fstype, probed);
  }
  if (auto n = magic_name(sfs.f_type)) return detail::agent_type_name(*n);
  return std::string();
}

}  // namespace fc::platform
