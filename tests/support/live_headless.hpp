#pragma once
// A headless shell serving on loopback with its main loop on a thread of its own, and the
// clients a page would be: plain HTTP requests and the command channel over WebSocket.
// Header-only, so that the shell's own tests (which link no application) use it too.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "config/app_config.hpp"
#include "shell/core/host.hpp"
#include "shell/headless/headless.hpp"

namespace fc::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using fc::json;

inline fc::config::Assets test_assets() {
  return {{"index.html", "text/html; charset=utf-8", "<p>popover</p>"},
          {"library.html", "text/html; charset=utf-8", "<p>library</p>"},
          {"assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"}};
}

// A headless shell running its main loop on a thread of its own.
struct LiveShell {
  LiveShell() : ctx(fc::config::build_app_context(test_assets())), host(backend, *ctx) {
    fc::shell::install_plugins(host);
    host.create_configured_windows();
    EXPECT_TRUE(backend.listen(host).ok());
    loop = std::thread([this] { host.run(); });
  }
  ~LiveShell() {
    backend.post([this] { backend.quit(0); });
    loop.join();
  }
  std::string secret(const std::string& window) const {
    for (const auto& p : backend.pages())
      if (p.window == window) return p.secret;
    return {};
  }
  std::string self() const { return "127.0.0.1:" + std::to_string(backend.port()); }

  std::unique_ptr<fc::config::AppContext> ctx;
  fc::shell::HeadlessBackend backend;
  fc::shell::Host host;
  std::thread loop;
};

inline http::response<http::string_body> get(const LiveShell& s, const std::string& target,
                                             const std::string& host_header, const std::string& origin = {},
                                             http::verb verb = http::verb::get) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.backend.port()));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host_header);
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return res;
}

struct Ws {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Empty when the handshake succeeded, else the reason.
  std::string open(const LiveShell& s, const std::string& target, const std::string& origin) {
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.backend.port()));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    websocket::response_type res;
    ws.handshake(res, s.self(), target, ec);
    if (ec) return std::to_string(res.result_int()) + " " + ec.message();
    return {};
  }
  // Opens a window's command channel from the shell's own origin and takes its greeting: empty
  // when both came, else the reason.
  std::string join(const LiveShell& s, const std::string& window) {
    if (auto why = open(s, "/w/" + s.secret(window) + "/ipc", "http://" + s.self()); !why.empty()) return why;
    return read().contains("hello") ? "" : "no greeting";
  }
  json read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // The next message and whether it came as a binary one.
  std::pair<bool, std::string> read_message() {
    beast::flat_buffer b;
    ws.read(b);
    return {ws.got_binary(), beast::buffers_to_string(b.data())};
  }
  void send(const json& j) { ws.write(boost::asio::buffer(j.dump())); }
  // Reads until the answer of `id` arrives (events may come first).
  json call(uint64_t id, const std::string& cmd, const json& args = json::object()) {
    send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      json m = read();
      if (m.contains("id") && m["id"] == id) return m;
    }
  }
};

}  // namespace fc::test
