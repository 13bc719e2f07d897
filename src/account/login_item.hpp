#pragma once
// Start at login, as start-up uses it.

namespace fc::shell {
class Host;
}

namespace fc::login_item {

// Moves a launch-at-login registration of the older per-user kind to the current one. Reports
// no failure; does nothing when there is nothing to migrate.
void migrate_legacy(shell::Host& app);

}  // namespace fc::login_item
