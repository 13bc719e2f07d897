#pragma once
// The tree cache: the trees of drive scans kept on this machine under the scan records' ids,
// one payload file per key exactly as the pages wrote it, with a derived folded view beside it.
// Folded views, folder listings and name searches are answered from the held tree of
// localscan.hpp. The files are the state: there is no index.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/localscan.hpp"

namespace fc::treecache {

namespace fs = std::filesystem;

inline constexpr size_t kMaxEntries = 512;
inline constexpr uint64_t kMaxBytes = uint64_t(1) << 30;

// The app data folder, or the lookup's error sentence.
Result<fs::path> base_dir();
fs::path cache_dir(const fs::path& base);
// The key in ASCII lower case; none when it is not 1 to 64 ASCII letters, digits, "_" or "-".
std::optional<std::string> safe_key(std::string_view key);
// "tree::" + cache folder + "::" + lower-cased key.
std::string held_key(const fs::path& base, const std::string& lower_key);
// The held tree of a key (loaded on a miss); "invalid cache key" for a refused key.
Result<localscan::FullPtr> full_for(const fs::path& base, std::string_view key);
// Keeps the newest payloads within kMaxEntries files and kMaxBytes bytes.
void prune(const fs::path& dir);

namespace detail {
// Waits until the trees built on threads of their own after first searches are held (tests).
void wait_background_holds();
}  // namespace detail

}  // namespace fc::treecache
