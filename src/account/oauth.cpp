#include "account/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/command.hpp"
#include "common/atomic_file.hpp"
#include "common/events.hpp"
#include "common/utf8.hpp"

namespace fc::oauth {

namespace {

using Clock = std::chrono::steady_clock;

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_value(std::string_view v) {
  std::string bytes;
  bytes.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < v.size() && hex_digit(static_cast<unsigned char>(v[i + 1])) >= 0 &&
               hex_digit(static_cast<unsigned char>(v[i + 2])) >= 0) {
      bytes += static_cast<char>(hex_digit(static_cast<unsigned char>(v[i + 1])) * 16 +
                                 hex_digit(static_cast<unsigned char>(v[i + 2])));
      i += 2;
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return utf8_lossy(bytes);
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

// The loopback address of the family (127.0.0.1 or [::1]) with the port; its length.
socklen_t loopback(int family, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof(*a);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof(*a);
}

// A TCP connect to a loopback address that gives up after `timeout`; true when it connected.
bool something_serves(int family, uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = loopback(family, port, ss);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int soerr = 0;
      socklen_t sl = sizeof(soerr);
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return connected;
}

// A listening socket on a loopback address: -1 with errno set when it cannot be had.
// SO_REUSEADDR only lets the port be taken again while earlier connections linger in
// TIME_WAIT; it never lets two listeners share a port (no SO_REUSEPORT).
int bind_listener(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len = loopback(family, port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A callback ends the attempt only when it carries the attempt's own state: the front end puts
// the state into the redirect address, so the browser's redirect brings it back. A request
// without one (any web page can make the browser fetch http://localhost:<port>/?error=x) is
// turned away while an attempt with a state waits; only a listener started without a state
// takes callbacks that carry none.
bool state_matches(const std::optional<std::string>& got, const std::string& expected) {
  if (!got) return expected.empty();
  return *got == expected;
}

// One running listener. The thread owns the sockets; `stop` asks it to end without its event.
struct Running {
  std::vector<int> sockets;
  std::string state;
  std::chrono::milliseconds deadline;
  std::function<void(const json&)> emit;
  int wake[2] = {-1, -1};
  std::atomic<bool> cancelled{false};
  std::promise<void> done;
  std::shared_future<void> ended = done.get_future().share();

  ~Running() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

std::mutex g_mu;                     // guards g_current and every listener's emit
std::shared_ptr<Running> g_current;  // the listener of the latest call, if any

void send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The target of the request line in the bytes of one read.
std::string request_target(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::string_view line = text;
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(b, i - b);
  };
  (void)next_word();  // the method
  return std::string(next_word());
}

// Waits up to `ms` for one of the fds or the wake pipe; false when woken (asked to stop).
bool wait_readable(Running& r, const std::vector<int>& fds, int ms) {
  std::vector<pollfd> p;
  p.reserve(fds.size() + 1);
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  p.push_back({r.wake[0], POLLIN, 0});
  int n = ::poll(p.data(), p.size(), ms);
  if (n > 0 && (p.back().revents & POLLIN)) return false;
  return !r.cancelled.load();
}

void finish(Running& r, const std::optional<std::string>& code, const std::optional<std::string>& error) {
  close_all(r.sockets);
  std::lock_guard lk(g_mu);
  if (r.cancelled.load()) return;
  try {
    r.emit(callback_payload(code, error));
  } catch (...) {
    // an event that cannot be delivered changes nothing here
  }
}

void serve(std::shared_ptr<Running> r) {
  const auto deadline = Clock::now() + r->deadline;
  while (!r->cancelled.load()) {
    auto now = Clock::now();
    if (now >= deadline) {
      finish(*r, std::nullopt, std::string(kTimedOut));
      break;
    }
    int conn = -1;
    for (int fd : r->sockets) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conn = c;
        break;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == ECONNRESET) continue;
      finish(*r, std::nullopt, "Sign-in listener stopped: " + os_error_text(e));
      r->done.set_value();
      return;
    }
    if (conn < 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      (void)wait_readable(*r, r->sockets, static_cast<int>(std::min<long long>(100, left + 1)));
      continue;
    }
    // One read of at most 4096 bytes, waiting at most 5 s for it.
    int flags = ::fcntl(conn, F_GETFL);
    if (flags >= 0) (void)::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
    char buf[4096] = {};
    ssize_t n = 0;
    if (wait_readable(*r, {conn}, 5000)) {
      n = ::recv(conn, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) n = 0;
    } else if (r->cancelled.load()) {
      ::close(conn);
      break;
    }
    Params p = parse_params(request_target(std::string_view(buf, static_cast<size_t>(n))));
    bool accepted = (p.code || p.error) && state_matches(p.state, r->state);
    if (!accepted) {
      send_all(conn, rejected_reply());
      ::close(conn);
      continue;
    }
    send_all(conn, accepted_reply());
    ::close(conn);
    finish(*r, p.code, p.error);
    break;
  }
  close_all(r->sockets);
  r->done.set_value();
}

// Ends the current listener, if any, and waits (briefly) for its thread.
void stop_locked_out() {
  std::shared_ptr<Running> old;
  {
    std::lock_guard lk(g_mu);
    old = std::move(g_current);
    if (old) old->cancelled.store(true);
  }
  if (!old) return;
  char one = 1;
  (void)!::write(old->wake[1], &one, 1);
  old->ended.wait_for(std::chrono::seconds(6));
}

}  // namespace

Params parse_params(std::string_view target) {
  Params out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  bool error_set = false;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      if (key == "code") {
        out.code = decode_value(value);
      } else if (key == "state") {
        out.state = decode_value(value);
      } else if ((key == "error" || key == "error_description") && !error_set) {
        out.error = decode_value(value);
        error_set = true;
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

json callback_payload(const std::optional<std::string>& code, const std::optional<std::string>& error) {
  json o = json::object();
  o["code"] = code ? json(*code) : json(nullptr);
  o["error"] = error ? json(*error) : json(nullptr);
  return o;
}

const std::string& rejected_reply() {
  static const std::string r = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return r;
}

const std::string& accepted_reply() {
  static const std::string r = [] {
    const std::string body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Fennel Crag</title></head>"
        "<body style=\"font-family:-apple-system,system-ui,sans-serif;text-align:center;padding:48px 24px;"
        "color:#1b2430\"><h2 style=\"margin:0 0 8px\">You're signed in.</h2><p style=\"color:#6b7280\">"
        "Return to Fennel Crag \u2014 you can close this window.</p></body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return r;
}

Result<uint16_t> listen(const std::string& state, ListenOptions opts) {
  stop_locked_out();
  for (uint16_t port : opts.ports) {
    if (something_serves(AF_INET6, port, opts.probe_timeout)) continue;
    if (something_serves(AF_INET, port, opts.probe_timeout)) continue;
    int v4 = bind_listener(AF_INET, port);
    if (v4 < 0) continue;
    std::vector<int> set{v4};
    int v6 = bind_listener(AF_INET6, port);
    if (v6 < 0 && errno == EADDRINUSE) {
      close_all(set);
      continue;
    }
    if (v6 >= 0) set.push_back(v6);
    for (int fd : set) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int e = errno;
        close_all(set);
        return err("oauth listener: " + os_error_text(e));
      }
    }
    auto r = std::make_shared<Running>();
    r->sockets = std::move(set);
    r->state = state;
    r->deadline = opts.deadline;
    r->emit = opts.emit ? opts.emit : [](const json& p) { events::emit(kEvent, p); };
    if (::pipe2(r->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      int e = errno;
      close_all(r->sockets);
      return err("oauth listener: " + os_error_text(e));
    }
    try {
      std::thread(serve, r).detach();
    } catch (const std::system_error& e) {
      close_all(r->sockets);
      return err("oauth listener: " + std::string(e.what()));
    }
    std::lock_guard lk(g_mu);
    g_current = std::move(r);
    return port;
  }
  return err(kNoPort);
}

void stop_current() { stop_locked_out(); }

namespace {

// The ports the command tries: 8765, 8766, 8767; a test run that must not meet other agents
// on those names its own three in FC_OAUTH_PORTS ("p1,p2,p3").
ListenOptions command_options() {
  ListenOptions o;
  const char* v = std::getenv("FC_OAUTH_PORTS");
  if (!v || !*v) return o;
  std::vector<uint16_t> ports;
  std::string_view rest = v;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string piece(rest.substr(0, comma));
    char* end = nullptr;
    unsigned long n = std::strtoul(piece.c_str(), &end, 10);
    if (end == piece.c_str() || *end || n == 0 || n > 65535) return o;
    ports.push_back(static_cast<uint16_t>(n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!ports.empty()) o.ports = std::move(ports);
  return o;
}

app::CommandResult oauth_listen_cmd(const app::Call& call) {
  auto port = listen(call.arg<std::string>("state"), command_options());
  if (!port.ok()) return err(port.error());
  return json(port.value());
}

}  // namespace

FC_COMMANDS({{"oauth_listen", oauth_listen_cmd, app::kMain}});

}  // namespace fc::oauth
