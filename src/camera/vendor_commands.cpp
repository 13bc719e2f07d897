// The camera RAW kits this build knows, for the pages.
#include "bridges/vendor_libs.hpp"
#include "commands/command.hpp"

namespace fc::vendor_libs {

namespace {

app::CommandResult compiled_vendor_backends_cmd(const app::Call&) {
  json arr = json::array();
  for (const char* b : kBackends) arr.push_back(b);
  return arr;
}

}  // namespace

FC_COMMANDS({{"compiled_vendor_backends", compiled_vendor_backends_cmd, app::kMain}});

}  // namespace fc::vendor_libs
