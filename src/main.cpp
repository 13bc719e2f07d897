// The agent's process entry. Its one optional argument is a link of the app's scheme, as the
// desktop passes it: when an agent already runs for this user, the link (or a plain launch)
// is handed to it and this copy ends; otherwise the link is kept for the agent's set-up.
// Environment the camera decoders read is settled here, before any thread exists.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/deep_link.hpp"
#include "app/lifecycle.hpp"
#include "app/run.hpp"
#include "shell/core/host.hpp"
#include "shell/core/updater.hpp"

int main(int argc, char** argv) {
  (void)fc::shell::updater::program_path();  // where a restart after an update starts from
  namespace dl = fc::app::deep_link;
  std::optional<std::string> link;
  if (argc > 2 || (argc == 2 && !dl::is_app_link(argv[1]))) {
    std::fprintf(stderr, "fennel-crag: the only argument taken is a %s: link\n", dl::kScheme);
    return 2;
  }
  if (argc == 2) link = argv[1];
  if (auto socket = dl::channel_path()) {
    switch (dl::hand_to_running(*socket, link)) {
      case dl::Handoff::Delivered: return 0;
      case dl::Handoff::Refused:
        std::fprintf(stderr, "fennel-crag: the running agent did not take the %s\n", link ? "link" : "launch");
        return 1;
      case dl::Handoff::NoAgent: break;
    }
  }
  dl::set_launch_link(std::move(link));

  (void)fc::app::decide_canon_luts_dir();
  int code = fc::app::run();
  std::fflush(stdout);
  std::fflush(stderr);
  if (code == fc::shell::Host::kRestartCode) {
    // The updater's restart: the same program starts afresh in this process.
    // After an update the program's file holds the new version: start that file, not the
    // running image.
    char name[] = "fennel-crag";
    char* argv[] = {name, nullptr};
    const auto self = fc::shell::updater::program_path();
    if (!self.empty()) execv(self.c_str(), argv);
    execv("/proc/self/exe", argv);
    std::perror("fennel-crag: restart failed");
    std::_Exit(1);
  }
  // Background commands may still be running (a copy at Quit): end without waiting for them
  // or running static destructors under their feet.
  std::_Exit(code);
}
