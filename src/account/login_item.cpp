// Nothing of the older kind is ever registered by this build, so there is nothing to migrate.
#include "account/login_item.hpp"

namespace fc::login_item {

[[gnu::weak]] void migrate_legacy(shell::Host&) {}

}  // namespace fc::login_item
