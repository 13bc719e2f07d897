// The bounded worker pool of the cloud stills commands (included by thumbstore.hpp).
#include <atomic>
#include <exception>
#include <thread>

namespace fc::thumbstore {

template <class Item, class Out>
std::vector<Out> run_bounded(const std::vector<Item>& items, const std::function<Out(const Item&)>& work) {
  std::vector<Out> results(items.size());
  if (items.empty()) return results;
  PermitGuard guard(take_permits(items.size()));
  std::atomic<size_t> next{0};
  std::mutex fail_mu;
  std::exception_ptr failure;
  auto worker = [&] {
    try {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= items.size()) break;
        // Each slot is written by exactly one worker and read only after every worker joined.
        results[i] = work(items[i]);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lk(fail_mu);
      if (!failure) failure = std::current_exception();
      next.store(items.size());
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(guard.count());
    try {
      for (size_t t = 0; t < guard.count(); ++t) threads.emplace_back(worker);
    } catch (...) {
      std::lock_guard<std::mutex> lk(fail_mu);
      if (!failure) failure = std::current_exception();
      next.store(items.size());
    }
  }  // joins every worker
  if (failure) std::rethrow_exception(failure);
  return results;
}

}  // namespace fc::thumbstore
