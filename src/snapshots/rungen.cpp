#include "snapshots/rungen.hpp"

#include <algorithm>

#include "commands/command.hpp"

namespace fc::snapshot {

std::atomic<uint64_t> RUN_GEN{0};
std::array<std::atomic<uint64_t>, 16> CANCELLED{};
std::mutex TASK_RUNS_MU;
std::vector<uint64_t> TASK_RUNS;
thread_local uint64_t MY_GEN = 0;
std::atomic<uint64_t> COPY_GEN{0};

namespace {

// A fresh generation whose CANCELLED slot no live run uses (registered runs and the running
// copy), so that marking one live run can never overwrite the mark of another one that is
// still stopping. Generations stay unique and increasing; some are passed over. With all 16
// slots live the next generation is taken as it comes. Caller holds TASK_RUNS_MU.
uint64_t take_gen_locked() {
  uint64_t copy = COPY_GEN.load(std::memory_order_acquire);
  uint32_t busy = 0;
  for (uint64_t t : TASK_RUNS) busy |= 1u << (t & 15);
  if (copy != 0) busy |= 1u << (copy & 15);
  for (int tries = 0;; ++tries) {
    uint64_t g = RUN_GEN.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (g == 0) continue;
    if (tries >= 16 || !(busy & (1u << (g & 15)))) return g;
  }
}

}  // namespace

uint64_t next_gen() {
  std::lock_guard lk(TASK_RUNS_MU);
  return take_gen_locked();
}

void mark_cancelled(uint64_t g) {
  if (g != 0) CANCELLED[g & 15].store(g, std::memory_order_seq_cst);
}

TaskRun begin_task_run() {
  uint64_t g;
  {
    std::lock_guard lk(TASK_RUNS_MU);
    g = take_gen_locked();
    TASK_RUNS.push_back(g);
  }
  MY_GEN = g;
  return TaskRun(g);
}

TaskRun::~TaskRun() {
  if (moved_) return;
  {
    std::lock_guard lk(TASK_RUNS_MU);
    TASK_RUNS.erase(std::remove(TASK_RUNS.begin(), TASK_RUNS.end(), gen_), TASK_RUNS.end());
  }
  MY_GEN = 0;
}

bool claim_copy_gen(uint64_t g) {
  std::lock_guard lk(TASK_RUNS_MU);
  uint64_t expected = 0;
  return COPY_GEN.compare_exchange_strong(expected, g, std::memory_order_acq_rel);
}

void release_copy_gen() { COPY_GEN.store(0, std::memory_order_release); }

void cancel_snapshot() {
  std::vector<uint64_t> live;
  {
    std::lock_guard lk(TASK_RUNS_MU);
    live = TASK_RUNS;
  }
  for (uint64_t g : live) mark_cancelled(g);
}

void cancel_backup_copy() {
  uint64_t g = COPY_GEN.load(std::memory_order_acquire);
  if (g != 0) CANCELLED[g & 15].store(g, std::memory_order_release);
}

namespace {
app::CommandResult cancel_snapshot_cmd(const app::Call&) {
  cancel_snapshot();
  return json(nullptr);
}
app::CommandResult cancel_backup_copy_cmd(const app::Call&) {
  cancel_backup_copy();
  return json(nullptr);
}
}  // namespace

FC_COMMANDS({{"cancel_snapshot", cancel_snapshot_cmd, app::kMain},
             {"cancel_backup_copy", cancel_backup_copy_cmd, app::kMain}});

}  // namespace fc::snapshot
