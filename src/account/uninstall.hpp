#pragma once
// Removal of the app and its data. `survey` lists what a removal deletes and the space it
// frees; `perform` deletes the app's own folders, its start-at-login entry and link-handler
// registration, optionally the stills library, and moves the program's bundle (where there is
// one) into the Trash. Drives, footage and hosted records are never touched.
//
// Every walk goes by descriptors (openat with O_NOFOLLOW, fstatat without following,
// unlinkat), so a symbolic link at or inside an item is counted and removed as a link, also
// one swapped in while the walk runs; nothing outside the app's folders is reached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::uninstall {

namespace fs = std::filesystem;

struct RemovalItem {
  std::string label;
  std::string path;
  uint64_t bytes = 0;
  bool exists = false;  // something (a link too) is at the path
};
void to_json(json& j, const RemovalItem& item);

// The home folder: HOME, "/" when unset.
fs::path home();
// The program's application bundle; this system runs the agent from none.
std::optional<fs::path> app_bundle();
// The start-at-login entry ($XDG_CONFIG_HOME/autostart/co.fennelcrag.agent.desktop).
std::optional<fs::path> login_item_path();

// Looks the path up without following a final link and counts its bytes, leaving out the
// subtrees at `skip` (other items nested inside this one, counted on their own rows).
RemovalItem item(std::string label, const fs::path& path, const std::vector<fs::path>& skip = {});
// The bytes of everything below the folder, links never followed.
uint64_t dir_bytes(const fs::path& folder);
// The eight always-removed items in their order, each counted once.
std::vector<RemovalItem> always_items(const fs::path& app_data);
// Removes one path (a folder with everything in it, or a file or link as itself) and records
// "<path>" or "<path>: <cause>". Nothing at the path: nothing is recorded.
void remove_path(const fs::path& path, std::vector<std::string>& removed, std::vector<std::string>& failed);
// Scan records queued in the offline queue of the app data folder.
uint64_t pending_snapshots(const fs::path& app_data);

// Where the removal reaches beyond the app's folders; the defaults are the system's.
struct Places {
  std::optional<fs::path> bundle;  // default: app_bundle()
};

Result<json> survey(const Places& places = {});
Result<json> perform(bool delete_thumbnails, bool force_pending, const Places& places = {});

// Component-wise comparisons (a trailing separator does not count).
bool same_path(const fs::path& a, const fs::path& b);
bool inside(const fs::path& child, const fs::path& folder);  // strictly below `folder`

}  // namespace fc::uninstall
