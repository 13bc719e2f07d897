// Panic capture in real children that die, crash discovery on fixture folders, and the
// problem-report context.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "account/diagnostics.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "config/version.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using fc::json;
namespace diag = fc::diagnostics;

// Checks how diagnostics turns what a crash leaves behind into one offered crash and a problem
// report. The PendingCrash tests lay out markers, crash reports and core dump listings in a
// Fixture, dated relative to kSince, and read back the JSON of pending_crash. The PanicCapture
// tests let a child process die in die_by and then read its marker in the parent, so both sides
// must use the same folder from crash_dir. The ReportContext tests feed files, tools and
// environment values to log_tail and report_context.
void set_mtime_ms(const fs::path& p, uint64_t ms) {
  timespec t[2];
  // Splits milliseconds into seconds and nanoseconds: 1700000000090 becomes 1700000000 s and
  // 90000000 ns. Access and modification time get the same value.
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ms / 1000);
  t[0].tv_nsec = t[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

fs::path reports_dir(const fs::path& home) { return home / "Library/Logs/DiagnosticReports"; }

// A crash report of the agent: header line, then the body.
void write_ips(const fs::path& p, const json& header, const json& body, uint64_t mtime) {
  fc::test::write_file(p, fc::dump_compact(header) + "\n" + body.dump(2));
  // Has to come after the write, which would set the modification time to now; pending_crash dates
  // a report by that time.
  set_mtime_ms(p, mtime);
}

json header309() {
  return json{{"bug_type", "309"}, {"app_version", "1.2.3"}, {"os_version", "macOS 15.1"}, {"timestamp", "t"}};
}

// A folder standing in for the log folder and the home, with no system places behind them.
struct Fixture {
  // Declared first because logs and home are built from it, and members are initialised in the
  // order of their declaration.
  fc::test::TempDir tmp;
  fs::path logs = tmp / "logs";
  fs::path home = tmp / "home";
  diag::Sources src() const {
    diag::Sources s;
    s.log_dir = logs;
    s.home = home.string();
    s.exe_name = "fennel-crag";
    // No test creates this file, so core dumps add no candidates unless a test puts its own
    // pattern file here.
    s.core_pattern = tmp / "no-core-pattern";
    s.volumes_root = (tmp / "Volumes").string();
    return s;
  }
  Fixture() {
    fs::create_directories(logs);
    fs::create_directories(reports_dir(home));
  }
};

// The cut-off in epoch milliseconds. It is a whole number of seconds, and the tests date their
// crashes as small offsets from it.
const uint64_t kSince = 1'700'000'000'000;

TEST(PendingCrash, MarkerAtAgainstSince) {
  Fixture f;
  EXPECT_TRUE(diag::pending_crash(kSince, f.src()).is_null());
  struct Case {
    std::string at;
    bool offered;
  };
  // The cut-off is exclusive: a marker dated exactly kSince is refused, one a millisecond later is
  // offered. The last two values would lie past the cut-off if they were converted to numbers, so
  // they are refused for their form alone, a fraction and a string.
  const Case cases[] = {{std::to_string(kSince), false},
                        {std::to_string(kSince + 1), true},
                        {"-5", false},
                        {"1700000000001.5", false},
                        {"\"1700000000001\"", false}};
  for (const Case& c : cases) {
    // The value goes in as raw JSON text, which lets a case supply a quoted string or a fraction
    // as well as an integer.
    std::string marker = R"({"at":)" + c.at + R"(,"backtrace":"","location":"a.cpp:1","message":"m","thread":"main"})";
    fc::test::write_file(f.logs / diag::kPanicMarker, marker);
    json r = diag::pending_crash(kSince, f.src());
    if (!c.offered) {
      EXPECT_TRUE(r.is_null()) << c.at;
      EXPECT_TRUE(fs::exists(f.logs / diag::kPanicMarker)) << "a marker not offered stays on disk: " << c.at;
      continue;
    }
    ASSERT_TRUE(r.is_object()) << c.at;
    // The marker's own text is spliced into the expected answer, so its fields must come back with
    // the same values and in the same order. Only the kSince + 1 case gets this far, hence the
    // fixed id and time.
    EXPECT_EQ(fc::dump_compact(r), R"({"id":"panic-)" + std::to_string(kSince + 1) + R"(","at":)" +
                                       std::to_string(kSince + 1) + R"(,"count":1,"report":{"panic":)" + marker + "}}");
  }
}

TEST(PendingCrash, NewestOfMarkerAndReportsWithTheirCount) {
  Fixture f;
  fc::test::write_file(f.logs / diag::kPanicMarker, R"({"at":)" + std::to_string(kSince + 50) + "}");
  json body = {{"exception", {{"type", "EXC_BAD_ACCESS"}}}, {"threads", json::array({{{"name", "main"}}})}};
  write_ips(reports_dir(f.home) / "fennel-crag-2025-01-01-000001.ips", header309(), body, kSince + 10);
  write_ips(reports_dir(f.home) / "fennel-crag-2025-01-01-000002.ips", header309(), body, kSince + 90);
  // Passed over: another program, no "-", capital extension, another bug type, a number, old.
  write_ips(reports_dir(f.home) / "other-2025.ips", header309(), body, kSince + 99);
  // The files meant to be passed over are dated +99, later than the true newest at +90. If one of
  // them were accepted, it would change the id as well as the count.
  write_ips(reports_dir(f.home) / "fennel-crag.ips", header309(), body, kSince + 99);
  write_ips(reports_dir(f.home) / "fennel-crag-x.IPS", header309(), body, kSince + 99);
  json other = header309();
  other["bug_type"] = "288";
  write_ips(reports_dir(f.home) / "fennel-crag-b.ips", other, body, kSince + 99);
  other["bug_type"] = 309;
  write_ips(reports_dir(f.home) / "fennel-crag-c.ips", other, body, kSince + 99);
  write_ips(reports_dir(f.home) / "fennel-crag-old.ips", header309(), body, kSince);
  // Written without write_ips, which would add the line break and the body that this file must
  // lack.
  fc::test::write_file(reports_dir(f.home) / "fennel-crag-noline.ips", fc::dump_compact(header309()));
  set_mtime_ms(reports_dir(f.home) / "fennel-crag-noline.ips", kSince + 99);

  json r = diag::pending_crash(kSince, f.src());
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["id"], "fennel-crag-2025-01-01-000002.ips");
  EXPECT_EQ(r["at"], kSince + 90);
  // Three candidates lie past the cut-off: the marker at +50 and the reports at +10 and +90. The
  // latest supplies id, time and report, while the count covers all three.
  EXPECT_EQ(r["count"], 3);
  // app, os and the inner at come from the header line, exception and thread from the body. The
  // body has no faultingThread, so the first thread gives the name. Absent fields appear as null
  // or an empty list and are not left out.
  EXPECT_EQ(fc::dump_compact(r["report"]),
            R"({"app":"1.2.3","asi":null,"at":"t","exception":{"type":"EXC_BAD_ACCESS"},"frames":[],)"
            R"("os":"macOS 15.1","termination":null,"thread":"main"})");
}

