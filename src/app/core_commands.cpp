// The developer hooks served by the dispatcher itself; inert in this build.
#include <cstdint>

#include "app/command.hpp"

namespace fc::app {
namespace {

CommandResult dev_log(const Call& c) {
  (void)c.arg<std::string>("line");
  return json(nullptr);
}

CommandResult dev_hash_delay(const Call& c) {
  (void)c.arg<uint64_t>("ms");
  return json(nullptr);
}

}  // namespace

FC_COMMANDS({{"dev_log", dev_log}, {"dev_hash_delay", dev_hash_delay}});

}  // namespace fc::app
