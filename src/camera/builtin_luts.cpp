/*
 * Lists the camera LUTs that come with the application. A fixed table describes them, and list_in
 * looks for each row's file under the resource folder and then the development folder. Rows whose
 * file is found are returned with the full path, and the command turns them into a JSON array.
 */
#include "camera/builtin_luts.hpp"

#include <filesystem>

#include "commands/command.hpp"
#include "common/meta_text.hpp"
#include "common/app_dirs.hpp"

namespace fc::builtin_luts {
namespace fs = std::filesystem;

const std::vector<TableRow>& table() {
  // Static, so the returned reference stays valid for the life of the process.
  static const std::vector<TableRow> rows = {
      {"builtin-arri-logc4-rec709", "ARRI_LogC4-to-Rec709.cube", "ARRI", "LogC4 \u2192 Rec.709", "ARRI LogC4"},
      {"builtin-sony-slog3-rec709", "Sony_SLog3-SGamut3Cine-to-Rec709.cube", "Sony", "S-Log3/SGamut3.Cine \u2192 709",
       "S-Log3/SGamut3"},
      {"builtin-sony-slog3-lc709", "Sony_SLog3-SGamut3Cine-to-LC709.cube", "Sony", "S-Log3/SGamut3.Cine \u2192 LC-709",
       "S-Log3/SGamut3"},
  };
  return rows;
}

void to_json(json& o, const BuiltinLut& l) {
  o = json::object();
  o["id"] = l.id;
  o["path"] = l.path;
  o["brand"] = l.brand;
  o["name"] = l.name;
  o["expects"] = l.expects;
}

std::vector<BuiltinLut> list() {
  auto res = dirs::resource_dir();
  // The resource folder may be unknown; the search then rests on the source tree's folder alone.
  return list_in(res ? std::optional<std::string>(res->string()) : std::nullopt,
                 (fs::path(FC_SOURCE_DIR) / "resources").string());
}

std::vector<BuiltinLut> list_in(const std::optional<std::string>& res, const std::optional<std::string>& dev) {
  std::vector<BuiltinLut> out;
  for (const auto& row : table()) {
    std::optional<std::string> found;
    // The order sets the priority: a file in res hides one of the same name in dev.
    for (const auto* base : {&res, &dev}) {
      if (found || !*base) continue;
      std::string p = (fs::path(**base) / "luts" / row.file).string();
      if (metatext::is_regular_file(p)) found = p;
    }
    // A row without a file is dropped silently, so callers get a shorter list, still in table
    // order.
    if (found) out.push_back({row.id, *found, row.brand, row.name, row.expects});
  }
  return out;
}

namespace {

app::CommandResult builtin_luts_cmd(const app::Call&) {
  json arr = json::array();
  for (const auto& l : list()) arr.push_back(json(l));
  return arr;
}

}  // namespace

FC_COMMANDS({{"builtin_luts", builtin_luts_cmd, app::kMain}});

}  // namespace fc::builtin_luts
