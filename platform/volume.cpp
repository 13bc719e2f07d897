/*
 * Works out which mounted volume holds a path and turns that answer into text and back.
 * identity_of resolves the path, picks the deepest mount above it from the mount table and adds
 * the device of that mount point. still_same_volume repeats the lookup and compares all three
 * parts with an identity taken earlier, which may have travelled as a token in between.
 */
#include "platform/volume.hpp"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>

#include "platform/mountinfo.hpp"

namespace fc::volume {
namespace fs = std::filesystem;

namespace {

// `inner` equals `outer` or lies below it, compared by components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing slash
    // Comparing whole components keeps "/mnt/usb2" out of "/mnt/usb", which a plain text prefix
    // would let in.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The real path of `path`, or of its nearest existing ancestor with the rest appended.
std::optional<fs::path> real_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::path(path).lexically_normal();
  fs::path rest;
  for (;;) {
    fs::path r = fs::canonical(p, ec);
    if (!ec) return rest.empty() ? r : r / rest;
    // Climbs one folder and moves the name just left to the front of `rest`. With only "/mnt/usb"
    // present, "/mnt/usb/new/a.txt" collects "a.txt", then "new/a.txt", and comes back whole.
    fs::path up = p.parent_path();
    if (up.empty() || up == p) return std::nullopt;
    rest = rest.empty() ? p.filename() : p.filename() / rest;
    p = up;
  }
}

}  // namespace

std::optional<Identity> identity_of(const std::string& path) {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  const platform::MountEntry* best = nullptr;
  size_t best_len = 0;
  auto table = platform::read_mountinfo();
  for (const auto& e : table) {
    if (!within(*real, fs::path(e.mount_point))) continue;
    // The longest mount point holds the path; of equal ones the last mounted is on top.
    if (!best || e.mount_point.size() >= best_len) {
      best = &e;
      best_len = e.mount_point.size();
    }
  }
  Identity id;
  id.mount_point = best ? best->mount_point : "/";
  id.mount_id = best ? best->id : 0;
  struct stat st {};
  if (::stat(id.mount_point.c_str(), &st) != 0) return std::nullopt;
  id.dev = st.st_dev;
  return id;
}

bool still_same_volume(const std::string& path, const Identity& at_start) {
  auto now = identity_of(path);
  // A volume that can no longer be examined counts as changed.
  return now && *now == at_start;
}

std::string to_token(const Identity& id) {
  return std::to_string(id.mount_id) + ":" + std::to_string(static_cast<unsigned long long>(id.dev)) + ":" +
         id.mount_point;
}

std::optional<Identity> from_token(const std::string& token) {
  auto a = token.find(':');
  if (a == std::string::npos) return std::nullopt;
  // Only the first two colons separate fields, so "36:2049:/mnt/a:b" keeps "/mnt/a:b" as its mount
  // point.
  auto b = token.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  Identity id;
  unsigned long long dev = 0;
  auto r1 = std::from_chars(token.data(), token.data() + a, id.mount_id);
  auto r2 = std::from_chars(token.data() + a + 1, token.data() + b, dev);
  // The end pointers must reach the colons, or "36x" would pass as 36.
  if (r1.ec != std::errc() || r1.ptr != token.data() + a || r2.ec != std::errc() || r2.ptr != token.data() + b)
    return std::nullopt;
  id.dev = static_cast<dev_t>(dev);
  id.mount_point = token.substr(b + 1);
  if (id.mount_point.empty()) return std::nullopt;
  return id;
}

std::string gone_text(const std::string& path) { return "A drive went away. Nothing was written to " + path + "."; }

}  // namespace fc::volume
