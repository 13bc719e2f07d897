#pragma once
// A probe that reports file flags the test sets (the dataless and compressed flags Linux file
// systems do not have); attributes still go to the real file system.
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/file_probe.hpp"

namespace fc::test {

class FakeProbe : public platform::FileProbe {
 public:
  FakeProbe() { platform::set_probe(this); }
  ~FakeProbe() override { platform::set_probe(nullptr); }
  void set_flags(const std::string& path, uint32_t flags) {
    std::lock_guard lk(mu_);
    flags_[path] = flags;
  }
  bool reports_flags() const override { return true; }
  uint32_t flags(const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = flags_.find(path);
    return it == flags_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, uint32_t> flags_;
};

}  // namespace fc::test
