#pragma once
// The LUT library: the user's .cube LUTs kept in "luts" inside the app data folder, so that
// a look keeps working after its source file moves or its drive is ejected. One file per
// pair of file stem and content: "<safe stem>-<XXH64 of the text>.cube". A stored file is
// never overwritten, and removal reaches only regular files inside the library.
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::lut_store {

inline constexpr uint64_t kMaxLutBytes = 128ull * 1024 * 1024;

struct ImportedLut {
  std::string path;        // the library file
  std::string sourcePath;  // as passed in
  std::string name;        // the source file's name, or "lut.cube"
};
void to_json(json& j, const ImportedLut& l);

// The library folder, created with its parents when missing.
Result<std::string> luts_dir();

// The stored name of a LUT: the safe stem, "-", 16 hex digits of XXH64 (seed 0), ".cube".
std::string stored_name(const std::string& stem, std::string_view text);

Result<ImportedLut> import_lut(const std::string& src);

// True when a file inside the library was deleted; an error only when the library folder
// cannot be had.
Result<bool> remove_lut_file(const std::string& path);

}  // namespace fc::lut_store
