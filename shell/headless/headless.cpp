#include "shell/headless/headless.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <list>
#include <random>

#include "common/json.hpp"
#include "common/log.hpp"
#include "shell/core/backends.hpp"
#include "shell/core/drops.hpp"
#include "shell/core/host.hpp"

namespace fc::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The result borrows the characters of its argument, so a view of a request field is good only
// while that request is neither moved nor cleared.
std::string_view sv(beast::string_view v) { return std::string_view(v.data(), v.size()); }

constexpr std::string_view kTarget = "shell::headless";

// Gives 24 random bytes as 48 hex digits; a byte 0xa7 becomes "a7". Hex digits contain no slash,
// so the secret is always one path segment, which handle() relies on when it cuts at the next
// slash.
std::string random_secret() {
  unsigned char bytes[24];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  // A missing file or a short read lands here alike, and the fallback then overwrites all the
  // bytes.
  if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. Unequal lengths return early, which gives away only the
// length.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

namespace headless_detail {

// One page's WebSocket. The pending read or write holds the shared pointer that keeps it alive;
// once neither is pending, the session is gone.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(HeadlessBackend& b, tcp::socket&& s, std::string window)
      : backend_(b), ws_(std::move(s)), window_(std::move(window)) {}

  void start(http::request<http::string_body> req) {
    // Answers and events are written whole, one after another: without no-delay the last
    // segment of each waits for the page's delayed acknowledgement (about 40 ms on Linux).
    beast::error_code nd;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nd);
    // Beast's suggested server settings limit the handshake time and drop a peer that has gone
    // silent, so a dead page does not stay attached for good.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message is at most what the JSON reader takes (byte contents travel as base64 text:
    // a 256 MiB file is about 342 MiB of text).
    ws_.read_message_max(kMaxJsonBytes);
    // A failed handshake ends the session before it was attached, so there is nothing to detach.
    // Attaching comes before page_connected() so that events the host sends from there already
    // reach this page.
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->backend_.attach(self->window_, self);
      if (Host* h = self->backend_.host()) h->page_connected(self->window_, self->reply());
      self->read();
    });
  }

  // Text messages carry JSON; binary ones carry raw-bytes answers.
  void send(std::string message, bool binary = false) {
    // A WebSocket stream allows one write at a time, so the front entry is the one being written.
    // Of two quick sends, the first makes the size 1 and starts writing; the second makes it 2 and
    // waits for write()'s handler.
    queue_.push_back({std::move(message), binary});
    if (queue_.size() == 1) write();
  }

  // Answers on this connection, as long as it lasts.
  Host::Reply reply() {
    // Weak, so a reply the host holds on to does not keep a closed connection alive; an answer
    // that comes too late is dropped.
    std::weak_ptr<WsSession> weak = shared_from_this();
    return Host::Reply(
        [weak](const std::string& t) {
          if (auto s = weak.lock()) s->send(t);
        },
        [weak](std::string frame) {
          if (auto s = weak.lock()) s->send(std::move(frame), true);
        });
  }

  // Drops the socket without a WebSocket closing handshake. The pending read then fails, and its
  // handler does the detaching.
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // The next read starts only after the current message was handed to the host, so messages of one
  // page arrive there in order.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->backend_.detach(self->window_, self.get());
        return;
      }
      // Copied out with the room the JSON reader wants, so the reader takes this copy as it is.
      std::string text;
      text.reserve(self->buf_.size() + kJsonReadRoom);
      text.append(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      // async_read appends to the buffer; without this the next message would follow the old one
      // in the same text.
      self->buf_.consume(self->buf_.size());
      // A long message's buffer is not kept for the next one.
      if (self->buf_.capacity() > (size_t{1} << 20)) self->buf_.shrink_to_fit();
      // Answers go back on this connection only; events go to every page of the window.
      if (Host* h = self->backend_.host()) h->handle_page_message(self->window_, std::move(text), true, self->reply());
      self->read();
    });
  }

  void write() {
    // The text or binary mode belongs to the stream and holds until changed, so it is set again
    // for each message.
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // Detaching is left to the read handler, so a broken connection is reported to the backend
        // once.
        self->queue_.clear();
        return;
      }
      // Popped only now because the write used the string in place. Appending to a deque does not
      // move its elements, so send() may add entries meanwhile.
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  HeadlessBackend& backend_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  beast::flat_buffer buf_;
  struct Outgoing {
    std::string data;
    bool binary;
  };
  std::deque<Outgoing> queue_;
};

