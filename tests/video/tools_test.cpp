// Finding and fetching ffmpeg and ffprobe, and the two waits of stills child processes, with
// real child processes, a real HTTP server on 127.0.0.1 and real curl and unzip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "support/clips.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/tools.hpp"
#include "thumbnail/work_context.hpp"

namespace fs = std::filesystem;
using namespace fc;
using namespace fc::thumbnail;
using fc::test::ScopedEnv;
using fc::test::TempDir;

namespace {

// ASSERT_TRUE can't be used in a function that returns a value, so a failed spawn is recorded as a
// test failure and the caller goes on with a default Child.
Child start(const std::vector<std::string>& argv) {
  auto c = spawn_child(argv);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? *c : Child{};
}

// A folder served by python's http.server on a free port of 127.0.0.1; its request log goes
// to a file.
struct Server {
  // The log lies beside the served folder, not in it. If the spawn fails or no port is announced,
  // port stays 0, which the download tests check before they build on the server.
  explicit Server(const fs::path& root) : log_path(root.parent_path() / "server.log") {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    SpawnOptions o;
    o.pipe_out = true;
    o.err_fd = fd;
    // Port 0 lets the system pick a free port. Without -u, Python would hold its start-up line in
    // a buffer, because its output is a pipe, and the read loop below would keep waiting.
    auto c = spawn_child(
        {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()}, o);
    ::close(fd);
    if (!c.ok()) return;
    child = *c;
    // Reading up to the first newline also waits for the server to be ready: it prints this line
    // once it is listening. End of file ends the loop too.
    std::string line;
    char ch;
    while (::read(child.out, &ch, 1) == 1 && ch != '\n') line += ch;
    auto p = line.find(" port ");
    // " port " is six characters long, and stoi stops at the first non-digit: "... port 43121
    // (http..." gives 43121.
    if (p != std::string::npos) port = std::stoi(line.substr(p + 6));
  }
  ~Server() {
    if (child.pid > 0) kill_and_reap_child(child.pid);
    if (child.out >= 0) ::close(child.out);
  }
  std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + file; }
  // Counts request lines in the server's log. This is a prefix match, so a name that begins
  // another served name would count both. An unreadable log gives 0.
  int gets(const std::string& file) const {
    auto text = read_file(log_path);
    int n = 0;
    for (size_t at = 0; text.ok() && (at = text->find("GET /" + file, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  fs::path log_path;
  Child child;
  int port = 0;
};

// An environment in which no ffprobe is installed: empty resources and system folders, the
// tool folder in a temporary data home.
struct NoTools {
  // Must stay the first member: the variables below are built from its path, and members are
  // destroyed in reverse order, so the folder outlives them.
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv res{"FC_RESOURCES_DIR", (dir / "res").string()};
  ScopedEnv sys{"FC_TOOL_DIRS", (dir / "sys").string()};
  // Names a file that doesn't exist, so a value set on the developer's machine can't lead the
  // lookup to a real ffprobe.
  ScopedEnv probe{"FC_FFPROBE", (dir / "nowhere" / "ffprobe").string()};
  fs::path support() const { return dir / "data" / "Fennelcrag"; }
};

// A zip holding the real ffprobe, and its SHA-256.
std::pair<fs::path, std::string> ffprobe_zip(const fs::path& served) {
  fs::create_directories(served / "pkg");
  fs::copy_file("/usr/bin/ffprobe", served / "pkg" / "ffprobe");
  // -j drops the folder names, so the archive holds plain "ffprobe" at its top level.
  auto r = run_process({"zip", "-q", "-j", (served / "ffprobe.zip").string(), (served / "pkg" / "ffprobe").string()});
  EXPECT_TRUE(r.ok() && r->exit_code == 0);
  fs::remove_all(served / "pkg");
  auto digest = sha256_file(served / "ffprobe.zip");
  EXPECT_TRUE(digest.ok());
  return {served / "ffprobe.zip", digest.ok() ? *digest : ""};
}

// NoTools with a served zip of the real ffprobe.
struct Served : NoTools {
  // The base class has already made the temporary folder and set the variables. The zip is
  // complete before the server starts.
  Served() {
    fs::create_directories(dir / "served");
    digest = ffprobe_zip(dir / "served").second;
    server = std::make_unique<Server>(dir / "served");
  }
  std::string url(const std::string& file) const { return server->url(file); }
  std::string digest;
  // Declared last, so the server is stopped first, before the base class removes the folder it
  // serves from.
  std::unique_ptr<Server> server;
};

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(ToolPath, SearchesTheVariableTheResourcesTheToolFolderAndTheSystemFolders) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv res("FC_RESOURCES_DIR", (dir / "res").string());
  ScopedEnv sys("FC_TOOL_DIRS", (dir / "opt").string() + ":" + (dir / "local").string());
  EXPECT_EQ(app_support_dir(), dir / "data" / "Fennelcrag");
  ScopedEnv var("FC_FFMPEG", (dir / "missing" / "ffmpeg").string());
  EXPECT_EQ(tool_path("ffmpeg", "FC_FFMPEG"), std::nullopt);
  // Later places first, each new one must win over those after it.
  const std::vector<fs::path> places = {dir / "local" / "ffmpeg", dir / "opt" / "ffmpeg",
                                        dir / "data" / "Fennelcrag" / "ffmpeg", dir / "res" / "bin" / "ffmpeg",
                                        dir / "mine"};
  for (const auto& p : places) {
    test::write_file(p, "");
    // Only the last round points the variable at an existing file. Before that it names a missing
    // one, and the lookup must move on to the other places. Files from earlier rounds stay, so
    // each new file competes with all of those before it.
    ScopedEnv v("FC_FFMPEG", p == dir / "mine" ? p.string() : (dir / "missing").string());
    EXPECT_EQ(tool_path("ffmpeg", "FC_FFMPEG"), p.string());
  }
}

TEST(Waits, AChildIsWaitedForKilledAtItsDeadlineOrCancelled) {
  // An exit status of 1 is a success for a file-producing child.
  Child c = start({"sh", "-c", "exit 1"});
  EXPECT_TRUE(wait_with_timeout(c, 5, "ffmpeg").ok());

  auto t0 = std::chrono::steady_clock::now();
  c = start({"sleep", "30"});
  Status s = wait_with_timeout(c, 0.3, "ffmpeg");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "ffmpeg timed out");
  // The child sleeps for 30 seconds, so returning within 5 shows that the wait ended it and did
  // not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still be found, so -1 shows it was collected as well.
  EXPECT_EQ(::kill(c.pid, 0), -1);  // reaped

  std::atomic<bool> flag{false};
  auto* old = CANCEL_TOKEN;
  CANCEL_TOKEN = &flag;
  c = start({"sleep", "30"});
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag = true;
  });
  // The flag is set after about 200 ms, long before the limit of 20, so the error must name the
  // cancel and not a timeout.
  s = wait_with_timeout(c, 20, "QuickLook");
  stop.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "QuickLook cancelled");
  CANCEL_TOKEN = old;
}

