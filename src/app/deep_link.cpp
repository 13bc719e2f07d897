/*
 * Passes links between copies of the program over a Unix socket and registers the program as the
 * scheme's handler. A second copy sends one line through hand_to_running; the Listener's thread
 * checks the peer's user and the text, answers, and calls its handler. The handler made in install
 * does no work on that thread but posts it to the host. The link this copy was started with waits
 * in a mutex-guarded global, so set_launch_link has to run before install. Registration runs on a
 * separate detached thread and rewrites a desktop file only when its content would change.
 */
#include "app/deep_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/popover.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/autostart.hpp"
#include "shell/core/host.hpp"

namespace fc::app::deep_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kRefused = "refused\n";
constexpr std::chrono::milliseconds kPeerDeadline{2000};

// Serialising a JSON string throws on invalid UTF-8, so dump serves as the check. Links end up in
// a JSON event, where bad bytes would otherwise throw much later.
bool valid_text(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Refuses an empty path and one that leaves no room for the closing zero, which the memset
// supplies. With Linux's 108-byte sun_path the longest accepted path is 107 bytes.
bool fill_address(const fs::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const std::string& s = p.native();
  if (s.empty() || s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.data(), s.size());
  return true;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is disabled because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Connects to the socket; -1 with errno when nothing listens there.
int connect_to(const fs::path& socket) {
  sockaddr_un a;
  if (!fill_address(socket, a)) {
    // No system call has failed here, so errno is set by hand; hand_to_running reads it to tell
    // Refused from NoAgent.
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, so the cause of the failed connect is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A zero time
// would mean waiting without limit.
void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first newline within `limit` bytes and `within` in all; nullopt on a
// longer, cut or late line (each read also ends at the socket's own timeout).
std::optional<std::string> read_line(int fd, size_t limit, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::string line;
  char buf[512];
  while (line.size() <= limit) {
    // Checked between reads, so a peer sending single bytes cannot stretch the wait by restarting
    // the socket timeout. A read begun just before the deadline may still run for its own timeout.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos) {
      // One read can bring in more than the limit, so the newline's position is tested too. With a
      // limit of 64, a newline at index 64 ends a full 64-byte line and passes; at index 65 it is
      // refused. Bytes after the newline are dropped.
      if (nl > limit) return std::nullopt;
      line.resize(nl);
      return line;
    }
  }
  return std::nullopt;
}

// The kernel supplies the peer's credentials, so they do not depend on anything the peer sends. A
// failed lookup counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Guards g_launch_link, which set_launch_link fills and install empties.
std::mutex g_launch_mu;
std::optional<std::string> g_launch_link;

// Carriage returns count as blank, so lines from a CRLF file compare equal to plain ones. A blank
// line gives an empty string.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool is_app_link(std::string_view text) {
  std::string_view scheme = kScheme;
  // The length test comes before the index, which keeps text[10] in range for the ten-letter
  // scheme. "fennelcrag:" with nothing after it passes.
  if (text.size() > kMaxLinkBytes || text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
  for (char ch : text) {
    // Through a signed char, bytes from 0x80 up would be negative and fail the test below. As
    // unsigned they pass, and valid_text judges them.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return valid_text(text);
}

std::optional<fs::path> channel_path() {
  auto logs = dirs::app_log_dir();
  if (!logs) return std::nullopt;
  return logs->parent_path() / "agent.sock";
}

Handoff hand_to_running(const fs::path& socket, const std::optional<std::string>& link,
                        std::chrono::milliseconds timeout) {
  int raw = connect_to(socket);
  // Only a denied or overlong path counts as Refused. Other failures, such as no socket file or a
  // refused connection, mean no agent is there.
  if (raw < 0) return errno == EACCES || errno == ENAMETOOLONG ? Handoff::Refused : Handoff::NoAgent;
  Fd fd(raw);
  set_timeouts(fd.fd, timeout);
  if (!send_all(fd.fd, link.value_or("") + "\n")) return Handoff::Refused;
  auto answer = read_line(fd.fd, 64, timeout);
  // read_line strips the newline, so it is put back before comparing with kOk.
  return answer && *answer + "\n" == kOk ? Handoff::Delivered : Handoff::Refused;
}

// A std::thread destroyed while still joinable ends the program, so the thread is joined here at
// the latest.
Listener::~Listener() { stop(); }

Status Listener::start(const fs::path& socket, Handler on_message) {
  if (fd_ >= 0) return err("the link channel is already open");
  sockaddr_un a;
  if (!fill_address(socket, a)) return err("the link channel's path is too long: " + socket.string());
  std::error_code ec;
  // The error is not looked at: if the folder is still missing, bind fails below and reports it.
  fs::create_directories(socket.parent_path(), ec);
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return err("something other than a socket is at " + socket.string());
    // A socket file outlives its process, so only a connection attempt shows whether an agent is
    // behind it.
    int other = connect_to(socket);
    if (other >= 0) {
      ::close(other);
      return err("another agent already serves links at " + socket.string());
    }
    ::unlink(socket.c_str());  // left behind by an agent that ended
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("the link channel could not be made: " + std::string(std::strerror(errno)));
  // Mode 0600 from the start: the socket never exists with wider access.
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return err("the link channel could not be opened at " + socket.string() + ": " + e);
  }
  // The pipe lets stop() wake the thread, whose poll has no timeout.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    ::unlink(socket.c_str());
    return err("the link channel could not be opened: " + e);
  }
  // The fields are set before the thread starts, because serve reads them without a lock.
  fd_ = fd;
  path_ = socket;
  handler_ = std::move(on_message);
  thread_ = std::thread([this] { serve(); });
  return {};
}

// Must not be called from the handler, which runs on the very thread joined here. The descriptors
// are closed only after the join, since serve still polls them until then. A second call finds fd_
// at -1 and returns.
void Listener::stop() {
  if (fd_ < 0) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  fd_ = -1;
  wake_[0] = wake_[1] = -1;
  std::error_code ec;
  fs::remove(path_, ec);
}

// Handles one connection at a time, so a slow peer delays the next until its deadlines pass.
void Listener::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so a stop wins over connections still waiting.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int raw = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) continue;
    Fd conn(raw);
    set_timeouts(conn.fd, kPeerDeadline);
    if (!same_user(conn.fd)) {
      (void)send_all(conn.fd, kRefused);
      continue;
    }
    auto line = read_line(conn.fd, kMaxLinkBytes, kPeerDeadline);
    if (line && !line->empty() && line->back() == '\r') line->pop_back();
    if (!line || (!line->empty() && !is_app_link(*line))) {
      (void)send_all(conn.fd, kRefused);
      continue;
    }
    std::optional<std::string> link;
    // An empty line leaves link as nullopt, the form the handler takes for a plain second launch.
    if (!line->empty()) link = std::move(*line);
    (void)send_all(conn.fd, kOk);
    // Runs after the answer has gone out, so "ok" tells the sender the line was accepted, not that
    // it has been acted on.
    if (handler_) handler_(link);
  }
}

