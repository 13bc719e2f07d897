#pragma once
// File-type icons and kind names for the pages: for short type keys (a lower-case file-name
// extension, "/" for a folder, "" for a file without an extension) the system's icon as a PNG
// data URL and the type's description. On Linux the type comes from the shared MIME database
// (GIO) and the icon from the icon theme at 32 px (GTK), drawn to PNG; a key the database does
// not know gets the generic icon and no kind. Answers are cached for the life of the process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace fc::file_icons {

inline constexpr size_t kMaxKeys = 512;
inline constexpr size_t kMaxKeyBytes = 16;

struct FileTypeInfo {
  std::optional<std::string> icon;  // "data:image/png;base64,..."
  std::optional<std::string> kind;
  bool operator==(const FileTypeInfo&) const = default;
};
void to_json(json& j, const FileTypeInfo& i);

// "/", "", or 1 to 16 ASCII letters, digits, "-" and "_" (after ASCII lower-casing).
bool accepted_key(std::string_view lower_key);

// The answer for a batch: lower-cased accepted keys (of the first 512) to their info; a key whose
// lookup failed has no member.
json file_type_icons(const std::vector<std::string>& keys);

// Number of system lookups made so far (tests).
size_t lookups_made();

namespace imp {
// One accepted, lower-cased key looked up in the system; none when the lookup failed.
std::optional<FileTypeInfo> lookup(const std::string& key);
}  // namespace imp

}  // namespace fc::file_icons
