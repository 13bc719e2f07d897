/*
 * Answers page queries about idle time, the active window and a preview setting; thin commands
 * fetch the raw values and plain functions filter them.
 */
#include "app/system_info.hpp"

#include <cmath>
#include <cstdlib>

#include "commands/command.hpp"
#include "platform/desktop.hpp"
#include "shell/core/host.hpp"

namespace fc::system_info {

double sanitize_idle(double seconds) {
  // JSON numbers cannot express NaN or infinity, so both become 0, as does -3, while 12.5 passes
  // unchanged.
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return seconds;
}

std::optional<std::string> focused_window(shell::Host& app) {
  for (shell::Window* w : app.windows())
    if (w->focused() && w->visible()) return w->label();
  return std::nullopt;
}

std::optional<std::string> tray_preview(const char* env) {
  if (!env) return std::nullopt;
  std::string v(env);
  // Only the blank test ignores white space; a value such as " a " keeps its spaces.
  if (v.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return v;
}

namespace {

app::CommandResult idle_seconds_cmd(const app::Call& c) {
  // Without a host the answer is 0, not null, so the page still receives a number.
  double s = c.host ? shell::desktop_of(c.host->backend()).idle_seconds() : 0.0;
  return json(sanitize_idle(s));
}

app::CommandResult focused_window_cmd(const app::Call& c) {
  if (!c.host) return json(nullptr);
  auto label = focused_window(*c.host);
  return label ? json(*label) : json(nullptr);
}

app::CommandResult tray_preview_cmd(const app::Call&) {
  auto v = tray_preview(std::getenv("FC_TRAY_PREVIEW"));
  return v ? json(*v) : json(nullptr);
}

}  // namespace

FC_COMMANDS({{"idle_seconds", idle_seconds_cmd, app::kMain},
             {"focused_window", focused_window_cmd, app::kMain},
             {"tray_preview", tray_preview_cmd, app::kMain}});

}  // namespace fc::system_info
