/*
 * Turns the dispatcher's callback into a plain return value: the callback fills a promise, and the
 * caller blocks on its future, whichever thread answers.
 */
#include "support/invoke.hpp"

#include <future>

namespace fc::test {

Invoked invoke(const std::string& command, const json& args, std::string window) {
  app::Call c;
  c.command = command;
  c.args = args;
  c.window = std::move(window);
  std::promise<app::CommandResult> p;
  auto f = p.get_future();
  Invoked out;
  out.found = app::dispatch(std::move(c), [&](app::CommandResult r) { p.set_value(std::move(r)); });
  // A declined name is not waited for; its result stays the default null.
  if (out.found) out.result = f.get();
  if (out.result.ok()) out.result = app::answer_value(std::move(out.result).value());
  return out;
}

}  // namespace fc::test
