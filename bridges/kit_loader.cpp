/*
 * Opens vendor libraries at run time and holds small helpers for error lines, text and sizes.
 * load_kit_for finds the folder and leaves the opening and symbol lookup to load_kit.
 */
#include "bridges/kit_loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>

#include "bridges/vendor_libs.hpp"

namespace fc::bridges {

const void* load_kit(const char* folder, const char* file, const char* symbol) {
  if (!folder || !file || !symbol) return nullptr;
  // The slash makes dlopen take this as a path and not search the library directories; an empty
  // folder gives "./" plus the file.
  std::string path = std::string(*folder ? folder : ".") + "/" + file;
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  using Fn = const void* (*)();
  auto fn = reinterpret_cast<Fn>(::dlsym(h, symbol));
  if (!fn) {
    ::dlclose(h);
    return nullptr;
  }
  return fn();
}

const void* load_kit_for(const char* env_name, const char* file, const char* symbol) {
  std::string dir = vendor_libs::vendor_lib_dir(env_name);
  return load_kit(dir.c_str(), file, symbol);
}

void report_exception(const char* entry) noexcept {
  std::string msg;
  try {
    // Rethrows the exception in flight to learn its type; with none in flight this would end the
    // process.
    throw;
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
  }
  std::string line = std::string("[fennelcrag] ") + entry + ": exception caught at the bridge boundary";
  if (!msg.empty()) line += ": " + msg;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

char* heap_text(const std::string& s) noexcept {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::string short_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  // Stripping stops at the point, so 100.00 becomes 100 and not 1.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::optional<uint64_t> checked_size(std::initializer_list<uint64_t> factors, uint64_t cap) {
  uint64_t r = 1;
  for (uint64_t f : factors) {
    // Dividing first finds the overflow before it happens: with r and f both 2^32, UINT64_MAX / f
    // is 2^32 - 1, so r is too large.
    if (f != 0 && r > UINT64_MAX / f) return std::nullopt;
    r *= f;
  }
  if (r > cap) return std::nullopt;
  return r;
}

}  // namespace fc::bridges