// One HTTP connection, serving requests one after another. It ends on an error, after an answer
// that does not keep the connection, or when its socket goes to a WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HeadlessBackend& b, tcp::socket&& s) : backend_(b), stream_(std::move(s)) {}

  void start() { read(); }

  // Whether the connection waits for a request (none begun since it opened or was answered).
  bool waiting() const { return waiting_ && buf_.size() == 0; }
  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void read() {
    // Begins with an empty request, so no header or body of the previous one on this connection is
    // left in it.
    req_ = {};
    waiting_ = true;
    // The deadline covers waiting for a request, reading it and writing its answer, because
    // respond() does not set it anew. An idle kept-alive connection is thus dropped after 30
    // seconds.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->waiting_ = false;
      if (ec) return;
      self->handle();
    });
  }

  void respond(http::status status, std::string body, std::string_view mime = "text/plain; charset=utf-8",
               bool page = false) {
    // Shared because async_write uses the response in place until it completes; the handler's copy
    // keeps it alive.
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::server, "fennel-crag");
    res->set(http::field::content_type, beast::string_view(mime.data(), mime.size()));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    // The page address carries the window's secret: never send it on as a referrer.
    res->set("Referrer-Policy", "no-referrer");
    if (page) res->set("Content-Security-Policy", backend_.host()->context().config.security.csp);
    bool head = req_.method() == http::verb::head;
    res->body() = std::move(body);
    // The length is computed before a HEAD answer loses its body, so HEAD reports the same
    // Content-Length as GET: 1200 for an asset of 1200 bytes, with none of them sent.
    res->prepare_payload();
    if (head) res->body().clear();
    // Only a 200 can keep the connection; refusals and the bodiless icon answer close it.
    res->keep_alive(status == http::status::ok && req_.keep_alive());
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  // The reason goes to the log only, and the client gets just the standard phrase, such as
  // "Forbidden". The path is left out of the log line because it may hold a window secret.
  void refuse(http::status status, const char* why) {
    backend_.refused(std::string("[headless] refused ") + std::string(req_.method_string()) + ": " + why);
    respond(status, std::string(http::obsolete_reason(status)) + "\n");
  }

  void handle() {
    // A request without a Host header yields an empty value here and is refused too.
    if (!backend_.host_header_ok(sv(req_[http::field::host]))) return refuse(http::status::forbidden, "foreign Host");
    auto origin = req_.find(http::field::origin);
    // A missing Origin passes at this point, since browsers leave it out of plain page loads; the
    // WebSocket route below insists on it.
    if (origin != req_.end() && !backend_.origin_ok(sv(origin->value())))
      return refuse(http::status::forbidden, "foreign Origin");
    std::string_view target = sv(req_.target());
    if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
    // Browsers ask every origin for its icon; the pages declare theirs, so this is only an
    // answer without a body, never a refusal.
    if (target == "/favicon.ico") return respond(http::status::no_content, {});
    // /w/<secret>/<rest>
    if (target.substr(0, 3) != "/w/") return refuse(http::status::not_found, "no window secret");
    // For "/w/ab12/library.html" the rest is "ab12/library.html" and the slash is at 4, giving the
    // secret "ab12" and the file "library.html". "/w/ab12" has no second slash and is refused.
    std::string_view rest = target.substr(3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return refuse(http::status::not_found, "no window secret");
    const auto* page = backend_.page_for_secret(rest.substr(0, slash));
    if (!page) return refuse(http::status::not_found, "unknown window secret");
    std::string_view file = rest.substr(slash + 1);

    if (file == "ipc") {
      if (!websocket::is_upgrade(req_)) return refuse(http::status::bad_request, "not a WebSocket upgrade");
      // Browsers send Origin with every WebSocket handshake, so a handshake lacking it is not from
      // a page.
      if (origin == req_.end()) return refuse(http::status::forbidden, "no Origin");
      if (backend_.page_connections(page->window) >= HeadlessBackend::kMaxConnectionsPerWindow)
        return refuse(http::status::service_unavailable, "too many connections of the window");
      // Turns off the request deadline, as the WebSocket has its own timeouts. After the release
      // this session has no socket and starts no further read, so it ends once handle() returns.
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(backend_, stream_.release_socket(), page->window);
      // Moving the request invalidates the views into it, target and file among them, so nothing
      // may use them after this.
      ws->start(std::move(req_));
      return;
    }
#ifdef FC_TEST_HOOKS
    // Comes before the method check because test_route() takes POST, which that check refuses.
    if (file == "test/dialogs" || file == "test/idle" || file == "test/drag" || file == "test/menu")
      return test_route(page->window, file);
#endif
    if (req_.method() != http::verb::get && req_.method() != http::verb::head)
      return refuse(http::status::method_not_allowed, "method");
    // "/w/<secret>/" with nothing after it means the window's own page.
    if (file.empty()) file = page->file;
    // The other window's page is not this window's to load.
    bool is_page = file.size() > 5 && file.substr(file.size() - 5) == ".html";
    // With the main window's secret, "library.html" is refused while scripts and other assets are
    // shared by both windows. The same flag makes respond() add the content security policy.
    if (is_page && file != page->file) return refuse(http::status::not_found, "another window's page");
    const auto* asset = backend_.host()->context().asset(file);
    if (!asset) return refuse(http::status::not_found, "no such asset");
    respond(http::status::ok, std::string(asset->bytes), asset->mime, is_page);
  }

#ifdef FC_TEST_HOOKS
  // The test build's way to answer dialogs and set the idle time (see headless.hpp).
  void test_route(const std::string& window, std::string_view file) {
    if (req_.method() != http::verb::post) return refuse(http::status::method_not_allowed, "method");
    // Parsing without exceptions turns malformed text into a discarded value, which matches none
    // of the types below and so ends as a bad request.
    json body = json::parse(req_.body(), nullptr, false);
    if (file == "test/dialogs" && body.is_array()) {
      backend_.queue_dialog_answers(window, body);
    } else if (file == "test/idle" && body.is_number() && body.get<double>() >= 0) {
      backend_.set_idle_seconds(body.get<double>());
    } else if (file == "test/drag" && body.is_object() && body.value("kind", "") == "over") {
      emit_drag_over(*backend_.host(), window, body.value("x", 0.0), body.value("y", 0.0));
    } else if (file == "test/drag" && body.is_object() && body.value("kind", "") == "leave") {
      emit_drag_leave(*backend_.host(), window);
    } else if (file == "test/drag" && body.is_object() && body.value("kind", "") == "drop" && body.contains("uris") &&
               body["uris"].is_string()) {
      emit_drop(*backend_.host(), window, body["uris"].get<std::string>(), body.value("x", 0.0), body.value("y", 0.0));
    } else if (file == "test/menu" && body.is_string()) {
      backend_.host()->app_menu_chosen(body.get<std::string>());
    } else {
      return refuse(http::status::bad_request, "test route body");
    }
    respond(http::status::ok, "ok\n");
  }
#endif

  HeadlessBackend& backend_;
  beast::tcp_stream stream_;
  // Kept from one request to the next, since a read may already have taken in the start of the
  // following request.
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  bool waiting_ = false;
};

}  // namespace headless_detail

