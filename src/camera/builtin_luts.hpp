#pragma once
// The built-in looks: three camera-maker conversions shipped in "resources/luts". Only the
// rows whose file is present are listed.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace fc::builtin_luts {

struct BuiltinLut {
  std::string id;
  std::string path;
  std::string brand;
  std::string name;
  std::string expects;  // the source colour space the LUT reads
};
void to_json(json& j, const BuiltinLut& l);

struct TableRow {
  const char* id;
  const char* file;
  const char* brand;
  const char* name;
  const char* expects;
};
const std::vector<TableRow>& table();

// The rows whose file was found, in table order: first in the resource folder, then in the
// development resource folder of the source tree.
std::vector<BuiltinLut> list();
// The same search over the given folders (each holding "luts"); a folder may be absent.
std::vector<BuiltinLut> list_in(const std::optional<std::string>& resource_dir,
                                const std::optional<std::string>& dev_resource_dir);

}  // namespace fc::builtin_luts
