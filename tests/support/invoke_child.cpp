/*
 * Runs fc-invoke with the command and its arguments as JSON text, then takes the answer from
 * standard output and the events from standard error.
 */
#include "support/invoke_child.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/process.hpp"

namespace fc::test {

ChildInvoked invoke_child(const std::string& command, const json& args) {
  ProcessOptions o;
  o.deadline = std::chrono::seconds(180);
  auto r = run_process({std::string(FC_BIN_DIR) + "/fc-invoke", command, args.dump()}, o);
  ChildInvoked out;
  EXPECT_TRUE(r.ok());
  // Without a finished run there is nothing to parse; the caller gets a null answer.
  if (!r.ok()) return out;
  auto a = parse_json(r->out);
  EXPECT_TRUE(a) << r->out << r->err;
  if (a) out.answer = *a;
  std::istringstream err(r->err);
  std::string line;
  // Standard error also carries ordinary log text, so lines that are not JSON objects with an
  // "event" key are skipped.
  while (std::getline(err, line))
    if (auto e = parse_json(line); e && e->is_object() && e->contains("event")) out.events.push_back(*e);
  return out;
}

}  // namespace fc::test
