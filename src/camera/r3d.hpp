#pragma once
// RED R3D clips through the RED bridge (bridges/r3d.hpp), the kit found in the folder of
// vendor_lib_dir("R3D_DYLIB_DIR") on every call. Not serialised: calls run concurrently.
#include <cstdint>
#include <optional>
#include <string>

#include "bridges/vendor_libs.hpp"

namespace fc::r3d {

std::optional<uint64_t> frame_count(const std::string& path);
Result<vendor_libs::Decoded> decode_frame(const std::string& path, bool log, bool want16, uint64_t frame,
                                          bool full_res);
std::optional<std::string> metadata_dump(const std::string& path);
// The metadata followed by the lens values that moved by the last frame ("<key>_end" lines).
std::optional<std::string> metadata_dump_with_motion(const std::string& path);

}  // namespace fc::r3d
