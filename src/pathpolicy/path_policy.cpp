/*
 * Decides whether a page may touch a path by turning it into a real path and testing that against
 * the volumes root, the app's folders and the chosen places. The checks look at the path's text
 * first, then resolve it, then compare folders. They build on each other: assert_source widens
 * assert_readable, which widens assert_examinable, which rests on assert_allowed in write mode.
 * The wider checks recognise a refusal by its exact text, so the two refusal constants act as
 * return codes as well as messages. Folders are resolved anew on each call, so a drive mounted or
 * pulled counts from the next check.
 */
#include "pathpolicy/path_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/chosen_paths.hpp"
#include "common/utf8.hpp"

namespace fc::pathpolicy {
namespace fs = std::filesystem;

// Compares whole pieces between slashes, so "/a/../b" is caught while "/a..b" and "/..." are not.
bool has_parent_component(const std::string& p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (p.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

namespace {

// Real path, or the errno of the failure. The kernel names the opened path (three calls);
// realpath() asks readlink of every component, and plans check thousands of paths.
std::optional<std::string> real(const std::string& p, int* err_out = nullptr) {
  // O_PATH needs no read permission on the file itself, and without O_NOFOLLOW a link at the end
  // is followed, so the name read back is the target's.
  int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (err_out) *err_out = errno;
    return std::nullopt;
  }
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  ::close(fd);
  // readlink() adds no NUL and cuts a long name silently, so a completely filled buffer is taken
  // as possibly cut and left to realpath().
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    std::string out(buf, static_cast<size_t>(n));
    // The kernel adds this suffix for an unlinked file, but a real name may end the same way, so
    // the match only hands the question to realpath().
    constexpr std::string_view kDeleted = " (deleted)";
    if (out.size() < kDeleted.size() || out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0)
      return out;
  }
  // No /proc, or a name the kernel marks: the library's walk decides.
  if (::realpath(p.c_str(), buf)) return std::string(buf);
  if (err_out) *err_out = errno;
  return std::nullopt;
}

// Inside one of the app's folders or a place the user chose: `target` is the path with its
// nearest existing ancestor resolved, `resolved` that ancestor.
bool own_or_chosen(const std::string& target, const std::string& resolved) {
  for (const auto& f : own_folders())
    if (path_within(target, f)) return true;
  return chosen::covers_file(target, resolved);
}

// `resolved` (a real path) followed by what `path` has below `cur`, its lexical ancestor.
std::string rejoin(const std::string& resolved, const std::string& path, const std::string& cur) {
  // With `cur` "/m/a", `path` "/m/a/new/x.mov" and `resolved` "/vol/a" the result is
  // "/vol/a/new/x.mov". The leading slash must go, because appending an absolute path with /=
  // would replace everything before it.
  std::string rest = path.size() > cur.size() ? path.substr(cur.size()) : std::string();
  fs::path out = fs::path(resolved);
  for (const auto& part : fs::path(rest).relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

// The parent of "/" is "/" again, so loops that climb with this must stop when the result equals
// the input.
std::string parent_of(const std::string& p) {
  fs::path fp(p);
  // "/a/b/" has the parent "/a"; std::filesystem treats the trailing slash as an empty name.
  if (!fp.has_filename() && fp.has_relative_path()) fp = fp.parent_path();
  return fp.parent_path().string();
}

bool strictly_inside(const std::string& inner, const std::string& outer) {
  return path_within(inner, outer) && fs::path(inner) != fs::path(outer);
}

// The first checks of every path, in this order: a NUL byte, a ".." component, a relative
// path. The refusal, or success.
Status check_form(const std::string& path) {
  // The system calls stop at a NUL, so they would see a different path than the string checks
  // here.
  if (path.find('\0') != std::string::npos) return err("Refusing a path with a NUL byte.");
  if (has_parent_component(path)) return err("Refusing a path with a parent-directory traversal.");
  if (path.empty() || path[0] != '/') return err("Refusing a relative path.");
  return {};
}

bool well_formed(const std::string& path) { return check_form(path).ok(); }

// An existing path that passes check_form, resolved; else the refusal or why it can't resolve.
Result<std::string> resolve_existing(const std::string& path) {
  if (Status s = check_form(path); !s.ok()) return err(s.error());
  int e = 0;
  auto resolved = real(path, &e);
  if (!resolved) return err("Can't resolve " + path + ": " + os_error_text(e));
  return *resolved;
}

}  // namespace

std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  // A folder that is unset or does not resolve is left out, so the list can be empty.
  for (const auto& d : {dirs::app_data_dir(), dirs::app_cache_dir(), dirs::app_state_dir(), dirs::app_config_dir()})
    if (d)
      if (auto r = real(d->string())) out.push_back(*r);
  return out;
}

// Works on the text alone and follows no links, so callers resolve first where links matter.
// "/a/bc" is not within "/a/b", which a plain prefix test would accept.
bool path_within(const std::string& inner, const std::string& outer) {
  fs::path a = fs::path(inner).lexically_normal();
  fs::path b = fs::path(outer).lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // trailing slash
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

std::string raw_volume_path(const std::string& path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (path.find(kReplacement) == std::string::npos) return path;
  struct stat st {};
  // A name that really contains U+FFFD exists as written and needs no search. lstat() also finds a
  // link whose target is gone.
  if (::lstat(path.c_str(), &st) == 0) return path;
  std::string root = dirs::volumes_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The character after the root must be a slash, so with the root "/vol" a path in "/vol2" is not
  // taken for a mount folder.
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    return path;
  size_t start = root.size() + 1;
  size_t end = path.find('/', start);
  if (end == std::string::npos) end = path.size();
  std::string_view shown = std::string_view(path).substr(start, end - start);
  if (shown.find(kReplacement) == std::string_view::npos) return path;
  std::optional<std::string> match;
  std::error_code ec;
  // The error_code forms keep an unreadable root from throwing; with no match found the path goes
  // back unchanged.
  for (fs::directory_iterator it(root, ec), stop; !ec && it != stop; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fc::utf8_lossy(name) != shown) continue;
    if (match) return path;  // two folders read the same: neither is guessed
    match = std::move(name);
  }
  if (!match) return path;
  return path.substr(0, start) + *match + path.substr(end);
}

// The path may not exist yet, so its nearest existing ancestor is resolved and judged in its
// place.
Status assert_allowed(const std::string& path, bool write) {
  if (Status s = check_form(path); !s.ok()) return s;
  if (fs::path(path).lexically_normal() == "/") return err("Refusing a root path.");
  std::string parent = parent_of(path);
  if (parent.empty()) return err("Refusing a root path.");

  std::optional<std::string> resolved;
  std::string cur = parent;
  // For "/vol/D/new/sub/a.mov" with only "/vol/D" present, `cur` goes from "/vol/D/new/sub" to
  // "/vol/D/new" and stops at "/vol/D".
  for (;;) {
    resolved = real(cur);
    if (resolved) break;
    std::string up = parent_of(cur);
    if (up.empty() || up == cur) return err("Can't resolve " + parent + ": no part of it exists.");
    cur = up;
  }

  struct stat st {};
  // Only the last component is tested here; links further up were already followed by real(). A
  // missing path fails lstat() and goes on.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return err("Refusing to follow a symlink at that path.");

  auto vols = real(dirs::volumes_root());
  // Must be strict: when a drive is gone the nearest existing ancestor is the volumes root itself,
  // and a write there would land on the system disk's side of the mount point.
  bool in_volume = vols && strictly_inside(*resolved, *vols);
  if (!write) {
    if (in_volume) return {};
    return err("Refusing to read outside a mounted volume.");
  }
  if (in_volume || own_or_chosen(rejoin(*resolved, path, cur), *resolved)) return {};
  return err(kWriteRefused);
}

// Write mode is used although nothing is written, because read mode would accept volumes only.
Status assert_examinable(const std::string& path) {
  struct stat st {};
  if (well_formed(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto target = real(path);
    if (!target) return err("Refusing to follow a symlink at that path.");
    if (Status s = assert_allowed(*target, true); !s.ok()) return err(kReadRefused);
    return {};
  }
  // A drive's own mount folder lies inside the volumes root even though its parent is the root.
  if (well_formed(path)) {
    auto target = real(path);
    auto vols = real(dirs::volumes_root());
    if (target && vols && strictly_inside(*target, *vols)) return {};
  }
  // Only the area refusal is reworded for reading; other refusals keep their text.
  if (Status s = assert_allowed(path, true); !s.ok())
    return err(s.error() == kWriteRefused ? std::string(kReadRefused) : s.error());
  return {};
}

Status assert_readable(const std::string& path, const std::vector<std::string>& named) {
  Status s = assert_examinable(path);
  if (s.ok() || named.empty()) return s;
  if (!well_formed(path)) return s;
  // Named folders help only a path that exists, and it is compared by where it leads. Without a
  // match the first refusal is returned unchanged, which assert_source depends on.
  auto target = real(path);
  if (!target) return s;
  for (const auto& n : named)
    if (auto folder = real(n); folder && path_within(*target, *folder)) return {};
  return s;
}

Status assert_source(const std::string& path, const std::vector<std::string>& named) {
  Status s = assert_readable(path, named);
  // Only the area refusal goes further; a malformed path or one that can't be resolved stays
  // refused.
  if (s.ok() || s.error() != kReadRefused) return s;
  const std::string root = dirs::volumes_root();
  auto vols = real(root);
  if (!vols || !strictly_inside(path, root)) return s;
  // With drive D pulled, "/vol/D/a/b.mov" climbs through "/vol/D/a" and "/vol/D", which are
  // missing, to "/vol", which is the root, and passes.
  for (std::string cur = parent_of(path); !cur.empty(); cur = parent_of(cur)) {
    if (auto r = real(cur)) return *r == *vols ? Status{} : s;
    if (parent_of(cur) == cur) break;
  }
  return s;
}

Status assert_volume_dir(const std::string& path) {
  auto resolved = resolve_existing(path);
  if (!resolved) return err(resolved.error());
  int e = 0;
  auto vols = real(dirs::volumes_root(), &e);
  if (!vols) return err(os_error_text(e));
  std::error_code ec;
  // is_directory() answers false on an error, so a folder that vanishes meanwhile is refused
  // without an exception.
  if (fs::is_directory(*resolved, ec) && strictly_inside(*resolved, *vols)) return {};
  return err("Refusing to watch anything but a mounted volume.");
}

Status assert_writable_dir(const std::string& path) {
  auto resolved = resolve_existing(path);
  if (!resolved) return err(resolved.error());
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec)) return err(path + " is not a folder.");
  // Judges the folder itself, not its parent, so a mount folder passes. An unresolvable volumes
  // root is no error here, since the app's and chosen folders may still match.
  auto vols = real(dirs::volumes_root());
  if (vols && strictly_inside(*resolved, *vols)) return {};
  for (const auto& f : own_folders())
    if (path_within(*resolved, f)) return {};
  if (chosen::covers_dir(*resolved)) return {};
  return err(kWriteRefused);
}

}  // namespace fc::pathpolicy