void set_launch_link(std::optional<std::string> link) {
  std::lock_guard lk(g_launch_mu);
  g_launch_link = std::move(link);
}

void install(shell::Host& app) {
  auto poster = app.poster();
  shell::Host* host = &app;
  // Called on the listener's thread, so it only posts. The link is copied into the task because
  // the reference ends with the call, while the host is held by pointer and must outlive the
  // posted tasks.
  auto forward = [poster, host](const std::optional<std::string>& link) {
    if (link) {
      log::info(log::kApp, "[deep-link] a link arrived from another launch");
      poster->post([host, url = *link] { host->emit(kEvent, json::array({url})); });
    } else {
      log::info(log::kApp, "[deep-link] another launch asked for the popover");
      poster->post([host] { position_and_show(*host); });
    }
  };
  // The channel lives as long as the program.
  static Listener listener;
  if (auto path = channel_path()) {
    if (Status s = listener.start(*path, forward); !s.ok()) log::warn(log::kApp, "[deep-link] " + s.error());
  }
  std::optional<std::string> launch;
  {
    std::lock_guard lk(g_launch_mu);
    // Taking the link out under the lock means it is delivered once, even if install ran again.
    launch = std::exchange(g_launch_link, std::nullopt);
  }
  if (launch) poster->post([host, url = *launch] { host->emit(kEvent, json::array({url})); });

  // Starting a thread can throw; catching that here keeps set-up going without the registration.
  // The lambda captures nothing, so it can outlive install.
  try {
    std::thread([] {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      auto data = dirs::xdg_data_home();
      auto config = dirs::xdg_config_home();
      // Only the agent program itself is made the handler (not a test or tool that runs set-up).
      if (!ec && exe.filename() != "fennel-crag") return;
      if (ec || !data || !config) {
        log::warn(log::kApp, "[deep-link] the link handler could not be registered: no program path or home folder");
        return;
      }
      auto r = register_handler(exe.string(), *data, *config);
      if (!r.ok()) log::warn(log::kApp, "[deep-link] the link handler could not be registered: " + r.error());
    }).detach();
  } catch (const std::system_error&) {
    log::warn(log::kApp, "[deep-link] the link handler could not be registered: no thread");
  }
}

