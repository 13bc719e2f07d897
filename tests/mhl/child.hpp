#pragma once
// fc-invoke as a real child process, with the app data folder and the volumes root of a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"

namespace fc::test {

struct ChildAnswer {
  bool ok = false;
  json value;                // the answer ("ok") or the error text ("err")
  std::vector<json> events;  // {"event", "payload"} lines of standard error
};

inline std::string fc_invoke_bin() { return std::string(FC_BIN_DIR) + "/fc-invoke"; }

inline std::vector<std::pair<std::string, std::string>> child_env(const std::filesystem::path& data,
                                                                  const std::filesystem::path& volumes) {
  return {{"XDG_DATA_HOME", data.string()}, {"FC_VOLUMES_ROOT", volumes.string()}};
}

inline ChildAnswer run_child(const std::string& command, const json& args,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  ProcessOptions o;
  o.env_set = env;
  o.deadline = std::chrono::milliseconds(60000);
  auto r = run_process({fc_invoke_bin(), command, dump_compact(args)}, o);
  ChildAnswer a;
  if (!r.ok()) {
    ADD_FAILURE() << "fc-invoke did not start: " << r.error();
    return a;
  }
  // Log lines share standard output; the answer is its last line.
  std::string last;
  std::istringstream outs(r->out);
  for (std::string line; std::getline(outs, line);)
    if (!line.empty()) last = line;
  auto out = parse_json(last);
  if (!out || !out->is_object()) {
    ADD_FAILURE() << "fc-invoke answered: " << r->out << "\nstderr: " << r->err;
    return a;
  }
  a.ok = out->contains("ok");
  a.value = a.ok ? (*out)["ok"] : (*out)["err"];
  std::istringstream lines(r->err);
  for (std::string line; std::getline(lines, line);)
    if (auto e = parse_json(line); e && e->is_object() && e->contains("event")) a.events.push_back(*e);
  return a;
}

}  // namespace fc::test
