// A copy process killed in the middle of a file, and a second copy while one runs: real
// processes and a source that delivers its bytes only when the test says so (a FIFO).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "backup_env.hpp"
#include "support/invoke.hpp"

// Both tests run copy_backup_files on a FIFO, so the copy can't finish before the test has fed and
// closed it. The first starts the command in a child process, since SIGKILL would otherwise end
// the test too; the second runs it on another thread while a further copy is tried. In each,
// opening the FIFO for writing blocks until the copy has opened it for reading, which orders the
// two sides without sleeps.
extern char** environ;

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {

json item_json(const std::string& src, const std::string& dest, const std::string& rel, uint64_t size) {
  return {{"source", src}, {"dest", dest}, {"rel", rel}, {"size", size}};
}

// Polls every 5 ms and answers false at the deadline, without a last try of the condition. The
// steady clock keeps the limit right if the wall clock is changed.
bool wait_for(const std::function<bool()>& cond, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(Crash, AKilledCopyLeavesOnlyAnUnfinishedCopyThatLeftoverRemovalDeletes) {
  BackupWorld w;
  std::string fifo = w.src() + "/live.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dest = w.dst() + "/day/live.mov";
  write_file(w.dst() + "/day/keep.mov", "older good file");
  json args = {{"items", json::array({item_json(fifo, dest, "day/live.mov", 1 << 20)})}, {"destRoot", w.dst()}};
  std::string a = args.dump();
  std::string bin = std::string(FC_BIN_DIR) + "/fc-invoke";
  // posix_spawn needs the null at the end, and the pointers hold only while bin and a live.
  const char* argv[] = {bin.c_str(), "copy_backup_files", a.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int wfd = ::open(fifo.c_str(), O_WRONLY);  // waits for the copy to open its source
  ASSERT_GE(wfd, 0);
  std::string chunk = random_bytes(65536, 1);
  // These 65536 bytes are far short of the declared 1048576, and wfd stays open, so the copy sees
  // no end of file and is still waiting when it is killed.
  ASSERT_EQ(::write(wfd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  std::string partial = backupcopy::partial_path_for(dest);
  // Killing before the whole chunk is in the partial file would make the later checks depend on
  // timing. The error_code overloads keep a missing file from throwing.
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::exists(partial, ec) && fs::file_size(partial, ec) == chunk.size();
  }));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(wfd);
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_FALSE(fs::exists(dest));  // nothing at the destination name
  EXPECT_EQ(slurp(w.dst() + "/day/keep.mov"), "older good file");
  auto left = partials_below(w.dst());
  ASSERT_EQ(left, std::vector<std::string>{partial});
  auto r = invoke("remove_copy_leftovers", {{"paths", left}});
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->at("removed"), 1);
  EXPECT_TRUE(partials_below(w.dst()).empty());
  // The next copy of the same file simply starts again.
  fs::remove(fifo);
  write_file(fifo, chunk);
  auto again =
      invoke("copy_backup_files",
             {{"items", json::array({item_json(fifo, dest, "day/live.mov", chunk.size())})}, {"destRoot", w.dst()}});
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(slurp(dest), chunk);
}

TEST(Crash, ASecondCopyIsRefusedWhileOneRuns) {
  BackupWorld w;
  std::string fifo = w.src() + "/slow.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dest = w.dst() + "/slow.mov";
  // launch::async is needed: a deferred call would start only at get(), and the open below would
  // wait for a reader forever.
  auto first = std::async(std::launch::async, [&] {
    return invoke(
        "copy_backup_files",
        {{"items", json::array({item_json(fifo, dest, "slow.mov", 5)})}, {"destRoot", w.dst()}, {"readBack", false}});
  });
  int wfd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(wfd, 0);
  write_file(w.src() + "/other.mov", "x");
  auto second =
      invoke("copy_backup_files",
             {{"items", json::array({item_json(w.src() + "/other.mov", w.dst() + "/other.mov", "other.mov", 1)})},
              {"destRoot", w.dst()}});
  EXPECT_EQ(second.result.error(), "A copy is already running. Wait for it to finish, or stop it.");
  // Five bytes match the declared size of 5, so the failure checked below doesn't come from a
  // short source.
  ASSERT_EQ(::write(wfd, "hello", 5), 5);
  ::close(wfd);
  auto r = first.get();
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  // A pipe has no size of its own, so its bytes never match it: the copy is not landed.
  ASSERT_EQ(r.result->at("failed").size(), 1u) << r.result->dump();
  EXPECT_EQ(r.result->at("failed")[0].at("reason"),
            "slow.mov changed while it was being copied. Copy it again once it is finished.");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(partials_below(w.dst()).empty());
  EXPECT_FALSE(fs::exists(w.dst() + "/other.mov"));
}