// The desktop replaces %u with the link. register_handler compares this text byte for byte with
// the file, so any change to it causes one rewrite at the next set-up.
std::string desktop_entry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Fennel Crag\n"
         "Comment=Fennel Crag Snapshot Agent\n"
         "Exec=" +
         platform::exec_argument(program) +
         " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "Categories=AudioVideo;Utility;\n"
         "MimeType=" +
         kMimeType + ";\n";
}

// Works on the first [Default Applications] section and leaves the other lines in place. Empty
// input gives just that header and the entry.
std::optional<std::string> with_default_handler(std::string_view mimeapps) {
  const std::string entry = std::string(kMimeType) + "=" + kDesktopFile;
  std::vector<std::string> lines;
  std::string text(mimeapps);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto section = lines.end();
  for (auto it = lines.begin(); it != lines.end(); ++it)
    if (trim(*it) == "[Default Applications]") {
      section = it;
      break;
    }
  if (section == lines.end()) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(entry);
  } else {
    auto it = section + 1;
    bool found = false;
    for (; it != lines.end(); ++it) {
      std::string t = trim(*it);
      // The next header ends the section, so the same key under another heading is not mistaken
      // for the default.
      if (!t.empty() && t.front() == '[') break;
      size_t eq = t.find('=');
      if (eq == std::string::npos || trim(t.substr(0, eq)) != kMimeType) continue;
      // The value may carry a closing semicolon and still count as set. Any other value, such as a
      // list naming further programs, has its whole line replaced.
      if (trim(t.substr(eq + 1)) == std::string(kDesktopFile) + ";" || trim(t.substr(eq + 1)) == kDesktopFile)
        return std::nullopt;
      *it = entry;
      found = true;
      break;
    }
    if (!found) lines.insert(section + 1, entry);
  }
  std::string out;
  // Each line gets a newline, so a file that lacked a final one gains it.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<bool> register_handler(const std::string& program, const fs::path& data_home, const fs::path& config_home) {
  // A line break in the path would start a new line, and so a new key, in the entry.
  if (program.find_first_of("\n\r") != std::string::npos)
    return err("the program's path cannot be written in a desktop entry");
  bool wrote = false;
  fs::path entry_path = data_home / "applications" / kDesktopFile;
  std::string entry = desktop_entry(program);
  auto current = read_file(entry_path);
  // A missing or unreadable entry is treated like a differing one and written anew. It is written
  // before the list that names it, so the default does not point to an absent file.
  if (!current.ok() || current.value() != entry) {
    if (Status s = write_file_atomic(entry_path, entry, {.create_parents = true}); !s.ok()) return err(s.error());
    wrote = true;
  }
  fs::path list_path = config_home / "mimeapps.list";
  std::error_code ec;
  std::string list;
  if (fs::exists(list_path, ec)) {
    auto text = read_file(list_path);
    // An existing list that cannot be read stops the work: carrying on with empty text would
    // replace the user's other defaults.
    if (!text.ok()) return err(text.error());
    list = text.value();
  }
  if (auto updated = with_default_handler(list)) {
    if (Status s = write_file_atomic(list_path, *updated, {.create_parents = true}); !s.ok()) return err(s.error());
    wrote = true;
  }
  return wrote;
}

}  // namespace fc::app::deep_link
