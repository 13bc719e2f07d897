#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "config/app_config.hpp"
#include "shell/core/host.hpp"
#include "shell/headless/headless.hpp"
#include "support/tempdir.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using fc::json;

namespace {

fc::config::Assets test_assets() {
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

http::response<http::string_body> get(const LiveShell& s, const std::string& target, const std::string& host_header,
                                      const std::string& origin = {}, http::verb verb = http::verb::get) {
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

}  // namespace

TEST(Headless, ServesOnlyTheWindowsOwnPagesToTheirSecrets) {
  LiveShell s;
  const std::string main = "/w/" + s.secret("main") + "/";
  const std::string lib = "/w/" + s.secret("library") + "/";
  struct Case {
    std::string target, host, origin;
    http::verb verb;
    unsigned status;
  };
  const Case cases[] = {
      {main + "index.html", s.self(), "", http::verb::get, 200},
      {main, s.self(), "", http::verb::get, 200},
      {main + "assets/app.js", s.self(), "", http::verb::get, 200},
      {lib + "library.html", "localhost:" + std::to_string(s.backend.port()), "", http::verb::get, 200},
      {main + "index.html?x=1", s.self(), "http://" + s.self(), http::verb::get, 200},
      {main + "library.html", s.self(), "", http::verb::get, 404},   // the other window's page
      {lib + "index.html", s.self(), "", http::verb::get, 404},
      {"/w/" + std::string(48, '0') + "/index.html", s.self(), "", http::verb::get, 404},
      {"/w/" + s.secret("main").substr(1) + "/index.html", s.self(), "", http::verb::get, 404},
      {"/index.html", s.self(), "", http::verb::get, 404},
      {main + "../" + lib.substr(1) + "library.html", s.self(), "", http::verb::get, 404},
      {main + "index.html", "evil.example:80", "", http::verb::get, 403},
      {main + "index.html", "127.0.0.1:1", "", http::verb::get, 403},
      {main + "index.html", s.self(), "http://evil.example", http::verb::get, 403},
      {main + "index.html", s.self(), "null", http::verb::get, 403},
      {main + "index.html", s.self(), "", http::verb::post, 405},
      {main + "nothing.js", s.self(), "", http::verb::get, 404},
  };
  for (const auto& c : cases) {
    auto res = get(s, c.target, c.host, c.origin, c.verb);
    EXPECT_EQ(res.result_int(), c.status) << c.target << " Host " << c.host << " Origin " << c.origin;
    if (c.status == 200 && c.target.find(".js") == std::string::npos) {
      EXPECT_EQ(std::string(res[http::field::content_type]), "text/html; charset=utf-8");
      EXPECT_EQ(std::string(res["Content-Security-Policy"]), s.ctx->config.security.csp);
      EXPECT_EQ(std::string(res["Referrer-Policy"]), "no-referrer");
    }
  }
  EXPECT_EQ(get(s, main + "index.html", s.self()).body(), "<p>popover</p>");
}

TEST(Headless, TheCommandChannelNeedsTheSecretAndOurOrigin) {
  LiveShell s;
  const std::string ours = "http://" + s.self();
  const std::string ipc_main = "/w/" + s.secret("main") + "/ipc";
  struct Case {
    std::string target, origin;
    bool accepted;
  };
  const Case cases[] = {
      {ipc_main, ours, true},
      {ipc_main, "http://localhost:" + std::to_string(s.backend.port()), true},
      {ipc_main, "", false},
      {ipc_main, "http://evil.example", false},
      {ipc_main, "https://" + s.self(), false},
      {"/w/nosuchsecret/ipc", ours, false},
      {"/ipc", ours, false},
  };
  for (const auto& c : cases) {
    Ws ws;
    std::string why = ws.open(s, c.target, c.origin);
    EXPECT_EQ(why.empty(), c.accepted) << c.target << " Origin " << c.origin << ": " << why;
  }
}

TEST(Headless, PagesCallCommandsAndHearEachOthersEvents) {
  LiveShell s;
  const std::string ours = "http://" + s.self();
  Ws main, lib;
  ASSERT_EQ(main.open(s, "/w/" + s.secret("main") + "/ipc", ours), "");
  ASSERT_EQ(lib.open(s, "/w/" + s.secret("library") + "/ipc", ours), "");
  EXPECT_EQ(main.read(), json({{"hello", {{"window", "main"}}}}));
  EXPECT_EQ(lib.read(), json({{"hello", {{"window", "library"}}}}));

  EXPECT_EQ(main.call(1, "plugin:window|hide")["err"], "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(lib.call(1, "plugin:app|version")["ok"], "1.0.37");
  EXPECT_EQ(main.call(2, "quit_app ")["err"], "Command quit_app  not found");
  EXPECT_EQ(lib.call(2, "dev_hash_delay", {{"ms", 250}}), json({{"id", 2}, {"ok", nullptr}}));

  ASSERT_EQ(main.call(3, "plugin:event|listen", {{"event", "agent://scan-done"}, {"handler", 9}})["ok"], 9);
  EXPECT_EQ(lib.call(3, "plugin:event|emit", {{"event", "agent://scan-done"}, {"payload", {{"driveId", "d"}}}})["ok"],
            nullptr);
  EXPECT_EQ(main.read(), json({{"event", "agent://scan-done"}, {"payload", {{"driveId", "d"}}}, {"ids", {9}}}));
}

TEST(Headless, AnswersGoBackOnTheCallersOwnConnection) {
  LiveShell s;
  const std::string ours = "http://" + s.self();
  Ws a, b;
  ASSERT_EQ(a.open(s, "/w/" + s.secret("main") + "/ipc", ours), "");
  ASSERT_EQ(b.open(s, "/w/" + s.secret("main") + "/ipc", ours), "");
  EXPECT_TRUE(a.read().contains("hello"));
  EXPECT_TRUE(b.read().contains("hello"));
  a.send(json{{"id", 1}, {"cmd", "plugin:app|version"}, {"args", json::object()}});
  EXPECT_EQ(a.read(), json({{"id", 1}, {"ok", "1.0.37"}}));
  b.send(json{{"id", 1}, {"cmd", "quit_app "}, {"args", json::object()}});
  EXPECT_EQ(b.read(), json({{"id", 1}, {"err", "Command quit_app  not found"}}));
}

TEST(Headless, RawBytesAnswersTravelAsBinaryMessagesAfterTheirCallId) {
  fc::test::TempDir dir;
  fc::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  LiveShell s;
  Ws ws;
  ASSERT_EQ(ws.open(s, "/w/" + s.secret("library") + "/ipc", "http://" + s.self()), "");
  EXPECT_TRUE(ws.read().contains("hello"));
  const std::string payload = "{\"n\":\"" + std::string(size_t{1} << 20, 'x') + "Zo\xc3\xab\"}";
  ASSERT_EQ(ws.call(1, "tree_cache_write", {{"key", "k1"}, {"payload", payload}}), json({{"id", 1}, {"ok", nullptr}}));

  const uint64_t id = (uint64_t{7} << 56) | (uint64_t{1} << 32) | 0x0302;  // every byte of the id is carried
  const std::string head = {'\x02', '\x03', 0, 0, '\x01', 0, 0, '\x07'};
  ws.send(json{{"id", id}, {"cmd", "tree_cache_read"}, {"args", {{"key", "K1"}}}});
  auto [binary, bytes] = ws.read_message();
  EXPECT_TRUE(binary);
  EXPECT_EQ(bytes.size(), 8 + payload.size());
  EXPECT_TRUE(bytes == head + payload);

  ws.send(json{{"id", 2}, {"cmd", "tree_cache_read"}, {"args", {{"key", "no such key"}}}});
  auto [empty_binary, empty] = ws.read_message();
  EXPECT_TRUE(empty_binary);
  EXPECT_EQ(empty, std::string("\x02\0\0\0\0\0\0\0", 8));

  // Every other answer stays a JSON text message.
  ws.send(json{{"id", 3}, {"cmd", "tree_cache_has"}, {"args", {{"key", "k1"}}}});
  auto [text_binary, text] = ws.read_message();
  EXPECT_FALSE(text_binary);
  EXPECT_EQ(json::parse(text), json({{"id", 3}, {"ok", true}}));
}

namespace {
unsigned post(const LiveShell& s, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.backend.port()));
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, s.self());
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return res.result_int();
}
}  // namespace

