/*
 * Sorts paths into video, ordinary still and camera RAW by extension alone; the file itself is
 * never opened.
 */
#include "thumbnail/file_kinds.hpp"

#include <filesystem>
#include <initializer_list>

#include "common/utf8.hpp"

namespace fc::thumbnail {
namespace {

bool one_of(const std::string& ext, std::initializer_list<const char*> list) {
  for (const char* e : list)
    if (ext == e) return true;
  return false;
}

}  // namespace

std::string extension_of(const std::string& path) {
  // The standard library's rules apply: "A.MOV" gives "mov", a hidden file named ".mov" has no
  // extension, and "clip." leaves a lone dot that the size check turns into none.
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() < 2 || !valid_utf8(ext)) return "";
  return ascii_lower(std::string_view(ext).substr(1));
}

bool is_video(const std::string& path) {
  return one_of(extension_of(path), {"mov", "mp4", "m4v", "mxf", "avi", "mts", "mpg", "mkv", "m2ts", "mpeg"});
}

bool is_direct_still(const std::string& path) {
  return one_of(extension_of(path), {"jpg", "jpeg", "png", "tif", "tiff", "gif", "bmp", "webp"});
}

bool is_raw_still(const std::string& path) {
  return one_of(extension_of(path), {"dng", "cr2", "cr3", "nef", "arw", "raf", "orf", "rw2"});
}

}  // namespace fc::thumbnail
