// The loopback sign-in listener on real sockets: port choice, the replies, the one event, the
// deadline, and the port closing for good after acceptance.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account/oauth.hpp"
#include "platform/keep_awake.hpp"
#include "support/tempdir.hpp"

namespace {

using fc::json;
using namespace std::chrono_literals;

// Collects the events of one listener.
struct Events {
  // Guards `got`, since the sink may be called from another thread than the test's.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> got;
  // The returned function captures `this`, so its calls land in this object's list and wake a
  // waiting test.
  std::function<void(const json&)> sink() {
    return [this](const json& p) {
      std::lock_guard lk(mu);
      got.push_back(p);
      cv.notify_all();
    };
  }
  // The predicate is checked under the lock before any waiting, so an event that came earlier
  // counts as well. It returns false on timeout, and true for n or more events; a test that needs
  // exactly n also asks count().
  bool wait_for(size_t n, std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Occupies a loopback port as a foreign program would. Port 0 lets the kernel choose one. Returns
// -1 when the port is taken or the family is unavailable; otherwise the caller must close the
// descriptor.
int listen_on(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Switches on both options below. SO_REUSEADDR permits binding while old connections of the port
  // linger in TIME_WAIT; IPV6_V6ONLY keeps the IPv6 socket off IPv4, so a test can occupy one
  // family alone.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Large enough for either address family; `len` then carries the size of the one really filled
  // in, which bind needs.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Three ports that nothing used a moment ago.
std::vector<uint16_t> free_ports(size_t n) {
  // The sockets stay open until the list is complete, including those whose port was rejected.
  // Closing one early would let the kernel hand out the same port again.
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  while (ports.size() < n) {
    int fd = listen_on(AF_INET, 0);
    // The bind asked for port 0, so the number the kernel picked has to be read back from the
    // socket.
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    uint16_t p = ntohs(a.sin_port);
    int v6 = listen_on(AF_INET6, p);  // free on both loopback addresses
    if (v6 >= 0) {
      ports.push_back(p);
      fds.push_back(v6);
    }
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// Connects over IPv4 loopback. Returns -1 if nobody listens there; otherwise the caller owns the
// descriptor.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads the whole reply (the listener closes the connection).
std::string request(uint16_t port, const std::string& text) {
  int fd = connect_to(port);
  // A marker that no HTTP reply equals, so a closed port can be told from a connection that gave
  // an empty reply.
  if (fd < 0) return "<refused>";
  (void)!::write(fd, text.data(), text.size());
  ::shutdown(fd, SHUT_WR);
  // The writing side is shut by now, so the listener sees the end of the input even when `text` is
  // empty or incomplete. Reading goes on until the listener closes.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The default deadline is long enough not to interfere; tests about the time-out pass a short one.
fc::oauth::ListenOptions options(const std::vector<uint16_t>& ports, Events& ev,
                                 std::chrono::milliseconds deadline = 20s) {
  fc::oauth::ListenOptions o;
  o.ports = ports;
  o.deadline = deadline;
  o.emit = ev.sink();
  return o;
}

// The listener is one per process and would outlive a test that stops at a failed ASSERT. TearDown
// runs in that case too, so the next test starts without it.
class OAuthListener : public ::testing::Test {
 protected:
  void TearDown() override { fc::oauth::stop_current(); }
};

TEST(OAuthParams, QueryTable) {
  struct Case {
    const char* target;
    std::optional<std::string> code, error, state;
  };
  // U+FFFD in UTF-8, the replacement character. A lone %FF byte is not valid UTF-8 and must come
  // out as this.
  const std::string fffd = "\xEF\xBF\xBD";
  // With repeated keys the last `code` and the last `state` win, but for errors the first of
  // `error` and `error_description` wins: "?error_description=d&error=e" gives "d". Values are
  // decoded and broken escapes stay as typed; keys are compared undecoded and by case, so "%63ode"
  // is not `code`. A key without "=" is absent, while "code=" is an empty value. A value runs past
  // further equals signs, as in "x=y".
  const Case cases[] = {
      {"/?code=a+b%20c&state=s", "a b c", std::nullopt, "s"},
      {"/cb?code=%41%4a%4A", "AJJ", std::nullopt, std::nullopt},
      {"?code=100%", "100%", std::nullopt, std::nullopt},
      {"?code=%zz1", "%zz1", std::nullopt, std::nullopt},
      {"?code=%2", "%2", std::nullopt, std::nullopt},
      {"?code=%FF", fffd, std::nullopt, std::nullopt},
      {"?code=1&code=2", "2", std::nullopt, std::nullopt},
      {"?state=1&state=2", std::nullopt, std::nullopt, "2"},
      {"?error=e&error_description=d", std::nullopt, "e", std::nullopt},
      {"?error_description=d&error=e", std::nullopt, "d", std::nullopt},
      {"?Code=x&%63ode=y", std::nullopt, std::nullopt, std::nullopt},
      {"?code&state=s", std::nullopt, std::nullopt, "s"},
      {"?code=", "", std::nullopt, std::nullopt},
      {"/favicon.ico", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"/a?b=1&&=2&code=x=y", "x=y", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = fc::oauth::parse_params(c.target);
    EXPECT_EQ(p.code, c.code) << c.target;
    EXPECT_EQ(p.error, c.error) << c.target;
    EXPECT_EQ(p.state, c.state) << c.target;
  }
}

TEST(OAuthParams, RepliesAndPayload) {
  EXPECT_EQ(fc::oauth::rejected_reply().size(), 66u);
  const std::string& ok = fc::oauth::accepted_reply();
  // The blank line ends the headers. Those 4 bytes are taken off with them, and the body that
  // remains must match the Content-Length header, or a browser would cut the page or wait for
  // more.
  size_t split = ok.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(ok.size() - split - 4, 337u);
  EXPECT_NE(ok.find("Content-Length: 337\r\n"), std::string::npos);
  // A missing part is written as null and not left out, so the receiver finds both keys.
  EXPECT_EQ(fc::dump_compact(fc::oauth::callback_payload(std::nullopt, "x")), R"({"code":null,"error":"x"})");
}

// Ports are tried in the order given: the first two are occupied, so the third is chosen. With
// that one occupied as well, listen() fails.
TEST_F(OAuthListener, SkipsServedPortsAndRunsOutOfThem) {
  auto ports = free_ports(3);
  Events ev;
  int a = listen_on(AF_INET, ports[0]);
  int b = listen_on(AF_INET, ports[1]);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto r = fc::oauth::listen("s", options(ports, ev));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), ports[2]);
  // The port must be free by the time this returns, because the next line binds it.
  fc::oauth::stop_current();
  int c = listen_on(AF_INET, ports[2]);
  ASSERT_GE(c, 0);
  auto none = fc::oauth::listen("s", options(ports, ev));
  ASSERT_FALSE(none.ok());
  // The range in the message is fixed text; it does not follow the ports passed in.
  EXPECT_EQ(none.error(), "no free OAuth port (8765-8767)");
  for (int fd : {a, b, c}) ::close(fd);
  // Neither stopping a listener nor failing to start one counts as an outcome of the sign-in, so
  // no event is sent.
  EXPECT_EQ(ev.count(), 0u);
}

// "localhost" may resolve to ::1, where the browser would reach the other program instead. A port
// taken on that address alone is therefore passed over.
TEST_F(OAuthListener, PortServedOnlyOnIpv6LoopbackIsSkipped) {
  auto ports = free_ports(2);
  int v6 = listen_on(AF_INET6, ports[0]);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  Events ev;
  auto r = fc::oauth::listen("s", options(ports, ev));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), ports[1]);
  ::close(v6);
}

TEST_F(OAuthListener, RejectsUntilTheRightRequestThenClosesForGood) {
  auto ports = free_ports(1);
  Events ev;
  auto r = fc::oauth::listen("st8", options(ports, ev));
  ASSERT_TRUE(r.ok()) << r.error();
  uint16_t port = r.value();
  // A child started while the listener runs (the keep-awake child) must not keep the port.
  std::string path = std::string(FC_TEST_DIR) + "/fakes/snapshots:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  fc::test::ScopedEnv env_path("PATH", path);
  auto keep = fc::platform::make_linux_keep_awake();
  auto child = keep->spawn_child();
  ASSERT_TRUE(child.ok()) << child.error();

  const std::string bad = fc::oauth::rejected_reply();
  // Four requests that must not end the wait: a wrong state, a path without parameters, a broken
  // request line and no bytes at all.
  EXPECT_EQ(request(port, "GET /?code=c1&state=other HTTP/1.1\r\nHost: localhost\r\n\r\n"), bad);
  EXPECT_EQ(request(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), bad);
  EXPECT_EQ(request(port, "GET\r\n\r\n"), bad);
  EXPECT_EQ(request(port, ""), bad);
  EXPECT_EQ(ev.count(), 0u);
  std::string reply = request(port, "GET /?code=c%2F2&state=st8 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(reply, fc::oauth::accepted_reply());
  ASSERT_TRUE(ev.wait_for(1, 5s));
  EXPECT_EQ(fc::dump_compact(ev.got[0]), R"({"code":"c/2","error":null})");
  // Refused although the child is still alive, which the next line confirms; a listening socket
  // inherited by the child would have kept the port open.
  EXPECT_EQ(request(port, "GET /?code=again HTTP/1.1\r\n\r\n"), "<refused>");
  EXPECT_TRUE(keep->child_running(child.value()));
  keep->kill_child(child.value());
  // Leaves time for a second event, which would be wrong, to show up before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ev.count(), 1u);
}

// Any web page can make the browser fetch http://localhost:<port>/?error=x (an <img>): while an
// attempt with a state waits, a callback without that state never ends it.
TEST_F(OAuthListener, CallbackWithoutTheStateIsTurnedAwayWhileAStateIsAwaited) {
  auto ports = free_ports(1);
  Events ev;
  auto r = fc::oauth::listen("s", options(ports, ev));
  ASSERT_TRUE(r.ok());
  const std::string bad = fc::oauth::rejected_reply();
  EXPECT_EQ(request(r.value(), "GET /?error=x HTTP/1.1\r\n\r\n"), bad);
  EXPECT_EQ(request(r.value(), "GET /?code=c HTTP/1.1\r\n\r\n"), bad);
  EXPECT_EQ(request(r.value(), "GET /?error=x&state= HTTP/1.1\r\n\r\n"), bad);
  EXPECT_EQ(ev.count(), 0u);
  // The provider's error, redirected to the address that carries the state, still ends it.
  EXPECT_EQ(request(r.value(), "GET /?state=s&error=access_denied HTTP/1.1\r\n\r\n"), fc::oauth::accepted_reply());
  ASSERT_TRUE(ev.wait_for(1, 5s));
  EXPECT_EQ(fc::dump_compact(ev.got[0]), R"({"code":null,"error":"access_denied"})");
}

// The kind of callback turned away in the test above is accepted here, because this listener
// awaits no state.
TEST_F(OAuthListener, ListenerWithoutAStateTakesACallbackWithoutOne) {
  auto ports = free_ports(1);
  Events ev;
  auto r = fc::oauth::listen("", options(ports, ev));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(request(r.value(), "GET /?error=access_denied HTTP/1.1\r\n\r\n"), fc::oauth::accepted_reply());
  ASSERT_TRUE(ev.wait_for(1, 5s));
  EXPECT_EQ(fc::dump_compact(ev.got[0]), R"({"code":null,"error":"access_denied"})");
}

TEST_F(OAuthListener, DeadlineGivesOneTimeOutAndFreesThePort) {
  auto ports = free_ports(1);
  Events ev;
  auto r = fc::oauth::listen("s", options(ports, ev, 300ms));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(ev.wait_for(1, 5s));
  // Waits another full deadline, so a time-out that fires repeatedly would be caught by the count.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ev.count(), 1u);
  EXPECT_EQ(fc::dump_compact(ev.got[0]), R"({"code":null,"error":"Sign-in timed out."})");
  // Binding the port again shows that it was released, not merely that the event was sent.
  int again = listen_on(AF_INET, r.value());
  EXPECT_GE(again, 0) << "the port is still held";
  ::close(again);
}

TEST_F(OAuthListener, NewerListenerEndsTheEarlierOneWithoutItsEvent) {
  auto ports = free_ports(1);
  Events first, second;
  auto a = fc::oauth::listen("one", options(ports, first, 300ms));
  ASSERT_TRUE(a.ok());
  auto b = fc::oauth::listen("two", options(ports, second));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value(), a.value());  // the earlier listener let its port go
  // Twice the first listener's 300 ms deadline. Had it only lost its port and kept its timer, its
  // time-out event would have arrived by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(first.count(), 0u);
  // The state is the second listener's, and so is the event; the first list stays empty to the
  // end.
  EXPECT_EQ(request(b.value(), "GET /?code=k&state=two HTTP/1.1\r\n\r\n"), fc::oauth::accepted_reply());
  ASSERT_TRUE(second.wait_for(1, 5s));
  EXPECT_EQ(first.count(), 0u);
}

}  // namespace
