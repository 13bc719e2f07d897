#pragma once
// The policy every path from the pages passes before it is read or written. A page may touch:
//   - what lies strictly inside a mounted volume (under the volumes root);
//   - the app's own folders (its data, cache, state and configuration folders);
//   - what the user chose during this run: the answers of the open and save dialogs and the
//     files dropped on a window (common/chosen_paths.hpp), a folder with everything below it;
//   - for the commands that read what a feature names, that feature's folder (the NeoFinder
//     database folder for the catalogue commands).
// The rest of the home folder is not the pages' to read or write: a page that could write
// ~/.bashrc or an autostart entry, or read ~/.ssh, would turn a compromised page into code run
// as the user. Native work that walks the home folder (the This Mac scan) takes no path policy.
//
// Which command gets which scope:
//   read mode (`assert_allowed`, write off): volumes only (read_text_file, the MHL reader);
//   write mode (`assert_allowed`, write on; `assert_writable_dir`): volumes, the app's folders,
//     chosen places (the writes, the reads with write rights, copy targets, stills folders);
//   `assert_examinable`: the write-mode areas, following a link at the path (stat_file);
//   `assert_readable`: the write-mode areas plus named folders (the NeoFinder commands);
//   `assert_source`: the areas of `assert_readable`, and a path whose drive was pulled (the
//     walks: snapshot_and_hash, read_tree_now, deep_verify; the decoders: generate_thumbnails,
//     probe_clip_meta, decode_frame_preview, clip_timeline, set_poster_frame, export_still).
// Relative paths, "..", a NUL byte, the root and a symbolic link at the path itself are
// refused. Containment is tested component by component on resolved real paths.
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fc::pathpolicy {

inline constexpr const char* kWriteRefused =
    "Refusing to write outside a mounted volume, the app's folders or a place you chose.";
inline constexpr const char* kReadRefused =
    "Refusing to read outside a mounted volume, the app's folders or a place you chose.";

// One file path about to be read (write == false) or written / read with write rights.
// The path need not exist.
Status assert_allowed(const std::string& path, bool write);

// An existing folder inside a mounted volume (a mount point or below).
Status assert_volume_dir(const std::string& path);

// An existing folder in a writable area: inside a mounted volume, an app folder or a chosen
// folder (or below one).
Status assert_writable_dir(const std::string& path);

// A file or folder whose metadata a page may read: the areas of the write mode; a link at the
// path is judged by where it leads.
Status assert_examinable(const std::string& path);

// A file or folder a page may have read: the areas of `assert_examinable`, or an existing path
// inside one of the `named` folders (the folders a feature reads from by design).
Status assert_readable(const std::string& path, const std::vector<std::string>& named = {});

// A folder a page has walked or a file it has decoded: the areas of `assert_readable`, or a
// path inside a mount folder that is gone (its drive was pulled: nothing but the volumes root
// exists of the path), so the command answers as it does for any missing path.
Status assert_source(const std::string& path, const std::vector<std::string>& named = {});

// The app's own folders that exist, resolved.
std::vector<std::string> own_folders();

// True when `inner` lies inside `outer` or equals it, compared component by component.
bool path_within(const std::string& inner, const std::string& outer);

// The path a page means by `path`. Pages see names as readable UTF-8, so a mount folder whose
// name is not valid UTF-8 reaches them with U+FFFD in place of its bad bytes: when `path` does
// not exist and its mount folder (the component right below the volumes root) holds U+FFFD,
// the one folder of the volumes root with that readable name takes its place. Any other path,
// or a readable name that no folder or more than one has, is answered unchanged.
std::string raw_volume_path(const std::string& path);

// True when one of the path's components is "..".
bool has_parent_component(const std::string& p);

}  // namespace fc::pathpolicy
