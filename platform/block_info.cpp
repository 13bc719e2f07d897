/*
 * Gathers what sysfs and the udev database say about a block device and lists the Thunderbolt
 * switches. A device number is resolved to its sysfs directory, then to the whole disk, whose
 * attributes are read with udev properties filling many of the gaps. The bus and the USB chain
 * come from the disk's place in the device tree. Both root folders are globals behind one mutex
 * and are copied out under it, so file reading happens without the lock. Unreadable attributes
 * become absent values rather than errors.
 */
#include "platform/block_info.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fc::platform {
namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::string g_sysfs = "/sys";
std::string g_udev = "/run/udev/data";

std::string udev_dir() {
  std::lock_guard lk(g_mu);
  return g_udev;
}

// Trims the padding and newline that sysfs values carry. A blank attribute counts as absent, which
// lets callers move on to their next source.
std::optional<std::string> attr(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0')) s.pop_back();
  size_t a = 0;
  while (a < s.size() && (s[a] == ' ' || s[a] == '\t')) ++a;
  s = s.substr(a);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<uint64_t> attr_u64(const fs::path& p, int base = 10) {
  auto s = attr(p);
  if (!s) return std::nullopt;
  try {
    size_t used = 0;
    uint64_t v = std::stoull(*s, &used, base);
    // The whole text must be a number: "512 B" stops after 3 characters and is refused.
    if (used != s->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Decodes the "\x20" escapes of udev's *_ENC properties.
std::string udev_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape takes four characters, so "WD\x20Blue" becomes "WD Blue"; an incomplete one at the
    // end is kept as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Prefers the encoded property, which keeps the original spaces, over the plain one. An empty
// value counts as missing.
std::optional<std::string> prop(const std::map<std::string, std::string>& p, const std::string& enc,
                                const std::string& plain) {
  if (auto it = p.find(enc); it != p.end() && !it->second.empty()) return udev_decode(it->second);
  if (auto it = p.find(plain); it != p.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

// Compares path components, not the whole text, so "usb" matches a folder "usb2" but not "myusb".
bool has_component_prefix(const fs::path& p, const std::string& prefix) {
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

void set_sysfs_root(std::string root) {
  std::lock_guard lk(g_mu);
  g_sysfs = root.empty() ? "/sys" : std::move(root);
}

void set_udev_data_dir(std::string dir) {
  std::lock_guard lk(g_mu);
  g_udev = dir.empty() ? "/run/udev/data" : std::move(dir);
}

std::string sysfs_root() {
  std::lock_guard lk(g_mu);
  return g_sysfs;
}

std::map<std::string, std::string> udev_properties(unsigned major, unsigned minor) {
  std::map<std::string, std::string> out;
  std::ifstream in(fs::path(udev_dir()) / ("b" + std::to_string(major) + ":" + std::to_string(minor)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line.compare(0, 2, "E:") != 0) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value may contain more of them; a repeated key keeps its last
    // value.
    out[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  return out;
}

std::optional<BlockFacts> block_facts(unsigned major, unsigned minor) {
  fs::path root = sysfs_root();
  std::error_code ec;
  fs::path link = root / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
  // The entry under dev/block is a link; resolving it gives the real place in the device tree,
  // which the parent walks below depend on.
  fs::path dev = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path disk = dev;
  unsigned dmaj = major, dmin = minor;
  // Only a partition's directory has this file, and its parent is the whole disk. The disk's own
  // number is then read because the udev database is keyed by number: for sdb1 at 8:17, the
  // properties wanted are those of sdb at 8:16.
  if (fs::exists(dev / "partition", ec)) {
    disk = dev.parent_path();
    if (auto d = attr(disk / "dev")) {
      auto c = d->find(':');
      if (c != std::string::npos) {
        try {
          dmaj = static_cast<unsigned>(std::stoul(d->substr(0, c)));
          dmin = static_cast<unsigned>(std::stoul(d->substr(c + 1)));
        } catch (...) {
        }
      }
    }
  }
  BlockFacts f;
  f.disk = disk.filename().string();
  auto props = udev_properties(dmaj, dmin);
  f.vendor = attr(disk / "device/vendor");
  if (!f.vendor) f.vendor = prop(props, "ID_VENDOR_ENC", "ID_VENDOR");
  f.model = attr(disk / "device/model");
  if (!f.model) f.model = prop(props, "ID_MODEL_ENC", "ID_MODEL");
  // Here udev goes first and sysfs is the fallback, the reverse of vendor and model.
  f.serial = prop(props, "ID_SERIAL_SHORT", "ID_SERIAL_SHORT");
  if (!f.serial) f.serial = attr(disk / "device/serial");
  f.revision = attr(disk / "device/rev");
  if (!f.revision) f.revision = attr(disk / "device/firmware_rev");
  if (!f.revision) f.revision = prop(props, "ID_REVISION", "ID_REVISION");
  f.removable = attr_u64(disk / "removable").value_or(0) != 0;
  // Either flag is enough: a partition can be read-only on a writable disk.
  f.read_only = attr_u64(disk / "ro").value_or(0) != 0 || attr_u64(dev / "ro").value_or(0) != 0;
  if (auto r = attr_u64(disk / "queue/rotational")) f.rotational = *r != 0;
  f.block_size = attr_u64(disk / "queue/logical_block_size");
  // A uuid such as "CRYPT-LUKS2-..." gives true, another device-mapper uuid gives false, and a
  // disk without one leaves the field absent.
  if (auto uuid = attr(disk / "dm/uuid")) f.encrypted = uuid->compare(0, 6, "CRYPT-") == 0;

  // Relative to the root, so that a fixture folder whose own name begins with "usb" cannot decide
  // the bus.
  fs::path rel = disk.lexically_relative(real_root);
  if (has_component_prefix(rel, "usb")) f.bus = "USB";
  else if (has_component_prefix(rel, "nvme")) f.bus = "PCI-Express";
  else if (has_component_prefix(rel, "ata")) f.bus = "SATA";
  else if (f.disk.compare(0, 4, "loop") == 0) f.bus = "Disk Image";
  else if (auto b = prop(props, "ID_BUS", "ID_BUS")) f.bus = *b == "usb" ? "USB" : *b == "ata" ? "SATA" : *b;

  // USB devices above the disk, outermost first.
  std::vector<UsbNode> chain;
  // Climbs from the disk to the sysfs root. Folders without idVendor, such as USB interfaces, are
  // passed over, and inserting at the front turns the inside-out walk into outermost first: usb2,
  // 2-1, 2-1.4.
  for (fs::path p = disk.parent_path(); p.string().size() > real_root.string().size(); p = p.parent_path()) {
    if (!fs::exists(p / "idVendor", ec)) continue;
    UsbNode n;
    n.vendor = attr(p / "manufacturer");
    n.product = attr(p / "product");
    n.serial = attr(p / "serial");
    // The class is written in hexadecimal without a prefix: "ff" is 255.
    if (auto c = attr_u64(p / "bDeviceClass", 16)) n.device_class = static_cast<int>(*c);
    chain.insert(chain.begin(), n);
    if (p == p.parent_path()) break;
  }
  f.usb_chain = std::move(chain);
  return f;
}

std::vector<ThunderboltSwitch> thunderbolt_switches() {
  std::vector<ThunderboltSwitch> out;
  std::error_code ec;
  fs::path dir = fs::path(sysfs_root()) / "bus/thunderbolt/devices";
  std::vector<fs::path> names;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path());
  // Directory order is arbitrary; sorting makes the result repeatable, though as text, so "0-10"
  // precedes "0-3".
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    std::string n = p.filename().string();
    auto dash = n.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 >= n.size()) continue;
    // The first non-digit must be the dash itself, so the domain part is purely decimal. With the
    // route check below, "0-301" passes as route 0x301 (769), while "domain0" and "0-1.0" are
    // skipped.
    if (n.find_first_not_of("0123456789") != dash) continue;
    std::string route = n.substr(dash + 1);
    if (route.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    ThunderboltSwitch s;
    try {
      s.route = std::stoull(route, nullptr, 16);
    } catch (...) {
      // A route too large for 64 bits drops this entry only.
      continue;
    }
    s.vendor = attr(p / "vendor_name");
    s.model = attr(p / "device_name");
    out.push_back(s);
  }
  return out;
}

}  // namespace fc::platform
