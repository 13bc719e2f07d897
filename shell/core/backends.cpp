/*
 * Collects the backend factories that register themselves and picks one at start-up. make_backend
 * first loads the desktop module if this run may use it, because loading is what adds its factory,
 * and then chooses from a copy of the list.
 */
#include "shell/core/backends.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/log.hpp"

#ifndef FC_SHELL_MODULES
#define FC_SHELL_MODULES ""
#endif

namespace fc::shell {

namespace {
std::mutex& mu() {
  // Function-local statics exist by their first use, so a registrar may run during static
  // initialisation of another source file, whatever the order.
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

bool backend_module_built(std::string_view name) {
  std::string_view built = FC_SHELL_MODULES;
  while (!built.empty()) {
    // The list is separated by single spaces and matched by whole words: in "gtk other", "gt"
    // finds nothing.
    size_t sp = built.find(' ');
    if (built.substr(0, sp) == name) return true;
    if (sp == std::string_view::npos) break;
    built.remove_prefix(sp + 1);
  }
  return false;
}

std::filesystem::path backend_module_path(std::string_view name) {
  if (const char* dir = std::getenv("FC_SHELL_MODULE_DIR"); dir && *dir)
    return std::filesystem::path(dir) / ("fennel-crag-" + std::string(name) + ".so");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Two steps up from the program file: "/opt/x/bin/prog" looks in "/opt/x/lib".
  return exe.parent_path().parent_path() / "lib" / ("fennel-crag-" + std::string(name) + ".so");
}

namespace {

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

// Loads the desktop backend's module, once, when this run may pick it: it is named, or none is
// named and there is a display. Its backend registers itself as it loads.
void load_backend_modules(const char* forced) {
  static std::once_flag once;
  std::call_once(once, [forced] {
    if (!backend_module_built("gtk")) return;
    // An empty $FC_SHELL counts as unset, so the display decides.
    if (forced && *forced ? std::string_view(forced) != "gtk" : !has_display()) return;
    const auto path = backend_module_path("gtk");
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
      const char* why = dlerror();
      log::warn(log::kApp, "[shell] the desktop shell could not be loaded: " + std::string(why ? why : path.string()));
    }
  });
}

}  // namespace

std::unique_ptr<Backend> make_backend() {
  const char* forced = std::getenv("FC_SHELL");
  // Must come before the lock below: registrars in the module take the same mutex, which is not
  // recursive.
  load_backend_modules(forced);
  std::vector<BackendFactory> all;
  {
    std::lock_guard lk(mu());
    all = factories();
  }
  const BackendFactory* best = nullptr;
  for (const auto& f : all) {
    if (forced && *forced) {
      // A backend asked for by name is made without consulting `usable`.
      if (f.name == forced) return f.make();
      continue;
    }
    if (f.usable && !f.usable()) continue;
    // On equal priority the one registered first stays.
    if (!best || f.priority > best->priority) best = &f;
  }
  return best ? best->make() : nullptr;
}

}  // namespace fc::shell
