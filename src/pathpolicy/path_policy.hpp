#pragma once
// The policy every path from the pages passes before it is read or written: reads only
// strictly inside a mounted volume (under the volumes root), writes also in or below the home
// folder. Relative paths, "..", a NUL byte, the root and a symbolic link at the path itself are
// refused.
// Containment is tested component by component on resolved real paths.
#include <string>

#include "common/result.hpp"

namespace fc::pathpolicy {

// One file path about to be read (write == false) or written / read with write rights.
// The path need not exist.
Status assert_allowed(const std::string& path, bool write);

// An existing folder inside a mounted volume (a mount point or below).
Status assert_volume_dir(const std::string& path);

// An existing folder in a writable area: inside a mounted volume, or in or below home.
Status assert_writable_dir(const std::string& path);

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
