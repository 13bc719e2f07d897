/*
 * Finds a backend's desktop side by run-time cast, else answers one shared inert instance.
 */
#include "platform/desktop.hpp"

#include "shell/core/backend.hpp"

namespace fc::platform {

Desktop& desktop_of(shell::Backend& backend) {
  static Desktop inert;
  if (auto* d = dynamic_cast<Desktop*>(&backend)) return *d;
  return inert;
}

}  // namespace fc::platform
