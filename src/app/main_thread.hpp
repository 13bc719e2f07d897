#pragma once
// Runs a step on the shell's main loop and waits for its answer, from any thread. On the
// main loop itself the step runs at once.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "shell/core/host.hpp"

namespace fc::app {

// The step's value, or none when it could not be posted or did not answer within `limit`.
template <class F>
auto on_main(shell::Host& app, F fn, std::chrono::milliseconds limit = std::chrono::seconds(2))
    -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (app.on_main_thread()) return fn();
  auto slot = std::make_shared<std::promise<R>>();
  auto answer = slot->get_future();
  if (!app.poster()->post([slot, fn = std::move(fn)]() mutable { slot->set_value(fn()); })) return std::nullopt;
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace fc::app

namespace fc::app {

// The same through a poster, for threads that may outlive the host.
template <class F>
auto post_and_wait(const std::shared_ptr<shell::Host::Poster>& poster, F fn,
                   std::chrono::milliseconds limit = std::chrono::seconds(2))
    -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto slot = std::make_shared<std::promise<R>>();
  auto answer = slot->get_future();
  if (!poster->post([slot, fn = std::move(fn)]() mutable { slot->set_value(fn()); })) return std::nullopt;
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace fc::app
