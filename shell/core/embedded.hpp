#pragma once
// The built front end, embedded into the program at build time (both pages, their scripts,
// styles and images).
#include "config/app_config.hpp"

namespace fc::shell {

config::Assets embedded_assets();

}  // namespace fc::shell
