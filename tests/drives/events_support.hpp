#pragma once
// Collects the events sent to the pages while a test runs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/events.hpp"

namespace fc::test {

class EventLog {
 public:
  EventLog() {
    events::set_sink([this](std::string_view name, const json& payload) {
      std::lock_guard lk(mu_);
      seen_.push_back({std::string(name), payload});
      cv_.notify_all();
    });
  }
  ~EventLog() { events::set_sink(nullptr); }

  struct Seen {
    std::string name;
    json payload;
  };

  // Waits until an event named `name` (with `payload`, when given) has arrived.
  bool wait_for(const std::string& name, const json* payload, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_locked(name, payload) > 0; });
  }
  size_t count(const std::string& name, const json* payload = nullptr) {
    std::lock_guard lk(mu_);
    return count_locked(name, payload);
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  size_t count_locked(const std::string& name, const json* payload) {
    size_t n = 0;
    for (const auto& s : seen_)
      if (s.name == name && (!payload || s.payload == *payload)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

}  // namespace fc::test
