// The commands the dispatcher serves itself: quitting, the notification permission, and the
// developer hooks (inert in this build).
#include <cstdint>

#include "commands/command.hpp"
#include "app/lifecycle.hpp"
#include "app/system_notify.hpp"
#include "shell/core/host.hpp"

namespace fc::app {
namespace {

// The flag is set before the host is asked to exit, so code that runs during the exit already sees
// it. Without a host only the flag changes, and the answer is null either way.
CommandResult quit_app(const Call& c) {
  QUITTING = true;
  if (c.host) c.host->exit(0);
  return json(nullptr);
}

CommandResult dev_log(const Call& c) {
  (void)c.arg<std::string>("line");
  return json(nullptr);
}

CommandResult dev_hash_delay(const Call& c) {
  (void)c.arg<uint64_t>("ms");
  return json(nullptr);
}

// Only looks the permission up and answers with its name; it does not ask the user.
CommandResult notification_permission(const Call&) {
  return json(system_notify::permission_name(system_notify::notification_permission()));
}

// Success answers null, not the resulting permission, which a caller gets from
// notification_permission.
CommandResult request_notification_permission(const Call&) {
  Status s = system_notify::request_notification_permission();
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

}  // namespace

// These five are registered as main commands, matching their M entries in command_table.cpp.
FC_COMMANDS({{"quit_app", quit_app, app::kMain},
             {"dev_log", dev_log, app::kMain},
             {"dev_hash_delay", dev_hash_delay, app::kMain},
             {"notification_permission", notification_permission, app::kMain},
             {"request_notification_permission", request_notification_permission, app::kMain}});

}  // namespace fc::app
