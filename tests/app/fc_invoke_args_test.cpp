// fc-invoke's arguments from a file ("@path") or standard input ("-"): arguments far above what
// one command-line argument may hold arrive whole, and an unreadable file is a clear usage error.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

using fc::json;

namespace {

fc::ProcessOutput run(const fc::test::TempDir& dir, const std::vector<std::string>& args,
                      std::optional<std::string> input = std::nullopt) {
  fc::ProcessOptions o;
  o.env_set = {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", dir.str()}};
  o.deadline = std::chrono::seconds(30);
  o.stdin_data = std::move(input);
  std::vector<std::string> argv{std::string(FC_BIN_DIR) + "/fc-invoke"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = fc::run_process(argv, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : fc::ProcessOutput{};
}

}  // namespace

TEST(FcInvokeArgs, AFileOrStandardInputCarriesArgumentsAboveTheCommandLineLimit) {
  fc::test::TempDir dir;
  // 300,000 characters: above the 128 KiB one argument may hold.
  const std::string big(300000, 'x');
  const std::string file = (dir / "args.json").string();
  std::ofstream(file) << json{{"key", "viafile"}, {"payload", big}}.dump();
  EXPECT_EQ(run(dir, {"tree_cache_write", "@" + file}).out, "{\"ok\":null}\n");
  EXPECT_EQ(run(dir, {"tree_cache_write", "-"}, json{{"key", "viastdin"}, {"payload", big + "y"}}.dump()).out,
            "{\"ok\":null}\n");
  auto has = [&](const std::string& key) { return run(dir, {"tree_cache_has", json{{"key", key}}.dump()}).out; };
  EXPECT_EQ(has("viafile"), "{\"ok\":true}\n");
  EXPECT_EQ(has("viastdin"), "{\"ok\":true}\n");
  // The bytes arrived whole: the stored payload is as long as the one sent.
  auto back = run(dir, {"tree_cache_read", json{{"key", "viastdin"}}.dump()});
  auto parsed = fc::parse_json(back.out);
  ASSERT_TRUE(parsed) << back.out;
  auto bytes = fc::thumbstore::detail::b64_decode((*parsed)["bytes"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, big + "y");
}

TEST(FcInvokeArgs, AMissingArgumentFileOrBadTextIsAUsageError) {
  fc::test::TempDir dir;
  auto missing = run(dir, {"tree_cache_has", "@" + (dir / "absent.json").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("can't read the arguments from"), std::string::npos) << missing.err;
  auto bad = run(dir, {"tree_cache_has", "-"}, std::string("{not json"));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("not valid JSON"), std::string::npos) << bad.err;
}

// Arguments nested past the depth limit are refused with an error sentence instead of taking
// the process down.
TEST(FcInvokeArgs, ArgumentsNestedTooDeepAreAnErrorAnswer) {
  fc::test::TempDir dir;
  const std::string deep = "{\"key\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = run(dir, {"tree_cache_has", "-"}, deep);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "{\"err\":\"The arguments are nested more than 2048 levels deep.\"}\n");
  EXPECT_NE(r.err.find("not valid JSON"), std::string::npos) << r.err;
}