struct HeadlessBackend::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the next accept after running out of descriptors
  // Open HTTP connections, oldest first.
  std::list<std::weak_ptr<headless_detail::HttpSession>> http;
  // Refusal lines: at most one per interval, the others counted.
  std::chrono::steady_clock::time_point last_refusal{};
  // Marks that last_refusal holds a real time; before the first line it is just the clock's epoch
  // and must not hold anything back.
  bool refusal_written = false;
  uint64_t refusals_held = 0;

  // Closes the oldest connection that waits for a request; false when none does.
  bool close_oldest_waiting() {
    // Entries are appended as connections are accepted, so the first waiting one found is the
    // oldest. One with a request under way is passed over, so no answer is cut off.
    std::erase_if(http, [](const auto& w) { return w.expired(); });
    for (auto it = http.begin(); it != http.end(); ++it) {
      auto s = it->lock();
      if (s && s->waiting()) {
        s->close();
        http.erase(it);
        return true;
      }
    }
    return false;
  }
};

HeadlessBackend::HeadlessBackend() : impl_(std::make_unique<Impl>(io_)) {
  // Secrets are drawn anew for each backend, so a page address from an earlier run stops working
  // even when the port is the same.
  pages_ = {{"main", "index.html", random_secret()}, {"library", "library.html", random_secret()}};
}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::queue_dialog_answers(const std::string& window, const json& answers) {
  std::lock_guard lock(dialog_mu_);
  auto& q = dialog_answers_[window];
  for (const auto& a : answers) q.push_back(a);
}