TEST(Waits, OutputIsReadOrTheFailureSaysWhetherTheToolRefusedTheFile) {
  TempDir dir;
  log::set_stdout(false);
  log::install(dir / "logs");
  auto ok = output_with_timeout_why({"sh", "-c", "printf 'a b'", "target"}, 5, "probe");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.out, "a b");

  // With sh -c, the argument after the script becomes $0 and doesn't affect what runs. It is there
  // because the log names the last argument as the file, which is also why the sleep below is
  // logged as "for 30".
  auto refused = output_with_timeout_why({"sh", "-c", "exit 1", "/clips/a.mov"}, 5, "ffprobe");
  EXPECT_FALSE(refused.ok);
  // Not transient means the tool ran and refused the file. A timeout, a failed start and a cancel
  // say nothing about the file, so those are transient.
  EXPECT_FALSE(refused.transient);

  auto slow = output_with_timeout_why({"sleep", "30"}, 0.3, "ffprobe");
  EXPECT_FALSE(slow.ok);
  EXPECT_TRUE(slow.transient);

  auto missing = output_with_timeout_why({(dir / "no-such-tool").string(), "/clips/b.mov"}, 5, "ffprobe");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.transient);

  // More output than allowed: killed at once, not after the child is done writing.
  auto t0 = std::chrono::steady_clock::now();
  // The child writes 3,000,000 bytes against a limit of 1,048,576, then sleeps. Waiting for it to
  // exit would take 30 seconds and break the time check below.
  auto flood = output_with_timeout_why({"sh", "-c", "head -c 3000000 /dev/zero; sleep 30", "x"}, 20, "ffmpeg gpmd",
                                       size_t(1) << 20);
  EXPECT_FALSE(flood.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  std::atomic<bool> flag{true};
  auto* old = CANCEL_TOKEN;
  CANCEL_TOKEN = &flag;
  auto cancelled = output_with_timeout_why({"sh", "-c", "sleep 30", "/clips/c.mov"}, 20, "ffprobe");
  // The pointer refers to a local variable, so the old one goes back as soon as the call returns.
  CANCEL_TOKEN = old;
  EXPECT_FALSE(cancelled.ok);
  EXPECT_TRUE(cancelled.transient);

  auto logged = read_file(dir / "logs" / log::kFileName);
  ASSERT_TRUE(logged.ok());
  EXPECT_NE(logged->find("[thumbnail] ffprobe rejected the file for /clips/a.mov"), std::string::npos) << *logged;
  EXPECT_NE(logged->find("[thumbnail] ffprobe timed out for 30"), std::string::npos);
  EXPECT_NE(logged->find("[thumbnail] ffprobe could not start ("), std::string::npos);
  EXPECT_NE(logged->find(") for /clips/b.mov"), std::string::npos);
  EXPECT_EQ(logged->find("/clips/c.mov"), std::string::npos);  // a cancel is not logged
  log::install(std::nullopt);
  log::set_stdout(true);
}

