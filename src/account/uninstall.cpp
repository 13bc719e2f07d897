/*
 * Measures and deletes what the program keeps in the user's folders. The survey half adds up sizes
 * and hands them back as JSON; the perform half deletes the same rows, built by always_items for
 * both, and returns what went and what failed. Both first resolve the app data folder and the
 * thumbnail library root, since the library may lie inside a row and then has to be counted once
 * or kept while its surroundings go. Measuring and deleting walk down through opened folder
 * descriptors with no-follow flags, so a link below the starting folder counts as itself. A
 * failure on a single entry becomes a line of text and the work goes on.
 */
#include "account/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "account/login_item.hpp"
#include "commands/command.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "platform/autostart.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::uninstall {

namespace {

constexpr const char* kProductName = "Fennel Crag";

std::string text_of(const fs::path& p) { return utf8_lossy(p.string()); }

// The path without "." parts, repeated separators or a trailing separator.
fs::path norm(const fs::path& p) {
  // Works on the text alone: "/a/./b//" first becomes "/a/b/" and the loop then makes it "/a/b".
  // Without the trim, filename() would be empty and equal folders would compare as different. The
  // size test keeps "/" from becoming an empty path.
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Owns one descriptor and closes it once. Copying is deleted because two owners would close the
// same number twice, the second time perhaps hitting a descriptor opened in between. That rules
// out moving too, so Parent has to be built in place in its return statement.
class Fd {
 public:
  // Takes the result of an open call directly: a failed open's -1 is held as "nothing", which ok()
  // reports and the destructor passes over.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The parent folder of a path, opened (links above the path are the user's own layout and
// are followed), and the path's last component.
struct Parent {
  Fd fd;
  std::string name;
};
Parent open_parent(const fs::path& path) {
  // Normalised first so that "/a/b/" gives the name "b" instead of an empty one.
  fs::path p = norm(path);
  std::string name = p.filename().string();
  fs::path parent = p.parent_path();
  // A bare name has an empty parent, which open() would refuse; "." stands for the current folder.
  if (parent.empty()) parent = ".";
  // A failed open is left for the caller to notice through fd.ok(); remove_path then takes the
  // cause from errno.
  return Parent{Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), name};
}

// Each entry of an opened folder (not "." or ".."); the folder descriptor stays open.
template <class F>
bool each_entry(int dirfd, F&& fn) {
  // closedir also closes the descriptor given to fdopendir, and callers still need theirs for the
  // calls on each entry, hence the duplicate. The two share one read position, so a descriptor can
  // be listed once; each caller passes a freshly opened one.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return false;
  }
  // All names are collected and the listing closed before fn runs. fn may delete entries, which
  // must not disturb a readdir in progress, and the recursion then holds one descriptor for each
  // level instead of two.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) fn(n);
  return true;
}

// Compares normalised path text, not the files themselves, so a second route to the same folder
// through a link does not match.
bool skipped(const fs::path& path, const std::vector<fs::path>& skip) {
  for (const fs::path& s : skip)
    if (same_path(path, s)) return true;
  return false;
}

// Sums the st_size of everything that is not a folder; a link counts with its own length and
// folders add nothing for themselves. A folder with a 100-byte file and a 5-byte link gives 105.
// What can't be looked at or opened counts 0. The path runs alongside the descriptor just to be
// compared with skip.
uint64_t bytes_at(int dirfd, const std::string& name, const fs::path& path, const std::vector<fs::path>& skip) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return 0;
  uint64_t total = 0;
  (void)each_entry(fd.get(), [&](const std::string& n) {
    // The skip test is made on children, so the entry the walk started from is measured even if it
    // is on the list.
    fs::path child = path / n;
    if (!skipped(child, skip)) total += bytes_at(fd.get(), n, child, skip);
  });
  return total;
}

// Removes the entry `name` of the opened folder: a folder with everything in it, anything else
// (a link too) as itself. Links are never followed: a folder swapped for a link after it was
// looked at fails to open as a folder and is then unlinked as the link it now is. Goes on
// past failures; answers the first one's cause.
std::optional<std::string> remove_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Already gone is the wanted end state, so it counts as success here and at the unlink calls
    // below.
    if (errno == ENOENT) return std::nullopt;
    return os_error_text(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      // These two errors mean the name is no longer a folder, so control falls through to the
      // plain unlink at the end. Another cause, such as missing permission, is answered at once.
      if (errno != ELOOP && errno != ENOTDIR) return os_error_text(errno);
    } else {
      std::optional<std::string> first;
      bool listed = each_entry(fd.get(), [&](const std::string& n) {
        auto e = remove_at(fd.get(), n);
        if (e && !first) first = e;
      });
      if (!listed && !first) first = os_error_text(errno);
      // Can succeed only once the folder is empty, so it comes after the children. If a child
      // stayed, this fails with "not empty", which says little; the child's own cause in first is
      // answered instead.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
        int e = errno;
        if (e == ENOENT) return first;
        return first ? first : std::optional<std::string>(os_error_text(e));
      }
      return first;
    }
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_error_text(errno);
  }
  return std::nullopt;
}

