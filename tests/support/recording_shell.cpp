/*
 * Plays the page's side of a real host: call() hands over a message, then drains the backend's
 * loop on the calling thread until deliver() has recorded an answer with the same id.
 */
#include "support/recording_shell.hpp"

#include <chrono>
#include <thread>

#include "commands/dispatcher.hpp"

namespace fc::test {

void RecordingBackend::deliver(const std::string& window, const std::string& text) {
  // Text that does not parse is kept as a JSON string, which answer_for passes over.
  auto j = parse_json(text);
  delivered.emplace_back(window, j ? *j : json(text));
}

void RecordingBackend::quit(int code) {
  quits.push_back(code);
  LoopBackend::quit(code);
}

json RecordingBackend::answer_for(const std::string& window, uint64_t id) const {
  for (const auto& [w, m] : delivered)
    if (w == window && m.is_object() && m.contains("id") && m["id"] == id) return m;
  return nullptr;
}

// Members initialise in declaration order, so the variables point into dir before the context is
// built.
RecordingShell::RecordingShell()
    : data_home("XDG_DATA_HOME", (dir / "data").string()),
      state_home("XDG_STATE_HOME", (dir / "state").string()),
      cache_home("XDG_CACHE_HOME", (dir / "cache").string()),
      ctx(config::build_app_context({})),
      host(backend, *ctx) {
  shell::install_plugins(host);
}

RecordingShell::~RecordingShell() { app::wait_background_idle(); }

json RecordingShell::call(const std::string& window, const std::string& cmd, const json& args) {
  uint64_t id = next_id++;
  host.handle_page_message(window, dump_compact(json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  // Gives up with null after 2000 rounds, at least two seconds.
  for (int i = 0; i < 2000; ++i) {
    backend.drain();
    json a = backend.answer_for(window, id);
    if (!a.is_null()) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

}  // namespace fc::test
