// The whole-file commands of the pages, each behind the path policy. A checked path is opened
// relative to its parent folder without following a link at its last component, and the folder
// actually opened is checked again, so a link swapped in after the check cannot redirect a read
// or a write. Writes land through a temporary name and a rename: a crash never leaves a
// truncated file where a good one was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>

#include "commands/command.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "platform/volume.hpp"
#include "snapshots/bulkdir.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/snapshot.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::snapshot {
namespace {

constexpr uint64_t kTextLimit = 67108864;     // 64 MiB
constexpr uint64_t kBinaryLimit = 268435456;  // 256 MiB

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Split {
  std::string parent, name;
};

Split split(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == 0) return {"/", p.substr(1)};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// The checked parent folder of `path`, opened, after the policy passed for the folder that
// was really opened.
Result<Fd> open_checked_parent(const std::string& path, bool write, std::string* name_out) {
  FC_TRY(pathpolicy::assert_allowed(path, write));
  Split s = split(path);
  if (s.name.empty() || s.name == ".") return err(os_error_text(EISDIR));
  Fd dir(::open(s.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return err(os_error_text(errno));
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(dir.fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return err(os_error_text(errno));
  std::string real(buf, static_cast<size_t>(n));
  FC_TRY(pathpolicy::assert_allowed((real == "/" ? "" : real) + "/" + s.name, write));
  *name_out = s.name;
  return dir;
}

// The whole file into `Buf` (std::string or a byte vector), reserved at the file's size.
template <class Buf = std::string>
Result<Buf> read_checked(const std::string& path, bool write, uint64_t limit, const char* too_large) {
  std::string name;
  auto dir = open_checked_parent(path, write, &name);
  if (!dir.ok()) return err(dir.error());
  Fd f(::openat(dir->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.fd < 0) {
    if (errno == ELOOP) return err("Refusing to follow a symlink at that path.");
    return err(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err("That path is not a regular file.");
  if (static_cast<uint64_t>(st.st_size) > limit) return err(too_large);
  Buf out;
  out.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t k = ::read(f.fd, chunk, sizeof chunk);
    if (k < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (k == 0) break;
    out.insert(out.end(), chunk, chunk + k);
    if (out.size() > limit) return err(too_large);  // grew while being read
  }
  return out;
}

std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char tag[40];
  std::snprintf(tag, sizeof tag, "%d-%u-%08llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  std::string t = "." + name + ".fc-" + tag + ".tmp";
  if (t.size() > 255) t = std::string(".fc-") + tag + ".tmp";
  return t;
}

Status write_checked(const std::string& path, std::string_view bytes, bool create_parents) {
  FC_TRY(pathpolicy::assert_allowed(path, true));
  // "x/" names a folder: never a file named "x".
  if (!path.empty() && path.back() == '/') return err(os_error_text(EISDIR));
  if (create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(split(path).parent, ec);
    if (ec) return err(os_error_text(ec.value()));
  }
  std::string name;
  auto dir = open_checked_parent(path, true, &name);
  if (!dir.ok()) return err(dir.error());
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat old {};
  if (::fstatat(dir->fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return err(os_error_text(EISDIR));
    // A FIFO, socket or device is never replaced by a regular file.
    if (!S_ISREG(old.st_mode)) return err("That path is not a regular file.");
    mode = old.st_mode & 07777;
    keep_mode = true;
  }
  std::string tmp = temp_name(name);
  Fd f(::openat(dir->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (f.fd < 0) return err(os_error_text(errno));
  auto fail = [&](int e) -> Status {
    ::unlinkat(dir->fd, tmp.c_str(), 0);
    return err(os_error_text(e));
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (keep_mode) ::fchmod(f.fd, mode);
  if (::fsync(f.fd) != 0) return fail(errno);
  int cfd = f.fd;
  f.fd = -1;
  if (::close(cfd) != 0) return fail(errno);
  if (::renameat(dir->fd, tmp.c_str(), dir->fd, name.c_str()) != 0) return fail(errno);
  ::fsync(dir->fd);
  return {};
}

app::CommandResult read_text_file_cmd(const app::Call& c) {
  auto r = read_checked(c.arg<std::string>("path"), false, kTextLimit, "That file is too large to be an MHL manifest.");
  if (!r.ok()) return err(r.error());
  if (!fc::valid_utf8(*r)) return err("stream did not contain valid UTF-8");
  return json(std::move(*r));
}

app::CommandResult read_manifest_file_cmd(const app::Call& c) {
  auto r = read_checked(c.arg<std::string>("path"), true, kTextLimit, "That file is too large to be a manifest.");
  if (!r.ok()) return err(r.error());
  if (!fc::valid_utf8(*r)) return err("stream did not contain valid UTF-8");
  return json(std::move(*r));
}

app::CommandResult read_binary_file_cmd(const app::Call& c) {
  // Raw bytes (the pages receive an ArrayBuffer), held once at the file's size.
  auto r = read_checked<std::vector<uint8_t>>(c.arg<std::string>("path"), true, kBinaryLimit,
                                              "That file is too large to be a catalog.");
  if (!r.ok()) return err(r.error());
  return json::binary(std::move(*r));
}

// A write that names the volume it was meant for (`volume`, from `stat_file` at the start
// of the flow) lands only while the path is still on that volume: a drive pulled meanwhile
// leaves an empty folder on this machine's own disk, which is never written to as the drive.
Status check_volume(const app::Call& c, const std::string& path) {
  auto token = c.arg<std::optional<std::string>>("volume");
  if (!token) return Status::success();
  auto id = volume::from_token(*token);
  if (!id || !volume::still_same_volume(path, *id)) return err(volume::gone_text(path));
  return Status::success();
}

app::CommandResult write_text_file_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  auto contents = c.arg<std::string>("contents");
  if (auto v = check_volume(c, path); !v.ok()) return err(v.error());
  auto s = write_checked(path, contents, true);
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

// `contents` is the bytes as a list of numbers, or as one base64 text (a fraction of the list's
// size in the message and in memory: a PDF of a few megabytes parsed as a list of numbers took
// hundreds of megabytes).
app::CommandResult write_binary_file_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  std::string bytes;
  auto it = c.args.is_object() ? c.args.find("contents") : c.args.end();
  if (it != c.args.end() && it->is_string()) {
    auto decoded = thumbstore::detail::b64_decode(it->get_ref<const std::string&>());
    if (!decoded) return err("invalid args `contents` for command `write_binary_file`: not base64");
    bytes = std::move(*decoded);
  } else {
    auto contents = c.arg<std::vector<uint8_t>>("contents");
    bytes.assign(contents.begin(), contents.end());
  }
  if (auto v = check_volume(c, path); !v.ok()) return err(v.error());
  auto s = write_checked(path, bytes, false);
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

std::optional<int64_t> ms_or_null(int64_t sec, int64_t nsec) {
  if (sec < 0) return std::nullopt;
  return bulkdir::to_ms(sec, nsec);
}

app::CommandResult stat_file_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  FC_TRY(pathpolicy::assert_examinable(path));
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return err(os_error_text(errno));
  json o = json::object();
  std::optional<int64_t> created;
  if (sx.stx_mask & STATX_BTIME) created = ms_or_null(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  std::optional<int64_t> modified;
  if (sx.stx_mask & STATX_MTIME) modified = ms_or_null(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  o["created"] = opt(created);
  o["modified"] = opt(modified);
  o["size"] = static_cast<uint64_t>(sx.stx_size);
  // The volume the path lies on, for a flow to check before it writes there later.
  auto id = volume::identity_of(path);
  o["volume"] = id ? json(volume::to_token(*id)) : json(nullptr);
  return o;
}

app::CommandResult dataless_paths_cmd(const app::Call& c) {
  auto paths = c.arg<std::vector<std::string>>("paths");
  json out = json::array();
  for (const auto& p : paths)
    if (is_dataless(p)) out.push_back(p);
  return out;
}

}  // namespace

FC_COMMANDS({{"read_text_file", read_text_file_cmd, app::kMain},
             {"read_manifest_file", read_manifest_file_cmd, app::kMain},
             {"read_binary_file", read_binary_file_cmd, app::kMain},
             {"write_text_file", write_text_file_cmd, app::kMain},
             {"write_binary_file", write_binary_file_cmd, app::kMain},
             {"stat_file", stat_file_cmd, app::kBackground},
             {"dataless_paths", dataless_paths_cmd, app::kBackground}});

}  // namespace fc::snapshot
