#include "common/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>

namespace fc {

// Every pool's lock is held across fork(), so the child finds each pool consistent; the child
// then forgets the parent's threads (their objects are left unjoined, as nothing can join a
// thread that is not there) and its queued tasks.
struct TaskPool::ForkHooks {
  std::mutex mu;
  std::vector<TaskPool*> pools;

  static ForkHooks& get() {
    static ForkHooks* h = [] {
      auto* made = new ForkHooks();
      ::pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *h;
  }
  static void prepare() {
    auto& h = get();
    h.mu.lock();
    for (TaskPool* p : h.pools) p->mu_.lock();
  }
  static void parent() {
    auto& h = get();
    for (TaskPool* p : h.pools) p->mu_.unlock();
    h.mu.unlock();
  }
  static void child() {
    auto& h = get();
    for (TaskPool* p : h.pools) {
      new std::vector<std::thread>(std::move(p->threads_));  // left alone on purpose
      p->threads_.clear();
      p->queue_.clear();
      p->idle_ = 0;
      new (&p->cv_) std::condition_variable();  // the parent's waiters are not here
      p->mu_.unlock();
    }
    h.mu.unlock();
  }
};

TaskPool::TaskPool(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {
  auto& h = ForkHooks::get();
  std::lock_guard lk(h.mu);
  h.pools.push_back(this);
}

TaskPool::~TaskPool() {
  {
    auto& h = ForkHooks::get();
    std::lock_guard lk(h.mu);
    h.pools.erase(std::remove(h.pools.begin(), h.pools.end(), this), h.pools.end());
  }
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
