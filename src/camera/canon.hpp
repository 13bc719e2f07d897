#pragma once
// Canon Cinema RAW Light (.crm movies, .rmf frames) through the Canon bridge
// (bridges/canon.hpp). Every call holds CANON_LOCK.
#include <cstdint>
#include <optional>
#include <string>

#include "bridges/vendor_libs.hpp"

namespace fc::canon {

// The frame count as the bridge answers it; 0 means unknown.
uint64_t frame_count(const std::string& path);
Result<vendor_libs::Decoded> decode_frame(const std::string& path, bool log, bool want16, uint64_t frame,
                                          bool full_res);
std::optional<std::string> metadata_dump(const std::string& path);

}  // namespace fc::canon
