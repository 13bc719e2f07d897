// The desktop side of the app's links: the link check, the single-instance channel (a real
// socket, and the agent program started a second time as a real child process) and the
// desktop registration.
#include "app/deep_link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "support/tempdir.hpp"

namespace dl = fc::app::deep_link;
namespace fs = std::filesystem;

namespace {

// What a listener heard: each message's link, nullopt for a plain launch.
struct Heard {
  // Guards messages, which the handler appends to while a test may be waiting in wait_for.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> messages;
  // The handler keeps a pointer to this object, so a Heard has to outlive the listener it is given
  // to. The tests declare it before the listener, and it is therefore destroyed after it.
  dl::Listener::Handler handler() {
    return [this](const std::optional<std::string>& link) {
      std::lock_guard lk(mu);
      messages.push_back(link);
      cv.notify_all();
    };
  }
  // Returns a copy of everything heard so far once there are at least n messages, or after five
  // seconds. The result can be shorter than n on a timeout and longer if more arrived, so callers
  // check the size themselves.
  std::vector<std::optional<std::string>> wait_for(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return messages.size() >= n; });
    return messages;
  }
};

// Sends raw bytes on the channel as an outside peer would; returns the answer line.
std::string send_raw(const fs::path& socket, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is left out of the copy, so the path ends in a
  // zero byte.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Only the sending half was shut down: the peer sees the end of the input, even without a
  // newline, and its answer can still be read here.
  std::string answer;
  char buf[64];
  // The answer may come in pieces, so this reads until the peer closes (0) or an error occurs
  // (-1).
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

}  // namespace

// The scheme matches in either case and needs its colon. Spaces, control characters, DEL and
// broken UTF-8 are refused, while a well-formed two-byte letter is taken. The last two rows pin
// the length limit: "fennelcrag:" is 11 bytes, so kMaxLinkBytes - 11 letters give exactly
// kMaxLinkBytes, and one letter more is too long.
TEST(DeepLink, OnlyBoundedLinksOfTheAppsSchemeAreTaken) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"fennelcrag://open", true},
      {"FennelCrag://drive/ABC?x=1#y", true},
      {"fennelcrag:", true},
      {"fennelcrag", false},
      {"fennelcragx://open", false},
      {"https://fennelcrag.example/", false},
      {"fennelcrag://a b", false},
      {"fennelcrag://a\nb", false},
      {"fennelcrag://a\x7f", false},
      {"fennelcrag://caf\xc3\xa9", true},
      {"fennelcrag://bad\xff", false},
      {"fennelcrag:" + std::string(dl::kMaxLinkBytes - 11, 'a'), true},
      {"fennelcrag:" + std::string(dl::kMaxLinkBytes - 10, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::is_app_link(c.text), c.taken) << c.text;
}

TEST(DeepLink, TheChannelCarriesLinksAndPlainLaunchesAndRefusesEverythingElse) {
  fc::test::TempDir dir;
  fs::path sock = dir / "state/agent.sock";
  Heard heard;
  dl::Listener listener;
  // The "state" folder does not exist yet, so start has to create it as well as the socket.
  ASSERT_TRUE(listener.start(sock, heard.handler()).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  // Only the owner may read or write the socket file. On Linux, connecting needs write permission,
  // so other ordinary users can't reach the channel.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Outside input that is not one bounded link line is refused and reaches nobody.
  EXPECT_EQ(send_raw(sock, "https://example.com/\n"), "refused\n");
  // send_raw ends its input after these bytes, so the line is never completed. A valid link alone
  // is not enough; the newline is part of the message.
  EXPECT_EQ(send_raw(sock, "fennelcrag://no-newline"), "refused\n");
  // The link is 11 bytes over the limit, since the scheme and its colon come on top of
  // kMaxLinkBytes letters.
  EXPECT_EQ(send_raw(sock, "fennelcrag:" + std::string(dl::kMaxLinkBytes, 'a') + "\n"), "refused\n");

  EXPECT_EQ(dl::hand_to_running(sock, "fennelcrag://drive/1"), dl::Handoff::Delivered);
  EXPECT_EQ(dl::hand_to_running(sock, std::nullopt), dl::Handoff::Delivered);
  EXPECT_EQ(dl::hand_to_running(sock, "mailto:x@y"), dl::Handoff::Refused);
  // The refused lines were sent before these two, so had one reached the handler, it would show up
  // here as an extra or an earlier message.
  auto got = heard.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::optional<std::string>("fennelcrag://drive/1"));
  EXPECT_EQ(got[1], std::nullopt);

  // A second agent does not take over a channel that is served.
  dl::Listener second;
  // The failed start must also leave the first listener's socket file in place, or the next
  // handoff would find no agent.
  EXPECT_FALSE(second.start(sock, heard.handler()).ok());
  EXPECT_EQ(dl::hand_to_running(sock, "fennelcrag://still-first"), dl::Handoff::Delivered);
  EXPECT_EQ(heard.wait_for(3).size(), 3u);

  listener.stop();
  // Stopping removes the socket file, and a later launch then learns that there is no agent.
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_EQ(dl::hand_to_running(sock, "fennelcrag://x"), dl::Handoff::NoAgent);
}

