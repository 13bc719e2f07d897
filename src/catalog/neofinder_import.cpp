// The NeoFinder import's commands.
#include "catalog/neofinder_import.hpp"
#include "commands/command.hpp"
#include "pathpolicy/path_policy.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::neofinder {

namespace {

app::CommandResult library_cmd(const app::Call&) { return library(); }

// The pages name catalogue files on the volumes, in the app's folders, in the places the user
// chose, or in the NeoFinder database folder (path_policy.hpp); a path elsewhere gets a summary
// that holds only its names and the refusal.
app::CommandResult summaries_cmd(const app::Call& c) {
  const auto named = named_folders();
  json out = json::array();
  for (const auto& p : c.arg<std::vector<std::string>>("paths")) {
    if (Status s = pathpolicy::assert_readable(p, named); !s.ok()) {
      json one = summary_of("");
      fs::path fp(p);
      one["path"] = p;
      one["fileName"] = fp.filename().string();
      one["catalogName"] = fp.stem().string();
      one["error"] = s.error();
      out.push_back(std::move(one));
      continue;
    }
    for (auto& one : summaries_for({p})) out.push_back(std::move(one));
  }
  return out;
}

app::CommandResult parse_cmd(const app::Call& c) {
  FC_TRY(pathpolicy::assert_readable(c.arg<std::string>("path"), named_folders()));
  auto r = parse_path(c.arg<std::string>("path"), c.arg<std::string>("rootName"));
  if (!r) return err(r.error());
  return app::prewritten(std::vector<uint8_t>(r->begin(), r->end()));
}

app::CommandResult write_thumbs_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  auto root_name = c.arg<std::string>("rootName");
  auto drive = c.arg<std::string>("driveId");
  auto capture = c.arg<std::string>("captureId");
  auto scan = c.arg<std::optional<std::string>>("scanId");
  FC_TRY(pathpolicy::assert_readable(path, named_folders()));
  auto root = thumbstore::resolved_root(c.host);
  if (!root) return err(root.error());
  auto r = write_thumbs_into(*root, path, root_name, drive, capture, scan);
  if (!r) return err(r.error());
  return std::move(*r);
}

}  // namespace

FC_COMMANDS({{"neofinder_library", library_cmd, app::kBackground},
             {"neofinder_summaries", summaries_cmd, app::kBackground},
             {"neofinder_parse", parse_cmd, app::kBackground},
             {"neofinder_write_thumbs", write_thumbs_cmd, app::kBackground}});

}  // namespace fc::neofinder
