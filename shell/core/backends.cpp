#include "shell/core/backends.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace fc::shell {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::vector<BackendFactory>& factories() {
  static std::vector<BackendFactory> f;
  return f;
}
}  // namespace

BackendRegistrar::BackendRegistrar(BackendFactory f) {
  std::lock_guard lk(mu());
  factories().push_back(std::move(f));
}

std::unique_ptr<Backend> make_backend() {
  std::vector<BackendFactory> all;
  {
    std::lock_guard lk(mu());
    all = factories();
  }
  const char* forced = std::getenv("FC_SHELL");
  const BackendFactory* best = nullptr;
  for (const auto& f : all) {
    if (forced && *forced) {
      if (f.name == forced) return f.make();
      continue;
    }
    if (f.usable && !f.usable()) continue;
    if (!best || f.priority > best->priority) best = &f;
  }
  return best ? best->make() : nullptr;
}

}  // namespace fc::shell
