/*
 * Passes clip requests to the RED bridge. Each call turns the clip path and the library folder
 * into C strings, stops if either cannot be converted, and hands what the bridge returns to
 * vendor_libs together with the matching free function.
 */
#include "camera/r3d.hpp"

#include <limits>

#include "bridges/r3d.hpp"

namespace fc::r3d {

namespace {
void free_buf(void* p) { fc_r3d_free(static_cast<uint8_t*>(p)); }
std::optional<std::string> folder() {
  return vendor_libs::c_path(vendor_libs::vendor_lib_dir(vendor_libs::kR3dDirEnv));
}
// A plain cast would turn a frame above the int64_t maximum into a negative index, so such values
// are held at the maximum.
int64_t clamp_index(uint64_t frame) {
  constexpr uint64_t max = uint64_t(std::numeric_limits<int64_t>::max());
  return int64_t(frame > max ? max : frame);
}
}  // namespace

std::optional<uint64_t> frame_count(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  auto dir = folder();
  if (!p || !dir) return std::nullopt;
  int64_t n = fc_r3d_frame_count(p->c_str(), dir->c_str());
  // Zero frames and negative results both become "no count", so a returned count is at least 1.
  if (n <= 0) return std::nullopt;
  return uint64_t(n);
}

Result<vendor_libs::Decoded> decode_frame(const std::string& path, bool log, bool want16, uint64_t frame,
                                          bool full_res) {
  auto p = vendor_libs::c_path(path);
  if (!p) return err("path has NUL byte");
  auto dir = folder();
  if (!dir) return err("dylib dir has NUL byte");
  uint8_t* buf = nullptr;
  uint32_t w = 0, h = 0;
  int32_t st = fc_r3d_decode(p->c_str(), dir->c_str(), log, want16, clamp_index(frame), full_res, &buf, &w, &h);
  return vendor_libs::take_decoded(st, buf, w, h, want16, free_buf, "R3D", -99,
                                   vendor_libs::exception_sentence("R3D", "RED SDK"));
}

std::optional<std::string> metadata_dump(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  auto dir = folder();
  if (!p || !dir) return std::nullopt;
  return vendor_libs::take_text(fc_r3d_metadata(p->c_str(), dir->c_str()), fc_r3d_free_str);
}

std::optional<std::string> metadata_dump_with_motion(const std::string& path) {
  auto text = metadata_dump(path);
  if (!text) return std::nullopt;
  auto p = vendor_libs::c_path(path);
  auto dir = folder();
  // From here on the plain metadata is already in hand, so a failure to get the lens motion
  // returns it alone.
  if (!p || !dir) return text;
  if (auto motion = vendor_libs::take_text(fc_r3d_lens_motion(p->c_str(), dir->c_str()), fc_r3d_free_str))
    *text += *motion;
  return text;
}

}  // namespace fc::r3d
