#pragma once
// The one cancellation scheme of every long native run. A run is a generation number taken
// from RUN_GEN; cancelling marks the generation in the 16-slot CANCELLED table; work loops
// test the mark through their thread's MY_GEN. Cancellation is never an error: a run that
// sees the mark returns what it has with its `cancelled` flag set.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace fc::snapshot {

extern std::atomic<uint64_t> RUN_GEN;
extern std::array<std::atomic<uint64_t>, 16> CANCELLED;
extern std::mutex TASK_RUNS_MU;
extern std::vector<uint64_t> TASK_RUNS;  // live snapshot, verify, MHL and local-scan runs
extern thread_local uint64_t MY_GEN;
// Generation of the running backup copy or restore; 0 when none runs.
extern std::atomic<uint64_t> COPY_GEN;

// A fresh generation (never 0) whose cancel slot no live run (registered, or holding
// COPY_GEN) shares; does not register or set MY_GEN.
uint64_t next_gen();

// True when run g has been marked. g == 0 is never cancelled.
inline bool is_cancelled(uint64_t g) { return g != 0 && CANCELLED[g & 15].load(std::memory_order_seq_cst) == g; }
// The calling thread's run is cancelled.
inline bool cancelled() { return is_cancelled(MY_GEN); }

// Marks run g as cancelled.
void mark_cancelled(uint64_t g);

// The token of one registered run. Created on the command's own thread, which it stamps with
// the generation; dropping it unregisters the run and resets that thread's MY_GEN to 0.
class TaskRun {
 public:
  TaskRun(TaskRun&& o) noexcept : gen_(o.gen_) {
    o.gen_ = 0;
    o.moved_ = true;
  }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;
  TaskRun& operator=(TaskRun&&) = delete;
  ~TaskRun();
  uint64_t gen() const { return gen_; }

 private:
  friend TaskRun begin_task_run();
  explicit TaskRun(uint64_t g) : gen_(g) {}
  uint64_t gen_;
  bool moved_ = false;
};

TaskRun begin_task_run();

// Claims COPY_GEN for generation g (compare-and-swap from 0); false when a copy or restore runs.
bool claim_copy_gen(uint64_t g);
// Releases COPY_GEN (store 0, release ordering).
void release_copy_gen();

// Marks every live registered run (the command cancel_snapshot).
void cancel_snapshot();
// Marks the running copy or restore (the command cancel_backup_copy).
void cancel_backup_copy();

}  // namespace fc::snapshot