// True for a dangling link too, unlike exists_following: a link that points nowhere is still an
// entry to remove.
bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Nothing at the path once links are followed (a dangling link counts as nothing).
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

json item_or_null(const std::optional<RemovalItem>& i) { return i ? json(*i) : json(nullptr); }

// Empties the item folder around the kept library: each entry that is the library root, or
// inside which the root lies, stays whole; every other entry goes.
void empty_around(const fs::path& item_path, const fs::path& root, std::vector<std::string>& removed,
                  std::vector<std::string>& failed) {
  Parent parent = open_parent(item_path);
  if (parent.fd.ok()) {
    Fd fd(::openat(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.ok()) {
      (void)each_entry(fd.get(), [&](const std::string& n) {
        fs::path entry = norm(item_path) / n;
        // With the item /d/app and the root /d/app/lib/thumbs, the entry /d/app/lib stays with all
        // its contents, while /d/app/cache is removed.
        if (same_path(entry, root) || inside(root, entry)) return;
        if (auto e = remove_at(fd.get(), n)) failed.push_back(text_of(entry) + ": " + *e);
      });
    }
    (void)::unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR);
  }
  removed.push_back(text_of(item_path) + " (kept the thumbnail library)");
}

// The link handler's line in mimeapps.list, removed with every other byte kept as it was.
std::optional<std::string> without_handler_line(const std::string& text) {
  const std::string ours = config::kDesktopFile;
  std::string out;
  bool in_defaults = false, dropped = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    // One past the newline, or the end of the text for a last line without one. A dropped line
    // thus takes its newline along and a kept one is copied unchanged.
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    std::string_view raw(text.data() + pos, end - pos);
    std::string_view line = trim_ascii(raw);
    // Any line opening with "[" starts a section, so the flag also goes off again there. The same
    // key under another heading is left alone.
    if (!line.empty() && line.front() == '[') in_defaults = line == "[Default Applications]";
    bool drop = false;
    if (in_defaults && !dropped) {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos && trim_ascii(line.substr(0, eq)) == config::kSchemeMimeType) {
        std::string_view v = trim_ascii(line.substr(eq + 1));
        // Drops the line when our desktop file is its sole value, with or without the closing ";".
        // A line that lists other handlers as well stays, and after the first drop no later line
        // is tested.
        drop = v == ours || v == ours + ";";
      }
    }
    if (drop) {
      dropped = true;
    } else {
      out.append(raw);
    }
    pos = end;
  }
  // Nothing to drop, which tells the caller to leave the file unwritten.
  if (!dropped) return std::nullopt;
  return out;
}

