#pragma once
// What the desktop offers the app beyond the shell's window model: the status item's place on
// screen, the monitors, scripts in a page, the page's content process, raising a window, the
// front window of the session, the time since the last input and the accent colour. A backend
// that has a desktop (GTK) implements it; everywhere else `shell::desktop_of` (shell/core/backend.hpp) answers the
// inert implementation, whose answers are the documented "nothing known" values.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fc::shell {
class Window;
}  // namespace fc::shell

namespace fc::platform {

struct Rect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The front window of the session, as the focus guard classifies it.
struct FrontApp {
  bool readable = false;
  bool ours = false;       // the window belongs to this process
  std::string identifier;  // the application's identifier (its window class), empty when none
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The status item's rectangle as the panel reports it, in pixels; none when the panel gives
  // none. Main loop.
  virtual std::optional<Rect> status_item_rect() { return std::nullopt; }
  // Every monitor's bounds in pixels, in the system's order. Main loop.
  virtual std::vector<Rect> monitors() { return {}; }
  // The window's outer size in pixels. Main loop.
  virtual std::optional<std::array<uint32_t, 2>> outer_size(shell::Window&) { return std::nullopt; }
  // Evaluates a script in the window's page; an error when it cannot. Main loop.
  virtual Status eval_script(shell::Window&, const std::string& /*script*/) {
    return err("this shell cannot run scripts in a page");
  }
  // The page's web-content process id, when the web view tells it. Main loop.
  virtual std::optional<pid_t> web_process_id(shell::Window&) { return std::nullopt; }
  // Ends the page's web-content process through the web view (never by a bare process id,
  // which may have been reused); true when it was asked to end. Main loop.
  virtual bool terminate_web_process(shell::Window&) { return false; }
  // Pins the window to the desktop's dark appearance; true when it was set. Main loop.
  virtual bool pin_dark_appearance(shell::Window&) { return false; }
  // Orders the window to the front without activating the application. Main loop.
  virtual Status raise_window(shell::Window&) { return err("this shell cannot raise windows"); }
  // The front window of the session. Main loop.
  virtual FrontApp front_app() { return {}; }
  // Seconds since the last input event of the session; 0 when unknown. Any thread.
  virtual double idle_seconds() { return 0; }
  // The desktop's accent colour as sRGB components (may lie outside 0..1); none when the
  // desktop has none. Any thread.
  virtual std::optional<std::array<double, 3>> accent_rgb() { return std::nullopt; }
};

}  // namespace fc::platform