TEST(PendingCrash, TrimmedReportTable) {
  json frames = json::array();
  // Frame 1 alone refers to image 7, past the single entry of usedImages, so its image must become
  // null while frame 0 resolves to a name. With 120 frames the list is well over the 40 that are
  // kept.
  for (int i = 0; i < 120; ++i)
    frames.push_back({{"imageIndex", i == 1 ? 7 : 0}, {"symbol", "f" + std::to_string(i)}, {"imageOffset", i}});
  struct Case {
    const char* what;
    json body;
    // Compact JSON text, so null without inner quotes means a JSON null and a thread name keeps
    // its quotes.
    std::string expect_thread, expect_termination;
    size_t frames;
  };
  // faultingThread counts from 0, so 1 picks "worker", and 3 with a single thread gives null
  // instead of falling back to "a". Of termination only indicator and namespace survive: code 6 is
  // dropped, and a missing indicator is written as null.
  const Case cases[] = {
      {"120 frames on thread 1, image out of range",
       {{"faultingThread", 1},
        {"usedImages", json::array({{{"name", "fennel-crag"}}})},
        {"threads", json::array({{{"name", "other"}}, {{"name", "worker"}, {"frames", frames}}})},
        {"termination", {{"namespace", "SIGNAL"}, {"indicator", "Abort trap: 6"}, {"code", 6}}}},
       R"("worker")",
       R"({"indicator":"Abort trap: 6","namespace":"SIGNAL"})",
       40},
      {"queue in place of a name, termination without indicator",
       {{"threads", json::array({{{"queue", "com.apple.main-thread"}}})}, {"termination", {{"namespace", "SIGNAL"}}}},
       R"("com.apple.main-thread")",
       R"({"indicator":null,"namespace":"SIGNAL"})",
       0},
      {"neither name nor queue; faultingThread not a non-negative integer",
       {{"faultingThread", -1}, {"threads", json::array({json::object()})}},
       "null",
       "null",
       0},
      {"faulting thread past the list",
       {{"faultingThread", 3}, {"threads", json::array({{{"name", "a"}}})}},
       "null",
       "null",
       0},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps its report the only candidate.
    Fixture f;
    write_ips(reports_dir(f.home) / "fennel-crag-1.ips", header309(), c.body, kSince + 1);
    json r = diag::pending_crash(kSince, f.src());
    ASSERT_TRUE(r.is_object()) << c.what;
    const json& rep = r["report"];
    EXPECT_EQ(fc::dump_compact(rep["thread"]), c.expect_thread) << c.what;
    EXPECT_EQ(fc::dump_compact(rep["termination"]), c.expect_termination) << c.what;
    // Fatal on a mismatch because the checks below index into frames, and indexing a const json
    // array past its end is undefined.
    ASSERT_EQ(rep["frames"].size(), c.frames) << c.what;
    if (c.frames == 40) {
      EXPECT_EQ(fc::dump_compact(rep["frames"][0]), R"({"image":"fennel-crag","offset":0,"symbol":"f0"})");
      EXPECT_EQ(fc::dump_compact(rep["frames"][1]), R"({"image":null,"offset":1,"symbol":"f1"})");
      EXPECT_EQ(rep["frames"][39]["symbol"], "f39");
    }
  }
}

