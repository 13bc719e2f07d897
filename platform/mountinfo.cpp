/*
 * Reads the kernel's mount table into entries and answers simple questions about them. The text is
 * split into lines and fields, and escapes are decoded only afterwards, because an escaped space
 * must not split a path. The table's path can be replaced and is guarded by a mutex, which is
 * released before the file is read.
 */
#include "platform/mountinfo.hpp"

#include <mutex>
#include <sstream>

#include "common/atomic_file.hpp"

namespace fc::platform {

namespace {

std::mutex g_path_mu;
std::string g_path = "/proc/self/mountinfo";

// Decodes three-digit octal escapes: "\040" gives 4 << 3 = 32, a space. An incomplete sequence is
// copied unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The views point into line, so its text must outlive them. Runs of spaces yield no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto f = fields(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent maj:min root mount options [optional...] - fstype source super
    size_t dash = 0;
    // The optional fields vary in number, so the separator is searched for after the six fixed
    // ones. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw", dash is 7, the type is field 8 and
    // the source field 9.
    for (size_t k = 6; k < f.size(); ++k)
      if (f[k] == "-") {
        dash = k;
        break;
      }
    if (dash == 0 || f.size() < dash + 3) continue;
    MountEntry e;
    // stoi and stoul throw on text that is not a number or is out of range; such a line is skipped
    // and the rest still parsed.
    try {
      e.id = std::stoi(std::string(f[0]));
      e.parent = std::stoi(std::string(f[1]));
      std::string mm(f[2]);
      auto colon = mm.find(':');
      if (colon == std::string::npos) continue;
      e.major = static_cast<unsigned>(std::stoul(mm.substr(0, colon)));
      e.minor = static_cast<unsigned>(std::stoul(mm.substr(colon + 1)));
    } catch (...) {
      continue;
    }
    e.root = unescape(f[3]);
    e.mount_point = unescape(f[4]);
    e.options = std::string(f[5]);
    e.fstype = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    if (f.size() > dash + 3) e.super_options = std::string(f[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MountEntry> read_mountinfo() {
  std::string p;
  {
    std::lock_guard lk(g_path_mu);
    p = g_path;
  }
  auto text = read_file(p);
  // An unreadable table looks the same to callers as an empty one.
  if (!text) return {};
  return parse_mountinfo(*text);
}

void set_mountinfo_path(std::string path) {
  std::lock_guard lk(g_path_mu);
  g_path = path.empty() ? "/proc/self/mountinfo" : std::move(path);
}

// Matches the exact mount point, not a parent. The last match wins, since a later mount on the
// same point covers the earlier one.
std::optional<MountEntry> mount_at(const std::vector<MountEntry>& table, const std::string& path) {
  std::optional<MountEntry> found;
  for (const auto& e : table)
    if (e.mount_point == path) found = e;
  return found;
}

// Looks at the options of this mount, not those of the file system. Whole options are compared, so
// "errors=remount-ro" does not count as "ro".
bool mount_read_only(const MountEntry& e) {
  std::istringstream in(e.options);
  std::string o;
  while (std::getline(in, o, ','))
    if (o == "ro") return true;
  return false;
}

}  // namespace fc::platform
