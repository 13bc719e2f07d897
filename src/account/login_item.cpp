#include "account/login_item.hpp"

#include <sys/stat.h>

#include "account/uninstall.hpp"
#include "commands/command.hpp"
#include "platform/autostart.hpp"

namespace fc::login_item {

Result<bool> login_item_enabled() { return platform::autostart_enabled(); }

Status set(bool enabled) { return enabled ? platform::enable_autostart() : platform::disable_autostart(); }

bool present() {
  auto path = uninstall::login_item_path();
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0;
}

std::vector<std::string> remove_all() {
  // The plugin's disable; its answer is not a problem of the removal (the entry's own
  // removal that follows reports a file that stays).
  (void)platform::disable_autostart();
  return {};
}

void migrate_legacy(shell::Host&) {}

namespace {

app::CommandResult login_item_enabled_cmd(const app::Call&) {
  auto r = login_item_enabled();
  if (!r.ok()) return err(r.error());
  return json(r.value());
}

app::CommandResult set_login_item_cmd(const app::Call& call) {
  Status s = set(call.arg<bool>("enabled"));
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

}  // namespace

FC_COMMANDS({{"login_item_enabled", login_item_enabled_cmd, app::kBackground},
             {"set_login_item", set_login_item_cmd, app::kBackground}});

}  // namespace fc::login_item
