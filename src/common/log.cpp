#include "common/log.hpp"

#include <iostream>
#include <mutex>

namespace fc::log {

// Minimal facade until the rotating file sink is installed; write() keeps the line format.
namespace {
std::mutex g_mu;

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}
}  // namespace

void install(const std::optional<std::filesystem::path>&) {}

void write(Level level, std::string_view target, std::string_view message) {
  if (level > Level::Info) return;
  std::lock_guard lk(g_mu);
  std::cout << "[" << target << "][" << level_name(level) << "] " << message << std::endl;
}

}  // namespace fc::log