void remove_link_handler(std::vector<std::string>& removed, std::vector<std::string>& failed) {
  if (auto data = dirs::xdg_data_home()) remove_path(*data / "applications" / config::kDesktopFile, removed, failed);
  auto config = dirs::xdg_config_home();
  if (!config) return;
  fs::path list = *config / "mimeapps.list";
  if (!lexists(list)) return;
  // A list kept as a link elsewhere (a dotfiles folder) is changed where it lives.
  std::error_code ec;
  fs::path target = fs::canonical(list, ec);
  // A list that is a dangling link has no file to change, so this ends without an entry in either
  // list.
  if (ec) return;
  auto text = read_regular_file(target, 16u << 20);
  if (!text.ok()) {
    failed.push_back(text_of(list) + ": " + text.error());
    return;
  }
  auto updated = without_handler_line(text.value());
  if (!updated) return;
  if (Status s = write_file_atomic(target, *updated); !s.ok()) {
    failed.push_back(text_of(list) + ": " + s.error());
    return;
  }
  removed.push_back(text_of(list) + " (the " + std::string(config::kSchemeMimeType) + " line)");
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// "%"-escapes a path for a trash information file (RFC 2396 path characters kept).
std::string url_path(const std::string& p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("/-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte, one hex digit for each half: a space (0x20) becomes "%20" and a
      // two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Moves the bundle into the user's trash (the freedesktop home trash): the file under
// Trash/files and its information file under Trash/info, whose exclusive creation reserves
// the name.
bool move_to_trash(const fs::path& bundle, std::vector<std::string>& removed, std::vector<std::string>& failed) {
  // Records the cause and answers false, so that "return fail(...)" does both.
  auto fail = [&](const std::string& cause) {
    failed.push_back("Couldn't move the app to the Trash (" + cause + ") \u2014 drag it there yourself to finish.");
    return false;
  };
  auto data = dirs::xdg_data_home();
  if (!data) return fail("no home folder");
  fs::path trash = *data / "Trash";
  std::error_code ec;
  for (const fs::path& d : {trash / "files", trash / "info"}) {
    fs::create_directories(d, ec);
    if (ec) return fail(ec.message());
    (void)::chmod(trash.c_str(), 0700);
  }
  fs::path b = norm(bundle);
  std::string file = b.filename().string();
  std::string stem = b.stem().string();
  std::string ext = b.extension().string();
  if (file.empty() || stem.empty()) return fail("no free name in the Trash");
  time_t now = ::time(nullptr);
  tm lt{};
  ::localtime_r(&now, &lt);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "2024-01". The time is local,
  // without a zone.
  std::string date = std::to_string(lt.tm_year + 1900) + "-" + two(lt.tm_mon + 1) + "-" + two(lt.tm_mday) + "T" +
                     two(lt.tm_hour) + ":" + two(lt.tm_min) + ":" + two(lt.tm_sec);
  std::string info_text = "[Trash Info]\nPath=" + url_path(b.string()) + "\nDeletionDate=" + date + "\n";
  // The first try uses the bundle's own name; later ones put the number before the extension:
  // "Tool.app", "Tool 2.app", "Tool 3.app". After 99 taken names it gives up.
  for (int n = 1; n <= 99; ++n) {
    std::string name = file;
    if (n != 1) {
      name = stem;
      name += ' ';
      name += std::to_string(n);
      name += ext;
    }
    fs::path dest = trash / "files" / name;
    fs::path info = trash / "info" / (name + ".trashinfo");
    // rename could replace a file already at the destination, so any name in use is passed over,
    // also one held by a dangling link.
    if (exists_following(dest) || lexists(dest)) continue;
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Another trashed item has reserved this name even though its file isn't in place, so the
      // next number is tried. Other errors would recur with each name and end the move.
      if (errno == EEXIST) continue;
      return fail(os_error_text(errno));
    }
    (void)!::write(fd, info_text.data(), info_text.size());
    ::close(fd);
    // Fails, among other causes, when the trash is on another file system. The information file is
    // then deleted so that the trash doesn't describe an item it lacks; errno is saved first
    // because unlink may change it.
    if (::rename(b.c_str(), dest.c_str()) != 0) {
      int e = errno;
      ::unlink(info.c_str());
      return fail(os_error_text(e));
    }
    removed.push_back(text_of(b) + " \u2192 " + text_of(dest));
    return true;
  }
  return fail("no free name in the Trash");
}

}  // namespace

// Found by the json library when a RemovalItem is converted, as survey does for its rows and
// item_or_null for the library.
void to_json(json& o, const RemovalItem& i) {
  o = json::object();
  o["label"] = i.label;
  o["path"] = i.path;
  o["bytes"] = i.bytes;
  o["exists"] = i.exists;
}

bool same_path(const fs::path& a, const fs::path& b) { return norm(a) == norm(b); }

// Compares whole components, so "/a/bc" is not inside "/a/b". The final test demands at least one
// component more than the folder has: a folder is not inside itself, and callers that want both
// cases ask same_path too.
bool inside(const fs::path& child, const fs::path& folder) {
  fs::path c = norm(child), f = norm(folder);
  auto ci = c.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++ci)
    if (ci == c.end() || *ci != *fi) return false;
  return ci != c.end();
}

// Falls back to "/" when HOME is unset, empty or not valid UTF-8, so callers have a path to build
// on in every case.
fs::path home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h || !valid_utf8(h)) return "/";
  return h;
}

// There is no bundle to find here, so a bundle is reported or trashed only when the caller names
// one in Places.
std::optional<fs::path> app_bundle() { return std::nullopt; }

std::optional<fs::path> login_item_path() { return platform::autostart_entry_path(); }

