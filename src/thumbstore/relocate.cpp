// Where the library lives: status, relocation, relink and reset, and the tree walks they use.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "pathpolicy/path_policy.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

namespace {

constexpr const char* kNotEmpty =
    "Destination folder isn't empty. Pick an empty folder or an existing Fennel Crag thumbnail library.";
constexpr const char* kNested = "Pick a folder outside the current thumbnail library — one can't contain the other.";
constexpr const char* kNotLibrary = "That folder isn't a Fennel Crag thumbnail library.";
constexpr const char* kBusy = "Stills are being written. Try again when that finishes.";

// Compares paths by their text, ignoring empty and "." components, so "/a/b/" and "/a/./b" are
// equal. Links and ".." are not resolved here; resolve_ish serves the comparison that needs real
// locations.
bool same_components(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (c.empty() || c == ".") continue;
      out.push_back(c.native());
    }
    return std::make_pair(p.is_absolute(), out);
  };
  return norm(a) == norm(b);
}

}  // namespace

namespace detail {
// Copies one file whole: a clone where the file system has one, else copy_file_range, into a
// temporary name beside the target that is renamed over it, so a stopped copy never leaves a
// half-written file where a good one was.
Status copy_file_whole(const fs::path& src, const fs::path& dst) {
  // The process id and this counter keep temporary names distinct between processes and between
  // concurrent copies in one process.
  static std::atomic<uint64_t> seq{0};
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return err(os_error_text(e));
  }
  fs::path tmp = dst.parent_path() /
                 ("." + dst.filename().string() + ".fctmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  // O_EXCL makes an already existing temporary name an error instead of overwriting it. The umask
  // can strip bits from the mode given here, which is why fchmod sets it again once the data is in
  // place.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return err(os_error_text(e));
  }
  // The error number arrives as an argument, read before close and unlink can change errno.
  auto fail = [&](int e) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };
  // A clone shares the source's blocks and needs no data loop. When it is refused for whatever
  // reason, the copy below starts from offset zero in both files.
  if (::ioctl(out, FICLONE, in) != 0) {
    off_t left = st.st_size;
    while (left > 0) {
      // The null offsets make the kernel advance both file positions. If a later call has to fall
      // back to read and write, that loop therefore continues where this one stopped instead of
      // starting over.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
          // Plain read and write.
          char buf[1 << 16];
          for (;;) {
            ssize_t r = ::read(in, buf, sizeof buf);
            if (r < 0) {
              if (errno == EINTR) continue;
              return fail(errno);
            }
            if (r == 0) break;
            // write may take fewer bytes than asked, so the rest of the buffer is offered again
            // until all r bytes are out.
            for (ssize_t off = 0; off < r;) {
              ssize_t w = ::write(out, buf + off, static_cast<size_t>(r - off));
              if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
              }
              off += w;
            }
          }
          break;
        }
        return fail(errno);
      }
      if (n == 0) break;
      left -= n;
    }
  }
  ::fchmod(out, st.st_mode & 07777);
  ::close(in);
  // close can report a delayed write error, so it is checked before the rename puts the new file
  // over the old one.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  return {};
}

}  // namespace detail

namespace {

// Flushes the file system that holds the folder to stable storage.
void sync_fs_of(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// False means the folder could not be opened, which lets is_pure_library tell that apart from an
// empty folder.
bool listable_entries(const fs::path& dir, std::vector<fs::directory_entry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return true;
}

// Gives the extension without its dot and in lower case: "a.JPG" gives "jpg", and a name without
// an extension gives an empty string.
std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return ascii_lower(e);
}

}  // namespace

// Lists everything below the folder except the folders themselves, using an explicit stack instead
// of recursion. Folders that cannot be opened are skipped, so a missing root gives an empty list.
// The order is unspecified.
std::vector<fs::path> walkdir(const fs::path& folder) {
  std::vector<fs::path> out;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // Links are not descended into, so a link back up the tree cannot make the walk endless.
      auto st = fs::symlink_status(it->path(), e2);
      if (!e2 && fs::is_directory(st)) stack.push_back(it->path());
      else out.push_back(it->path());
    }
  }
  return out;
}

