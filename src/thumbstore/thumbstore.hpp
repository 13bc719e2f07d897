#pragma once
// The stills library on disk, as start-up uses it. (This build does not hold the stills
// library yet: no library is found and the sweep removes nothing.)
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace fc::shell {
class Host;
}

namespace fc::thumbstore {

// The stills library folder, or an error when it cannot be resolved.
Result<std::filesystem::path> resolved_root(shell::Host* app);

// Removes the unfinished capture folders (no "index.json", holding frame files, last modified
// at least `min_age` ago) of the library; answers how many were removed. Never fails.
uint64_t sweep_capture_stubs(const std::filesystem::path& root, std::chrono::seconds min_age);

}  // namespace fc::thumbstore
