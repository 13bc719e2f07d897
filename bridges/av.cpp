#include "bridges/av.hpp"

#include <mutex>

namespace fc::av {
namespace {
// Guards the asset and frame-generator caches. The caches themselves belong to the video
// decoding layer; until it lands there is nothing to drop.
std::mutex g_cache_mu;
}  // namespace

bool path_in_folder(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  std::string_view base = folder;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (path == base) return true;
  if (base == "/") return !path.empty() && path.front() == '/';
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

}  // namespace fc::av

extern "C" void fc_av_purge(void) {
  std::lock_guard lk(fc::av::g_cache_mu);
}

extern "C" void fc_av_purge_prefix(const char* folder) {
  if (!folder || !*folder) return;
  std::lock_guard lk(fc::av::g_cache_mu);
}
