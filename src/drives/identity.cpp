/*
 * Turns registry trees and volume dictionaries into drive records. Three walks, for block devices,
 * USB and Thunderbolt, each find the whole disks beneath a device and file its names under them;
 * the caller keeps the results in a registry. build_record then uses the volume's parent disk as
 * the key, picks the most telling model and vendor, and fills the other fields from the volume's
 * own facts. Nothing here runs a tool or reads a file, and the static tables are constant, so
 * results depend on the arguments alone.
 */
#include "drives/identity.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include "drives/text.hpp"

namespace fc::drives {

using plist::Value;

// "disk4" passes; "disk" is too short, and "disk4s1" fails at the "s", which keeps partitions out
// of the maps keyed by disk.
bool is_whole_disk_name(const std::string& s) {
  if (s.size() < 5 || s.compare(0, 4, "disk") != 0) return false;
  return std::all_of(s.begin() + 4, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// A node without a child array is a leaf, and children that are not dictionaries are skipped, so
// the walks can assume a dictionary.
template <class F>
void for_each_child(const Value& node, F&& f) {
  const Value* kids = node.get("IORegistryEntryChildren");
  if (!kids || !kids->is_array()) return;
  for (const Value& k : kids->items)
    if (k.is_dict()) f(k);
}

bool ends_with_ci(const std::string& s, const std::string& suffix) {
  // Without this test the subtraction below would wrap around for a suffix longer than the text.
  if (suffix.size() > s.size()) return false;
  return ascii_lower(s.substr(s.size() - suffix.size())) == ascii_lower(suffix);
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.pop_back();
  return s;
}

// Matches whole words only: "usb" fits "usb" and "usb stick" but not "usbx".
bool starts_word(const std::string& t, const std::string& w) {
  return t == w || (t.size() > w.size() && t.compare(0, w.size(), w) == 0 && t[w.size()] == ' ');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A present, not generic name.
bool usable(const std::optional<std::string>& s) { return s && !is_generic_name(*s); }

}  // namespace

// Searches the node itself and its whole subtree, depth first, because a disk's name may sit many
// levels below the device that describes it. Names are appended, and a disk met twice is listed
// twice.
void collect_whole_disk_bsds(const Value& node, std::vector<std::string>& out) {
  if (auto bsd = plist::text(node, "BSD Name"); bsd && is_whole_disk_name(*bsd)) out.push_back(*bsd);
  for_each_child(node, [&](const Value& k) { collect_whole_disk_bsds(k, out); });
}

// A property list may hold one root or an array of them. Anything else gives an empty list.
std::vector<Value> roots_of(Value doc) {
  std::vector<Value> out;
  if (doc.is_dict()) {
    out.push_back(std::move(doc));
  } else if (doc.is_array()) {
    for (Value& v : doc.items)
      if (v.is_dict()) out.push_back(std::move(v));
  }
  return out;
}

// Reads the identity from the root node and gives it to each whole disk in its subtree. When two
// roots contain the same disk, the later one wins.
std::map<std::string, DeviceInfo> block_devices(const std::vector<Value>& roots) {
  std::map<std::string, DeviceInfo> out;
  for (const Value& root : roots) {
    if (!root.is_dict()) continue;
    std::vector<std::string> disks;
    collect_whole_disk_bsds(root, disks);
    // A device with no disk beneath it could not be looked up later, so it is dropped.
    if (disks.empty()) continue;
    DeviceInfo info;
    const Value* dc = root.get("Device Characteristics");
    // Without characteristics the disks are still entered, with empty fields.
    if (dc && dc->is_dict()) {
      info.serial = plist::text(*dc, "Serial Number");
      info.vendor = plist::text(*dc, "Vendor Name");
      info.product = plist::text(*dc, "Product Name");
      info.revision = plist::text(*dc, "Product Revision Level");
    }
    for (const auto& d : disks) out[d] = info;
  }
  return out;
}

// Some serials arrive as the hex digits of their ASCII text: "41423132" is 41 42 31 32 and becomes
// "AB12". It is all or nothing, so one pair that does not fit returns the text unchanged.
std::string decode_usb_serial(const std::string& t) {
  if (t.size() < 4 || t.size() % 2 != 0) return t;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = hexval(t[i]), lo = hexval(t[i + 1]);
    if (hi < 0 || lo < 0) return t;
    int b = hi * 16 + lo;
    // Accepts printable ASCII only. "1234" would begin with byte 0x12, so it is kept as a plain
    // serial.
    if (b < 0x20 || b > 0x7E) return t;
    out += static_cast<char>(b);
  }
  return out;
}

namespace {

// A value and the depth of the node it came from; depth means something only once value is set.
struct DepthFact {
  std::optional<std::string> value;
  int depth = -1;
};
struct UsbCollect {
  DepthFact serial, vendor, product;
};

// Files each fact under the disks below the node, and a deeper node replaces a shallower one field
// by field. If a node at depth 1 gives vendor and product and one at depth 3 gives only a product,
// the disk ends up with the product from 3 and the vendor from 1.
void usb_walk(const Value& node, int depth, std::map<std::string, UsbCollect>& map) {
  const Value* cls = node.get("bDeviceClass");
  // Class 9 is the USB hub class. A hub's names describe the hub, not the drive behind it, so they
  // are passed over, while its children are still walked below.
  bool hub = cls && cls->kind == Value::Kind::Integer && !cls->integer_overflow && cls->integer == 9;
  std::optional<std::string> serial = plist::text(node, "USB Serial Number");
  if (serial) serial = decode_usb_serial(*serial);
  auto vendor = plist::text(node, "USB Vendor Name");
  auto product = plist::text(node, "USB Product Name");
  if (!hub && (serial || vendor || product)) {
    std::vector<std::string> disks;
    collect_whole_disk_bsds(node, disks);
    for (const auto& d : disks) {
      UsbCollect& e = map[d];
      auto take = [&](DepthFact& f, const std::optional<std::string>& v) {
        if (!v) return;
        // Parents are visited before children, so the device nearest the disk has the last word.
        // At equal depth the later one wins.
        if (!f.value || depth >= f.depth) {
          f.value = v;
          f.depth = depth;
        }
      };
      take(e.serial, serial);
      take(e.vendor, vendor);
      take(e.product, product);
    }
  }
  for_each_child(node, [&](const Value& k) { usb_walk(k, depth + 1, map); });
}

struct TbCollect {
  int depth;
  ThunderboltPair pair;
};

// Like usb_walk, prefers the deepest device, but replaces vendor and model together, so the two
// always come from the same device.
void tb_walk(const Value& node, int depth, std::map<std::string, TbCollect>& map, std::vector<ThunderboltPair>& list) {
  auto route = plist::number(node, "Route String");
  auto vendor = plist::text(node, "Device Vendor Name");
  auto model = plist::text(node, "Device Model Name");
  // A route of 0 is the host's own switch, which must not pass for an attached device.
  if (model && route && *route != 0) {
    ThunderboltPair p{vendor, *model};
    // Listed even when no disk is found below it, because build_record can fall back on a lone
    // pair.
    list.push_back(p);
    std::vector<std::string> disks;
    collect_whole_disk_bsds(node, disks);
    for (const auto& d : disks) {
      auto it = map.find(d);
      // Skips only if the stored device is strictly deeper; at equal depth the later one replaces
      // it.
      if (it != map.end() && it->second.depth > depth) continue;
      map[d] = TbCollect{depth, p};
    }
  }
  for_each_child(node, [&](const Value& k) { tb_walk(k, depth + 1, map, list); });
}

}  // namespace

// Depth starts at 0 in each root, so a disk found under two roots takes each fact from the one
// that holds it deeper in its own tree.
std::map<std::string, UsbIdentity> usb_identities(const std::vector<Value>& roots) {
  std::map<std::string, UsbCollect> collect;
  for (const Value& r : roots)
    if (r.is_dict()) usb_walk(r, 0, collect);
  std::map<std::string, UsbIdentity> out;
  for (auto& [d, c] : collect) out[d] = UsbIdentity{c.serial.value, c.vendor.value, c.product.value};
  return out;
}

// Both outputs may already hold entries: disks are overwritten and pairs added only if new. Two
// identical devices therefore count as one pair, which matters to the single-pair test in
// build_record.
void thunderbolt_identities(const std::vector<Value>& roots, std::map<std::string, ThunderboltPair>& by_disk,
                            std::vector<ThunderboltPair>& pairs) {
  std::map<std::string, TbCollect> collect;
  std::vector<ThunderboltPair> list;
  for (const Value& r : roots)
    if (r.is_dict()) tb_walk(r, 0, collect, list);
  for (auto& [d, c] : collect) by_disk[d] = c.pair;
  for (auto& p : list)
    if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
}

std::string clean_vendor(const std::string& name) {
  static const std::array<std::string, 15> kSuffixes = {", Inc.", ", Inc", " Inc.",  " Inc",       " Corporation",
                                                        " Corp.", " Corp", ", Ltd.", " Co., Ltd.", " Co.,Ltd.",
                                                        " Ltd.",  " Ltd",  " LLC",   " Co.",       ","};
  std::string t = trim(name);
  // Repeats until a pass removes nothing, as one suffix can hide another. "Acme Co., Ltd." loses
  // ", Ltd." and then " Co.", leaving "Acme". Each removal shortens the text, so the loop ends.
  for (;;) {
    bool changed = false;
    for (const auto& s : kSuffixes) {
      // The strict comparison keeps a name that is nothing but a suffix, so only a blank name can
      // come out empty.
      if (s.size() < t.size() && ends_with_ci(t, s)) {
        t = rtrim(t.substr(0, t.size() - s.size()));
        changed = true;
      }
    }
    if (!changed) return t;
  }
}

// Decides whether a name says too little about the drive to be shown. The text is cleaned of
// company suffixes and lower-cased first, so the tables must be in lower case. A blank name is
// generic.
bool is_generic_name(const std::string& name) {
  static const std::array<std::string, 20> kListA = {"asmedia",
                                                     "asmt",
                                                     "jmicron",
                                                     "realtek",
                                                     "via labs",
                                                     "vli",
                                                     "genesys",
                                                     "initio",
                                                     "norelsys",
                                                     "prolific",
                                                     "innostor",
                                                     "fresco",
                                                     "generic",
                                                     "usb",
                                                     "ata",
                                                     "external",
                                                     "mass storage",
                                                     "unknown",
                                                     "default string",
                                                     "to be filled by o.e.m."};
  static const std::array<std::string, 17> kListB = {
      "usb",          "usb3.0",  "usb 3.0", "usb3", "usb 3", "external", "ext hdd", "disk", "storage",
      "mass storage", "generic", "bridge",  "sata", "nvme",  "ssd",      "device",  "drive"};
  static const std::array<std::string, 17> kListC = {"to",     "hdd",    "ssd",     "3.0",     "3.1",       "3.2",
                                                     "disk",   "sata",   "nvme",    "gen2",    "drive",     "media",
                                                     "device", "bridge", "devices", "storage", "controller"};
  std::string t = ascii_lower(clean_vendor(name));
  if (t.empty()) return true;
  // A name that merely begins with one of these is generic, whatever follows.
  for (const auto& w : kListA)
    if (starts_word(t, w)) return true;
  // Catches part numbers by a prefix directly followed by a digit: "asm1" is generic, "asmx" is
  // not.
  if (t.size() >= 4 && is_digit(t[3])) {
    for (const char* p : {"asm", "jms", "rtl", "is6", "ns1"})
      if (t.compare(0, 3, p) == 0) return true;
  }
  if (t.size() >= 3 && is_digit(t[2]) && (t.compare(0, 2, "vl") == 0 || t.compare(0, 2, "gl") == 0)) return true;
  // These words are generic alone or when followed only by words of kListC. "usb3 to sata" is
  // generic, while "ssd 990" is not, because "990" is not in that list.
  for (const auto& w : kListB) {
    if (t == w) return true;
    if (t.size() > w.size() && t.compare(0, w.size(), w) == 0 && t[w.size()] == ' ') {
      auto rest = split_ws(t.substr(w.size() + 1));
      if (std::all_of(rest.begin(), rest.end(),
                      [&](const std::string& x) { return std::find(kListC.begin(), kListC.end(), x) != kListC.end(); }))
        return true;
    }
  }
  return false;
}

// Joins the volume's own facts with the identity of its parent disk. Missing facts leave fields
// empty or zero and never make it fail.
DetectedDrive build_record(const std::string& path, const Value& info, const Registry& reg) {
  using plist::flag;
  using plist::number;
  using plist::text;
  DetectedDrive d;
  // The mount point in the one reversible text of names, which every command reads back to its bytes.
  d.mount_point = name_text(path);
  if (auto n = text(info, "VolumeName")) {
    d.name = *n;
  } else {
    // Without a volume name the last part of the path serves: "/Volumes/X" gives "X".
    auto slash = path.rfind('/');
    d.name = name_text(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  auto parent = text(info, "ParentWholeDisk");
  DeviceInfo b;
  UsbIdentity u;
  // Without a parent disk, or with one unknown to the registry, b and u stay empty and the model
  // and vendor stay unset.
  if (parent) {
    if (auto it = reg.block.find(*parent); it != reg.block.end()) b = it->second;
    if (auto it = reg.usb.find(*parent); it != reg.usb.end()) u = it->second;
  }
  d.protocol = text(info, "BusProtocol");
  if (!d.protocol) d.protocol = text(info, "Protocol");

  std::optional<ThunderboltPair> t;
  // Thunderbolt is considered only when USB named no product, since a USB product describes
  // something nearer the drive.
  if (!u.product && parent) {
    if (auto it = reg.thunderbolt.find(*parent); it != reg.thunderbolt.end()) {
      t = it->second;
    } else if (d.protocol && d.protocol->size() == 11 &&
               (ascii_lower(*d.protocol) == "pci-express" || ascii_lower(*d.protocol) == "thunderbolt") &&
               reg.thunderbolt_pairs.size() == 1) {
      // With one known device and a matching protocol, the drive is taken to be behind it. With
      // two or more there is no telling which. Both protocol names have 11 characters, hence the
      // length test.
      t = reg.thunderbolt_pairs.front();
    }
  }
  std::optional<std::string> t_vendor = t ? t->vendor : std::nullopt;
  std::optional<std::string> t_model = t ? std::optional<std::string>(t->model) : std::nullopt;
  // Points into the locals above, which must not change until the vendor is settled.
  const std::array<const std::optional<std::string>*, 6> candidates = {&u.vendor, &u.product, &t_vendor,
                                                                       &t_model,  &b.vendor,  &b.product};

  // The vendor is tied to the source that gave the model, so one maker is not paired with
  // another's product. If that source has no usable vendor, the field stays empty.
  std::optional<std::string> paired_vendor;
  if (usable(u.product)) {
    d.model = u.product;
    paired_vendor = u.vendor;
  } else if (usable(t_model)) {
    d.model = t_model;
    paired_vendor = t_vendor;
  } else if (usable(b.product)) {
    d.model = b.product;
    paired_vendor = b.vendor;
  }
  if (d.model && usable(paired_vendor)) {
    std::string v = clean_vendor(*paired_vendor);
    std::string vl = ascii_lower(v);
    std::optional<std::string> best;
    // Looks for a shorter form of the vendor among the names: with vendor "Acme Storage Devices"
    // and another source saying "Acme", the result is "Acme".
    for (const auto* c : candidates) {
      if (!usable(*c)) continue;
      std::string cc = clean_vendor(**c);
      if (cc.size() >= v.size()) continue;
      std::string cl = ascii_lower(cc);
      // The next character must be a space, so "Acm" does not shorten "Acme Storage".
      if (vl.size() > cl.size() && vl.compare(0, cl.size(), cl) == 0 && vl[cl.size()] == ' ') {
        // The shortest fitting form wins.
        if (!best || cc.size() < best->size()) best = cc;
      }
    }
    d.vendor = best ? *best : v;
  }

  d.filesystem = text(info, "FilesystemName");
  if (!d.filesystem) d.filesystem = text(info, "FilesystemType");
  d.total_bytes = number(info, "TotalSize").value_or(0);
  auto free_space = number(info, "FreeSpace");
  // A free space of zero is treated like a missing one, and the APFS container's figure is used if
  // there is one; otherwise the result is 0.
  if (free_space && *free_space != 0) d.free_bytes = *free_space;
  else d.free_bytes = number(info, "APFSContainerFree").value_or(0);
  d.volume_uuid = text(info, "VolumeUUID");
  // The serial is chosen independently of the model: the block device's comes first, then the USB
  // one.
  d.serial = b.serial ? b.serial : u.serial;
  d.firmware_revision = b.revision;
  // Unlike the model, this may be a generic product name, as something to show is better here than
  // nothing.
  if (d.model) d.media_name = d.model;
  else if (b.product) d.media_name = b.product;
  else if (auto m = text(info, "MediaName")) d.media_name = m;
  else d.media_name = text(info, "IORegistryEntryName");
  // The first key present decides, even when it is false: RemovableMedia false is not overruled by
  // Ejectable true.
  auto removable = flag(info, "RemovableMedia");
  if (!removable) removable = flag(info, "Removable");
  if (!removable) removable = flag(info, "Ejectable");
  d.removable = removable.value_or(false);
  d.smart_status = text(info, "SMARTStatus");
  // An unsupported status says nothing about the drive's health, so it is reported as absent.
  if (d.smart_status && ascii_lower(*d.smart_status) == "not supported") d.smart_status.reset();
  d.solid_state = flag(info, "SolidState");
  // The facts say writable and the record says read-only, hence the negation. If neither key is
  // present the field stays unset, not false.
  if (auto w = flag(info, "WritableVolume")) d.read_only = !*w;
  else if (auto w2 = flag(info, "Writable")) d.read_only = !*w2;
  d.encrypted = flag(info, "Encryption");
  if (!d.encrypted) d.encrypted = flag(info, "FilesystemEncrypted");
  if (!d.encrypted) d.encrypted = flag(info, "APFSVolumeEncrypted");
  d.block_size = number(info, "DeviceBlockSize");
  d.is_local = false;
  return d;
}

// info may be null, which leaves the sizes at zero and the optional facts unset. Serial, vendor
// and protocol are not filled in either way.
DetectedDrive local_record(const std::string& home, const Value* info) {
  DetectedDrive d;
  // A home folder whose name is not UTF-8 has no readable path: the pages get none rather than
  // one that names no folder.
  if (valid_utf8(home)) d.mount_point = home;
  d.name = "This Mac";
  d.is_local = true;
  d.removable = false;
  if (!info) return d;
  d.filesystem = plist::text(*info, "FilesystemName");
  if (!d.filesystem) d.filesystem = plist::text(*info, "FilesystemType");
  d.total_bytes = plist::number(*info, "TotalSize").value_or(0);
  auto free_space = plist::number(*info, "FreeSpace");
  if (free_space && *free_space != 0) d.free_bytes = *free_space;
  else d.free_bytes = plist::number(*info, "APFSContainerFree").value_or(0);
  d.volume_uuid = plist::text(*info, "VolumeUUID");
  d.solid_state = plist::flag(*info, "SolidState");
  d.encrypted = plist::flag(*info, "Encryption");
  if (!d.encrypted) d.encrypted = plist::flag(*info, "FilesystemEncrypted");
  if (!d.encrypted) d.encrypted = plist::flag(*info, "APFSVolumeEncrypted");
  // The name is fixed above, so the volume's own name is carried in the model field.
  d.model = plist::text(*info, "VolumeName");
  return d;
}

// Names that differ only in case compare equal and keep their incoming order, which for detect is
// the order of the directory.
void sort_by_name(std::vector<DetectedDrive>& drives) {
  std::stable_sort(drives.begin(), drives.end(), [](const DetectedDrive& a, const DetectedDrive& b) {
    return unicode_lower(a.name) < unicode_lower(b.name);
  });
}

}  // namespace fc::drives
