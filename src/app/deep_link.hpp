#pragma once
// Links of the app's URL scheme on the Linux desktop: the desktop entry that makes the agent
// the scheme's handler, and the single-instance channel by which a second copy of the program
// hands its link (or a plain second launch) to the agent already running for this user.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "config/app_config.hpp"

namespace fc::shell {
class Host;
}

namespace fc::app::deep_link {

inline constexpr const char* kScheme = "fennelcrag";
inline constexpr const char* kEvent = "deep-link://new-url";
inline constexpr const char* kDesktopFile = config::kDesktopFile;
inline constexpr const char* kMimeType = config::kSchemeMimeType;
// The longest link the channel takes, in bytes.
inline constexpr size_t kMaxLinkBytes = 4096;

// A link of the app's scheme: "fennelcrag:" (scheme in any case) followed by at most
// kMaxLinkBytes bytes in all, with no control characters or spaces and valid as text.
bool is_app_link(std::string_view text);

// The channel's socket: "agent.sock" in the app's state folder; nullopt without a home.
std::optional<std::filesystem::path> channel_path();

// ---- the second copy's side ----
enum class Handoff {
  NoAgent,    // nothing listens: this copy is the agent
  Delivered,  // the running agent took the link (or the plain launch)
  Refused,    // an agent listens but refused or did not answer in time
};
// Hands `link` (nullopt: a plain second launch) to the agent listening at `socket`.
Handoff hand_to_running(const std::filesystem::path& socket, const std::optional<std::string>& link,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// ---- the running agent's side ----
// Serves the channel on its own thread: each connection sends one line, either a link of the
// app's scheme or an empty line (a plain second launch), and is answered "ok" or "refused".
// Only peers of this user are heard. Stopped and its socket removed when destroyed.
class Listener {
 public:
  using Handler = std::function<void(const std::optional<std::string>& link)>;
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Fails when another agent already serves `socket`, or the socket cannot be made.
  Status start(const std::filesystem::path& socket, Handler on_message);
  void stop();

 private:
  void serve();
  std::filesystem::path path_;
  Handler handler_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The link the program was started with, kept by the process entry for the agent's set-up.
void set_launch_link(std::optional<std::string> link);

// At set-up: serves the channel for the life of the program (links become "deep-link://new-url"
// events with the one-link list on the host's bus; a plain second launch shows the popover),
// delivers the launch link, and makes sure this program is the scheme's desktop handler.
// Failures are logged, never fatal.
void install(shell::Host& app);

// ---- desktop registration ----
// The desktop entry that runs `program` with the link.
std::string desktop_entry(const std::string& program);
// mimeapps.list text with this app as the scheme's default handler; nullopt when it already is.
std::optional<std::string> with_default_handler(std::string_view mimeapps);
// Writes the entry into `data_home`/applications and the default into `config_home`/mimeapps.list
// where either is missing or differs; true when anything was written.
Result<bool> register_handler(const std::string& program, const std::filesystem::path& data_home,
                              const std::filesystem::path& config_home);

}  // namespace fc::app::deep_link
