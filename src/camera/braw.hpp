#pragma once
// Blackmagic RAW clips through the BRAW bridge (bridges/braw.hpp), the kit found in the
// folder of vendor_lib_dir("BRAW_FRAMEWORK_DIR") on every call. Every call holds BRAW_LOCK.
#include <cstdint>
#include <optional>
#include <string>

#include "bridges/vendor_libs.hpp"

namespace fc::braw {

std::optional<uint64_t> frame_count(const std::string& path);
Result<vendor_libs::Decoded> decode_frame(const std::string& path, bool log, bool want16, uint64_t frame,
                                          bool full_res);
std::optional<std::string> metadata_dump(const std::string& path);

}  // namespace fc::braw
