#include <gtest/gtest.h>

#include <thread>

#include "snapshots/rungen.hpp"

using namespace fc::snapshot;

TEST(RunGen, CancelSnapshotMarksLiveRunsOnly) {
  EXPECT_FALSE(is_cancelled(0));
  uint64_t a = 0, b = 0;
  {
    TaskRun r1 = begin_task_run();
    a = r1.gen();
    EXPECT_EQ(MY_GEN, a);
    std::thread t([&] {
      TaskRun r2 = begin_task_run();
      b = r2.gen();
      cancel_snapshot();
      EXPECT_TRUE(cancelled());
    });
    t.join();
    EXPECT_TRUE(cancelled());
  }
  EXPECT_EQ(MY_GEN, 0u);
  EXPECT_TRUE(is_cancelled(a));
  EXPECT_TRUE(is_cancelled(b));
  TaskRun later = begin_task_run();
  EXPECT_FALSE(cancelled());
}

TEST(RunGen, SharedSlotDoesNotCancelANewerRun) {
  uint64_t old = next_gen();
  mark_cancelled(old);
  uint64_t g = 0;
  while ((g = next_gen()) % 16 != old % 16) {
  }
  EXPECT_FALSE(is_cancelled(g));
}

TEST(RunGen, BackupCancelOnlyReachesTheClaimedCopy) {
  cancel_backup_copy();  // nothing runs: nothing changes
  uint64_t g = next_gen();
  ASSERT_TRUE(claim_copy_gen(g));
  EXPECT_FALSE(claim_copy_gen(next_gen()));
  TaskRun snap = begin_task_run();
  cancel_backup_copy();
  EXPECT_TRUE(is_cancelled(g));
  EXPECT_FALSE(cancelled());
  release_copy_gen();
  EXPECT_EQ(COPY_GEN.load(), 0u);
}
