#pragma once
// The NeoFinder import: finding the catalogue files of the NeoFinder application, their summaries
// for a preview, one catalogue as a drive-scan tree with clip metadata, and its embedded
// thumbnails written into the stills library as a capture of the imported drive. Catalogues are
// read with neofinder::decode, but for summaries, which read only the parts they need straight
// from the file, with the checks and sentences of a names-only decode; nothing here writes a
// catalogue.
// Catalogue files are read only when they are regular files of at most kMaxCatalogBytes,
// opened without blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/neofinder.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::neofinder {

namespace fs = std::filesystem;

inline constexpr uint64_t kMaxCatalogBytes = 256ull << 20;
inline constexpr int kMaxSearchDepth = 32;
// The NeoFinder application's preferences domain and the key of its database folder.
inline constexpr const char* kPrefsDomain = "de.wfs-apps.NeoFinder";
inline constexpr const char* kPrefsKey = "dbFolderPath";

// ---- local times of catalogue minute stamps ----

// The system time zone's UTC offset in seconds at the instant t (seconds since 1970).
int64_t utc_offset_at(int64_t t);
// The offset of the wall-clock time `local` (seconds since 1970 of the local clock), resolved
// over gaps and overlaps of the zone's changes.
int64_t resolve_offset(int64_t local);
// "YYYY-MM-DD<sep>HH:MM:SS" of seconds since 1970 (proleptic Gregorian, floor division).
std::string naive_iso(int64_t seconds, char sep);
// The local time text of a minute stamp ("2024-03-05T14:07:00+01:00"); none for no time.
std::optional<std::string> local_rfc3339(uint32_t minutes);
// Milliseconds since 1970 UTC of a minute stamp; none for no time or a time before 1970.
std::optional<int64_t> epoch_ms(uint32_t minutes);
// The current UTC time as "2024-03-05T13:07:00.123Z".
std::string now_iso();

// ---- discovery and summaries ----

// The program that reads the NeoFinder preference ("/usr/bin/defaults"); tests point it
// elsewhere, an empty text restores it.
void set_defaults_program(std::string path);

// Catalogue files below `folder` (not inside "Shared.Database.Information"), to 32 levels down,
// each folder's entries in byte order of their names.
std::vector<std::string> find_catalogs(const fs::path& folder);
// The NeoFinder database folder: the application's preference, else its default folder in the
// home folder; nullopt when neither is a folder.
std::optional<fs::path> database_folder();
// The folders the catalogue commands may read besides the path policy's areas: the database
// folder, when there is one.
std::vector<std::string> named_folders();
// {"folder", "catalogs"}: the NeoFinder database folder that was searched (or null) and the
// summaries of its catalogues.
json library();
// One summary per catalogue of the given paths (a folder contributes the catalogues below it).
json summaries_for(const std::vector<std::string>& paths);
json summary_of(const std::string& path);

// ---- the imported tree and clip metadata ----

struct Kept {
  std::vector<bool> kept;
  uint64_t files = 0, folders = 0, total_bytes = 0;
};
Kept kept(const Catalog& c);
// Item indices by ascending depth, catalogue order within a depth.
std::vector<uint32_t> by_depth(const Catalog& c);
// Tree paths of every item: the root name, then the names from the top down ("/" in a name
// becomes ":").
std::vector<std::string> tree_paths(const Catalog& c, const std::string& root_name);
// The clip metadata of one item as its JSON object text, or none.
std::optional<std::string> clip_meta(const Item& item);

// The NfParsed answer as compact JSON text: {"tree","clipMeta","fileCount","folderCount","totalBytes"}.
Result<std::string> parse_path(const std::string& path, const std::string& root_name);

// Writes the catalogue's JPEG thumbnails as frame 0 of their clips into the capture
// (root, drive id, capture id) and merges them into its index; {"written","bytes"}.
Result<json> write_thumbs_into(const fs::path& root, const std::string& path, const std::string& root_name,
                               const std::string& drive_id, const std::string& capture_id,
                               const std::optional<std::string>& scan_id);

}  // namespace fc::neofinder
