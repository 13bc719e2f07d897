#pragma once
// Kinds of files by their extension, as the stills pipeline and the metadata probe tell them
// apart. The extension is taken from the path, must be valid UTF-8 (else there is none) and is
// compared in lower case.
#include <string>

namespace fc::thumbnail {

// The lower-case extension without its dot; empty when there is none or it is not UTF-8.
std::string extension_of(const std::string& path);

// "mov", "mp4", "m4v", "mxf", "avi", "mts", "mpg", "mkv", "m2ts", "mpeg".
bool is_video(const std::string& path);
// "jpg", "jpeg", "png", "tif", "tiff", "gif", "bmp", "webp".
bool is_direct_still(const std::string& path);
// Camera RAW stills: "dng", "cr2", "cr3", "nef", "arw", "raf", "orf", "rw2".
bool is_raw_still(const std::string& path);

}  // namespace fc::thumbnail
