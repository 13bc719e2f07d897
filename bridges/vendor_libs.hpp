#pragma once
// What the four camera RAW wrappers (r3d, braw, arri, canon) share: the SDK folder rule, the
// kit library file names, the decoded frame record, the per-vendor locks and the conversions
// of bridge results into owned values.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace fc::vendor_libs {

// The SDK folder for a kit: the environment variable when set, valid UTF-8 and not empty (as
// it stands); else "../lib/fennel-crag" beside the running executable, canonical, when that is
// a directory; else the executable's folder; else ".".
std::string vendor_lib_dir(const char* env_name);

// The environment variables naming the SDK folders of the four kits.
inline constexpr const char* kR3dDirEnv = "R3D_DYLIB_DIR";
inline constexpr const char* kBrawDirEnv = "BRAW_FRAMEWORK_DIR";
inline constexpr const char* kArriDirEnv = "FC_ARRI_SDK_DIR";
inline constexpr const char* kCanonDirEnv = "FC_CANON_SDK_DIR";

// The kits' library files inside an SDK folder and the table each exports.
struct KitLib {
  const char* backend;  // "r3d", "braw", "arriraw", "canonraw"
  const char* file;
  const char* symbol;
};
inline constexpr KitLib kR3dKit{"r3d", "libfc-kit-r3d.so", "fc_r3d_kit"};
inline constexpr KitLib kBrawKit{"braw", "libfc-kit-braw.so", "fc_braw_kit"};
inline constexpr KitLib kArriKit{"arriraw", "libfc-kit-arri.so", "fc_arri_kit"};
inline constexpr KitLib kCanonKit{"canonraw", "libfc-kit-canon.so", "fc_canon_kit"};

// The backends compiled into this build, in their fixed order.
inline constexpr const char* kBackends[] = {"r3d", "braw", "arriraw", "canonraw"};

// The per-vendor locks serialising every call of those bridges (RED has none).
extern std::mutex ARRI_LOCK;
extern std::mutex BRAW_LOCK;
extern std::mutex CANON_LOCK;

// A decoded frame: interleaved RGB, width × height × 3 samples, no padding.
struct Decoded {
  std::variant<std::vector<uint8_t>, std::vector<uint16_t>> samples;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The path as a NUL-terminated string; nothing when it holds a NUL byte.
std::optional<std::string> c_path(std::string_view s);

// Checks a bridge decode result and copies it: status 0 with a buffer and both sizes ≥ 1,
// width × height × 3 samples of 1 or 2 bytes. `free_buf` is called for every buffer that came
// back, accepted or not. `label` names the format in the error ("R3D decode failed (code 0)");
// `exception_status` marks the caught-exception status, answered with `exception_text`.
Result<Decoded> take_decoded(int status, void* buf, uint32_t w, uint32_t h, bool want16, void (*free_buf)(void*),
                             std::string_view label, int exception_status, std::string_view exception_text);

// A bridge text as an owned string (bytes that are not UTF-8 become U+FFFD), released with
// `free_str`; nothing for NULL.
std::optional<std::string> take_text(char* text, void (*free_str)(char*));

// The sentence for a caught kit exception: "<label> decode failed: the <kit> threw an
// exception, which was caught at the bridge boundary."
std::string exception_sentence(std::string_view label, std::string_view kit);

}  // namespace fc::vendor_libs
