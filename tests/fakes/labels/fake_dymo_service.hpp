/*
 * Lets a test run a label-printing client against a local service whose answers it picks, then
 * check what the client sent. The test creates the service, gives base() to the client, sets
 * replies with on() and reads requests() afterwards. A background thread accepts connections and
 * runs handle() on each; it shares the script and the request list with the test's thread under
 * one mutex, and the stop flag and handshake count are atomic. Two helpers serve the failure and
 * TLS cases: a port that refuses connections, and a maker of certificate files for the
 * constructor.
 */
#pragma once
// A loopback stand-in for DYMO Connect: answers the paths under "/DYMO/DLS/Printing" on
// 127.0.0.1 at a free port, over plain HTTP or over TLS with a given certificate. Each path
// answers from a script of replies (the last repeats; others get 404); every request that
// arrives is recorded, and so is every TLS handshake that failed. One connection is served at
// a time, one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

namespace fc::test {

inline constexpr const char* kDymoPrefix = "/DYMO/DLS/Printing";

class FakeDymo {
 public:
  // Member order matters, since replies are built by position, as in Reply{404, "not found"}.
  struct Reply {
    int status = 200;
    std::string body;
    int delay_ms = 0;      // wait this long before answering
    bool hang_up = false;  // close the connection without answering
  };
  struct Request {
    std::string method;
    std::string path;  // below the prefix, e.g. "/PrintLabel"
    std::string content_type;
    std::string body;
  };

  // Plain HTTP when cert is empty, else TLS with that certificate and key (PEM files).
  explicit FakeDymo(const std::string& cert = {}, const std::string& key = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("fake DYMO service: cannot load the certificate");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero at bind, which makes the system pick a free one;
    // getsockname then writes the chosen port back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake DYMO service: cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the socket and the TLS context, and because a throw with
    // the thread already running would end the program.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDymo() {
    // The thread notices the flag within about 20 ms when idle, but a read from a silent client
    // can hold the join for up to 5 s. The socket and context are released after the join because
    // serve() uses them.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  // The thread holds this object's address, so it must be neither copied nor moved.
  FakeDymo(const FakeDymo&) = delete;
  FakeDymo& operator=(const FakeDymo&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + kDymoPrefix;
  }

  // Replaces the path's whole script. The place in it follows from all requests recorded for that
  // path so far, so a script set after two requests begins at its third reply, or its last if
  // shorter.
  void on(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_[path] = std::move(replies);
  }
  void on(const std::string& path, Reply reply) { on(path, std::vector<Reply>{std::move(reply)}); }

  // Returns a copy, as the server thread may add to the list at any moment.
  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int failed_handshakes() const { return failed_handshakes_; }

 private:
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    // Zero or less stands for a closed connection, an error or a timeout; handle() gives up on all
    // three alike.
    ssize_t read(char* b, size_t n) { return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0); }
    void write(const std::string& s) {
      // SSL_write cannot take MSG_NOSIGNAL, so a client that has gone away is harmless here only
      // because the constructor ignores SIGPIPE for the whole process.
      if (ssl) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      else (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
  };

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at stop_ again even if nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served in turn, so without this limit one silent client would block the
      // rest. It covers the TLS handshake as well.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conn conn{c};
      if (ctx_) {
        conn.ssl = SSL_new(ctx_);
        SSL_set_fd(conn.ssl, c);
        if (SSL_accept(conn.ssl) != 1) {
          ++failed_handshakes_;
          // OpenSSL keeps errors in a per-thread queue; left there, they could confuse a later
          // connection's calls.
          ERR_clear_error();
          SSL_free(conn.ssl);
          ::close(c);
          continue;
        }
      }
      handle(conn);
      if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ::close(c);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    // The leading line break makes the name match only at the start of a header line. Lowering
    // case keeps the length, so positions found in the copy also fit the original.
    std::string lower_head = lower(head), key = "\r\n" + lower(name) + ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return {};
    size_t from = at + key.size(), end = head.find("\r\n", from);
    // The last header has no line break after it, since head was cut there. end is then npos, and
    // substr takes the rest.
    std::string v = head.substr(from, end - from);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  void handle(Conn& conn) {
    std::string data;
    char buf[16384];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn.read(buf, sizeof buf);
      // Gives up on a closed or silent connection, or once more than 1 MiB has come without the
      // end of the headers. Nothing is recorded then.
      if (n <= 0 || data.size() > (1u << 20)) return;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    // Reads do not stop at the blank line, so the start of the body may already be here.
    std::string body = data.substr(head_end + 4);
    // The "0" in front turns a missing header into length 0; "42" becomes "042", which stoul reads
    // as decimal 42.
    const size_t length = std::stoul("0" + header(head, "Content-Length"));
    // A client that sent this header may hold back its body until it gets the interim answer.
    if (lower(header(head, "Expect")) == "100-continue" && body.size() < length)
      conn.write("HTTP/1.1 100 Continue\r\n\r\n");
    while (body.size() < length) {
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    Request req;
    req.method = head.substr(0, head.find(' '));
    size_t p0 = head.find(' ') + 1;
    std::string target = head.substr(p0, head.find(' ', p0) - p0);
    // "/DYMO/DLS/Printing/PrintLabel" is recorded as "/PrintLabel". A target without the prefix is
    // kept whole and gets the 404.
    req.path = target.rfind(kDymoPrefix, 0) == 0 ? target.substr(std::string(kDymoPrefix).size()) : target;
    req.content_type = header(head, "Content-Type");
    req.body = body;
    Reply reply{404, "not found"};
    {
      std::lock_guard lk(mu_);
      size_t seen = 0;
      // Counted before this request is added, so the first one gets index 0. With replies A and B,
      // three requests get A, B and B.
      for (const auto& r : requests_) seen += r.path == req.path;
      requests_.push_back(req);
      auto it = script_.find(req.path);
      if (it != script_.end() && !it->second.empty() && target.rfind(kDymoPrefix, 0) == 0)
        reply = it->second[std::min(seen, it->second.size() - 1)];
    }
    // Waits outside the lock, so requests() can be called meanwhile, and in 10 ms steps, so the
    // destructor is not held up by a long delay.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delay_ms);
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The request is already recorded, so a test can see one that got no answer.
    if (reply.hang_up || stop_) return;
    conn.write("HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_handshakes_{0};
  // Guards script_ and requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> script_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A loopback port that refuses connections while this object lives (bound, not listening).
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot reserve a port");
    port_ = ntohs(a.sin_port);
  }
  // Closing gives up the port, which another program may then take, so keep the object until the
  // client has made its attempt.
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string base(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + kDymoPrefix;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A self-signed certificate for 127.0.0.1, made with the openssl tool in `dir`.
struct SelfSigned {
  // Paths of the PEM files, not their contents.
  std::string cert, key;
};
// Writes both files into dir, which must already exist, and leaves them there.
inline SelfSigned make_self_signed(const std::string& dir) {
  SelfSigned s{dir + "/cert.pem", dir + "/key.pem"};
  ProcessOptions o;
  o.deadline = std::chrono::seconds(30);
  auto r = run_process(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       s.key, "-out", s.cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      o);
  if (!r.ok() || r->exit_code != 0)
    throw std::runtime_error("openssl could not make a certificate: " + (r.ok() ? r->err : r.error()));
  return s;
}

}  // namespace fc::test
