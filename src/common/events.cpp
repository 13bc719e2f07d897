/*
 * Keeps one process-wide sink; emit copies its pointer under the lock and calls it unlocked, so a
 * sink may itself call set_sink.
 */
#include "common/events.hpp"

#include <memory>
#include <mutex>

namespace fc::events {
namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lk(g_mu);
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void emit(std::string_view name, const json& payload) {
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lk(g_mu);
    s = g_sink;
  }
  if (s) (*s)(name, payload);
}

}  // namespace fc::events
