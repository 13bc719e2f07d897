// The application's link with the shell: the pages' app commands go to the dispatcher, and a
// page that goes away gives up its keep-awake holds.
#include "commands/dispatcher.hpp"
#include "power/power.hpp"
#include "shell/core/host.hpp"

namespace fc::app {

namespace {

bool dispatch_page_call(shell::AppCall in, shell::AppAnswer answer) {
  Call call;
  call.command = std::move(in.command);
  call.args = std::move(in.args);
  call.bytes_payload = in.bytes_payload;
  call.window = std::move(in.window);
  call.host = in.host;
  return dispatch(std::move(call), std::move(answer));
}

void page_gone(const std::string& window) { (void)power::release_window_holds(window); }

const shell::AppLinkRegistrar g_link(shell::AppLink{dispatch_page_call, page_gone});

}  // namespace

}  // namespace fc::app
