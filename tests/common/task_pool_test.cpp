#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

TEST(TaskPool, StartsAThreadOnlyWhenNoneIsIdle) {
  fc::TaskPool pool(8);
  EXPECT_EQ(pool.threads(), 0u);
  // One task after another: the first thread takes each.
  for (int i = 0; i < 10; ++i) {
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    ran.get_future().wait();
    // The thread goes back to waiting right after the task; give it that moment.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(TaskPool, RunsUpToItsCapAtOnceAndQueuesTheRest) {
  fc::TaskPool pool(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 7; ++i) {
    pool.post([&] {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  }
  for (int k = 0; k < 2000 && running.load() < 3; ++k) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(pool.threads(), 3u);
  release.set_value();
  for (int k = 0; k < 5000 && done.load() < 7; ++k) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(peak.load(), 3);
}

TEST(TaskPool, AForkedChildRunsItsTasksOnThreadsOfItsOwn) {
  fc::TaskPool pool(4);
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  ran.get_future().wait();  // the parent's thread now waits, idle, for the next task
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::promise<void> in_child;
    auto f = in_child.get_future();
    pool.post([&] { in_child.set_value(); });
    ::_exit(f.wait_for(10s) == std::future_status::ready ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the task posted in the child never ran";
  // The parent's pool goes on as before.
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