TEST(Headless, DialogsAnswerAsDismissedUnlessATestQueuedAnswersForThatWindow) {
  LiveShell s;
  const std::string ours = "http://" + s.self();
  Ws lib;
  ASSERT_EQ(lib.open(s, "/w/" + s.secret("library") + "/ipc", ours), "");
  (void)lib.read();
  const json open_args = {{"options", {{"multiple", true}, {"filters", {{{"name", "MHL"}, {"extensions", {"mhl"}}}}}}}};
  EXPECT_EQ(lib.call(1, "plugin:dialog|open", open_args)["ok"], nullptr);
  EXPECT_EQ(lib.call(2, "plugin:dialog|save", {{"options", {{"title", "Save"}}}})["ok"], nullptr);
  // A dismissed confirmation answers its cancel button, never its OK.
  struct Msg {
    json args;
    std::string answer;
  };
  const Msg msgs[] = {
      {{{"message", "m"}}, "Ok"},
      {{{"message", "m"}, {"buttons", "OkCancel"}}, "Cancel"},
      {{{"message", "m"}, {"buttons", "OkCancel"}, {"cancelButtonLabel", "Keep"}}, "Keep"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, "No"},
      {{{"message", "m"}, {"buttons", {{"ok", "Erase"}, {"cancel", "Stop"}}}}, "Stop"},
  };
  uint64_t id = 10;
  for (const auto& m : msgs) EXPECT_EQ(lib.call(id++, "plugin:dialog|message", m.args)["ok"], m.answer) << m.args;

#ifdef FC_TEST_HOOKS
  const std::string route = "/w/" + s.secret("library") + "/test/";
  EXPECT_EQ(post(s, route + "dialogs", R"([["/v/A/a.mhl", "/v/A/b.MHL"], "/v/out.mhl", "Ok"])"), 200u);
  EXPECT_EQ(post(s, route + "dialogs", "{}"), 400u);
  EXPECT_EQ(post(s, route + "idle", "900"), 200u);
  EXPECT_EQ(post(s, route + "idle", "-1"), 400u);
  EXPECT_EQ(lib.call(20, "plugin:dialog|open", open_args)["ok"], json({"/v/A/a.mhl", "/v/A/b.MHL"}));
  EXPECT_EQ(lib.call(21, "plugin:dialog|save", {{"options", json::object()}})["ok"], "/v/out.mhl");
  EXPECT_EQ(lib.call(22, "plugin:dialog|message", {{"message", "m"}, {"buttons", "OkCancel"}})["ok"], "Ok");
  EXPECT_EQ(lib.call(23, "plugin:dialog|save", {{"options", json::object()}})["ok"], nullptr) << "queue used up";
  EXPECT_EQ(s.backend.idle_seconds(), 900.0);
  // Another window's queue is its own.
  EXPECT_EQ(post(s, "/w/" + s.secret("main") + "/test/dialogs", R"(["/elsewhere"])"), 200u);
  EXPECT_EQ(lib.call(24, "plugin:dialog|save", {{"options", json::object()}})["ok"], nullptr);
#else
  EXPECT_EQ(post(s, "/w/" + s.secret("library") + "/test/idle", "900"), 405u);
  EXPECT_EQ(s.backend.idle_seconds(), 0.0);
#endif
}