TEST(PendingCrash, SystemdCoredumpCandidates) {
  Fixture f;
  fc::test::write_file(f.tmp / "core_pattern", "|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
  fs::path bin = f.tmp / "bin";
  // The listing gives microseconds while pending_crash answers in milliseconds, so this entry must
  // come back as kSince + 500.
  uint64_t usec = (kSince + 500) * 1000;
  fc::test::write_file(
      bin / "coredumpctl",
      "#!/bin/sh\necho \"$@\" > \"" + (f.tmp / "args").string() + "\"\ncat <<'EOF'\n" + R"([{"time":)" +
          std::to_string(usec) +
          R"(,"pid":4242,"uid":1000,"gid":1000,"sig":11,"corefile":"present","exe":"/opt/fc/bin/fennel-crag","size":1},)" +
          R"({"time":)" + std::to_string(usec + 9000) +
          R"(,"pid":1,"uid":1000,"gid":1000,"sig":6,"corefile":"present","exe":"/usr/bin/other","size":1},)" +
          R"({"time":)" + std::to_string(kSince * 1000) +
          R"(,"pid":2,"uid":1000,"gid":1000,"sig":6,"corefile":"present","exe":"/opt/fc/bin/fennel-crag","size":1}])" +
          "\nEOF\n");
  fs::permissions(bin / "coredumpctl", fs::perms::owner_all);
  fc::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  diag::Sources s = f.src();
  s.core_pattern = f.tmp / "core_pattern";
  json r = diag::pending_crash(kSince, s);
  ASSERT_TRUE(r.is_object());
  // The id joins the pid and the time in milliseconds, and signal 11 is given by name. The listing
  // has no source for the remaining fields, which stay null or empty.
  EXPECT_EQ(fc::dump_compact(r), R"({"id":"coredump-4242-)" + std::to_string(kSince + 500) + R"(","at":)" +
                                     std::to_string(kSince + 500) +
                                     R"(,"count":1,"report":{"app":null,"asi":null,"at":null,"exception":"SIGSEGV",)"
                                     R"("frames":[],"os":null,"termination":null,"thread":null}})");
  auto args = fc::read_file(f.tmp / "args");
  ASSERT_TRUE(args.ok());
  EXPECT_NE(args.value().find("--json=short"), std::string::npos);
  // Core dumps that go elsewhere are not asked about.
  fc::test::write_file(f.tmp / "core_pattern", "core\n");
  EXPECT_TRUE(diag::pending_crash(kSince, s).is_null());
}

TEST(PendingCrash, APanicAndItsCoreDumpAreOneCrash) {
  Fixture f;
  fc::test::write_file(f.tmp / "core_pattern", "|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
  fs::path bin = f.tmp / "bin";
  // With 1400 ms the whole second before the panic, kSince + 1000, is still past the cut-off. The
  // dump would therefore count as a second crash if it were not matched to the marker.
  uint64_t panic_at = kSince + 1'400;
  // The kernel stamps the dump in whole seconds: just before the marker's milliseconds.
  auto core = [](uint64_t ms, int pid) {
    return R"({"time":)" + std::to_string(ms * 1000) + R"(,"pid":)" + std::to_string(pid) +
           R"(,"uid":1000,"gid":1000,"sig":6,"corefile":"present","exe":"/opt/fc/bin/fennel-crag","size":1})";
  };
  auto list = [&](const std::string& items) {
    fc::test::write_file(bin / "coredumpctl", "#!/bin/sh\ncat <<'EOF'\n[" + items + "]\nEOF\n");
    fs::permissions(bin / "coredumpctl", fs::perms::owner_all);
  };
  fc::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  diag::Sources s = f.src();
  s.core_pattern = f.tmp / "core_pattern";
  std::string marker =
      R"({"at":)" + std::to_string(panic_at) + R"(,"backtrace":"","location":"a.cpp:1","message":"m","thread":"main"})";
  fc::test::write_file(f.logs / diag::kPanicMarker, marker);

  // The dump is 400 ms older than the marker and belongs to the same death, so the marker is
  // offered, with its message and location, and the count stays 1.
  list(core(kSince + 1'000, 10));
  json r = diag::pending_crash(kSince, s);
  EXPECT_EQ(r["id"], "panic-" + std::to_string(panic_at));
  EXPECT_EQ(r["count"], 1);

  // A dump of a later run is a crash of its own, and the newest.
  list(core(kSince + 1'000, 10) + "," + core(kSince + 600'000, 11));
  r = diag::pending_crash(kSince, s);
  EXPECT_EQ(r["id"], "coredump-11-" + std::to_string(kSince + 600'000));
  // The panic with its own dump makes one crash, and pid 11, almost ten minutes later, makes the
  // other.
  EXPECT_EQ(r["count"], 2);
}

TEST(Diagnostics, MarkerTextAndMtime) {
  std::string bt;
  // Odd lines end in "\r\n". The last line kept is frame 79, an odd one, so the comparison below
  // also shows that the carriage return is gone.
  for (int i = 0; i < 200; ++i) bt += "frame " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  json m = json::parse(diag::marker_json(7, bt, "src/x.cpp:12", "bad \"thing\"\n\xff", "worker"));
  EXPECT_EQ(m.begin().key(), "at");
  std::string kept = m["backtrace"];
  // Frames 0 to 79 are kept, 80 lines with 79 breaks between them and none at the end.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 79);
  EXPECT_EQ(kept.substr(kept.rfind('\n') + 1), "frame 79");
  // The quotes and the line break survive the round trip through JSON, while the invalid byte 0xFF
  // comes back as U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(m["message"], "bad \"thing\"\n\xEF\xBF\xBD");
  EXPECT_EQ(diag::mtime_ms("/nonexistent/file"), 0u);
}

// ---- real children that die ----

// The folder the children write into: made by the parent, inherited by each child.
fs::path crash_dir() {
  // A death-test child runs this again with the variable already set. If it made a folder of its
  // own, the parent would look for the marker in the wrong place.
  if (const char* d = std::getenv("FC_TEST_CRASH_DIR")) return d;
  char tmpl[] = "/tmp/fc-crash-XXXXXX";
  fs::path d = ::mkdtemp(tmpl);
  ::setenv("FC_TEST_CRASH_DIR", d.c_str(), 1);
  return d;
}

// The offset counts the lines from here to the fc_panic call, so a line added or removed between
// the two, even a comment, must change it too. FcPanicOnANamedThread compares the recorded
// location with this value.
constexpr int kPanicLine = __LINE__ + 11;  // the line of the fc_panic call in die_by

void die_by(const std::string& how, const fs::path& dir) {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  fc::log::set_stdout(false);
  fc::log::install(dir);
  diag::init(dir);
  if (how == "panic") {
    std::thread([] {
      pthread_setname_np(pthread_self(), "fc-worker");
      fc::fc_panic("boom " + std::to_string(7));  // kPanicLine
    }).join();
  } else if (how == "exception") {
    // An exception that leaves a thread's function ends in std::terminate, so the process dies
    // before join returns.
    std::thread([] { throw std::runtime_error("uncaught thing"); }).join();
  } else if (how == "segv") {
    // Both the pointer and what it points to are volatile, so the compiler can neither assume the
    // null value nor drop the write that has to fault.
    volatile int* volatile p = nullptr;
    *p = 1;
  } else if (how == "two") {
    // Long messages of a single letter each make a mixed or shortened marker easy to recognise.
    std::thread a([] { fc::fc_panic(std::string(20000, 'a')); });
    std::thread b([] { fc::fc_panic(std::string(20000, 'b')); });
    a.join();
    b.join();
  }
  // Reached only when nothing killed the process; the normal exit then fails the KilledBySignal
  // check in the parent.
  std::exit(0);
}

// One child per test: a death-test child runs its test from the top up to its statement, so
// nothing it must not repeat may come before.
void expect_marker_after(const char* how, int signal, const std::string& message, const std::string& thread,
                         const std::string& location = "<unknown>:0") {
  // The threadsafe style starts the test program anew for the child instead of only forking, which
  // suits a die_by that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path dir = crash_dir() / how;
  uint64_t before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_EXIT(die_by(how, dir), ::testing::KilledBySignal(signal), "");
  diag::Sources s;
  s.log_dir = dir;
  s.home = (dir / "nohome").string();
  s.core_pattern = dir / "none";
  // The cut-off is exclusive, so one millisecond is taken off to accept a marker written in the
  // same millisecond as before.
  json r = diag::pending_crash(before - 1, s);
  ASSERT_TRUE(r.is_object());
  const json& m = r["report"]["panic"];
  EXPECT_EQ(m["message"], message);
  EXPECT_EQ(m["thread"], thread);
  EXPECT_EQ(m["location"], location);
  EXPECT_FALSE(m["backtrace"].get<std::string>().empty());
  EXPECT_GE(m["at"].get<uint64_t>(), before);
  EXPECT_EQ(r["id"], "panic-" + std::to_string(m["at"].get<uint64_t>()));
  auto log = fc::read_file(dir / fc::log::kFileName);
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log.value().find("[desktop_lib::diagnostics][ERROR] PANIC on thread '" + thread + "' at " +
                             m["location"].get<std::string>() + ": " + message),
            std::string::npos)
      << log.value();
  std::error_code ec;
  // The folder goes before the variable, because crash_dir reads the variable and would make a new
  // folder once it is unset. Unsetting it then gives the next test a folder of its own.
  fs::remove_all(crash_dir(), ec);
  ::unsetenv("FC_TEST_CRASH_DIR");
}

TEST(PanicCapture, FcPanicOnANamedThread) {
  expect_marker_after("panic", SIGABRT, "boom 7", "fc-worker",
                      std::string(__FILE__) + ":" + std::to_string(kPanicLine));
}

// The exception carries no source position, so the default location "<unknown>:0" is expected, and
// a thread that was given no name is reported as "unnamed".
TEST(PanicCapture, UncaughtException) { expect_marker_after("exception", SIGABRT, "uncaught thing", "unnamed"); }

TEST(PanicCapture, SegmentationFault) { expect_marker_after("segv", SIGSEGV, "signal 11 (SIGSEGV)", "main"); }

TEST(PanicCapture, TwoThreadsAtOnceLeaveOneWholeMarker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path two = crash_dir() / "two";
  EXPECT_EXIT(die_by("two", two), ::testing::KilledBySignal(SIGABRT), "");
  auto text = fc::read_file(two / diag::kPanicMarker);
  ASSERT_TRUE(text.ok());
  auto m = fc::parse_json(text.value());
  ASSERT_TRUE(m.has_value()) << "mixed or cut marker";
  std::string msg = (*m)["message"];
  // Which thread wins is open, so either message passes, but it has to be all 20000 letters of one
  // thread.
  EXPECT_TRUE(msg == std::string(20000, 'a') || msg == std::string(20000, 'b'));
  std::error_code ec;
  fs::remove_all(crash_dir(), ec);
  ::unsetenv("FC_TEST_CRASH_DIR");
}

TEST(Diagnostics, DismissRemovesTheMarkerAndAnswersNullTwice) {
  fc::test::TempDir tmp;
  diag::init(tmp.path());
  fs::path dir = *diag::log_dir();  // the first init of this process wins
  fc::test::write_file(dir / diag::kPanicMarker, "{}");
  // A temporary file left by an interrupted marker write has to go with the marker, while the log
  // beside them stays.
  fc::test::write_file(dir / ".last-panic.123.tmp", "{\"at\":");
  fc::test::write_file(dir / "fennel-crag.log", "kept");
  diag::dismiss_panic_marker();
  EXPECT_FALSE(fs::exists(dir / diag::kPanicMarker));
  EXPECT_FALSE(fs::exists(dir / ".last-panic.123.tmp"));
  EXPECT_TRUE(fs::exists(dir / "fennel-crag.log"));
  // Nothing is left to remove by now, and the call still has to return normally.
  diag::dismiss_panic_marker();
}

// ---- the problem-report context ----

std::string numbered(const std::string& tag, int n, const char* eol = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += tag + std::to_string(i) + eol;
  return s;
}

TEST(ReportContext, LogTailTable) {
  {
    fc::test::TempDir d;
    fc::test::write_file(d / "fennel-crag.log", numbered("l", 1200));
    std::string tail = diag::log_tail(d.path());
    // The tail is the last 500 lines: of 1200, the first 700 are dropped and l701 leads. The final
    // line break is cut off.
    EXPECT_EQ(tail.substr(0, 5), "l701\n");
    EXPECT_EQ(tail.substr(tail.size() - 6), "\nl1200");
  }
  {
    fc::test::TempDir d;
    fc::test::write_file(d / "older.log", numbered("old", 1000, "\r\n"));
    fc::test::write_file(d / "fennel-crag.log", numbered("cur", 200));
    fc::test::write_file(d / "fennel-crag.log.1", numbered("rot", 900));
    fc::test::write_file(d / "notes.txt", numbered("txt", 900));
    set_mtime_ms(d / "older.log", kSince);
    set_mtime_ms(d / "fennel-crag.log", kSince + 1000);
    // The rotated file is the newest of the three dated here, so its lines would show up in the
    // tail if its name were accepted.
    set_mtime_ms(d / "fennel-crag.log.1", kSince + 2000);
    std::string tail = diag::log_tail(d.path());
    std::string expect;
    // Files are joined from oldest to newest and cut to 500 lines: 200 from the current log leave
    // room for 300 of the older one, old701 to old1000. Its "\r\n" endings come out as "\n".
    for (int i = 701; i <= 1000; ++i) expect += "old" + std::to_string(i) + "\n";
    expect += numbered("cur", 200);
    expect.pop_back();
    EXPECT_EQ(tail, expect);
  }
}

TEST(ReportContext, FactsAndFallbacks) {
  Fixture f;
  fc::test::write_file(f.logs / "fennel-crag.log", "one\ntwo\n");
  fs::create_directories(f.tmp / "Volumes" / "CARD_A");
  fs::create_directories(f.tmp / "Volumes" / ".hidden");
  fc::test::write_file(f.tmp / "os-release",
                       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  diag::Sources s = f.src();
  // The trailing slash must not make the user name empty; "jo" is still expected below.
  s.home = "/home/jo/";
  s.os_release = f.tmp / "os-release";
  json c = diag::report_context(s);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "os", "arch", "features", "logTail", "home", "user", "volumes",
                                            "volumesRoot"}));
  EXPECT_EQ(c["app"], fc::config::kVersion);
  EXPECT_EQ(c["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_FALSE(c["arch"].get<std::string>().empty());
  EXPECT_EQ(c["features"], json::parse(R"(["r3d","braw","arriraw","canonraw"])"));
  EXPECT_EQ(c["logTail"], "one\ntwo");
  EXPECT_EQ(c["user"], "jo");
  std::vector<std::string> vols = c["volumes"];
  // Directory order is unspecified, so the names are sorted before comparing. The hidden folder is
  // listed like the others.
  std::sort(vols.begin(), vols.end());
  EXPECT_EQ(vols, (std::vector<std::string>{".hidden", "CARD_A"}));
  EXPECT_EQ(c["volumesRoot"], (f.tmp / "Volumes").string());

  s.os_release = s.os_release_fallback = f.tmp / "missing";
  s.home = "";
  s.volumes_root = (f.tmp / "nothing").string();
  c = diag::report_context(s);
  EXPECT_EQ(c["os"], "Linux");
  EXPECT_EQ(c["user"], "");
  EXPECT_EQ(c["volumes"], json::array());

  // The system-version tool, where one is given.
  fc::test::write_file(f.tmp / "sw_vers", "#!/bin/sh\n[ \"$1\" = -productVersion ] && printf '15.1\\n'\n");
  fs::permissions(f.tmp / "sw_vers", fs::perms::owner_all);
  s.sw_vers = f.tmp / "sw_vers";
  EXPECT_EQ(diag::report_context(s)["os"], "macOS 15.1");
  s.sw_vers = f.tmp / "no-such-tool";
  // A tool that is named but cannot be run still means macOS, only without a version; the answer
  // does not fall back to "Linux".
  EXPECT_EQ(diag::report_context(s)["os"], "macOS");
}

TEST(ReportContext, HomeFromTheEnvironment) {
  fc::test::ScopedEnv home("HOME", "/Users/jo");
  // home is left unset here, which makes report_context take it from HOME and derive the user from
  // its last part.
  diag::Sources s;
  s.log_dir = "/nonexistent";
  json c = diag::report_context(s);
  EXPECT_EQ(c["home"], "/Users/jo");
  EXPECT_EQ(c["user"], "jo");
}

}  // namespace
