#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "shell/core/answer.hpp"
#include "support/live_headless.hpp"
#include "support/tempdir.hpp"

using namespace fc::test;

namespace {

// The application as the shell sees it, in place of the real one: a few commands, and the
// windows whose page went away.
struct FakeApp {
  FakeApp() {
    previous = fc::shell::set_app_link({[this](fc::shell::AppCall c, fc::shell::AppAnswer answer) { return dispatch(std::move(c), std::move(answer)); },
                                        [this](const std::string& w) {
                                          std::lock_guard lk(mu);
                                          gone.push_back(w);
                                        }});
  }
  ~FakeApp() { fc::shell::set_app_link(std::move(previous)); }

  bool dispatch(fc::shell::AppCall c, fc::shell::AppAnswer answer) {
    if (c.command == "echo") {
      // Answered from another thread, as background commands are.
      std::thread([answer = std::move(answer), args = c.args] { answer(args); }).detach();
      return true;
    }
    if (c.command == "bytes") {
      std::string p = c.args.value("payload", "");
      answer(json::binary(std::vector<uint8_t>(p.begin(), p.end())));
      return true;
    }
    if (c.command == "prewritten") {
      std::string t = R"({"n":1})";
      answer(fc::shell::prewritten(std::vector<uint8_t>(t.begin(), t.end())));
      return true;
    }
    return false;
  }
  std::vector<std::string> went() {
    std::lock_guard lk(mu);
    return gone;
  }

  fc::shell::AppLink previous;
  std::mutex mu;
  std::vector<std::string> gone;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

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
  FakeApp app;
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
  EXPECT_EQ(lib.call(2, "echo", {{"ms", 250}}), json({{"id", 2}, {"ok", {{"ms", 250}}}}));
  EXPECT_EQ(lib.call(4, "prewritten"), json({{"id", 4}, {"ok", {{"n", 1}}}}));

  ASSERT_EQ(main.call(3, "plugin:event|listen", {{"event", "agent://scan-done"}, {"handler", 9}})["ok"], 9);
  EXPECT_EQ(lib.call(3, "plugin:event|emit", {{"event", "agent://scan-done"}, {"payload", {{"driveId", "d"}}}})["ok"],
            nullptr);
  EXPECT_EQ(main.read(), json({{"event", "agent://scan-done"}, {"payload", {{"driveId", "d"}}}, {"ids", {9}}}));
}

TEST(Headless, AnswersGoBackOnTheCallersOwnConnection) {
  FakeApp app;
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
  FakeApp app;
  LiveShell s;
  Ws ws;
  ASSERT_EQ(ws.open(s, "/w/" + s.secret("library") + "/ipc", "http://" + s.self()), "");
  EXPECT_TRUE(ws.read().contains("hello"));
  const std::string payload = "{\"n\":\"" + std::string(size_t{1} << 20, 'x') + "Zo\xc3\xab\"}";

  const uint64_t id = (uint64_t{7} << 56) | (uint64_t{1} << 32) | 0x0302;  // every byte of the id is carried
  const std::string head = {'\x02', '\x03', 0, 0, '\x01', 0, 0, '\x07'};
  ws.send(json{{"id", id}, {"cmd", "bytes"}, {"args", {{"payload", payload}}}});
  auto [binary, bytes] = ws.read_message();
  EXPECT_TRUE(binary);
  EXPECT_EQ(bytes.size(), 8 + payload.size());
  EXPECT_TRUE(bytes == head + payload);

  ws.send(json{{"id", 2}, {"cmd", "bytes"}, {"args", {{"payload", ""}}}});
  auto [empty_binary, empty] = ws.read_message();
  EXPECT_TRUE(empty_binary);
  EXPECT_EQ(empty, std::string("\x02\0\0\0\0\0\0\0", 8));

  // Every other answer stays a JSON text message.
  ws.send(json{{"id", 3}, {"cmd", "echo"}, {"args", {{"k", true}}}});
  auto [text_binary, text] = ws.read_message();
  EXPECT_FALSE(text_binary);
  EXPECT_EQ(json::parse(text), json({{"id", 3}, {"ok", {{"k", true}}}}));
}

