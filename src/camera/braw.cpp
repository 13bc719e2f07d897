/*
 * Wraps the Blackmagic RAW bridge's C calls in C++ results. Besides the clip's path, each bridge
 * call for a clip needs the folder of the vendor kit, so both are made into C strings and checked
 * for NUL bytes first. The calls run under BRAW_LOCK, and returned memory is passed on with its
 * matching free function.
 */
#include "camera/braw.hpp"

#include <limits>

#include "bridges/braw.hpp"

namespace fc::braw {

namespace {
void free_buf(void* p) { fc_braw_free(static_cast<uint8_t*>(p)); }
std::optional<std::string> folder() {
  return vendor_libs::c_path(vendor_libs::vendor_lib_dir(vendor_libs::kBrawDirEnv));
}
}  // namespace

std::optional<uint64_t> frame_count(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  auto dir = folder();
  if (!p || !dir) return std::nullopt;
  std::lock_guard lock(vendor_libs::BRAW_LOCK);
  int64_t n = fc_braw_frame_count(p->c_str(), dir->c_str());
  if (n <= 0) return std::nullopt;
  return uint64_t(n);
}

Result<vendor_libs::Decoded> decode_frame(const std::string& path, bool log, bool want16, uint64_t frame,
                                          bool full_res) {
  // Held to the end of the function, so taking over the buffer below is also covered by it.
  std::lock_guard lock(vendor_libs::BRAW_LOCK);
  auto p = vendor_libs::c_path(path);
  if (!p) return err("path has NUL byte");
  auto dir = folder();
  if (!dir) return err("framework dir has NUL byte");
  constexpr uint64_t max = uint64_t(std::numeric_limits<int64_t>::max());
  uint8_t* buf = nullptr;
  uint32_t w = 0, h = 0;
  // The bridge takes a signed frame number; a value above the int64_t maximum is capped there,
  // since a plain cast would turn it negative.
  int32_t st =
      fc_braw_decode(p->c_str(), dir->c_str(), log, want16, int64_t(frame > max ? max : frame), full_res, &buf, &w, &h);
  return vendor_libs::take_decoded(st, buf, w, h, want16, free_buf, "BRAW", -99,
                                   vendor_libs::exception_sentence("BRAW", "Blackmagic RAW SDK"));
}

std::optional<std::string> metadata_dump(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  auto dir = folder();
  if (!p || !dir) return std::nullopt;
  // Taken after both strings are ready, and kept while the returned text is taken over.
  std::lock_guard lock(vendor_libs::BRAW_LOCK);
  return vendor_libs::take_text(fc_braw_metadata(p->c_str(), dir->c_str()), fc_braw_free_str);
}

}  // namespace fc::braw
