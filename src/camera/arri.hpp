#pragma once
// ARRIRAW clips (.ari/.arx files and ARRIRAW in MXF) through the ARRI bridge
// (bridges/arri.hpp). Every call holds ARRI_LOCK.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridges/vendor_libs.hpp"

namespace fc::arri {

struct Frame16 {
  std::vector<uint16_t> samples;  // interleaved RGB, width × height × 3
  uint32_t width = 0;
  uint32_t height = 0;
};

// Whether the ARRI kit initialises; computed once per process (AVAILABLE).
bool sdk_available();
// No without any bridge call when the kit is unavailable.
bool is_arriraw(const std::string& path);
std::optional<uint64_t> frame_count(const std::string& path);
Result<Frame16> decode_frame(const std::string& path, uint64_t frame, bool log);
std::optional<std::string> metadata_dump(const std::string& path);

}  // namespace fc::arri
