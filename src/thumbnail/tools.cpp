/*
 * Locates, downloads and runs the external tools ffmpeg and ffprobe. find_tool and ensure_tool
 * both search through tool_path and fall back to download, which fetches an archive, compares its
 * SHA-256 digest and moves the unpacked binary into the support folder that tool_path searches.
 * The two runners poll a child process for exit, cancellation and deadline;
 * output_with_timeout_why also collects the child's output on a thread and sorts failures into
 * transient and lasting ones. Within this process, one lock per tool keeps downloads apart.
 */
#include "thumbnail/tools.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/command.hpp"
#include "commands/dispatcher.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "thumbnail/work_context.hpp"

#ifndef FC_TOOLS_BASE_URL
#define FC_TOOLS_BASE_URL "https://ffmpeg.martin-riedl.de"
#endif
#ifndef FC_TOOLS_RELEASE
#define FC_TOOLS_RELEASE ""
#endif
#ifndef FC_FFMPEG_SHA256
#define FC_FFMPEG_SHA256 ""
#endif
#ifndef FC_FFPROBE_SHA256
#define FC_FFPROBE_SHA256 ""
#endif

namespace fc::thumbnail {
namespace fs = std::filesystem;

namespace {

// Longest planned pause between two looks at a running child, hence about the delay before a
// cancellation or timeout is noticed.
constexpr auto kPoll = std::chrono::milliseconds(50);
// curl and unzip are bounded too: a stalled download must not hold its caller for ever.
constexpr auto kCurlDeadline = std::chrono::minutes(10);
constexpr auto kUnzipDeadline = std::chrono::minutes(2);
constexpr const char* kArch = "linux/amd64";

// Unset, empty and invalid UTF-8 values count as not set, so callers fall back to their defaults.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_probe(const std::string& tool) { return tool == "ffprobe"; }

const char* path_var(const std::string& tool) { return is_probe(tool) ? "FC_FFPROBE" : "FC_FFMPEG"; }
const char* url_var(const std::string& tool) { return is_probe(tool) ? "FC_FFPROBE_URL" : "FC_FFMPEG_URL"; }

// The download settings: the built-in location is base + "/download/" + architecture + "/" +
// release + "/" + tool + ".zip"; the expected digest of each tool's archive comes with the
// release and may be given at run time by FC_FFMPEG_SHA256 / FC_FFPROBE_SHA256.
std::string location_of(const std::string& tool) {
  if (auto u = env(url_var(tool))) return *u;
  return std::string(FC_TOOLS_BASE_URL) + "/download/" + kArch + "/" + FC_TOOLS_RELEASE + "/" + tool + ".zip";
}

std::string digest_of(const std::string& tool) {
  if (auto d = env(is_probe(tool) ? "FC_FFPROBE_SHA256" : "FC_FFMPEG_SHA256")) return *d;
  // NOLINTNEXTLINE(bugprone-branch-clone): the two digests are build settings and may be alike
  return is_probe(tool) ? FC_FFPROBE_SHA256 : FC_FFMPEG_SHA256;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Separate locks let ffmpeg and ffprobe be fetched at the same time; any name but ffprobe shares
// the ffmpeg lock.
std::mutex& tool_lock(const std::string& tool) {
  static std::mutex ffmpeg, ffprobe;
  return is_probe(tool) ? ffprobe : ffmpeg;
}

// Sleeps one poll interval, waking early when the child exits (through a process descriptor
// where the kernel has them).
struct ExitWatch {
  explicit ExitWatch(int pid) {
#ifdef SYS_pidfd_open
    // If the call fails, fd is negative and tick falls back to a plain sleep.
    fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~ExitWatch() {
    if (fd >= 0) ::close(fd);
  }
  void tick() const {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      // Both an exit and the end of the interval return here; a failed poll, such as one broken by
      // a signal, goes on to the sleep.
      if (::poll(&p, 1, int(kPoll.count())) >= 0) return;
    }
    std::this_thread::sleep_for(kPoll);
  }
  int fd = -1;
};

void lower_priority(int pid) {
  if (BACKGROUND_WORK) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
}

// Cleans up on each way out of download, success included, so neither the archive nor the unpack
// folder has to be removed by hand at the returns.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<std::string> download(const std::string& tool) {
  std::string location = location_of(tool);
  std::string expected = digest_of(tool);
  fs::path dir = app_support_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("create support dir: " + os_error_text(ec.value()));

  // A unique archive name, so two processes never write into one archive.
  std::string templ = (dir / (tool + "-download-XXXXXX.zip")).string();
  // The 4 is the length of ".zip", which must stay behind the replaced X's. The file is created to
  // reserve the name and closed at once, since curl opens it by name.
  int fd = ::mkstemps(templ.data(), 4);
  if (fd < 0) return err("create support dir: " + os_error_text(errno));
  ::close(fd);
  RemoveOnExit archive{templ};

  ProcessOptions curl_opts;
  curl_opts.deadline = kCurlDeadline;
  curl_opts.max_output = 64 * 1024;
  // With --fail an HTTP error becomes a failing exit code, so an error page is not taken for the
  // archive.
  auto curl = run_process({"curl", "-L", "--fail", "-s", "-o", templ, location}, curl_opts);
  if (!curl.ok()) {
    std::string e = curl.error();
    if (e.rfind("curl: ", 0) != 0) e = "curl: " + e;
    return err(e);
  }
  if (curl->exit_code != 0 || curl->timed_out) return err(tool + " download failed");

  auto got = sha256_file(templ);
  if (!got.ok()) return err(got.error());
  // The digest is compared before anything is unpacked; letter case does not matter.
  if (!iequals_ascii(*got, expected))
    return err(tool + " download failed integrity check (expected " + expected + ", got " + *got +
               "). Refusing to run it.");

  // Unpack into a folder of our own and rename the binary into place: an interrupted unpack
  // never leaves a file where tool_path would trust it.
  std::string tmpl_dir = (dir / ("." + tool + "-unpack-XXXXXX")).string();
  if (!::mkdtemp(tmpl_dir.data())) return err("create support dir: " + os_error_text(errno));
  RemoveOnExit unpack{tmpl_dir};
  ProcessOptions unzip_opts;
  unzip_opts.deadline = kUnzipDeadline;
  unzip_opts.max_output = 64 * 1024;
  // The -j option drops folder names inside the archive, so the binary lands directly in the
  // unpack folder, where the check below looks for it; -o keeps unzip from stopping to ask.
  auto unzip = run_process({"unzip", "-o", "-j", templ, "-d", tmpl_dir}, unzip_opts);
  if (!unzip.ok()) {
    std::string e = unzip.error();
    if (e.rfind("unzip: ", 0) != 0) e = "unzip: " + e;
    return err(e);
  }
  if (unzip->exit_code != 0 || unzip->timed_out) return err(tool + " unzip failed");
  fs::path unpacked = fs::path(tmpl_dir) / tool;
  struct stat st {};
  // lstat does not follow links, so a symbolic link with the tool's name is refused just like a
  // missing file.
  if (::lstat(unpacked.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err(tool + " binary not found after unzip");
  ::chmod(unpacked.c_str(), 0755);
  fs::path bin = dir / tool;
  // The unpack folder lies inside dir, so the rename stays in one file system and replaces an
  // older binary in one step.
  if (::rename(unpacked.c_str(), bin.c_str()) != 0) return err(os_error_text(errno));
  sync_dir(dir);
  return utf8_lossy(bin.string());
}

struct Latch {
  std::once_flag once;
};

Latch& latch_of(const std::string& tool) {
  static Latch ffmpeg, ffprobe;
  return is_probe(tool) ? ffprobe : ffmpeg;
}

app::CommandResult ensure_cmd(const std::string& tool) {
  auto r = app::run_blocking([&] { return ensure_tool(tool); });
  if (!r.ok()) return err(r.error());
  return json(*r);
}

app::CommandResult ensure_ffmpeg_cmd(const app::Call&) { return ensure_cmd("ffmpeg"); }
app::CommandResult ensure_ffprobe_cmd(const app::Call&) { return ensure_cmd("ffprobe"); }

FC_COMMANDS({{"ensure_ffmpeg", ensure_ffmpeg_cmd, app::kBackground},
             {"ensure_ffprobe", ensure_ffprobe_cmd, app::kBackground}});

}  // namespace

fs::path app_support_dir() {
  if (auto d = dirs::app_data_dir()) return d->parent_path() / "Fennelcrag";
  return fs::path(".") / ".local/share" / "Fennelcrag";
}

// The first existing path wins, in this order: the variable, the bundled bin folder, the support
// folder that download fills, then the search folders. A variable naming a missing file is passed
// over without an error.
std::optional<std::string> tool_path(const std::string& tool, const std::string& variable) {
  std::vector<fs::path> cands;
  if (auto v = env(variable.c_str())) cands.emplace_back(*v);
  if (auto r = dirs::resource_dir()) cands.push_back(*r / "bin" / tool);
  cands.push_back(app_support_dir() / tool);
  for (const auto& d : split_search_list(env("FC_TOOL_DIRS").value_or("/opt/homebrew/bin:/usr/local/bin:/usr/bin")))
    cands.push_back(fs::path(d) / tool);
  for (const auto& c : cands)
    if (path_exists(c)) return c.string();
  return std::nullopt;
}

Result<std::string> ensure_tool(const std::string& tool) {
  if (auto p = tool_path(tool, path_var(tool))) return utf8_lossy(*p);
  std::lock_guard lk(tool_lock(tool));
  // Another caller may have finished the download while this one waited.
  if (auto p = tool_path(tool, path_var(tool))) return utf8_lossy(*p);
  return download(tool);
}

// Starts the fetch once per tool in this process; callers arriving meanwhile wait for it. A
// failure is logged, and later calls just search again, whereas each call of ensure_tool may
// download anew.
std::optional<std::string> find_tool(const std::string& tool) {
  if (auto p = tool_path(tool, path_var(tool))) return p;
  std::call_once(latch_of(tool).once, [&] {
    auto r = ensure_tool(tool);
    if (!r.ok()) log::warn(log::kApp, "[tools] could not fetch " + tool + ": " + r.error());
  });
  return tool_path(tool, path_var(tool));
}

// A good answer says that the child ended, not that it succeeded: the exit status is not looked
// at. Reaping is tried before the cancel and deadline tests, so a child that has already ended is
// not reported as timed out. The output descriptor is closed and set to -1 before returning.
Status wait_with_timeout(Child& child, double seconds, const std::string& label) {
  lower_priority(child.pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  ExitWatch watch(child.pid);
  Status answer;
  for (;;) {
    auto done = try_reap_child(child.pid);
    if (!done.ok()) {
      answer = err(label + " wait failed: " + done.error());
      break;
    }
    if (*done) break;
    if (cancelled()) {
      kill_and_reap_child(child.pid);
      answer = err(label + " cancelled");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap_child(child.pid);
      answer = err(label + " timed out");
      break;
    }
    watch.tick();
  }
  if (child.out >= 0) ::close(child.out);
  child.out = -1;
  return answer;
}

ChildOutput output_with_timeout_why(const std::vector<std::string>& argv, double seconds, const std::string& label,
                                    std::optional<size_t> max_bytes) {
  ChildOutput result;
  std::string target = argv.empty() ? std::string() : utf8_lossy(argv.back());
  SpawnOptions so;
  so.pipe_out = true;
  auto started = spawn_child(argv, so);
  if (!started.ok()) {
    log::warn(log::kApp, "[thumbnail] " + label + " could not start (" + started.error() + ") for " + target);
    return result;
  }
  Child child = *started;
  lower_priority(child.pid);
  if (child.out < 0) {
    kill_and_reap_child(child.pid);
    return result;
  }

  struct Reader {
    std::string bytes;
    std::atomic<bool> overflow{false};
  } reader;
  const size_t cap = max_bytes.value_or(SIZE_MAX);
  std::optional<std::thread> th;
  try {
    // Drains the pipe while the loop below watches the child; otherwise a child with much output
    // would block on a full pipe and never exit. The thread closes the descriptor when it stops
    // reading.
    th.emplace([&reader, fd = child.out, cap] {
      char buf[65536];
      for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        // With a cap of 100 and 90 bytes held, a chunk of 20 is dropped whole and reading stops.
        if (reader.bytes.size() + size_t(k) > cap) {
          reader.overflow = true;
          break;
        }
        reader.bytes.append(buf, size_t(k));
      }
      ::close(fd);
    });
  } catch (...) {
    ::close(child.out);
    kill_and_reap_child(child.pid);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string reason;
  bool success = false;
  int status = -1;
  ExitWatch watch(child.pid);
  for (;;) {
    auto done = try_reap_child(child.pid);
    if (!done.ok()) {
      kill_and_reap_child(child.pid);
      reason = "could not be waited on";
      break;
    }
    if (*done) {
      status = **done;
      break;
    }
    if (reader.overflow) {
      kill_and_reap_child(child.pid);
      reason = "wrote more than " + std::to_string(cap) + " bytes";
      break;
    }
    if (cancelled()) {
      kill_and_reap_child(child.pid);
      reason = "cancelled";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap_child(child.pid);
      reason = "timed out";
      break;
    }
    watch.tick();
  }
  // Must precede any use of reader.bytes, which the thread writes without a lock.
  th->join();
  if (reason.empty()) {
    // Closing the pipe early can make the child fail by itself before the loop sees the flag, so
    // overflow is tested before the status.
    if (reader.overflow) reason = "wrote more than " + std::to_string(cap) + " bytes";
    else if (status == 0) success = true;
    else reason = "rejected the file";
  }
  if (success) {
    result.ok = true;
    result.out = std::move(reader.bytes);
    result.transient = false;
    return result;
  }
  // A timeout, a cancellation or a failed wait is transient, as the same file might succeed
  // another time. A failing exit status or too much output is put down to the file.
  result.transient = reason != "rejected the file" && reason.rfind("wrote more", 0) != 0;
  if (reason != "cancelled") log::warn(log::kApp, "[thumbnail] " + label + " " + reason + " for " + target);
  return result;
}

std::vector<std::string> split_search_list(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    // Empty parts are dropped, so "a::b" gives a and b; an empty folder name would otherwise make
    // tool_path look in the current folder.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::string> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t k = ::read(fd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return err(os_error_text(e));
    }
    if (k == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), size_t(k));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two lower-case digits per byte, high half first: 0xa7 becomes "a7", and the 32 bytes of a
  // SHA-256 digest give 64 characters.
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace fc::thumbnail
