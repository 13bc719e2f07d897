/*
 * Copies a user's .cube LUT into the app's own folder and deletes such copies again, both exposed
 * as commands at the end. An import runs strictly in order: policy check on the path, capped read,
 * UTF-8 check, trial parse, then storage of the text under a name derived from stem and content.
 * Because the name carries a hash of the text, a name already on disk is taken as the same LUT and
 * nothing is written. Removal works on resolved paths, so the containment test sees where a path
 * really leads.
 */
#include "camera/lut_store.hpp"

#include <fcntl.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "commands/command.hpp"
#include "camera/lut.hpp"
#include "common/meta_text.hpp"
#include "common/utf8.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/hash.hpp"
#include "pathpolicy/path_policy.hpp"

namespace fc::lut_store {
namespace fs = std::filesystem;

namespace {

// Maps each code point outside ASCII letters, digits and "-" to one "_", so a multi-byte character
// costs one underscore rather than one per byte. Underscores are then stripped from both ends but
// runs inside stay: "My LUT (v2)" becomes "My_LUT__v2_" and then "My_LUT__v2". A stem with nothing
// left, including an empty one, becomes "lut".
std::string safe_stem(const std::string& stem) {
  std::string out;
  char32_t cp;
  for (size_t i = 0; i < stem.size();) {
    size_t n = metatext::next_code_point(stem, i, cp);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-';
    out.push_back(keep ? static_cast<char>(cp) : '_');
    i += n;
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return "lut";
  size_t b = out.find_last_not_of('_');
  return out.substr(a, b - a + 1);
}

// realpath needs the whole path to exist, so a missing file comes back as nullopt, which
// remove_lut_file turns into a plain false.
std::optional<std::string> real(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return std::string(buf);
  return std::nullopt;
}

// Writes the text under a temporary name in the folder and moves it to `target` only when
// no file of that name exists; an existing file is left as it is.
Status write_new(const fs::path& target, std::string_view text) {
  // Process id, counter and random number keep writers in other threads and processes from picking
  // the same temporary name. O_EXCL below turns a remaining clash into an error instead of a
  // shared file. The temporary file sits in the target's own folder because a rename cannot cross
  // file systems.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter.fetch_add(1)) + "-" + hex16(rng()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error_text(errno));
  const char* p = text.data();
  size_t left = text.size();
  int e = 0;
  // write may accept only part of the data, so the loop advances by what was taken. EINTR leaves e
  // at 0 and retries; another error ends the loop through its condition.
  while (left > 0 && e == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) e = errno;
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not appear ahead of its content
  // after a crash. The first error is the one kept: a failing close does not replace an earlier
  // code.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  // After a successful rename the temporary name is gone and the unlink below fails harmlessly;
  // after a hard link or an error it removes the leftover. The outcome is held in e, so the errno
  // of that unlink has no effect.
  if (e == 0 && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      e = 0;  // the same content landed meanwhile
    } else if (errno == EINVAL || errno == ENOSYS) {
      // File systems without the no-replace rename: a hard link refuses an existing name too.
      if (::link(tmp.c_str(), target.c_str()) != 0 && errno != EEXIST) e = errno;
    } else {
      e = errno;
    }
  }
  ::unlink(tmp.c_str());
  if (e != 0) return err(os_error_text(e));
  // The new name lives in the folder, not in the file, so the folder is synced separately once the
  // file is in place.
  sync_dir(target.parent_path());
  return {};
}

}  // namespace

void to_json(json& o, const ImportedLut& l) {
  o = json::object();
  o["path"] = l.path;
  o["sourcePath"] = l.sourcePath;
  o["name"] = l.name;
}

Result<std::string> luts_dir() {
  auto base = dirs::app_data_dir();
  if (!base) return err("Couldn't find the app data folder: neither XDG_DATA_HOME nor HOME is set.");
  fs::path dir = *base / "luts";
  // The error_code overload reports failure as a value instead of throwing. A folder that already
  // exists is not an error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(dir.string() + ": " + os_error_text(ec.value()));
  return dir.string();
}

// The hash covers only the text, so the same LUT imported under two stems gives two files. A
// change to safe_stem or to the hash would make import_lut store LUTs already in the library a
// second time under new names.
std::string stored_name(const std::string& stem, std::string_view text) {
  return safe_stem(stem) + "-" + hex16(xxh64(text)) + ".cube";
}

Result<ImportedLut> import_lut(const std::string& src) {
  // The page names the file; only files the path policy gives the pages are read (on a mounted
  // volume, in the app's folders, or picked by the user).
  if (auto s = pathpolicy::assert_readable(src); !s) return err("Couldn't read " + src + ": " + s.error());
  auto text = fc::read_regular_file(src, kMaxLutBytes);
  if (!text) return err("Couldn't read " + src + ": " + text.error());
  if (!fc::valid_utf8(*text)) return err("Couldn't read " + src + ": stream did not contain valid UTF-8");
  // The parse only decides whether the text is usable. Its result is dropped and the original text
  // is stored unchanged.
  auto parsed = lut::parse_cube(*text);
  if (!parsed) return err("Not a usable .cube: " + parsed.error());

  fs::path sp(src);
  // The returned name has invalid UTF-8 replaced, while the stem below is cut from the raw bytes.
  std::string name = sp.has_filename() ? fc::utf8_lossy(sp.filename().string()) : "lut.cube";
  std::string raw_name = sp.has_filename() ? sp.filename().string() : "lut.cube";
  // Only the last extension goes: "look.v2.cube" gives "look.v2". A name whose only dot comes
  // first, such as ".cube", is kept whole, and safe_stem later makes it "cube".
  size_t dot = raw_name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? raw_name : raw_name.substr(0, dot);

  auto dir = luts_dir();
  if (!dir) return err(dir.error());
  fs::path target = fs::path(*dir) / stored_name(stem, *text);
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as a name already taken. If the
  // file appears between this test and the write, write_new leaves it alone and still reports
  // success.
  if (::lstat(target.c_str(), &st) != 0) {
    if (auto w = write_new(target, *text); !w) return err(target.string() + ": " + w.error());
  }
  return ImportedLut{fc::utf8_lossy(target.string()), src, name};
}

Result<bool> remove_lut_file(const std::string& path) {
  auto dir = luts_dir();
  if (!dir) return err(dir.error());
  // Both sides are resolved before they are compared. A link in the library that points elsewhere
  // therefore resolves to a path outside and is refused, and ".." segments are gone.
  auto folder = real(*dir);
  auto file = real(path);
  if (!folder || !file) return false;
  // Only a regular file strictly inside the library, never the folder itself.
  if (*file == *folder || !pathpolicy::path_within(*file, *folder)) return false;
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A failed unlink is reported as false, not as an error.
  return ::unlink(file->c_str()) == 0;
}

namespace {

app::CommandResult import_lut_cmd(const app::Call& c) {
  auto r = import_lut(c.arg<std::string>("src"));
  if (!r) return err(r.error());
  return json(*r);
}

app::CommandResult remove_lut_file_cmd(const app::Call& c) {
  auto r = remove_lut_file(c.arg<std::string>("path"));
  if (!r) return err(r.error());
  return json(*r);
}

}  // namespace

FC_COMMANDS({{"import_lut", import_lut_cmd, app::kBackground},
             {"remove_lut_file", remove_lut_file_cmd, app::kBackground}});

}  // namespace fc::lut_store