TEST(DeepLink, APeerThatSendsNothingDoesNotHoldTheChannel) {
  fc::test::TempDir dir;
  fs::path sock = dir / "agent.sock";
  Heard heard;
  dl::Listener listener;
  ASSERT_TRUE(listener.start(sock, heard.handler()).ok());
  // This peer stays connected with an unfinished line while another launch hands over its link.
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)!::send(idle, "fennelcrag:", 11, MSG_NOSIGNAL);  // and never the rest of the line
  EXPECT_EQ(dl::hand_to_running(sock, "fennelcrag://after-idle"), dl::Handoff::Delivered);
  ::close(idle);
  // Exactly one message means the unfinished line was not passed on as a link.
  auto got = heard.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::optional<std::string>("fennelcrag://after-idle"));
}

TEST(DeepLink, ASocketLeftByAnAgentThatEndedIsReplacedButOtherFilesAreNot) {
  fc::test::TempDir dir;
  fs::path sock = dir / "agent.sock";
  {
    // bind creates the socket file and close does not remove it, so the path stays behind with
    // nobody listening on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound, never listening: what a killed agent leaves
  }
  // A socket file alone does not count as a running agent.
  EXPECT_EQ(dl::hand_to_running(sock, std::nullopt), dl::Handoff::NoAgent);
  Heard heard;
  dl::Listener listener;
  EXPECT_TRUE(listener.start(sock, heard.handler()).ok());
  // stop takes the socket file away, which frees the path for the plain file written next.
  listener.stop();

  fc::test::write_file(sock, "not a socket");
  dl::Listener other;
  // start fails here and must leave the file's contents as they were; a leftover socket is the
  // case where it replaces what it finds.
  EXPECT_FALSE(other.start(sock, heard.handler()).ok());
  EXPECT_EQ(fc::read_file(sock).value(), "not a socket");
}

