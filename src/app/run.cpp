#include "app/run.hpp"

#include <cstdio>

#include "app/lifecycle.hpp"
#include "common/app_dirs.hpp"
#include "common/events.hpp"
#include "common/log.hpp"
#include "config/app_config.hpp"
#include "shell/core/embedded.hpp"
#include "shell/core/host.hpp"
#include "shell/core/backends.hpp"

namespace fc::app {

int run() {
  // 1. The logger, before any other facility.
  log::install(dirs::app_log_dir());

  // 4. The application context, on its own thread with an 8 MiB stack.
  auto ctx = build_context_on_thread([] { return config::build_app_context(shell::embedded_assets()); });
  if (!ctx) return kContextFailureStatus;

  // 5. The shell: a desktop backend where one is built in and a display is present, else the
  // headless one, which serves both pages on loopback.
  std::unique_ptr<shell::Backend> chosen = shell::make_backend();
  if (!chosen) {
    std::fprintf(stderr, "fennel-crag: the shell named by FC_SHELL is not part of this build or cannot start here\n");
    return 1;
  }
  shell::Backend& backend = *chosen;
  shell::Host host(backend, *ctx);
  // 2-3. The shell's facilities, then the set-up step, the handlers and the dispatcher
  // (the host routes every app command of both pages to it).
  shell::install_plugins(host);
  install_handlers(host);
  events::set_sink([&host](std::string_view name, const json& payload) { host.emit(name, payload); });
  host.create_configured_windows();
  if (Status s = backend.attach(host); !s.ok()) {
    log::error(log::kApp, "the shell could not start: " + s.error());
    std::fprintf(stderr, "fennel-crag: the shell could not start: %s\n", s.error().c_str());
    return 1;
  }
  // 6. The run loop on the main thread.
  int code = host.run();
  events::set_sink(nullptr);
  return code;
}

}  // namespace fc::app
