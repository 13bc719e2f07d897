/*
 * Finds the folder that holds the vendor libraries and turns what their C decoders return into
 * owned C++ values. take_decoded and take_text copy the data first and then give the original back
 * through the caller's free function.
 */
#include "bridges/vendor_libs.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/utf8.hpp"

namespace fc::vendor_libs {

namespace fs = std::filesystem;

std::mutex ARRI_LOCK;
std::mutex BRAW_LOCK;
std::mutex CANON_LOCK;

std::string vendor_lib_dir(const char* env_name) {
  if (const char* v = std::getenv(env_name); v && *v && valid_utf8(v)) return v;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  fs::path parent = exe.parent_path();
  // For /opt/x/bin/app this is /opt/x/lib/fennel-crag once canonical has resolved the "..". If
  // that folder is missing, the program's own folder is returned.
  fs::path libs = parent / "../lib/fennel-crag";
  if (fs::is_directory(libs, ec)) {
    fs::path canon = fs::canonical(libs, ec);
    if (!ec) return utf8_lossy(canon.string());
  }
  return parent.string();
}

std::optional<std::string> c_path(std::string_view s) {
  // A C string would end at the embedded NUL and name a different file.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

std::string exception_sentence(std::string_view label, std::string_view kit) {
  return std::string(label) + " decode failed: the " + std::string(kit) +
         " threw an exception, which was caught at the bridge boundary.";
}

Result<Decoded> take_decoded(int status, void* buf, uint32_t w, uint32_t h, bool want16, void (*free_buf)(void*),
                             std::string_view label, int exception_status, std::string_view exception_text) {
  // Frees buf on each way out, including a throw from a vector allocation below.
  struct Release {
    void* b;
    void (*f)(void*);
    ~Release() {
      if (b) f(b);
    }
  } release{buf, free_buf};
  if (status == exception_status) return err(std::string(exception_text));
  // Counts samples, not bytes: 1920 × 1080 gives 6,220,800. The limit is half of size_t's range
  // because 16-bit samples take two bytes each.
  const uint64_t count = uint64_t(w) * uint64_t(h) * 3u;
  if (status != 0 || !buf || w < 1 || h < 1 || count > uint64_t(std::numeric_limits<size_t>::max() / 2))
    return err(std::string(label) + " decode failed (code " + std::to_string(status) + ")");
  Decoded d;
  d.width = w;
  d.height = h;
  if (want16) {
    std::vector<uint16_t> v(count);
    std::memcpy(v.data(), buf, count * 2);
    d.samples = std::move(v);
  } else {
    const auto* p = static_cast<const uint8_t*>(buf);
    d.samples = std::vector<uint8_t>(p, p + count);
  }
  return d;
}

std::optional<std::string> take_text(char* text, void (*free_str)(char*)) {
  if (!text) return std::nullopt;
  std::string s = utf8_lossy(text);
  free_str(text);
  return s;
}

}  // namespace fc::vendor_libs
