#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fc::drives::detail {

template <class T>
std::vector<std::optional<T>> run_all(std::vector<std::function<std::optional<T>()>> jobs,
                                      std::chrono::milliseconds deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<T>> results;
    std::vector<bool> done;
    size_t remaining = 0;
  };
  auto sh = std::make_shared<Shared>();
  sh->results.resize(jobs.size());
  sh->done.assign(jobs.size(), false);
  sh->remaining = jobs.size();
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::thread([sh, i, job = std::move(jobs[i])]() {
      std::optional<T> r;
      try {
        r = job();
      } catch (...) {
        r.reset();
      }
      std::lock_guard lk(sh->mu);
      sh->results[i] = std::move(r);
      sh->done[i] = true;
      if (--sh->remaining == 0) sh->cv.notify_all();
    }).detach();
  }
  std::unique_lock lk(sh->mu);
  sh->cv.wait_for(lk, deadline, [&] { return sh->remaining == 0; });
  std::vector<std::optional<T>> out(sh->results.size());
  for (size_t i = 0; i < out.size(); ++i)
    if (sh->done[i]) out[i] = sh->results[i];
  return out;
}

}  // namespace fc::drives::detail
