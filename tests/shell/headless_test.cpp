/*
 * Runs a live headless shell inside the test process and talks to it over loopback the way pages
 * do: HTTP for files and test routes, WebSockets for commands and events. A window is addressed by
 * a secret in the path, and calls on its channel carry an id that comes back with the answer.
 * Where a test needs application commands or the news that a page went away, a fake application is
 * linked in. It is declared before the shell, so it is destroyed after it and its callbacks stay
 * valid while the shell runs.
 */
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
  // Both callbacks capture this, so the object has to stay in place while linked. The link that
  // was set before is kept and put back by the destructor, so one test's fake does not reach into
  // the next.
  FakeApp() {
    previous = fc::shell::set_app_link({[this](fc::shell::AppCall c, fc::shell::AppAnswer answer) {
                                          return dispatch(std::move(c), std::move(answer));
                                        },
                                        [this](const std::string& w) {
                                          std::lock_guard lk(mu);
                                          gone.push_back(w);
                                        }});
  }
  ~FakeApp() { fc::shell::set_app_link(std::move(previous)); }

  // Returns whether the command is known. On false the answer callback is left unused, and the
  // page gets the shell's "Command ... not found" error.
  bool dispatch(fc::shell::AppCall c, fc::shell::AppAnswer answer) {
    // The detached thread owns the callback and a copy of the arguments and uses nothing of this
    // object, so it may finish after the fake is gone.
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
    // The bytes are JSON text already, so the page sees them as an ordinary value under "ok",
    // unlike the binary answer above.
    if (c.command == "prewritten") {
      std::string t = R"({"n":1})";
      answer(fc::shell::prewritten(std::vector<uint8_t>(t.begin(), t.end())));
      return true;
    }
    return false;
  }
  // Returns a copy made under the lock, because the shell may report a page from its own thread
  // while the test compares.
  std::vector<std::string> went() {
    std::lock_guard lk(mu);
    return gone;
  }

  fc::shell::AppLink previous;
  std::mutex mu;
  std::vector<std::string> gone;
};

// Polls every 10 ms for things the shell does on its own time. The condition runs many times, so
// it must bear being repeated.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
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
      {main + "library.html", s.self(), "", http::verb::get, 404},  // the other window's page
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
    // The script is left out because its content type is not HTML; the policy headers are checked
    // on the pages themselves.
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
  // Unlike a page request, a channel without an Origin is refused. Browsers let any site open a
  // WebSocket to any host, so the server has to judge the Origin itself. The scheme is part of it:
  // https with the right host and port is still foreign.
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
    // A new client for each row gives each handshake its own connection. Opening returns an empty
    // string on success and the reason otherwise.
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
  // The greeting is the first message on a channel. It has to be read here, or the first call
  // below would take it for its answer.
  EXPECT_EQ(main.read(), json({{"hello", {{"window", "main"}}}}));
  EXPECT_EQ(lib.read(), json({{"hello", {{"window", "library"}}}}));

  EXPECT_EQ(main.call(1, "plugin:window|hide")["err"], "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(lib.call(1, "plugin:app|version")["ok"], "1.0.37");
  // The trailing space belongs to the name, which is looked up and reported untrimmed; hence the
  // two spaces in the error.
  EXPECT_EQ(main.call(2, "quit_app ")["err"], "Command quit_app  not found");
  // The fake does not wait for these milliseconds; the argument is plain data that must come back
  // unchanged.
  EXPECT_EQ(lib.call(2, "echo", {{"ms", 250}}), json({{"id", 2}, {"ok", {{"ms", 250}}}}));
  EXPECT_EQ(lib.call(4, "prewritten"), json({{"id", 4}, {"ok", {{"n", 1}}}}));

  // Waiting for this answer before the other page emits makes sure the listener is registered in
  // time. The handler number 9 is what comes back under "ids" when the event arrives.
  ASSERT_EQ(main.call(3, "plugin:event|listen", {{"event", "agent://scan-done"}, {"handler", 9}})["ok"], 9);
  EXPECT_EQ(lib.call(3, "plugin:event|emit", {{"event", "agent://scan-done"}, {"payload", {{"driveId", "d"}}}})["ok"],
            nullptr);
  EXPECT_EQ(main.read(), json({{"event", "agent://scan-done"}, {"payload", {{"driveId", "d"}}}, {"ids", {9}}}));
}

