/*
 * Works out folders from environment variables, the password database and the file system, asking
 * afresh on each call and keeping nothing in between. The XDG lookups go through xdg_base, and the
 * app's own folders add the bundle identifier to its answer. When neither the variable nor HOME
 * helps, nullopt travels up unchanged, so callers must be ready for no folder at all.
 */
#include "common/app_dirs.hpp"

#include "common/atomic_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <vector>

namespace fc::dirs {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty XDG_STATE_HOME falls through to the
  // default under HOME.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> xdg_base(const char* var, const char* home_rel) {
  // A relative value is passed over: XDG_CACHE_HOME=cache with HOME=/home/u gives /home/u/.cache.
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto h = env("HOME")) return fs::path(*h) / home_rel;
  return std::nullopt;
}

std::optional<fs::path> xdg(const char* var, const char* home_rel) {
  auto base = xdg_base(var, home_rel);
  if (!base) return std::nullopt;
  return *base / kBundleId;
}

}  // namespace

std::optional<fs::path> xdg_data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> xdg_config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdg_state_home() { return xdg_base("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> app_state_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> app_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> home_dir() { return env("HOME"); }

std::optional<fs::path> user_dir(const std::string& name) {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  auto text = read_regular_file(*config / "user-dirs.dirs", 64 * 1024);
  if (!text) return std::nullopt;
  const std::string key = "XDG_" + name + "_DIR=";
  std::optional<fs::path> found;
  std::istringstream lines(text.value());
  for (std::string line; std::getline(lines, line);) {
    auto start = line.find_first_not_of(" \t");
    // The key must come first after the indentation, so a commented-out entry is skipped and an
    // earlier value stands.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string v = line.substr(start + key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
      // The last entry decides even when it is malformed, so the earlier value is dropped.
      found.reset();
      continue;
    }
    v = v.substr(1, v.size() - 2);
    if (v == "$HOME" || v.rfind("$HOME/", 0) == 0) {
      auto home = env("HOME");
      if (!home) {
        found.reset();
        continue;
      }
      // Drops the five characters of "$HOME", then the slashes, because joining a path that starts
      // with a slash would replace the home folder. "$HOME//Desktop" leaves "Desktop".
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      found = rest.empty() ? fs::path(*home) : fs::path(*home) / rest;
    } else if (!v.empty() && v.front() == '/') {
      found = fs::path(v);
    } else {
      found.reset();
    }
  }
  return found;
}

std::optional<fs::path> desktop_dir() {
  if (auto d = user_dir("DESKTOP")) return d;
  if (auto h = env("HOME")) return fs::path(*h);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> app_log_dir() {
  auto base = xdg("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / "logs";
}

std::optional<fs::path> app_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> resource_dir() {
  if (auto v = env("FC_RESOURCES_DIR")) return fs::path(*v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a program at /usr/bin/x the first candidate is /usr/share/fennel-crag/resources; for one
    // at /src/build/bin/x the second is /src/resources.
    for (const fs::path& cand :
         {exe.parent_path() / "../share/fennel-crag/resources", exe.parent_path() / "../../resources"}) {
      if (fs::is_directory(cand, ec)) return fs::weakly_canonical(cand, ec);
    }
  }
  fs::path src = fs::path(FC_SOURCE_DIR) / "resources";
  if (fs::is_directory(src, ec)) return src;
  return std::nullopt;
}

std::string removable_media_root(const std::string& user, const fs::path& fs_root) {
  // The name becomes a single path component; ".." would otherwise turn <fs_root>/media/.. into
  // fs_root itself.
  if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..")
    return (fs_root / "media").string();
  fs::path first = fs_root / "media" / user;
  for (const fs::path& p : {first, fs_root / "run" / "media" / user}) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p.string();
  }
  return first.string();
}

std::string user_name() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback.
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // name points into buf and is copied out on return.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return env("USER").value_or("");
}

std::string volumes_root() {
  if (auto v = env("FC_VOLUMES_ROOT")) return *v;
  return removable_media_root(user_name());
}

}  // namespace fc::dirs
