/*
 * Checks the counted keep-awake hold: the first begin starts an activity and an inhibitor child,
 * further begins only add to the count, and the last end releases both. Two tests use a fake
 * system that writes what it is asked to do into a log. The others start real processes, steering
 * through PATH which systemd-inhibit is found, if any.
 */
#include "power/power.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/invoke.hpp"
#include "support/tempdir.hpp"

using namespace fc;

namespace {

// Kept apart from FakeSystem because that object is handed over to the power code, while the test
// still needs to read the counters and flip the switches.
struct FakeLog {
  int activities = 0, ended = 0, spawns = 0, kills = 0;
  bool alive = false;
  bool fail_spawn = false;
};

class FakeSystem : public platform::KeepAwakeSystem {
 public:
  explicit FakeSystem(FakeLog* log) : log_(log) {}
  std::optional<uint64_t> begin_activity(const std::string& reason) override {
    EXPECT_EQ(reason, "Reading or copying a drive");
    return ++log_->activities;
  }
  void end_activity(uint64_t) override { ++log_->ended; }
  Result<pid_t> spawn_child() override {
    if (log_->fail_spawn) return err("systemd-inhibit: No such file or directory (os error 2)");
    ++log_->spawns;
    log_->alive = true;
    // Made-up ids, 1001 and then 1002. They are never signalled, as kill_child only changes the
    // log.
    return static_cast<pid_t>(1000 + log_->spawns);
  }
  bool child_running(pid_t) override { return log_->alive; }
  void kill_child(pid_t) override {
    ++log_->kills;
    log_->alive = false;
  }

 private:
  FakeLog* log_;
};

class Power : public ::testing::Test {
 protected:
  void TearDown() override {
    while (power::detail::count() > 0) power::power_assert_end();
    power::detail::set_system(nullptr);
  }
};

// Signal 0 only asks whether the process exists. A zombie still does, so true means it was also
// reaped. Waits about 2 seconds at most.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST_F(Power, HoldsAreCountedAndTheLastEndReleases) {
  FakeLog log;
  power::detail::set_system(std::make_unique<FakeSystem>(&log));
  power::power_assert_begin();
  power::power_assert_begin();
  // The second begin finds the child alive and starts nothing new.
  EXPECT_EQ(log.spawns, 1);
  EXPECT_EQ(log.activities, 1);
  power::power_assert_end();
  EXPECT_TRUE(power::is_held());
  EXPECT_EQ(log.kills, 0);
  power::power_assert_end();
  EXPECT_FALSE(power::is_held());
  EXPECT_EQ(log.kills, 1);
  EXPECT_EQ(log.ended, 1);
  power::power_assert_end();  // one end too many: harmless
  EXPECT_EQ(power::detail::count(), 0u);
  EXPECT_EQ(log.kills, 1);
}

TEST_F(Power, ADeadChildIsRestartedAndAFailedSpawnKeepsTheHold) {
  FakeLog log;
  power::detail::set_system(std::make_unique<FakeSystem>(&log));
  power::power_assert_begin();
  // The next begin must notice this and spawn again, while the count goes on to 2.
  log.alive = false;  // killed from outside
  power::power_assert_begin();
  EXPECT_EQ(log.spawns, 2);
  EXPECT_EQ(power::detail::count(), 2u);
  power::power_assert_end();
  power::power_assert_end();

  log.fail_spawn = true;
  power::power_assert_begin();
  // The hold counts even though no child could be started.
  EXPECT_TRUE(power::is_held());
  EXPECT_FALSE(power::detail::child_pid());
  log.fail_spawn = false;
  power::power_assert_begin();  // tries the child again
  EXPECT_TRUE(power::detail::child_pid());
}

TEST_F(Power, CommandsHoldARealInhibitorChild) {
  fc::test::TempDir tmp;
  // The folder of fakes comes first, so its tool is found before an installed one.
  std::string path = std::string(FC_TEST_DIR) + "/fakes/snapshots:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  fc::test::ScopedEnv env_path("PATH", path);
  fc::test::ScopedEnv env_log("FAKE_INHIBIT_LOG", (tmp / "inhibit.log").string());
  ASSERT_TRUE(fc::test::invoke("power_assert_begin").result.ok());
  auto pid = power::detail::child_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(*pid, 0), 0);
  std::string first;
  // The child writes its log in its own time, so the test polls for up to about 2 seconds.
  for (int i = 0; i < 400 && first.empty(); ++i) {
    std::ifstream in(tmp / "inhibit.log");
    std::getline(in, first);
    if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(first, "--what=idle:sleep");
  ASSERT_TRUE(fc::test::invoke("power_assert_begin").result.ok());
  EXPECT_EQ(power::detail::child_pid(), pid);

  // Killed from outside: the next begin starts a new one.
  ::kill(-*pid, SIGKILL);
  // Waits until the killed child has ended and reaps it here if nobody else has.
  for (int i = 0; i < 200 && ::waitpid(*pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fc::test::invoke("power_assert_begin").result.ok());
  auto second = power::detail::child_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *pid);

  // Three ends match the three begins above, so only the last one stops the child.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fc::test::invoke("power_assert_end").result.ok());
  EXPECT_FALSE(power::detail::child_pid());
  EXPECT_TRUE(process_gone(*second));
}

TEST_F(Power, MissingToolOnlyWarns) {
  fc::test::ScopedEnv env_path("PATH", "/nonexistent");
  power::power_assert_begin();
  EXPECT_TRUE(power::is_held());
  EXPECT_FALSE(power::detail::child_pid());
  power::power_assert_end();
  EXPECT_FALSE(power::is_held());
}

TEST_F(Power, AnInhibitorThatGivesUpAtOnceIsAFailedStart) {
  fc::test::TempDir tmp;
  fc::test::write_file(tmp / "systemd-inhibit", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  // Without the execute permission the script could not be started at all, which is a different
  // failure.
  std::filesystem::permissions(tmp / "systemd-inhibit", std::filesystem::perms::owner_all);
  fc::test::ScopedEnv env_path("PATH", tmp.str() + ":/usr/bin:/bin");
  auto sys = platform::make_linux_keep_awake();
  // Called directly to see the error text; through power_assert_begin only the missing child
  // shows.
  auto r = sys->spawn_child();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "systemd-inhibit exited with status 1 (is logind running?)");
  power::power_assert_begin();
  EXPECT_TRUE(power::is_held());
  EXPECT_FALSE(power::detail::child_pid());
}
