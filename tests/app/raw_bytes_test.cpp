// Raw-bytes answers (commands answering a binary value) on the ways out that carry text only:
// a page connection without binary messages, and fc-invoke's standard output.
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "support/recording_shell.hpp"

using fc::json;

TEST(RawBytes, ATextOnlyConnectionGetsTheBytesInBase64) {
  fc::test::RecordingShell s;
  s.host.create_configured_windows();
  struct Case {
    const char* payload;
    const char* base64;
  };
  const Case cases[] = {{"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"Zo\xc3\xab", "Wm/Dqw=="}, {"{}", "e30="}};
  for (const auto& c : cases) {
    ASSERT_EQ(s.call("library", "tree_cache_write", {{"key", "k1"}, {"payload", c.payload}})["ok"], nullptr);
    json a = s.call("library", "tree_cache_read", {{"key", "k1"}});
    EXPECT_EQ(a, json({{"id", s.next_id - 1}, {"bytes", c.base64}})) << c.payload;
  }
  EXPECT_EQ(s.call("main", "tree_cache_read", {{"key", "no/such key"}})["bytes"], "");
  // Every other answer is the JSON message as before.
  json has = s.call("main", "tree_cache_has", {{"key", "k1"}});
  EXPECT_EQ(has, json({{"id", s.next_id - 1}, {"ok", true}}));
}

TEST(RawBytes, FcInvokePrintsTheBytesInBase64AsATextOnlyConnectionGetsThem) {
  fc::test::TempDir dir;
  auto run = [&](const std::string& cmd, const json& args) {
    fc::ProcessOptions o;
    o.env_set = {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", dir.str()}};
    o.deadline = std::chrono::seconds(30);
    auto r = fc::run_process({std::string(FC_BIN_DIR) + "/fc-invoke", cmd, args.dump()}, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->out : std::string();
  };
  EXPECT_EQ(run("tree_cache_write", {{"key", "k1"}, {"payload", "Zo\xc3\xab"}}), "{\"ok\":null}\n");
  EXPECT_EQ(run("tree_cache_read", {{"key", "K1"}}), "{\"bytes\":\"Wm/Dqw==\"}\n");
  EXPECT_EQ(run("tree_cache_read", {{"key", "absent"}}), "{\"bytes\":\"\"}\n");
  // Every other answer is {"ok": value} as before.
  EXPECT_EQ(run("tree_cache_has", {{"key", "k1"}}), "{\"ok\":true}\n");
}
