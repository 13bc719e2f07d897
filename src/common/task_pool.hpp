#pragma once
// A pool of at most `max_threads` threads that starts a thread only when a task is posted and
// no started thread is idle, so a process that runs one task pays for one thread. Started
// threads stay and wait for further tasks. Destruction lets the running tasks finish, drops
// the tasks still queued and joins every thread. A child made by fork() starts with an empty
// pool of its own (the parent's threads do not exist there, and its queued tasks stay the
// parent's), so a task posted in the child runs on a thread the child starts.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fc {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Threads started so far.
  size_t threads() const;

 private:
  void run();
  struct ForkHooks;

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace fc
