#pragma once
// Sony clip XML: the non-real-time metadata file Sony cameras write beside every clip
// (<stem>M01.xml). The reader scans the flat, machine-written text with substring searches
// (no document tree) and never fails: text with nothing recognisable gives an all-absent
// record. All functions are pure apart from the sidecar read.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/clip_meta.hpp"

namespace fc::sony_xml {

inline constexpr uint64_t kMaxSidecarBytes = 4 * 1024 * 1024;

// The record read from the sidecar beside the clip; nothing when there is none, it is larger
// than 4 MiB, is not a regular file, cannot be read or is not UTF-8.
std::optional<thumbnail::ClipMeta> sidecar_meta(const std::string& clip_path);

// Total: any text gives a record.
thumbnail::ClipMeta parse_nrt_xml(std::string_view text);

// Moves each of the sidecar's fields into the target where the target has none.
void fill_missing(thumbnail::ClipMeta& target, thumbnail::ClipMeta sidecar);

// The scanner.
std::optional<std::string_view> find_tag(std::string_view text, std::string_view name);
std::vector<std::string_view> each_tag(std::string_view text, std::string_view name);
std::optional<std::string> attr(std::string_view attrs, std::string_view name);
std::map<std::string, std::string> collect(std::string_view text, std::string_view prefix, std::string_view value_attr);
std::optional<double> parse_fps(std::string_view label);

}  // namespace fc::sony_xml
