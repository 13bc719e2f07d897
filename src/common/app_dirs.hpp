#pragma once
// The agent's folders. On Linux the XDG base folders stand in for the system's
// application-support, log and cache folders, each named after the bundle identifier.
// Every folder follows the standard XDG variables, so tests run in temporary folders.
#include <filesystem>
#include <optional>
#include <string>

namespace fc::dirs {

inline constexpr const char* kBundleId = "co.fennelcrag.agent";

// The XDG base folders themselves: the variable when it holds an absolute path, else the
// default under HOME; nullopt when neither gives a folder.
std::optional<std::filesystem::path> xdg_data_home();    // ~/.local/share
std::optional<std::filesystem::path> xdg_config_home();  // ~/.config
std::optional<std::filesystem::path> xdg_state_home();   // ~/.local/state

// $XDG_DATA_HOME/co.fennelcrag.agent (default ~/.local/share/...). nullopt when neither the
// variable nor HOME gives a folder. Folders are not created here.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_STATE_HOME/co.fennelcrag.agent/logs (default ~/.local/state/...).
std::optional<std::filesystem::path> app_log_dir();
// $XDG_CACHE_HOME/co.fennelcrag.agent (default ~/.cache/...).
std::optional<std::filesystem::path> app_cache_dir();
// $XDG_STATE_HOME/co.fennelcrag.agent and $XDG_CONFIG_HOME/co.fennelcrag.agent.
std::optional<std::filesystem::path> app_state_dir();
std::optional<std::filesystem::path> app_config_dir();
// The files shipped beside the program: $FC_RESOURCES_DIR, else the "resources" folder of
// the installed tree or of the source tree the program was built from.
std::optional<std::filesystem::path> resource_dir();

// The folder under which drives are mounted: $FC_VOLUMES_ROOT when set and not empty, else
// where the desktop mounts removable drives (removable_media_root of this user).
std::string volumes_root();

// The desktop's folder for this user's removable drives (the udisks convention): the first of
// <fs_root>/media/<user> and <fs_root>/run/media/<user> that is a folder, else the first.
// Without a user name, <fs_root>/media.
std::string removable_media_root(const std::string& user, const std::filesystem::path& fs_root = "/");

// The name of the user the program runs as (its password entry, else $USER); "" when unknown.
std::string user_name();

// The user's home folder from HOME; nullopt when unset or empty.
std::optional<std::string> home_dir();

// A folder of the desktop's user-dirs.dirs ($XDG_CONFIG_HOME/user-dirs.dirs), named as there
// without "XDG_" and "_DIR" ("DESKTOP", "DOCUMENTS"): its value with "$HOME" expanded, when it
// is "$HOME" or "$HOME/..." or an absolute path; nullopt when the file or the entry is missing
// or holds anything else. The last entry of a name wins, as when the shell reads the file.
std::optional<std::filesystem::path> user_dir(const std::string& name);
// The desktop folder: user_dir("DESKTOP"), else the home folder.
std::optional<std::filesystem::path> desktop_dir();

}  // namespace fc::dirs
