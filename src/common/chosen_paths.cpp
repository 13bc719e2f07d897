/*
 * Keeps two process-wide lists, folders and files, under one mutex, and answers whether a path
 * falls under them. record resolves paths on disk before taking the lock; the covers functions
 * only compare text, so they need paths that are already resolved.
 */
#include "common/chosen_paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace fc::chosen {
namespace fs = std::filesystem;

namespace {

struct Chosen {
  std::mutex mu;
  std::vector<std::string> folders, files;
};

Chosen& state() {
  static Chosen s;
  return s;
}

std::optional<std::string> real(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// `inner` is `outer` or lies below it, component by component.
bool within(const std::string& inner, const std::string& outer) {
  // The root already ends in a slash, so the boundary test below would look one character too far
  // and reject /etc.
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  // The match must end at a component: /media/usb covers /media/usb/a but not /media/usb2.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace

void record(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto& s = state();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    auto r = real(p);
    if (!r) return;
    std::lock_guard lk(s.mu);
    (S_ISDIR(st.st_mode) ? s.folders : s.files).push_back(*r);
    return;
  }
  // Not there yet (a save dialog's answer): kept as its nearest existing folder, resolved, and
  // the names below it.
  fs::path fp(p);
  // The missing names cannot be resolved on disk, so dot components, which could only be folded as
  // text, are refused.
  for (const auto& part : fp)
    if (part == "." || part == "..") return;
  fs::path up = fp.parent_path();
  std::optional<std::string> base;
  // If /data links to /mnt/d and /data/new is missing, /data/new/a.txt climbs to /data and is kept
  // as /mnt/d/new/a.txt.
  while (!(base = real(up.string()))) {
    if (up == up.parent_path()) return;
    up = up.parent_path();
  }
  fs::path kept = fs::path(*base) / fp.lexically_relative(up);
  std::lock_guard lk(s.mu);
  s.files.push_back(kept.lexically_normal().string());
}

bool covers_file(const std::string& target, const std::string& resolved_parent) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  for (const auto& f : s.files)
    if (f == target) return true;
  for (const auto& d : s.folders)
    if (within(target, d) || within(resolved_parent, d)) return true;
  return false;
}

bool covers_dir(const std::string& dir) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Chosen files are not consulted: choosing /a/b.txt does not cover the folder /a.
  for (const auto& d : s.folders)
    if (within(dir, d)) return true;
  return false;
}

void forget_all() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.folders.clear();
  s.files.clear();
}

}  // namespace fc::chosen