// Returns the total bytes and the number of index files, which thumb_store_status reports as the
// capture count. stat follows links, so a link to a file adds its target's size, while a link to a
// folder adds nothing.
std::pair<uint64_t, uint64_t> dir_size(const fs::path& folder) {
  uint64_t bytes = 0, indexes = 0;
  for (const auto& p : walkdir(folder)) {
    if (p.filename() == kIndexFile) ++indexes;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_size);
  }
  return {bytes, indexes};
}

// Decides whether move_store_then may delete the old library. Only marker files may lie at the
// top; other folders there must hold capture folders that each contain an index file. An empty
// folder passes, while one stray file at the top is enough to keep the whole folder.
bool is_pure_library(const fs::path& folder) {
  std::vector<fs::directory_entry> top;
  if (!listable_entries(folder, top)) return false;
  for (const auto& e : top) {
    std::error_code ec;
    std::string name = e.path().filename().string();
    bool is_file = fs::is_regular_file(e.path(), ec);
    bool is_dir = fs::is_directory(e.path(), ec);
    if (is_file) {
      if (name != kOldMarkerFile && name != kMarkerFile) return false;
      continue;
    }
    if (!is_dir) return false;
    std::vector<fs::directory_entry> level2;
    if (!listable_entries(e.path(), level2)) return false;
    // The masters folder has its own layout: one folder per drive, holding nothing but records,
    // stills and previews. These have no index file, so the capture rule below would reject them.
    if (name == kMastersDir) {
      for (const auto& d : level2) {
        if (!fs::is_directory(d.path(), ec)) return false;
        std::vector<fs::directory_entry> files;
        if (!listable_entries(d.path(), files)) return false;
        for (const auto& f : files) {
          if (!fs::is_regular_file(f.path(), ec)) return false;
          std::string ext = lower_ext(f.path());
          if (ext != "json" && ext != "tif" && ext != "jpg") return false;
        }
      }
    } else {
      for (const auto& c : level2) {
        if (!fs::is_directory(c.path(), ec)) return false;
        if (!fs::is_regular_file(c.path() / kIndexFile, ec)) return false;
      }
    }
  }
  return true;
}

// Resolves links even when the end of the path does not exist yet, which canonical alone refuses.
// It climbs to the nearest existing ancestor, resolves that and puts the missing names back. If
// "/a" links to "/data/a" and "x" is missing, "/a/x/y" becomes "/data/a/x/y". If no ancestor
// resolves, the path comes back unchanged.
fs::path resolve_ish(const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::canonical(path, ec);
  if (!ec) return r;
  std::vector<fs::path> names;
  fs::path cur = path;
  for (;;) {
    fs::path name = cur.filename();
    fs::path parent = cur.parent_path();
    if (!name.empty() && name != "." && name != "..") names.push_back(name);
    if (parent.empty() || parent == cur) return path;
    fs::path rp = fs::canonical(parent, ec);
    if (!ec) {
      // The names were gathered from the last one upwards, so they are appended in reverse.
      for (auto it = names.rbegin(); it != names.rend(); ++it) rp /= *it;
      return rp;
    }
    cur = parent;
  }
}

// Merges src into dst: existing folders are reused and files of the same name are replaced. The
// first error reported stops the copy and leaves what was already copied in dst.
Status copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return err(detail::ec_text(ec));
  fs::directory_iterator it(src, ec), end;
  if (ec) return err(detail::ec_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return err(detail::ec_text(ec));
    fs::path target = dst / it->path().filename();
    std::error_code e2;
    auto lst = fs::symlink_status(it->path(), e2);
    if (e2) return err(detail::ec_text(e2));
    if (fs::is_symlink(lst) && fs::is_directory(it->path(), e2)) {
      // A link to a folder is copied as a link, never descended into (no cycles).
      fs::remove(target, e2);
      // The target was removed first because a link cannot be created under a name that is taken.
      fs::copy_symlink(it->path(), target, e2);
      if (e2) return err(detail::ec_text(e2));
      continue;
    }
    if (fs::is_directory(lst)) {
      FC_TRY(copy_tree(it->path(), target));
      continue;
    }
    // A link to a file also arrives here. Opening it follows the link, so the copy is a regular
    // file with the target's contents.
    FC_TRY(detail::copy_file_whole(it->path(), target));
  }
  return {};
}