TEST(Waits, ThreadsThatNeverChoseAFlagIgnoreCancelThumbnails) {
  // A new thread is used because it has chosen no cancel flag of its own, whatever other tests did
  // on the main thread.
  std::thread([] {
    EXPECT_EQ(CANCEL_TOKEN, &NEVER_CANCEL);
    EXPECT_FALSE(BACKGROUND_WORK);
    // Set for the whole life of the child, so the wait would fail if it looked at this flag. It is
    // cleared afterwards because other tests share it.
    CANCEL = true;
    Child c = start({"sh", "-c", "sleep 0.2"});
    EXPECT_TRUE(wait_with_timeout(c, 5, "ffmpeg").ok());
    CANCEL = false;
  }).join();
}

TEST(Download, ConcurrentCallersShareOneCheckedDownload) {
  Served env;
  ASSERT_GT(env.server->port, 0);
  ScopedEnv url("FC_FFPROBE_URL", env.url("ffprobe.zip"));
  ScopedEnv sum("FC_FFPROBE_SHA256", upper(env.digest));  // letter case does not matter

  std::vector<std::future<Result<std::string>>> calls;
  // launch::async gives each call its own thread. The default policy may put a call off until
  // get(), and the four would then run one after another.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [] { return ensure_tool("ffprobe"); }));
  std::string want = (env.support() / "ffprobe").string();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(env.server->gets("ffprobe.zip"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the binary be
  // run.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the binary is left in the tool folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(env.support())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ffprobe"});
  auto version = run_process({want, "-version"});
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->exit_code, 0);
}

TEST(Download, AWrongDigestOrAFailedFetchIsRefused) {
  Served env;
  ASSERT_GT(env.server->port, 0);
  ScopedEnv url("FC_FFPROBE_URL", env.url("ffprobe.zip"));
  // As long as a real SHA-256 in hex, so the refusal comes from comparing digests and not from a
  // malformed value.
  std::string wrong(64, 'a');
  ScopedEnv sum("FC_FFPROBE_SHA256", wrong);
  auto r = ensure_tool("ffprobe");
  ASSERT_FALSE(r.ok());
  auto got = sha256_file(env.dir / "served" / "ffprobe.zip");
  EXPECT_EQ(r.error(),
            "ffprobe download failed integrity check (expected " + wrong + ", got " + *got + "). Refusing to run it.");
  EXPECT_FALSE(fs::exists(env.support() / "ffprobe"));
  // is_empty throws for a missing folder, so this also shows that the tool folder was made and the
  // rejected download removed from it.
  EXPECT_TRUE(fs::is_empty(env.support()));

  // Replaces the address set above. The server has no such file, and a failed fetch must give its
  // own error, not the one about integrity.
  ScopedEnv url2("FC_FFPROBE_URL", env.url("missing.zip"));
  r = ensure_tool("ffprobe");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ffprobe download failed");
  EXPECT_TRUE(fs::is_empty(env.support()));
}

TEST(Download, AKillMidUnpackLeavesNothingTrusted) {
  Served env;
  ASSERT_GT(env.server->port, 0);
  const std::string& digest = env.digest;
  // An unzip that writes half a binary, says who started it, and hangs.
  fs::path fakes = env.dir / "fakes";
  // The fifth argument is taken as the folder to unpack into. $PPID is the process that started
  // the script and $$ the script itself. The partial file is written before the ids, so once they
  // appear the kill is sure to come mid-unpack.
  test::write_script(fakes / "unzip",
                     "printf half > \"$5/ffprobe\"; echo $PPID $$ > '" + (env.dir / "pids").string() + "'; sleep 60");
  const char* path = std::getenv("PATH");
  ProcessOptions o;
  o.deadline = std::chrono::seconds(60);
  // Only the child process sees this PATH, with the fake unzip found first. This process keeps the
  // real one for the second half of the test.
  o.env_set = {{"PATH", fakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
               {"FC_FFPROBE_URL", env.url("ffprobe.zip")},
               {"FC_FFPROBE_SHA256", digest}};
  // run_process returns only when the command ends, so it runs on another thread while this one
  // waits for the ids and kills both processes.
  auto invoke = std::async(std::launch::async, [&] {
    return run_process({std::string(FC_BIN_DIR) + "/fc-invoke", "ensure_ffprobe"}, o);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string pids;
  while (std::chrono::steady_clock::now() < deadline) {
    auto t = read_file(env.dir / "pids");
    // The shell creates the file before it writes to it, so only a text with a space and a final
    // newline is complete. The space also proves it isn't empty, which back() requires.
    if (t.ok() && t->find(' ') != std::string::npos && t->back() == '\n') {
      pids = *t;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(pids.empty());
  // stoi stops at the space: "4120 4133" gives 4120 for the agent, and the text after the space
  // gives 4133 for unzip.
  int agent = std::stoi(pids), unzip = std::stoi(pids.substr(pids.find(' ') + 1));
  ::kill(agent, SIGKILL);
  ::kill(unzip, SIGKILL);
  (void)invoke.get();
  EXPECT_EQ(tool_path("ffprobe", "FC_FFPROBE"), std::nullopt);
  EXPECT_FALSE(fs::exists(env.support() / "ffprobe"));

  // The next run, with the real unzip, puts a whole binary in place.
  ScopedEnv url("FC_FFPROBE_URL", env.url("ffprobe.zip"));
  ScopedEnv sum("FC_FFPROBE_SHA256", digest);
  auto r = ensure_tool("ffprobe");
  ASSERT_TRUE(r.ok()) << r.error();
  // Equal sizes rule out the four bytes left by the fake unzip.
  EXPECT_EQ(fs::file_size(*r), fs::file_size("/usr/bin/ffprobe"));
}

TEST(Download, TheCommandsAnswerThePathOrTheFailureThroughFcInvoke) {
  Served env;
  ASSERT_GT(env.server->port, 0);
  ProcessOptions o;
  o.deadline = std::chrono::seconds(60);
  o.env_set = {{"FC_FFPROBE_URL", env.url("ffprobe.zip")}, {"FC_FFPROBE_SHA256", env.digest}};
  auto r = run_process({std::string(FC_BIN_DIR) + "/fc-invoke", "ensure_ffprobe"}, o);
  ASSERT_TRUE(r.ok());
  // Standard output parses as a single JSON value because fc-invoke keeps log lines off it and
  // sends events to standard error.
  EXPECT_EQ(parse_json(r->out), json({{"ok", (env.support() / "ffprobe").string()}})) << r->out << r->err;
  // ffmpeg has no download location here: the failure is the download's.
  o.env_set = {{"FC_FFMPEG", (env.dir / "none").string()}, {"FC_FFMPEG_URL", env.url("ffmpeg.zip")}};
  r = run_process({std::string(FC_BIN_DIR) + "/fc-invoke", "ensure_ffmpeg"}, o);
  // fc-invoke exits with status 1 here, yet the result is still ok: that only says the process
  // ran, and the failure is in the JSON answer.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(parse_json(r->out), json({{"err", "ffmpeg download failed"}})) << r->out;
}