// A missing entry still yields a row, with its label and path but without exists being set. The
// parent is opened through links while the entry itself is not followed, so a link at the path
// counts as present with its own size.
RemovalItem item(std::string label, const fs::path& path, const std::vector<fs::path>& skip) {
  RemovalItem r;
  r.label = std::move(label);
  r.path = text_of(path);
  Parent parent = open_parent(path);
  struct stat st {};
  if (!parent.fd.ok() || ::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return r;
  r.exists = true;
  r.bytes = bytes_at(parent.fd.get(), parent.name, norm(path), skip);
  return r;
}

// Answers 0 for a folder that can't be opened, which includes a path that is itself a link.
uint64_t dir_bytes(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return 0;
  uint64_t total = 0;
  (void)each_entry(fd.get(), [&](const std::string& n) { total += bytes_at(fd.get(), n, norm(folder) / n, {}); });
  return total;
}

// The order of the rows matters: the first of several rows at one place gets the bytes, and
// perform removes them in this order, app data before the web data inside it.
std::vector<RemovalItem> always_items(const fs::path& app_data) {
  auto data_home = dirs::xdg_data_home();
  auto cache = dirs::app_cache_dir();
  auto state = dirs::app_state_dir();
  auto config = dirs::app_config_dir();
  auto logs = dirs::app_log_dir();
  fs::path h = home();
  const std::vector<std::pair<const char*, fs::path>> rows = {
      {"App data (caches, tree cache, local scans)", app_data},
      {"Downloaded tools (ffmpeg, ffprobe)", (data_home ? *data_home : h / ".local/share") / "Fennelcrag"},
      {"Web data", app_data / "webkit"},
      {"Caches", cache ? *cache : h / ".cache" / dirs::kBundleId},
      {"Stored web data", (cache ? *cache : h / ".cache" / dirs::kBundleId) / "webkit"},
      {"Saved window state", state ? *state : h / ".local/state" / dirs::kBundleId},
      {"Preferences", config ? *config : h / ".config" / dirs::kBundleId},
      {"Logs", logs ? *logs : h / ".local/state" / dirs::kBundleId / "logs"},
  };
  std::vector<RemovalItem> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each byte is counted on one row: an item leaves out the items nested inside it, and an
    // item at the same place as an earlier one counts nothing.
    bool repeat = false;
    std::vector<fs::path> skip;
    for (size_t j = 0; j < rows.size(); ++j) {
      if (j == i) continue;
      // Looks at earlier rows alone, so the first of two equal places keeps its size. The inside
      // test can't cover this case, as equal paths are not inside each other.
      if (j < i && same_path(rows[j].second, rows[i].second)) repeat = true;
      // If app data holds 100 bytes, 30 of them in webkit, its own row shows 70 and the "Web data"
      // row 30.
      if (inside(rows[j].second, rows[i].second)) skip.push_back(norm(rows[j].second));
    }
    RemovalItem r = item(rows[i].first, rows[i].second, skip);
    if (repeat) r.bytes = 0;
    out.push_back(std::move(r));
  }
  return out;
}

void remove_path(const fs::path& path, std::vector<std::string>& removed, std::vector<std::string>& failed) {
  // A path with nothing at it goes on neither list, so callers may pass paths that were removed
  // earlier.
  if (!lexists(path)) return;
  Parent parent = open_parent(path);
  if (!parent.fd.ok()) {
    failed.push_back(text_of(path) + ": " + os_error_text(errno));
    return;
  }
  if (auto e = remove_at(parent.fd.get(), parent.name)) {
    failed.push_back(text_of(path) + ": " + *e);
  } else {
    removed.push_back(text_of(path));
  }
}

// The number of elements in the queue's index array. A file that can't be read or parsed, or that
// holds something other than an array, counts as 0 and so doesn't hold back perform.
uint64_t pending_snapshots(const fs::path& app_data) {
  auto text = read_file(app_data / "snapshot-queue" / "index.json");
  if (!text.ok()) return 0;
  auto v = parse_json(text.value());
  if (!v || !v->is_array()) return 0;
  return v->size();
}

