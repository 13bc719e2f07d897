/*
 * Wraps the Canon bridge's C calls: each function first makes a C string of the path and answers
 * 0, an error or nothing if that fails, so a bad path never waits for the lock.
 */
#include "camera/canon.hpp"

#include "bridges/canon.hpp"

namespace fc::canon {

namespace {
void free_buf(void* p) { fc_canon_free(static_cast<uint8_t*>(p)); }
}  // namespace

uint64_t frame_count(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  if (!p) return 0;
  std::lock_guard lock(vendor_libs::CANON_LOCK);
  return fc_canon_frame_count(p->c_str());
}

Result<vendor_libs::Decoded> decode_frame(const std::string& path, bool log, bool want16, uint64_t frame,
                                          bool full_res) {
  auto p = vendor_libs::c_path(path);
  if (!p) return err("path has NUL byte");
  uint8_t* buf = nullptr;
  uint32_t w = 0, h = 0;
  int32_t st;
  {
    std::lock_guard lock(vendor_libs::CANON_LOCK);
    st = fc_canon_decode(p->c_str(), frame, log, want16, full_res, &buf, &w, &h);
  }
  // The lock is released by now; it covers the decode call alone, and free_buf goes along as the
  // matching release for the buffer.
  return vendor_libs::take_decoded(st, buf, w, h, want16, free_buf, "Canon Cinema RAW", 99,
                                   vendor_libs::exception_sentence("Canon Cinema RAW", "Canon CRMSDK"));
}

std::optional<std::string> metadata_dump(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  if (!p) return std::nullopt;
  std::lock_guard lock(vendor_libs::CANON_LOCK);
  // The lock is held until the result is built, so it covers taking the text too.
  return vendor_libs::take_text(fc_canon_metadata(p->c_str(), 0), fc_canon_free_str);
}

}  // namespace fc::canon