// Takes one answer per dialog, in the order queued; open, save and message dialogs of a window
// share the queue. With "a.txt" and null queued, the first dialog gets "a.txt", the second a JSON
// null, which is still an answer, and the third nothing.
std::optional<json> HeadlessBackend::next_dialog_answer(const std::string& window) {
  std::lock_guard lock(dialog_mu_);
  auto it = dialog_answers_.find(window);
  if (it == dialog_answers_.end() || it->second.empty()) return std::nullopt;
  json a = std::move(it->second.front());
  it->second.pop_front();
  return a;
}

void HeadlessBackend::dialog_open(const std::string& window, const json& options, DialogDone done) {
  // A queued answer calls done before this function returns, so a caller must be ready for the
  // result at once.
  if (auto a = next_dialog_answer(window)) return done(std::move(*a));
  Backend::dialog_open(window, options, std::move(done));
}

void HeadlessBackend::dialog_save(const std::string& window, const json& options, DialogDone done) {
  if (auto a = next_dialog_answer(window)) return done(std::move(*a));
  Backend::dialog_save(window, options, std::move(done));
}

void HeadlessBackend::dialog_message(const std::string& window, const json& options, DialogDone done) {
  if (auto a = next_dialog_answer(window)) return done(std::move(*a));
  Backend::dialog_message(window, options, std::move(done));
}