TEST(DeepLink, ASecondCopyOfTheProgramHandsItsLinkToTheRunningAgentAndEnds) {
  fc::test::TempDir dir;
  fs::path state = dir / "state";
  // The channel where the agent program looks for it, served by this test as the running agent.
  auto sock = [&] {
    // The variable is needed here just while the path is worked out. The child processes get the
    // same value through env_set, so both sides arrive at the same socket.
    fc::test::ScopedEnv env("XDG_STATE_HOME", state.string());
    return dl::channel_path();
  }();
  ASSERT_TRUE(sock);
  Heard heard;
  dl::Listener listener;
  ASSERT_TRUE(listener.start(*sock, heard.handler()).ok());

  fc::ProcessOptions o;
  o.deadline = std::chrono::milliseconds(30000);
  // All folders lie inside the temporary one. "data" is deliberately not created, because its
  // absence at the end is the proof that no second agent started up.
  o.env_set = {{"XDG_STATE_HOME", state.string()},
               {"XDG_DATA_HOME", (dir / "data").string()},
               {"HOME", dir.str()},
               {"FC_SHELL", "headless"}};
  const std::string agent = std::string(FC_BIN_DIR) + "/fennel-crag";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // A running total over all rows, not a count per launch: the two refused command lines exit
    // with 2 and leave it at 2.
    size_t heard_after;
  } cases[] = {
      {{"fennelcrag://open/drive?id=7"}, 0, 1},
      {{}, 0, 2},
      {{"https://example.com/"}, 2, 2},
      {{"fennelcrag://a", "fennelcrag://b"}, 2, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{agent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = fc::run_process(argv, o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().exit_code, c.exit_code) << r.value().err;
    // For a refused launch the total is already reached, so this returns at once and checks that
    // the ended child added nothing.
    EXPECT_EQ(heard.wait_for(c.heard_after).size(), c.heard_after);
  }
  auto got = heard.wait_for(2);
  EXPECT_EQ(got[0], std::optional<std::string>("fennelcrag://open/drive?id=7"));
  EXPECT_EQ(got[1], std::nullopt);
  // Nothing of an agent was started by the second copies.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(DeepLink, TheShippedDesktopEntryIsTheOneTheAgentWrites) {
  auto shipped = fc::read_file(fs::path(FC_TEST_DIR) / "../resources/desktop" / dl::kDesktopFile);
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  EXPECT_EQ(shipped.value(), dl::desktop_entry("fennel-crag"));
  // Paths with spaces, quotes or percent signs still run the same program.
  auto exec_line = [](const std::string& program) {
    std::string e = dl::desktop_entry(program);
    // find gives the position of the newline before the key; adding 6 skips that newline and
    // "Exec=", so b is the first character of the value.
    size_t b = e.find("\nExec=") + 6;
    return e.substr(b, e.find('\n', b) - b);
  };
  EXPECT_EQ(exec_line("/opt/Fennel Crag/bin/fennel-crag"), "\"/opt/Fennel Crag/bin/fennel-crag\" %u");
  // The path is quoted and followed by %u, which stands for the link. In the file the dollar sign
  // has two backslashes before it: reading the string value turns them into one, and that one
  // escapes the dollar inside the quotes. The percent sign is doubled so it is not read as a field
  // code.
  EXPECT_EQ(exec_line("/a$b%c"), "\"/a\\\\$b%%c\" %u");
}

TEST(DeepLink, TheDefaultHandlerIsSetInMimeappsListKeepingEverythingElse) {
  const std::string mine = "x-scheme-handler/fennelcrag=co.fennelcrag.agent.desktop";
  struct Case {
    std::string before;
    // nullopt means the text already names this handler and nothing has to be written; a trailing
    // semicolon on the entry counts as set too. Otherwise the entry goes directly under its
    // section header, another handler for the same scheme is dropped even with spaces around its
    // equals sign, and a missing section is added at the end after a blank line.
    std::optional<std::string> after;
  } cases[] = {
      {"", "[Default Applications]\n" + mine + "\n"},
      {"[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + mine + "\n"},
      {"[Default Applications]\ntext/html=web.desktop\n[Other]\nk=v\n",
       "[Default Applications]\n" + mine + "\ntext/html=web.desktop\n[Other]\nk=v\n"},
      {"[Default Applications]\nx-scheme-handler/fennelcrag = other.desktop\ntext/html=web.desktop\n",
       "[Default Applications]\n" + mine + "\ntext/html=web.desktop\n"},
      {"[Default Applications]\n" + mine + ";\n", std::nullopt},
      {"[Default Applications]\n" + mine + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::with_default_handler(c.before), c.after) << c.before;
}

TEST(DeepLink, RegistrationWritesOnlyWhatIsMissingOrPointsElsewhere) {
  fc::test::TempDir dir;
  fs::path data = dir / "data", config = dir / "config";
  fc::test::write_file(config / "mimeapps.list", "[Default Applications]\ntext/html=web.desktop\n");
  auto first = dl::register_handler("/usr/bin/fennel-crag", data, config);
  ASSERT_TRUE(first.ok()) << first.error();
  // The value tells whether something was written: true here, false for the same call repeated
  // below.
  EXPECT_TRUE(first.value());
  EXPECT_EQ(fc::read_file(data / "applications" / dl::kDesktopFile).value(), dl::desktop_entry("/usr/bin/fennel-crag"));
  EXPECT_NE(fc::read_file(config / "mimeapps.list").value().find("text/html=web.desktop"), std::string::npos);

  EXPECT_FALSE(dl::register_handler("/usr/bin/fennel-crag", data, config).value());
  // The program moved: the entry follows it.
  EXPECT_TRUE(dl::register_handler("/opt/fc/fennel-crag", data, config).value());
  EXPECT_EQ(fc::read_file(data / "applications" / dl::kDesktopFile).value(), dl::desktop_entry("/opt/fc/fennel-crag"));

  // A folder that cannot be written is an error, not a crash.
  fc::test::write_file(dir / "file", "x");
  // A plain file stands where the data folder should be, so no "applications" folder can be made
  // under it.
  EXPECT_FALSE(dl::register_handler("/usr/bin/fennel-crag", dir / "file", config).ok());
}
