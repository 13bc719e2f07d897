#pragma once
// The read-rate sampler: how fast a drive really reads, from one large file read for at most
// 2 s (or 256 MiB) past the system cache.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace fc::readrate {

struct ReadSample {
  uint64_t bytes = 0;
  uint64_t millis = 0;
  uint64_t bytes_per_sec = 0;
  std::string file;  // relative to the sampled folder; "" when not below it
};
void to_json(json& j, const ReadSample& s);

// Searches the folder breadth-first for a large file and samples it.
std::optional<ReadSample> sample_at(const std::string& folder);
// Times an uncached read of one file; nullopt when it cannot be read or gives too little.
std::optional<ReadSample> sample_file(const std::string& folder, const std::string& file);

}  // namespace fc::readrate