Status HeadlessBackend::listen(Host& host) {
  host_ = &host;
  beast::error_code ec;
  // FC_HEADLESS_PORT fixes the port (so a restarted agent keeps its pages' origin); unset or
  // 0: any free port.
  unsigned long want = 0;
  if (const char* v = std::getenv("FC_HEADLESS_PORT"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    want = std::strtoul(v, &end, 10);
    // The whole text must be a number: "8080x" stops at the x and is refused, as is 70000. "-1"
    // wraps to a huge value and fails the range test.
    if (end == nullptr || *end != '\0' || want > 65535)
      return err(std::string("FC_HEADLESS_PORT is not a port number: ") + v);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(want));
  impl_->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error. Address reuse
  // lets a restart bind a fixed port while old connections on it are still winding down.
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("could not listen on 127.0.0.1: " + ec.message());
  // Read back from the socket because with port 0 the system picks one; the page addresses and the
  // Host and Origin checks need the real number.
  port_ = impl_->acceptor.local_endpoint().port();
  auto accept = std::make_shared<std::function<void()>>();
  *accept = [this, accept] {
    impl_->acceptor.async_accept([this, accept](beast::error_code e, tcp::socket s) {
      // Closing the acceptor in stopping() leads here and ends the accept loop.
      if (e == asio::error::operation_aborted || !impl_->acceptor.is_open()) return;
      if (e) {
        // Out of descriptors (or memory): give up the oldest idle connection and wait a moment
        // instead of trying again at once, which would only spin.
        if (e == asio::error::no_descriptors || e == asio::error::no_buffer_space || e == asio::error::no_memory ||
            e.value() == ENFILE)
          impl_->close_oldest_waiting();
        refused("[headless] could not take a connection: " + e.message());
        impl_->retry.expires_after(kAcceptBackoff);
        impl_->retry.async_wait([accept](beast::error_code ec) {
          // A cancelled wait reports an error, so stopping() during the pause does not start
          // another accept.
          if (!ec) (*accept)();
        });
        return;
      }
      // A connection that became a WebSocket has no HttpSession any more, so it drops out here and
      // does not count towards the limit. If no connection is waiting, the new one is still taken.
      std::erase_if(impl_->http, [](const auto& w) { return w.expired(); });
      if (impl_->http.size() >= kMaxHttpConnections) impl_->close_oldest_waiting();
      auto session = std::make_shared<headless_detail::HttpSession>(*this, std::move(s));
      impl_->http.push_back(session);
      session->start();
      (*accept)();
    });
  };
  (*accept)();
  return Status::success();
}

// Writes the first refusal, then merely counts until the interval has passed. After one line and
// five held refusals, the next one written ends with "(5 more refused since the last such line)".
void HeadlessBackend::refused(std::string line) {
  const auto now = std::chrono::steady_clock::now();
  if (impl_->refusal_written && now - impl_->last_refusal < kRefusalInterval) {
    ++impl_->refusals_held;
    return;
  }
  if (impl_->refusals_held > 0)
    line += " (" + std::to_string(impl_->refusals_held) + " more refused since the last such line)";
  log::warn(kTarget, line);
  impl_->last_refusal = now;
  impl_->refusal_written = true;
  impl_->refusals_held = 0;
}

size_t HeadlessBackend::page_connections(const std::string& window) const {
  auto it = sessions_.find(window);
  if (it == sessions_.end()) return 0;
  size_t n = 0;
  // Counts only sessions still alive; expired entries stay in the list until the next attach or
  // detach of that window.
  for (const auto& w : it->second) n += !w.expired();
  return n;
}

Status HeadlessBackend::attach(Host& host) {
  FC_TRY(listen(host));
  for (const auto& p : pages_)
    std::printf("fennel-crag: %s page at %s\n", p.window.c_str(), page_address(p.window).c_str());
  // Output to a pipe is buffered, so a program waiting to read the addresses would not get them
  // without the flush.
  std::fflush(stdout);
  return Status::success();
}

void HeadlessBackend::stopping() {
  beast::error_code ec;
  // The acceptor and the retry timer stop first, so no new connection comes in while the pages are
  // being closed.
  impl_->acceptor.close(ec);
  impl_->retry.cancel();
  if (impl_->refusals_held > 0)
    log::warn(kTarget, "[headless] " + std::to_string(impl_->refusals_held) + " more requests refused");
  impl_->refusals_held = 0;
  // Closing only makes the pending reads fail; their handlers, which call detach() and change
  // these lists, run later from the event loop and not during this iteration.
  for (auto& [w, list] : sessions_)
    for (auto& weak : list)
      if (auto s = weak.lock()) s->close();
}

// Usable only after listen() has set the port. An unknown window gives an empty string.
std::string HeadlessBackend::page_address(const std::string& window) const {
  for (const auto& p : pages_)
    if (p.window == window) return "http://127.0.0.1:" + std::to_string(port_) + "/w/" + p.secret + "/" + p.file;
  return {};
}

// Goes through all windows even after a match, so timing does not show which one matched. The
// pointer refers into pages_ and is null for an unknown secret.
const HeadlessBackend::PageEntry* HeadlessBackend::page_for_secret(std::string_view secret) const {
  const PageEntry* found = nullptr;
  for (const auto& p : pages_)
    if (equal_constant_time(p.secret, secret)) found = &p;
  return found;
}

// The port must match as well: on port 8123 "localhost:8123" passes, while "localhost" and
// "localhost:9000" do not.
bool HeadlessBackend::host_header_ok(std::string_view host) const {
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

// Compares scheme, host and port as a whole, so the "null" origin that browsers send for sandboxed
// pages is refused.
bool HeadlessBackend::origin_ok(std::string_view origin) const {
  const std::string port = ":" + std::to_string(port_);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

void HeadlessBackend::attach(const std::string& window, const std::shared_ptr<headless_detail::WsSession>& s) {
  auto& list = sessions_[window];
  std::erase_if(list, [](const std::weak_ptr<headless_detail::WsSession>& w) { return w.expired(); });
  list.push_back(s);
}

// Removes the session along with expired entries. With two pages open, the first to go leaves one
// and the host hears nothing; the second empties the list and page_went_away() follows.
void HeadlessBackend::detach(const std::string& window, headless_detail::WsSession* s) {
  auto& list = sessions_[window];
  const size_t before = list.size();
  std::erase_if(list, [s](const std::weak_ptr<headless_detail::WsSession>& w) {
    auto p = w.lock();
    return !p || p.get() == s;
  });
  // The window's last page went: what it held goes with it (a reload opens a new one).
  if (before > 0 && list.empty() && host_) host_->page_went_away(window);
}

// Each session gets its own copy of the text, as its queue must own what it writes. With no page
// connected the event is dropped, not kept for a later one.
void HeadlessBackend::deliver(const std::string& window, const std::string& text) {
  auto it = sessions_.find(window);
  if (it == sessions_.end()) return;
  for (auto& weak : it->second)
    if (auto s = weak.lock()) s->send(text);
}

namespace {
// Constructed during static initialization, so no other code here refers to it by name; the
// backend itself is created only when the last function is called.
BackendRegistrar g_headless({"headless", 0, [] { return true; }, [] { return std::make_unique<HeadlessBackend>(); }});
}  // namespace

}  // namespace fc::shell
