/*
 * Wraps the ARRI bridge's C calls in C++ results. Paths are turned into C strings first, and one
 * holding a NUL byte is turned away before the bridge is called. The bridge is then called under
 * the shared ARRI_LOCK, and buffers and text it returns are handed on together with the matching
 * free function.
 */
#include "camera/arri.hpp"

#include <cstring>

#include "bridges/arri.hpp"

namespace fc::arri {

namespace {
void free_buf(void* p) { fc_arri_free(static_cast<uint16_t*>(p)); }

// Call with ARRI_LOCK held.
bool available_locked() {
  // A static local, so the bridge is asked once, by the first caller, and that answer stands for
  // the rest of the process.
  static const bool AVAILABLE = fc_arri_available() == 1;
  return AVAILABLE;
}
}  // namespace

bool sdk_available() {
  std::lock_guard lock(vendor_libs::ARRI_LOCK);
  return available_locked();
}

bool is_arriraw(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  if (!p) return false;
  std::lock_guard lock(vendor_libs::ARRI_LOCK);
  if (!available_locked()) return false;
  return fc_arri_is_arriraw(p->c_str()) == 1;
}

std::optional<uint64_t> frame_count(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  if (!p) return std::nullopt;
  std::lock_guard lock(vendor_libs::ARRI_LOCK);
  int64_t n = fc_arri_frame_count(p->c_str());
  // Zero and negative counts both become an absent answer, which also keeps the cast to unsigned
  // from wrapping.
  if (n <= 0) return std::nullopt;
  return uint64_t(n);
}

Result<Frame16> decode_frame(const std::string& path, uint64_t frame, bool log) {
  auto p = vendor_libs::c_path(path);
  if (!p) return err("path has NUL byte");
  uint16_t* buf = nullptr;
  uint32_t w = 0, h = 0;
  int32_t st;
  {
    // The lock covers just the decode; the status and buffer are dealt with after its release.
    std::lock_guard lock(vendor_libs::ARRI_LOCK);
    st = fc_arri_decode(p->c_str(), frame, log ? 0 : 1, &buf, &w, &h);
  }
  auto d = vendor_libs::take_decoded(st, buf, w, h, true, free_buf, "ARRIRAW", 99,
                                     vendor_libs::exception_sentence("ARRIRAW", "ARRI Image SDK"));
  if (!d) return err(d.error());
  // The samples are requested as 16-bit above, which is why this alternative of the variant is the
  // one read.
  return Frame16{std::move(std::get<std::vector<uint16_t>>(d->samples)), d->width, d->height};
}

std::optional<std::string> metadata_dump(const std::string& path) {
  auto p = vendor_libs::c_path(path);
  if (!p) return std::nullopt;
  std::lock_guard lock(vendor_libs::ARRI_LOCK);
  return vendor_libs::take_text(fc_arri_metadata(p->c_str(), 0), fc_arri_free_str);
}

}  // namespace fc::arri