namespace {

// Moves the library to dst. `commit` runs after the copy and the marker and before the old
// library is deleted; when it fails the old library stays and its error is answered.
Status move_store_then(App app, const fs::path& dst, const std::function<Status()>& commit) {
  auto old = resolved_root(app);
  if (!old) return err(old.error());
  // The library is already there, so nothing is copied or deleted and only the setting is
  // committed.
  if (same_components(*old, dst)) return commit ? commit() : Status{};
  fs::path ro = resolve_ish(*old), rd = resolve_ish(dst);
  // Both sides are resolved first so that a link cannot hide the nesting. With dst inside the old
  // library, the copy would walk into its own output and the final delete would take the new
  // library too.
  if (pathpolicy::path_within(ro.string(), rd.string()) || pathpolicy::path_within(rd.string(), ro.string()))
    return err(kNested);
  if (any_capture_active()) return err(kBusy);
  std::error_code ec;
  bool old_exists = fs::exists(*old, ec);
  if (old_exists) FC_TRY(copy_tree(*old, dst));
  FC_TRY(ensure_root(dst));
  // copy_file_whole does not flush its data. Syncing here puts the copy on disk before the setting
  // points to it and before the old library goes.
  sync_fs_of(dst);
  // Until this succeeds the setting still names the old, untouched library, so an earlier failure
  // loses nothing.
  if (commit) FC_TRY(commit());
  // A writer that started meanwhile writes into the old library: keep it whole then.
  if (old_exists && !any_capture_active() && is_pure_library(*old)) fs::remove_all(*old, ec);
  return {};
}

}  // namespace

void to_json(json& j, const StoreStatus& s) {
  j = json::object();
  j["root"] = s.root;
  j["isDefault"] = s.is_default;
  j["exists"] = s.exists;
  j["totalBytes"] = s.total_bytes;
  j["captureCount"] = s.capture_count;
  j["masterBytes"] = s.master_bytes;
  j["masterCount"] = s.master_count;
}

// When the root does not exist yet this is still a success: the root path and is_default are
// filled in and the sizes are left alone.
Result<StoreStatus> thumb_store_status(App app) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  StoreStatus s;
  s.root = detail::path_text(*root);
  s.is_default = !read_config(app).has_value();
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) return s;
  s.exists = true;
  auto [bytes, count] = dir_size(*root);
  s.total_bytes = bytes;
  s.capture_count = count;
  for (const auto& p : walkdir(*root / kMastersDir)) {
    std::string ext = p.extension().string();
    if (!fc::valid_utf8(ext)) continue;
    if (ext == ".tif") ++s.master_count;
    if (ext == ".tif" || ext == ".jpg" || ext == ".json") {
      struct stat fst {};
      if (::stat(p.c_str(), &fst) == 0) s.master_bytes += static_cast<uint64_t>(fst.st_size);
    }
  }
  return s;
}

// An existing destination must be empty or carry a library marker; a marked one is merged into by
// copy_tree. The setting stores new_root as given, not its resolved form.
Status relocate_thumb_store(App app, const std::string& new_root) {
  std::error_code ec;
  fs::path dst(new_root);
  if (fs::is_directory(dst, ec)) FC_TRY(pathpolicy::assert_writable_dir(new_root));
  else FC_TRY(pathpolicy::assert_allowed(new_root, true));
  if (fs::exists(dst, ec)) {
    bool marked = has_marker(dst);
    fs::directory_iterator it(dst, ec);
    if (!ec && it != fs::directory_iterator() && !marked) return err(kNotEmpty);
  }
  return move_store_then(app, dst, [&] { return write_config(app, new_root); });
}

// Points the setting at an existing library without copying anything; the previous library stays
// where it is.
Status relink_thumb_store(App app, const std::string& path) {
  FC_TRY(pathpolicy::assert_writable_dir(path));
  if (!has_marker(path)) return err(kNotLibrary);
  return write_config(app, path);
}

// Moves the library back to the default folder and clears the setting. If it already lives there,
// only the setting changes.
Status delink_thumb_store(App app) {
  auto def = default_root(app);
  if (!def) return err(def.error());
  return move_store_then(app, *def, [&] { return write_config(app, std::nullopt); });
}

}  // namespace fc::thumbstore
