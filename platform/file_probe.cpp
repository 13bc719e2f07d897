/*
 * Reads and writes file attributes through a replaceable probe. Callers go through one accessor,
 * which answers the installed probe or, when the pointer is null, the built-in one.
 */
#include "platform/file_probe.hpp"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace fc::platform {
namespace {
FileProbe g_real;
std::atomic<FileProbe*> g_probe{nullptr};
}  // namespace

std::string xattr_name(const std::string& name) { return "user." + name; }

std::optional<std::string> FileProbe::get_xattr(const std::string& path, const std::string& name, size_t max) {
  std::string attr = xattr_name(name);
  // The spare byte exposes values over the limit: with max 16, a 17-byte value fits but is
  // refused, and a longer one fails with ERANGE.
  std::vector<char> buf(max + 1);
  ssize_t n = ::lgetxattr(path.c_str(), attr.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) > max) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool FileProbe::has_xattr(const std::string& path, const std::string& name) {
  std::string attr = xattr_name(name);
  ssize_t n = ::lgetxattr(path.c_str(), attr.c_str(), nullptr, 0);
  // Size 0 asks only for the length, so an empty attribute still counts as present.
  return n >= 0 || errno == ERANGE;
}

bool FileProbe::set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  std::string attr = xattr_name(name);
  return ::lsetxattr(path.c_str(), attr.c_str(), value.data(), value.size(), 0) == 0;
}

FileProbe& probe() {
  FileProbe* p = g_probe.load(std::memory_order_acquire);
  return p ? *p : g_real;
}

// Only the pointer is stored, so the caller keeps ownership and the probe must outlive its use.
void set_probe(FileProbe* p) { g_probe.store(p, std::memory_order_release); }

}  // namespace fc::platform
