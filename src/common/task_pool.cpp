#include "common/task_pool.hpp"

namespace fc {

TaskPool::TaskPool(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stop_) return;
  queue_.push_back(std::move(task));
  // A queued task that no idle thread will take starts a thread of its own, up to the cap.
  if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { run(); });
  else cv_.notify_one();
}

size_t TaskPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void TaskPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (stop_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // what the task holds is released outside the lock
    lk.lock();
  }
}

}  // namespace fc
