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

TEST(RunGen, LiveRunsNeverShareACancelSlot) {
  // A cancelled run that is still stopping keeps its mark however many runs start after it.
  TaskRun stopping = begin_task_run();
  mark_cancelled(stopping.gen());
  uint64_t g = next_gen();
  ASSERT_TRUE(claim_copy_gen(g));
  std::vector<uint64_t> seen;
  for (int i = 0; i < 40; ++i) {
    std::thread t([&] {
      TaskRun r = begin_task_run();
      seen.push_back(r.gen());
      cancel_snapshot();
    });
    t.join();
  }
  for (uint64_t s : seen) {
    EXPECT_NE(s & 15, stopping.gen() & 15);
    EXPECT_NE(s & 15, g & 15);
  }
  EXPECT_TRUE(cancelled());
  EXPECT_FALSE(is_cancelled(g));
  release_copy_gen();

  // Sixteen live runs take sixteen different slots.
  std::vector<TaskRun> live;
  uint32_t slots = 1u << (stopping.gen() & 15);
  for (int i = 0; i < 15; ++i) {
    live.push_back(begin_task_run());
    slots |= 1u << (live.back().gen() & 15);
  }
  EXPECT_EQ(slots, 0xffffu);
  MY_GEN = stopping.gen();
}
