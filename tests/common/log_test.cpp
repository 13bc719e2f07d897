/*
 * Checks the log's line format, the level each target must reach, and what happens to the folder
 * and file on disk. The installed folder and the stdout switch belong to the whole process, so the
 * tests that write a log turn stdout off, install a temporary folder, log, then uninstall it and
 * turn stdout back on. The format and threshold tests touch neither. What was written is judged by
 * reading the file or its metadata back from disk.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using fc::log::Level;

namespace {

// Points the log at a fresh folder for each test. The temporary directory is a member, so it
// exists before SetUp and is removed only after TearDown has detached the log from it.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fc::log::set_stdout(false);
    fc::log::install(dir.path() / "logs");
  }
  void TearDown() override {
    fc::log::install(std::nullopt);
    fc::log::set_stdout(true);
  }
  // Read while the log is still installed, so the tests rely on a line having reached the file by
  // the time the logging call returns.
  std::string contents() { return fc::read_file(dir.path() / "logs" / fc::log::kFileName).value(); }
  fc::test::TempDir dir;
};

}  // namespace

TEST(LogFormat, FieldsAreBracketedZeroPaddedAndTargetComesFirst) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 1 March 2025, 09:05:02. The
  // one-digit values are what make the zero padding visible.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 2;
  // With -1, mktime works out daylight saving itself. It reads the fields as local time, so the
  // expected text does not depend on the machine's zone.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(fc::log::format_line(when, Level::Info, "desktop_lib", "Fennel Crag 1.0.37 starting"),
            "[2025-03-01][09:05:02][desktop_lib][INFO] Fennel Crag 1.0.37 starting");
  const std::pair<Level, const char*> names[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, "WARN"},
                                                 {Level::Info, "INFO"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  // The first 22 characters are the date (12, brackets included) and the time (10); what is left
  // is target, level and message.
  for (auto [l, n] : names)
    EXPECT_EQ(fc::log::format_line(when, l, "t", "m").substr(22), std::string("[t][") + n + "] m");
}

TEST(LogLevels, DefaultIsInformationWithQuieterThirdPartyLayers) {
  EXPECT_EQ(fc::log::threshold_for("desktop_lib"), Level::Info);
  EXPECT_EQ(fc::log::threshold_for("desktop_lib::login_item"), Level::Info);
  EXPECT_EQ(fc::log::threshold_for("webview"), Level::Info);
  EXPECT_EQ(fc::log::threshold_for("webkit"), Level::Warn);
  EXPECT_EQ(fc::log::threshold_for("http::client"), Level::Warn);
  EXPECT_EQ(fc::log::threshold_for("shell::runtime"), Level::Warn);
  EXPECT_EQ(fc::log::threshold_for("httpish"), Level::Info);  // a prefix is a whole path segment
  EXPECT_EQ(fc::log::threshold_for("updater"), Level::Info);
}

// Five calls leave three lines: the debug line is below Info for the app, and the webkit line is
// below that target's Warn threshold.
TEST_F(LogFile, WritesTheSameLineFormatToTheFile) {
  fc::log::info(fc::log::kApp, "Fennel Crag 1.0.37 starting");
  fc::log::debug(fc::log::kApp, "dropped below information");
  fc::log::info("webkit", "dropped below warning");
  // The third argument, when given, is joined to the target as "webview::" plus its text; without
  // it the target is plain "webview".
  fc::log::page_line(Level::Warn, "boom", "load@main.tsx:10:4");
  fc::log::page_line(Level::Error, "plain");
  std::string got = contents();
  // Group 1 is the target, 2 the level, 3 the message. regex_match must cover the whole line, so
  // stray text before the date also fails.
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[([A-Z]+)\] (.*))");
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << got;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "desktop_lib");
  EXPECT_EQ(m[2], "INFO");
  EXPECT_EQ(m[3], "Fennel Crag 1.0.37 starting");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1], "webview::load@main.tsx:10:4");
  EXPECT_EQ(m[2], "WARN");
  ASSERT_TRUE(std::regex_match(lines[2], m, line)) << lines[2];
  EXPECT_EQ(m[1], "webview");
  EXPECT_EQ(m[2], "ERROR");
  // the date is today's local date
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The bracketed date is 12 characters and a terminator, which fits in 16.
  char today[16];
  std::strftime(today, sizeof today, "[%Y-%m-%d]", &tm);
  EXPECT_EQ(lines[0].substr(0, 12), today);
}

TEST(LogFileModes, TheFolderAndTheFilesAreTheUsersAlone) {
  fc::test::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  // An older version's folder and file, readable by everyone.
  fs::create_directories(logs);
  // Set explicitly, because the mode given at creation depends on the umask of the process running
  // the tests.
  fs::permissions(logs, fs::perms(0755), fs::perm_options::replace);
  { std::ofstream(logs / fc::log::kFileName) << "old line\n"; }
  fs::permissions(logs / fc::log::kFileName, fs::perms(0644), fs::perm_options::replace);
  fc::log::set_stdout(false);
  fc::log::install(logs);
  // The modes are read only after a line is logged, so the test holds whether install or the first
  // write tightens them.
  fc::log::warn(fc::log::kApp, "a line");
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(logs / fc::log::kFileName).permissions() & fs::perms::all, fs::perms(0600));
  // A file begun afresh (a new folder, or after rotation) is made the user's alone too.
  fc::log::install(dir.path() / "fresh");
  fc::log::warn(fc::log::kApp, "a line");
  EXPECT_EQ(fs::status(dir.path() / "fresh").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir.path() / "fresh" / fc::log::kFileName).permissions() & fs::perms::all, fs::perms(0600));
  fc::log::install(std::nullopt);
  fc::log::set_stdout(true);
}

TEST(LogRotation, DeletesAndRestartsBeforeGoingPastTheLimit) {
  fc::test::TempDir dir;
  fs::path file = dir.path() / fc::log::kFileName;
  // A line of the form "[date][time][t][INFO] " + message + "\n" has 33 bytes around the message.
  const std::string sample = fc::log::format_line(std::chrono::system_clock::now(), Level::Info, "t", "") + "\n";
  // 12 for the date, 10 for the time, 3 for "[t]", 6 for "[INFO]", one space and one newline.
  ASSERT_EQ(sample.size(), 33u);
  struct Case {
    uint64_t existing;
    size_t line_bytes;
    bool restarted;
  };
  // The limit is 2,000,000 bytes, counted with the new line included: 1,999,967 + 33 lands on it
  // and is kept, 1,999,968 + 33 is 2,000,001 and restarts the file.
  const Case cases[] = {
      {1'999'990, 34, true},   // would go past: the line begins a new file
      {1'999'967, 33, false},  // reaches exactly the limit: kept
      {1'999'968, 33, true},   // one byte past
      {0, 33, false},          // empty file never rotates
  };
  fc::log::set_stdout(false);
  for (const auto& c : cases) {
    // Filled before install, so the log has to count bytes that it did not write itself.
    fc::test::write_file(file, std::string(c.existing, 'x'));
    fc::log::install(dir.path());
    // 34 bytes need a message of one character, 33 an empty one.
    fc::log::info("t", std::string(c.line_bytes - 33, 'm'));
    fc::log::install(std::nullopt);
    auto size = fs::file_size(file);
    if (c.restarted) {
      EXPECT_EQ(size, c.line_bytes) << c.existing;
      // A new file opens with the bracket of the date; the old content would open with 'x'.
      EXPECT_EQ(fc::read_file(file).value().front(), '[');
    } else {
      EXPECT_EQ(size, c.existing + c.line_bytes) << c.existing;
    }
    // Restarting must not leave a renamed copy of the old file in the folder.
    for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), fc::log::kFileName);
  }
  fc::log::set_stdout(true);
}

TEST(LogRotation, AOversizedFileLeftBehindIsRestartedAtTheFirstLine) {
  fc::test::TempDir dir;
  fs::path file = dir.path() / fc::log::kFileName;
  fc::test::write_file(file, std::string(2'100'000, 'x'));
  fc::log::set_stdout(false);
  fc::log::install(dir.path());
  fc::log::info("t", "first");
  // The second line has to be appended: a log that still went by the old size would restart again
  // and leave one newline, not two.
  fc::log::info("t", "second");
  fc::log::install(std::nullopt);
  fc::log::set_stdout(true);
  std::string got = fc::read_file(file).value();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);
  EXPECT_NE(got.find("] first\n"), std::string::npos);
}
