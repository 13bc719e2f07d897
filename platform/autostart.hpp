#pragma once
// Start at login on the Linux desktop: one XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/co.fennelcrag.agent.desktop, that runs the agent program.
// Enabled means that entry is a regular file and does not say Hidden=true.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace fc::platform {

inline constexpr const char* kAutostartFile = "co.fennelcrag.agent.desktop";

// One argument of a desktop entry's Exec line: quoted where it needs to be, "%" doubled,
// then escaped for the file's string form.
std::string exec_argument(const std::string& arg);

// The entry's path; nullopt when neither XDG_CONFIG_HOME nor HOME gives a folder.
std::optional<std::filesystem::path> autostart_entry_path();

// The agent program the entry runs: the running program when it is the agent, else the
// agent beside it (so a helper such as fc-invoke never names itself).
std::filesystem::path agent_program();

// The entry's text for `program`.
std::string autostart_entry(const std::filesystem::path& program);

// Writes the entry (whole, through a temporary file) for agent_program().
Status enable_autostart();
// Removes the entry; nothing there is success.
Status disable_autostart();
bool autostart_enabled();

}  // namespace fc::platform
