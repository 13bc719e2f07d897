#pragma once
// The backends built into this program, and the choice among them at start-up. Each backend
// registers itself from its own source file:
//   static fc::shell::BackendRegistrar reg({"gtk", 10, has_display, make_gtk});
// The headless backend is always there and always usable.
#include <functional>
#include <memory>
#include <string>

#include "shell/core/backend.hpp"

namespace fc::shell {

struct BackendFactory {
  std::string name;
  int priority = 0;                     // the highest usable one is chosen
  std::function<bool()> usable;         // e.g. a display is present
  std::function<std::unique_ptr<Backend>()> make;
};

struct BackendRegistrar {
  explicit BackendRegistrar(BackendFactory f);
};

// $FC_SHELL names the backend when set ("headless", "gtk"); otherwise the usable backend of
// the highest priority. Null when the named one is not built in.
std::unique_ptr<Backend> make_backend();

}  // namespace fc::shell
