#pragma once
// The backends built into this program, and the choice among them at start-up. Each backend
// registers itself from its own source file:
//   static fc::shell::BackendRegistrar reg({"gtk", 10, has_display, make_gtk});
// The headless backend is always there and always usable.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/backend.hpp"

namespace fc::shell {

struct BackendFactory {
  std::string name;
  int priority = 0;              // the highest usable one is chosen
  std::function<bool()> usable;  // e.g. a display is present
  std::function<std::unique_ptr<Backend>()> make;
};

struct BackendRegistrar {
  explicit BackendRegistrar(BackendFactory f);
};

// $FC_SHELL names the backend when set ("headless", "gtk"); otherwise the usable backend of
// the highest priority. Null when the named one is not built in.
//
// The desktop backend is a module of its own ("fennel-crag-<name>.so" in the "lib" folder
// beside the program's folder, or in $FC_SHELL_MODULE_DIR), loaded here only when it may be
// picked: when $FC_SHELL names it, or names nothing and a display is there. A program that
// never calls make_backend (fc-invoke, the tests) never loads it.
std::unique_ptr<Backend> make_backend();

// Whether this build made the module of a backend, and where it is looked for.
bool backend_module_built(std::string_view name);
std::filesystem::path backend_module_path(std::string_view name);

}  // namespace fc::shell