Result<json> survey(const Places& places) {
  auto data = thumbstore::app_data(nullptr);
  if (!data.ok()) return err(data.error());
  fs::path app_data = data.value();
  auto root_r = thumbstore::resolved_root(nullptr);
  if (!root_r.ok()) return err(root_r.error());
  fs::path root = root_r.value();
  std::optional<RemovalItem> thumbs;
  uint64_t captures = 0;
  if (exists_following(root)) {
    thumbs = item("Thumbnail library", root);
    captures = thumbstore::dir_size(root).second;
  }
  // Decided by the paths alone, so it can be true while the library doesn't exist and "thumbnails"
  // is null.
  bool in_app_data = same_path(root, app_data) || inside(root, app_data);
  std::vector<RemovalItem> always = always_items(app_data);
  if (in_app_data && thumbs) {
    for (RemovalItem& r : always) {
      if (r.path != text_of(app_data)) continue;
      // The app data walk met the library too, so its bytes come off that row: 500 with a library
      // of 400 shows 100. The numbers are unsigned and come from two separate walks, between which
      // files can change; without the comparison a larger library would wrap round to a huge size.
      r.bytes = r.bytes > thumbs->bytes ? r.bytes - thumbs->bytes : 0;
      break;
    }
  }
  json o = json::object();
  json list = json::array();
  for (const RemovalItem& r : always) list.push_back(json(r));
  o["always"] = std::move(list);
  o["thumbnails"] = item_or_null(thumbs);
  o["thumbnailCaptures"] = captures;
  o["thumbnailsInsideAppData"] = in_app_data;
  o["pendingSnapshots"] = pending_snapshots(app_data);
  o["loginItem"] = login_item::present() ? json(std::string(kProductName) + " launches at login") : json(nullptr);
  auto bundle = places.bundle ? places.bundle : app_bundle();
  o["appBundle"] = bundle ? json(text_of(*bundle)) : json(nullptr);
  return o;
}

Result<json> perform(bool delete_thumbnails, bool force_pending, const Places& places) {
  auto data = thumbstore::app_data(nullptr);
  if (!data.ok()) return err(data.error());
  fs::path app_data = data.value();
  uint64_t pending = pending_snapshots(app_data);
  // Tested before anything is deleted, so a refusal leaves the user's files as they were. The
  // caller can ask again with force_pending set to discard the snapshots.
  if (!force_pending && pending != 0) {
    std::string n = std::to_string(pending);
    return err(pending == 1
                   ? n + " snapshot taken offline has not reached the server yet. Connect and let them sync, or "
                         "confirm you want to discard them."
                   : n + " snapshots taken offline have not reached the server yet. Connect and let them "
                         "sync, or confirm you want to discard them.");
  }
  std::vector<std::string> removed, failed;
  for (std::string& p : login_item::remove_all()) failed.push_back(std::move(p));
  // remove_path passes over an entry that remove_all has already taken away, and otherwise deletes
  // the file and reports the outcome.
  if (auto entry = login_item_path()) remove_path(*entry, removed, failed);
  auto root_r = thumbstore::resolved_root(nullptr);
  if (!root_r.ok()) return err(root_r.error());
  fs::path root = norm(root_r.value());
  // Settled before the rows are removed, because it decides how a row containing the library is
  // treated. It stays false after a pure library was deleted, so such a row then goes as a whole,
  // along with anything the deletion left behind.
  bool keep = false;
  if (delete_thumbnails) {
    if (exists_following(root)) {
      if (thumbstore::is_pure_library(root)) {
        remove_path(root, removed, failed);
      } else {
        failed.push_back(text_of(root) +
                         ": left in place \u2014 it holds files that are not part of a thumbnail library");
        keep = true;  // a library holding the user's own files stays whole, also inside an item
      }
    }
  } else {
    keep = exists_following(root);
  }
  for (const RemovalItem& r : always_items(app_data)) {
    // Rows can be nested: once app data is gone, the "Web data" row inside it no longer exists and
    // is passed over instead of being listed again.
    if (!lexists(r.path)) continue;
    if (keep && same_path(root, r.path)) continue;  // the item is the library itself: it stays whole
    if (keep && inside(root, r.path)) {
      empty_around(r.path, root, removed, failed);
    } else {
      remove_path(r.path, removed, failed);
    }
  }
  remove_link_handler(removed, failed);
  bool trashed = false;
  auto bundle = places.bundle ? places.bundle : app_bundle();
  // Comes last, after the data is dealt with. trashedApp stays false both without a bundle and
  // when the move fails; in the second case failed holds the reason.
  if (bundle) trashed = move_to_trash(*bundle, removed, failed);
  json o = json::object();
  o["removed"] = removed;
  o["failed"] = failed;
  o["trashedApp"] = trashed;
  return o;
}

namespace {

app::CommandResult survey_cmd(const app::Call&) {
  auto r = survey();
  if (!r.ok()) return err(r.error());
  return std::move(r.value());
}

// A refusal over pending snapshots reaches the caller as the command's error text, while failures
// on single entries arrive inside a successful result.
app::CommandResult perform_cmd(const app::Call& call) {
  bool del = call.arg<bool>("deleteThumbnails");
  bool force = call.arg<bool>("forcePending");
  auto r = perform(del, force);
  if (!r.ok()) return err(r.error());
  return std::move(r.value());
}

}  // namespace

FC_COMMANDS({{"uninstall_survey", survey_cmd, app::kBackground}, {"perform_uninstall", perform_cmd, app::kBackground}});

}  // namespace fc::uninstall
