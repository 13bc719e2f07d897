// The offline scan queue through fc-invoke as a real child process, its files, and what a
// killed push or a damaged index leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "snapshots/queue.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

extern char** environ;

using namespace fc;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Queue : public ::testing::Test {
 protected:
  fc::test::TempDir tmp;
  fs::path dir;
  std::unique_ptr<fc::test::ScopedEnv> data_env;
  void SetUp() override {
    dir = tmp / "data/co.fennelcrag.agent/snapshot-queue";
    data_env = std::make_unique<fc::test::ScopedEnv>("XDG_DATA_HOME", (tmp / "data").string());
  }
  fc::test::ChildAnswer call(const std::string& cmd, const json& args = json::object()) {
    return fc::test::run_child(cmd, args, fc::test::child_env(tmp / "data", tmp / "Volumes"));
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto a = call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value;
    return a.value;
  }
  json push_args(const std::string& id, const std::string& row, json uid = nullptr) {
    return {{"id", id},
            {"driveId", "drive-" + id},
            {"scannedAt", "2024-05-0" + std::to_string(id.size()) + "T10:00:00Z"},
            {"rowJson", row},
            {"uid", uid}};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : ok("queue_list")) out.push_back(m["id"]);
    return out;
  }
};

}  // namespace

TEST_F(Queue, EveryCommandThroughFcInvoke) {
  EXPECT_EQ(ok("queue_list"), json::array());  // no folder yet
  EXPECT_EQ(ok("queue_push", push_args("a", R"({"drive_id":"drive-a", "x": 1})", "user-1")), nullptr);
  EXPECT_EQ(ok("queue_push", push_args("bb", R"({"drive_id":"drive-bb"})")), nullptr);
  EXPECT_EQ(ok("queue_get", {{"id", "a"}}), R"({"drive_id":"drive-a", "x": 1})");  // the text as pushed
  EXPECT_EQ(
      slurp(dir / "index.json"),
      R"([{"id":"a","driveId":"drive-a","scannedAt":"2024-05-01T10:00:00Z","attempts":0,"blocked":false,"lastError":null,"uid":"user-1"},)"
      R"({"id":"bb","driveId":"drive-bb","scannedAt":"2024-05-02T10:00:00Z","attempts":0,"blocked":false,"lastError":null,"uid":null}])");

  ok("queue_mark_attempt", {{"id", "a"}, {"error", "offline"}, {"blocked", false}});
  ok("queue_mark_attempt", {{"id", "a"}, {"error", nullptr}, {"blocked", true}});
  ok("queue_mark_attempt", {{"id", "a"}, {"error", nullptr}, {"blocked", false}});
  json a = ok("queue_list")[0];
  EXPECT_EQ(a["attempts"], 3);
  EXPECT_EQ(a["blocked"], true);         // never back to false
  EXPECT_EQ(a["lastError"], "offline");  // kept when no new error is given

  // Unknown ids and an adoption with no ownerless row write nothing.
  std::string before = slurp(dir / "index.json");
  auto t0 = fs::last_write_time(dir / "index.json");
  EXPECT_EQ(ok("queue_mark_attempt", {{"id", "nope"}, {"error", "x"}, {"blocked", true}}), nullptr);
  ok("queue_adopt_owner", {{"uid", "user-2"}});
  EXPECT_EQ(ok("queue_list")[1]["uid"], "user-2");  // only the ownerless row
  EXPECT_EQ(ok("queue_list")[0]["uid"], "user-1");
  before = slurp(dir / "index.json");
  t0 = fs::last_write_time(dir / "index.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok("queue_adopt_owner", {{"uid", "user-3"}});
  ok("queue_mark_attempt", {{"id", "nope"}, {"error", "x"}, {"blocked", true}});
  EXPECT_EQ(fs::last_write_time(dir / "index.json"), t0);
  EXPECT_EQ(slurp(dir / "index.json"), before);

  // Pushing an existing id again moves it to the end and starts it afresh.
  ok("queue_push", push_args("a", "second text", nullptr));
  EXPECT_EQ(ids(), (std::vector<std::string>{"bb", "a"}));
  json again = ok("queue_list")[1];
  EXPECT_EQ(again, json({{"id", "a"},
                         {"driveId", "drive-a"},
                         {"scannedAt", "2024-05-01T10:00:00Z"},
                         {"attempts", 0},
                         {"blocked", false},
                         {"lastError", nullptr},
                         {"uid", nullptr}}));
  EXPECT_EQ(ok("queue_get", {{"id", "a"}}), "second text");

  EXPECT_EQ(ok("queue_delete", {{"id", "a"}}), nullptr);
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  EXPECT_EQ(ids(), std::vector<std::string>{"bb"});
  auto gone = call("queue_get", {{"id", "a"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "No such file or directory (os error 2)");
  EXPECT_EQ(ok("queue_delete", {{"id", "never-queued"}}), nullptr);
}

TEST_F(Queue, RowFileNames) {
  struct Case {
    std::string id, file;
  } cases[] = {
      {"3f2a9c1e-8b7d-4e21-9a55-0c6f1d2e3b4a", "3f2a9c1e-8b7d-4e21-9a55-0c6f1d2e3b4a"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"", "row"},
      {"caf\xC3\xA9", "caf_"},
      {"\xF0\x9F\x8E\xA5x", "_x"},
      {"..", "__"},
  };
  for (const auto& k : cases) EXPECT_EQ(queue::safe_id(k.id), k.file) << k.id;
  ok("queue_push", push_args("a/b", "one"));
  ok("queue_push", push_args("a:b", "two"));
  ok("queue_push", push_args("", "three"));
  // Two ids, one row file: a header line with the id and owner, then the row text.
  EXPECT_EQ(slurp(dir / "a_b.json"), "{\"fcQueueRow\":1,\"id\":\"a:b\",\"uid\":null}\ntwo");
  EXPECT_EQ(slurp(dir / "row.json"), "{\"fcQueueRow\":1,\"id\":\"\",\"uid\":null}\nthree");
  EXPECT_EQ(ok("queue_get", {{"id", "a/b"}}), "two");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a/b", "a:b", ""}));
  // The one id whose row file would be the index itself is refused.
  auto bad = call("queue_push", push_args("index", "{}"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_FALSE(call("queue_get", {{"id", "index"}}).ok);
}

TEST_F(Queue, IndexReading) {
  fs::create_directories(dir);
  // Older entries without the later keys.
  fc::test::write_file(dir / "index.json", R"([{"id":"x","driveId":"d","scannedAt":"s","extra":1}])");
  EXPECT_EQ(ok("queue_list"), json::array({{{"id", "x"},
                                            {"driveId", "d"},
                                            {"scannedAt", "s"},
                                            {"attempts", 0},
                                            {"blocked", false},
                                            {"lastError", nullptr},
                                            {"uid", nullptr}}}));
  // Without row files, an index that cannot be used reads as empty.
  for (const char* bad : {R"([{"id":"x","driveId":"d"}])", R"([{"id":"x","id":"y","driveId":"d","scannedAt":"s"}])",
                          R"([{"id":"x","driveId":"d","scannedAt":"s","attempts":-1}])",
                          R"([{"id":"x","driveId":"d","scannedAt":"s","attempts":4294967296}])",
                          R"([{"id":"x","driveId":"d","scannedAt":"s","uid":5}])", R"({"id":"x"})", "[{\"id\":"}) {
    fc::test::write_file(dir / "index.json", bad);
    EXPECT_EQ(ok("queue_list"), json::array()) << bad;
  }
  fc::test::write_file(dir / "index.json", R"([{"id":"x","driveId":"d","scannedAt":"s","attempts":4294967295}])");
  ok("queue_mark_attempt", {{"id", "x"}, {"error", nullptr}, {"blocked", false}});
  EXPECT_EQ(ok("queue_list")[0]["attempts"], 4294967295u);  // saturates
}

TEST_F(Queue, ADamagedIndexNeverHidesQueuedRows) {
  ok("queue_push", push_args("r1", R"({"drive_id":"d1","scanned_at":"2024-05-01T10:00:00Z","scanned_by":"u1"})", "u1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok("queue_push", push_args("r2", R"({"drive_id":"d2","scanned_at":"2024-05-02T10:00:00Z"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok("queue_push", push_args("r3", "not json"));
  fc::test::write_file(dir / "index.json", "[{\"id\":\"r1\",\"drive");  // truncated
  json listed = ok("queue_list");
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(listed[0], json({{"id", "r1"},
                             {"driveId", "d1"},
                             {"scannedAt", "2024-05-01T10:00:00Z"},
                             {"attempts", 0},
                             {"blocked", false},
                             {"lastError", nullptr},
                             {"uid", "u1"}}));
  EXPECT_EQ(listed[1]["driveId"], "d2");
  EXPECT_EQ(listed[1]["uid"], nullptr);
  EXPECT_EQ(listed[2]["id"], "r3");  // its row reads as unparsable when it is sent
  // The next write keeps them, and adds the new row at the end.
  ok("queue_push", push_args("r4", "{}"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  ok("queue_delete", {{"id", "r2"}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"r1", "r3", "r4"}));
  // An index removed altogether is rebuilt the same way.
  fs::remove(dir / "index.json");
  EXPECT_EQ(ids().size(), 3u);
}

// A rebuilt index takes each row's id and owner from its row file, never from the file name:
// a rebuilt row stays its owner's and cannot be adopted by another account.
TEST_F(Queue, RebuiltRowsKeepTheirIdsAndOwners) {
  ok("queue_push", push_args("scan 1", R"({"drive_id":"d1"})", "owner-1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok("queue_push", push_args("", R"({"drive_id":"d2"})", "owner-2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok("queue_push", push_args("caf\xC3\xA9", R"({"drive_id":"d3"})"));
  ok("queue_adopt_owner", {{"uid", "owner-3"}});  // the ownerless row, in its file too
  fs::remove(dir / "index.json");
  json listed = ok("queue_list");
  ASSERT_EQ(listed.size(), 3u) << listed;
  std::vector<std::pair<std::string, json>> got;
  for (const auto& m : listed) got.emplace_back(m["id"], m["uid"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, json>>{
                     {"scan 1", "owner-1"}, {"", "owner-2"}, {"caf\xC3\xA9", "owner-3"}}));
  ok("queue_adopt_owner", {{"uid", "intruder"}});
  for (const auto& m : ok("queue_list")) EXPECT_NE(m["uid"], "intruder") << m;
  EXPECT_EQ(ok("queue_get", {{"id", "scan 1"}}), R"({"drive_id":"d1"})");
  // A row file of an older version (the row text alone) still reads, named by its file.
  fc::test::write_file(dir / "old-row.json", R"({"drive_id":"d4","scanned_by":"owner-4"})");
  fs::remove(dir / "index.json");
  EXPECT_EQ(ok("queue_list")[3]["uid"], "owner-4");
  EXPECT_EQ(ok("queue_get", {{"id", "old-row"}}), R"({"drive_id":"d4","scanned_by":"owner-4"})");
}

TEST_F(Queue, KillingAPushLosesNothingQueuedBefore) {
  // A long queue, so that writing the index takes long enough to be caught in the middle.
  fs::create_directories(dir);
  std::vector<queue::QueuedMeta> many;
  for (int i = 0; i < 40000; ++i) {
    queue::QueuedMeta m;
    m.id = "old-" + std::to_string(i);
    m.drive_id = "drive-with-a-long-identifier-" + std::to_string(i);
    m.scanned_at = "2024-05-01T10:00:00.000Z";
    m.last_error = std::string(40, 'e');
    many.push_back(m);
  }
  ASSERT_TRUE(queue::write_index(dir, many).ok());
  std::string before = slurp(dir / "index.json");

  std::string bin = fc::test::fc_invoke_bin();
  std::string data = "XDG_DATA_HOME=" + (tmp / "data").string();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 14) != "XDG_DATA_HOME=") envs.emplace_back(*e);
  envs.push_back(data);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int caught_mid_write = 0;
  for (int attempt = 0; attempt < 40 && caught_mid_write < 3; ++attempt) {
    std::string args = dump_compact(push_args("new-" + std::to_string(attempt), "{\"n\":1}"));
    const char* argv[] = {bin.c_str(), "queue_push", args.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    // Kill as soon as the new index is being written: its temporary file appears.
    bool seen = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".index.json.tmp", 0) == 0) seen = true;
      int st = 0;
      if (!seen && ::waitpid(pid, &st, WNOHANG) == pid) {
        pid = 0;
        break;
      }
    }
    if (pid) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
      if (seen) ++caught_mid_write;
    }
    // Whatever the moment, every row queued before is still listed.
    auto listed = queue::read_index(dir);
    ASSERT_GE(listed.size(), many.size());
    for (size_t i = 0; i < many.size(); i += 997) EXPECT_EQ(listed[i].id, many[i].id);
    EXPECT_EQ(listed[many.size() - 1].id, many.back().id);
    // Leftover temporary files are not queued rows.
    for (const auto& m : listed) EXPECT_EQ(m.id.find(".tmp"), std::string::npos);
  }
  EXPECT_GT(caught_mid_write, 0) << "no push was caught while writing its index";
  EXPECT_EQ(slurp(dir / "index.json").substr(0, before.size() - 1), before.substr(0, before.size() - 1));
}