// Both connections belong to one window and both use id 1, so an id is unique within its
// connection only. Answers routed by window and id could reach the wrong page.
TEST(Headless, AnswersGoBackOnTheCallersOwnConnection) {
  FakeApp app;
  LiveShell s;
  Ws a, b;
  ASSERT_EQ(a.join(s, "main"), "");
  ASSERT_EQ(b.join(s, "main"), "");
  a.send(json{{"id", 1}, {"cmd", "plugin:app|version"}, {"args", json::object()}});
  EXPECT_EQ(a.read(), json({{"id", 1}, {"ok", "1.0.37"}}));
  b.send(json{{"id", 1}, {"cmd", "quit_app "}, {"args", json::object()}});
  EXPECT_EQ(b.read(), json({{"id", 1}, {"err", "Command quit_app  not found"}}));
}

TEST(Headless, RawBytesAnswersTravelAsBinaryMessagesAfterTheirCallId) {
  FakeApp app;
  LiveShell s;
  Ws ws;
  ASSERT_EQ(ws.join(s, "library"), "");
  // The text is itself JSON with a two-byte character at its end, so parsing, escaping or cutting
  // it on the way would show. It is 6 + 1048576 + 6 = 1048588 bytes long.
  const std::string payload = "{\"n\":\"" + std::string(size_t{1} << 20, 'x') + "Zo\xc3\xab\"}";

  // The id is 0x0700000100000302. Passed through a double it would be rounded to a multiple of 64,
  // and the low 0x0302 would come back as 0x0300.
  const uint64_t id = (uint64_t{7} << 56) | (uint64_t{1} << 32) | 0x0302;  // every byte of the id is carried
  // The id precedes the payload as eight bytes, lowest first: 02 03 00 00 01 00 00 07.
  const std::string head = {'\x02', '\x03', 0, 0, '\x01', 0, 0, '\x07'};
  ws.send(json{{"id", id}, {"cmd", "bytes"}, {"args", {{"payload", payload}}}});
  auto [binary, bytes] = ws.read_message();
  EXPECT_TRUE(binary);
  EXPECT_EQ(bytes.size(), 8 + payload.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
  EXPECT_TRUE(bytes == head + payload);

  ws.send(json{{"id", 2}, {"cmd", "bytes"}, {"args", {{"payload", ""}}}});
  auto [empty_binary, empty] = ws.read_message();
  EXPECT_TRUE(empty_binary);
  // An empty payload still gives a message of eight bytes. The length is passed because the
  // literal holds zero bytes and would otherwise end after the first one.
  EXPECT_EQ(empty, std::string("\x02\0\0\0\0\0\0\0", 8));

  // Every other answer stays a JSON text message.
  ws.send(json{{"id", 3}, {"cmd", "echo"}, {"args", {{"k", true}}}});
  auto [text_binary, text] = ws.read_message();
  EXPECT_FALSE(text_binary);
  EXPECT_EQ(json::parse(text), json({{"id", 3}, {"ok", {{"k", true}}}}));
}

// Messages from a page are read within limits: a call nested past the depth limit is answered
// with an error sentence, and the shell goes on serving the same connection.
TEST(Headless, ACallNestedTooDeepIsAnsweredWithAnErrorAndServingGoesOn) {
  FakeApp app;
  LiveShell s;
  Ws ws;
  ASSERT_EQ(ws.join(s, "library"), "");
  // The nesting is made as text, so the test never has to build or serialize a value 100000 levels
  // deep itself.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // One command goes to the application and the other is handled by the shell, so the limit has to
  // hold for both routes.
  for (const char* cmd : {"echo", "plugin:event|emit"}) {
    const std::string deep =
        std::string("{\"id\":5,\"cmd\":\"") + cmd + "\",\"args\":{\"event\":\"x\",\"payload\":" + nested(100000) + "}}";
    // Written straight to the underlying stream, since the text is ready and the helper for
    // sending takes a JSON value.
    ws.ws.write(boost::asio::buffer(deep));
    json answer = ws.read();
    // The answer still carries the call's id, so the page can settle that call instead of waiting
    // for it.
    EXPECT_EQ(answer["id"], 5) << answer.dump();
    ASSERT_TRUE(answer["err"].is_string()) << answer.dump();
    EXPECT_EQ(answer["err"], "The message is nested more than 2048 levels deep.");
  }
  // Nesting within the limit is a call like any other.
  const std::string ok = "{\"id\":6,\"cmd\":\"echo\",\"args\":{\"v\":" + nested(2000) + "}}";
  ws.ws.write(boost::asio::buffer(ok));
  json echoed = ws.read();
  EXPECT_EQ(echoed["id"], 6);
  EXPECT_TRUE(echoed["ok"]["v"].is_array()) << echoed.dump().substr(0, 200);
  EXPECT_EQ(ws.call(7, "echo", {{"k", true}}), json({{"id", 7}, {"ok", {{"k", true}}}}));
}

TEST(Headless, AWindowsPageGoesAwayWithItsLastConnection) {
  FakeApp app;
  LiveShell s;
  // Held by pointer so that each connection can be closed at a chosen moment.
  auto a = std::make_unique<Ws>();
  auto b = std::make_unique<Ws>();
  ASSERT_EQ(a->join(s, "main"), "");
  ASSERT_EQ(b->join(s, "main"), "");
  a.reset();  // one of two pages closes: the window still has a page
  EXPECT_EQ(b->call(1, "echo", {{"n", 1}})["ok"], json({{"n", 1}}));
  // That nothing happens cannot be polled for, so the shell gets a round trip and 100 ms to notice
  // the closed connection before the list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(app.went().empty());
  b.reset();  // the last one (a reload closes it before the new page connects)
  EXPECT_TRUE(eventually([&] { return app.went() == std::vector<std::string>{"main"}; }));
}

TEST(Headless, OneWindowHasAtMostEightCommandChannels) {
  LiveShell s;
  const std::string ipc = "/w/" + s.secret("main") + "/ipc", ours = "http://" + s.self();
  // Pointers keep the open connections in place while the vector grows.
  std::vector<std::unique_ptr<Ws>> open;
  for (size_t i = 0; i < fc::shell::HeadlessBackend::kMaxConnectionsPerWindow; ++i) {
    open.push_back(std::make_unique<Ws>());
    ASSERT_EQ(open.back()->join(s, "main"), "") << i;
  }
  Ws extra;
  // A non-empty reason means the handshake was refused; the channels already open are not closed
  // to make room.
  EXPECT_NE(extra.open(s, ipc, ours), "");
  // The other window is not held back by this one's channels.
  Ws lib;
  EXPECT_EQ(lib.open(s, "/w/" + s.secret("library") + "/ipc", ours), "");
  // Once one goes, a new one is taken.
  open.pop_back();
  // The shell learns of the closed channel a little later, so the attempt is repeated, each time
  // with a fresh client that is closed again when the lambda returns.
  EXPECT_TRUE(eventually([&] {
    Ws again;
    return again.open(s, ipc, ours).empty();
  }));
}

TEST(Headless, RefusalsWriteOneLineWithACountAndTheIconIsNoRefusal) {
  TempDir dir;
  fc::log::set_stdout(false);
  fc::log::install(dir.path());
  {
    // The inner scope ends the shell while the log is still installed, so lines written as it
    // stops are in the file before it is read.
    LiveShell s;
    EXPECT_EQ(get(s, "/favicon.ico", s.self()).result_int(), 204u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(get(s, "/nothing", s.self()).result_int(), 404u);
  }
  fc::log::install(std::nullopt);
  fc::log::set_stdout(true);
  std::ifstream in(dir.path() / fc::log::kFileName);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.find("[headless]") != std::string::npos) lines.push_back(l);
  // Of 300 refusals the first is written out and the other 299 are summed up. Had the icon counted
  // as a refusal, the sum would be 300.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[headless] refused GET: no window secret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[headless] 299 more requests refused"), std::string::npos) << lines[1];
}

// The CPU time the shell's main loop spends while descriptors have run out: a child process
// holds connections the shell accepted until its descriptor limit, and more wait behind them.
TEST(Headless, RunningOutOfDescriptorsNeitherSpinsNorStopsServing) {
  LiveShell s;
  const uint16_t port = s.backend.port();
  // Runs in forked children of a process with several threads, so it makes system calls only and
  // captures the port by value. It returns -1 when no connection comes about.
  auto connect_raw = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // This process may open only a few descriptors more; the connections come after that.
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // The pipe is opened before the limit is lowered, so it does not use up the few descriptors left
  // to the shell.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A duplicate takes the lowest free number, which shows where the next descriptors will go.
  int probe = ::dup(0);
  rlimit tight = old;
  // The limit is one above the highest number allowed. With a probe of 20 it becomes 28, which
  // leaves at most the eight numbers 20 to 27.
  tight.rlim_cur = static_cast<rlim_t>(probe + 8);
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The clients live in another process, so the shell's side of the connections alone counts
  // against the lowered limit. The child leaves through _exit or a signal and so never runs the
  // destructors of its copy of the shell.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::setrlimit(RLIMIT_NOFILE, &old);
    // Half-open connections: connected, never a byte sent.
    for (int i = 0; i < 30; ++i) (void)connect_raw();
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has tried all its connections, so the measuring does not begin early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  clockid_t loop_clock;
  // This clock counts the CPU time of the shell's loop thread alone; what the test's own thread
  // uses is not in it.
  ASSERT_EQ(::pthread_getcpuclockid(s.loop.native_handle(), &loop_clock), 0);
  auto cpu = [&] {
    timespec t{};
    ::clock_gettime(loop_clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  };
  // Lets the first burst of accepting settle, so that the second measured below shows the steady
  // state.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = cpu() - before;

  // A page that asks now is served: the oldest idle connections are let go for it.
  const std::string req = "GET /w/" + s.secret("main") + "/index.html HTTP/1.1\r\nHost: " + s.self() + "\r\n\r\n";
  // The asker is a process of its own because this one is still at its limit. The request is put
  // together before the fork, so the child need not allocate memory.
  pid_t asker = ::fork();
  if (asker == 0) {
    ::setrlimit(RLIMIT_NOFILE, &old);
    // The exit codes tell the failures apart: 2 when connecting or sending failed, 1 when the
    // answer was late or not a 200.
    int fd = connect_raw();
    if (fd < 0 || ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(2);
    // Without a timeout a shell that stopped serving would hang the test; with it the read fails
    // after 10 s and the child exits with 1.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[64] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::_exit(n >= 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(asker, &status, 0);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // A connection that cannot be accepted keeps the listening socket ready. A loop that retried at
  // once would use close to the whole second.
  EXPECT_LT(spent, 0.25) << "the main loop spun " << spent << " s of CPU in 1 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

namespace {
// Sends one request on a connection of its own and returns the status; connection errors throw. It
// sets the shell's own Host and no Origin.
unsigned post(const LiveShell& s, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.backend.port()));
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, s.self());
  req.body() = body;
  // Sets the Content-Length, without which the server would not see the body.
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
  // With a lone OK button there is nothing to cancel, so that button is the answer. In the other
  // rows a label given for cancel replaces the default one.
  const Msg msgs[] = {
      {{{"message", "m"}}, "Ok"},
      {{{"message", "m"}, {"buttons", "OkCancel"}}, "Cancel"},
      {{{"message", "m"}, {"buttons", "OkCancel"}, {"cancelButtonLabel", "Keep"}}, "Keep"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, "No"},
      {{{"message", "m"}, {"buttons", {{"ok", "Erase"}, {"cancel", "Stop"}}}}, "Stop"},
  };
  // Gives each call in the loop its own id, 10 to 14, apart from those used before and after.
  uint64_t id = 10;
  for (const auto& m : msgs) EXPECT_EQ(lib.call(id++, "plugin:dialog|message", m.args)["ok"], m.answer) << m.args;

#ifdef FC_TEST_HOOKS
  const std::string route = "/w/" + s.secret("library") + "/test/";
  // Answers are queued in order and one is taken per dialog, whatever its kind: the list goes to
  // the open dialog, the path to the save dialog and "Ok" to the message.
  EXPECT_EQ(post(s, route + "dialogs", R"([["/v/A/a.mhl", "/v/A/b.MHL"], "/v/out.mhl", "Ok"])"), 200u);
  // A body of the wrong shape is refused and leaves the queue as it was, which the calls below
  // show by still getting the first answers.
  EXPECT_EQ(post(s, route + "dialogs", "{}"), 400u);
  EXPECT_EQ(post(s, route + "idle", "900"), 200u);
  EXPECT_EQ(post(s, route + "idle", "-1"), 400u);
  EXPECT_EQ(lib.call(20, "plugin:dialog|open", open_args)["ok"], json({"/v/A/a.mhl", "/v/A/b.MHL"}));
  EXPECT_EQ(lib.call(21, "plugin:dialog|save", {{"options", json::object()}})["ok"], "/v/out.mhl");
  EXPECT_EQ(lib.call(22, "plugin:dialog|message", {{"message", "m"}, {"buttons", "OkCancel"}})["ok"], "Ok");
  EXPECT_EQ(lib.call(23, "plugin:dialog|save", {{"options", json::object()}})["ok"], nullptr) << "queue used up";
  // The refused -1 did not replace the 900 set before it.
  EXPECT_EQ(s.backend.idle_seconds(), 900.0);
  // Another window's queue is its own.
  EXPECT_EQ(post(s, "/w/" + s.secret("main") + "/test/dialogs", R"(["/elsewhere"])"), 200u);
  EXPECT_EQ(lib.call(24, "plugin:dialog|save", {{"options", json::object()}})["ok"], nullptr);
#else
  // Built without the hooks, the route gets the same 405 as a POST to a page, and the idle time
  // stays as it was.
  EXPECT_EQ(post(s, "/w/" + s.secret("library") + "/test/idle", "900"), 405u);
  EXPECT_EQ(s.backend.idle_seconds(), 0.0);
#endif
}

#ifdef FC_TEST_HOOKS
TEST(Headless, ATestDragReachesOnlyItsWindowAsTheDesktopsWouldAndATestMenuChoiceReachesTheApp) {
  LiveShell s;
  std::mutex mu;
  std::vector<std::string> chosen;
  s.host.on_app_menu([&](fc::shell::Host&, const std::string& id) {
    // The choice may be reported on the shell's thread while the test polls the list, so both
    // sides take the lock.
    std::lock_guard lk(mu);
    chosen.push_back(id);
  });
  const std::string ours = "http://" + s.self();
  Ws main, lib;
  ASSERT_EQ(main.open(s, "/w/" + s.secret("main") + "/ipc", ours), "");
  ASSERT_EQ(lib.open(s, "/w/" + s.secret("library") + "/ipc", ours), "");
  (void)main.read();
  (void)lib.read();
  // The number serves as call id and as handler, so "ids" shows which event was heard: 1 for over,
  // 2 for leave, 3 for drop. The other window registers the same three, so a stray event would
  // reach it as well.
  uint64_t id = 1;
  for (const char* ev : {"window://drag-over", "window://drag-leave", "window://drag-drop"}) {
    ASSERT_EQ(lib.call(id, "plugin:event|listen", {{"event", ev}, {"handler", id}})["ok"], id);
    ASSERT_EQ(main.call(id, "plugin:event|listen", {{"event", ev}, {"handler", id}})["ok"], id);
    ++id;
  }
  const std::string route = "/w/" + s.secret("library") + "/test/";
  EXPECT_EQ(post(s, route + "drag", R"({"kind": "over", "x": 10, "y": 20})"), 200u);
  EXPECT_EQ(
      lib.read(),
      json({{"event", "window://drag-over"}, {"payload", {{"position", {{"x", 10.0}, {"y", 20.0}}}}}, {"ids", {1}}}));
  EXPECT_EQ(post(s, route + "drag",
                 R"({"kind": "drop", "uris": "file:///v/A%20B.dcmd/\r\nhttp://x/y\r\nfile:///v/b.csv\r\n"})"),
            200u);
  // The space is decoded, the folder's trailing slash is kept and the http line is dropped. The
  // request gave no position, so 0, 0 is reported.
  EXPECT_EQ(lib.read(),
            json({{"event", "window://drag-drop"},
                  {"payload", {{"paths", {"/v/A B.dcmd/", "/v/b.csv"}}, {"position", {{"x", 0.0}, {"y", 0.0}}}}},
                  {"ids", {3}}}));
  // A drop that names no local file is heard as the drag leaving.
  EXPECT_EQ(post(s, route + "drag", R"({"kind": "drop", "uris": "https://example.com/a.csv"})"), 200u);
  EXPECT_EQ(lib.read(), json({{"event", "window://drag-leave"}, {"payload", nullptr}, {"ids", {2}}}));
  EXPECT_EQ(post(s, route + "drag", R"({"kind": "drop"})"), 400u);
  EXPECT_EQ(post(s, route + "drag", R"({"kind": "throw"})"), 400u);

  // The body is a JSON string, so the inner quotes belong to it.
  EXPECT_EQ(post(s, route + "menu", R"("app:import-catalog")"), 200u);
  EXPECT_EQ(post(s, route + "menu", R"({"id": 1})"), 400u);
  // The 200 may arrive before the callback has run, hence the polling; the exact comparison also
  // fails if the choice came twice.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return chosen == std::vector<std::string>{"app:import-catalog"};
  }));
  // The popover's page heard none of the library window's drags: its next message is the
  // answer to this call.
  main.send(json{{"id", 50}, {"cmd", "plugin:app|version"}, {"args", json::object()}});
  EXPECT_EQ(main.read(), json({{"id", 50}, {"ok", "1.0.37"}}));
}
#endif
