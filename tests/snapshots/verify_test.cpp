#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "common/events.hpp"
#include "common/process.hpp"
#include "fake_probe.hpp"
#include "loop_volume.hpp"
#include "snapshots/rungen.hpp"
#include "snapshots/snapshot.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"
#include "support/page_cache.hpp"
#include "support/unprivileged.hpp"

using namespace fc;
using namespace fc::snapshot;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Path (relative) -> checksum, from an answer's tree.
void sums_of(const json& node, const std::string& rel, std::map<std::string, std::string>& out) {
  for (const auto& c : node["children"]) {
    std::string r = rel.empty() ? c["name"].get<std::string>() : rel + "/" + c["name"].get<std::string>();
    if (c["kind"] == "directory") sums_of(c, r, out);
    else if (c.contains("checksum")) out[r] = c["checksum"];
  }
}

struct HookGuard {
  explicit HookGuard(std::function<void(const std::string&)> h) { detail::set_before_hash_hook(std::move(h)); }
  ~HookGuard() { detail::set_before_hash_hook(nullptr); }
};

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Verify : public ::testing::Test {
 protected:
  fc::test::TempDir tmp;
  std::unique_ptr<fc::test::ScopedEnv> data_env, vols_env;
  fs::path drive;
  fs::path journal_dir;
  void SetUp() override {
    data_env = std::make_unique<fc::test::ScopedEnv>("XDG_DATA_HOME", (tmp / "data").string());
    // The pages walk only what lies under the volumes root: the drives of these tests do.
    vols_env = std::make_unique<fc::test::ScopedEnv>("FC_VOLUMES_ROOT", tmp.str());
    journal_dir = tmp / "data/co.fennelcrag.agent/verify-resume";
    drive = tmp / "Drive";
  }
  void make_files(int n, size_t size) {
    for (int i = 0; i < n; ++i)
      fc::test::write_file(drive / ("A001/f" + std::to_string(10 + i) + ".mov"), random_bytes(size + i, i));
  }
  // A FUSE exFAT volume can still move a file's modification time for a moment after the
  // file was closed (its release reaches the daemon after close returns), which a verify then
  // reads as a file changed under it. Files a test has just written there get one settled time.
  void settle_times() {
    ::sync();
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
    const auto want = std::chrono::floor<std::chrono::seconds>(when);
    for (const auto& e : fs::recursive_directory_iterator(drive))
      if (e.is_regular_file()) fs::last_write_time(e.path(), want);
    for (int i = 0; i < 100; ++i) {
      bool all = true;
      for (const auto& e : fs::recursive_directory_iterator(drive))
        if (e.is_regular_file() && fs::last_write_time(e.path()) != want) all = false;
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  json verify(json args) {
    args["path"] = drive.string();
    auto r = fc::test::invoke("deep_verify", args);
    EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
    return r.result.ok() ? r.result.value() : json();
  }
};

}  // namespace

TEST_F(Verify, ChecksumsMatchXxhsum) {
  make_files(12, 300000);
  fc::test::write_file(drive / "empty.mov", "");
  for (json args : {json::object(), json{{"workers", 0}}, json{{"workers", 4000000000u}}}) {
    json r = verify(args);
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(r["fileCount"], 13);
    std::map<std::string, std::string> sums;
    sums_of(r["tree"], "", sums);
    ASSERT_EQ(sums.size(), 13u);
    std::vector<std::string> argv = {"xxhsum", "-H64"};
    for (auto& [rel, s] : sums) argv.push_back((drive / rel).string());
    auto out = fc::run_process(argv);
    ASSERT_TRUE(out.ok());
    std::istringstream lines(out->out);
    std::string sum, path;
    int n = 0;
    while (lines >> sum >> path) {
      EXPECT_EQ(sums[fs::relative(path, drive).string()], sum) << path;
      ++n;
    }
    EXPECT_EQ(n, 13);
    EXPECT_EQ(r["serialCount"], 0);
  }
}

TEST_F(Verify, CancelledRunResumesFromItsJournal) {
  make_files(10, 1000);
  std::atomic<int> seen{0};
  {
    HookGuard hook([&](const std::string&) {
      if (++seen == 5) cancel_snapshot();
    });
    json r = verify({{"workers", 1}, {"resumeKey", "drive-1"}});
    EXPECT_EQ(r["cancelled"], true);
    EXPECT_EQ(r["volumeGone"], false);
  }
  fs::path jf = journal_dir / "drive-1.log";
  ASSERT_TRUE(fs::exists(jf));
  std::string text = slurp(jf);
  std::istringstream in(text);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.rfind("FCRESUME1\t", 0), 0u);
  std::vector<std::string> journaled;
  for (std::string line; std::getline(in, line);) journaled.push_back(line.substr(line.rfind('\t') + 1));
  ASSERT_EQ(journaled.size(), 4u);  // the fifth file was cancelled before it was read

  // Change a journaled file's bytes but not its size or time: a resumed run does not read it,
  // so it keeps the journaled checksum.
  fs::path touched = drive / journaled[0];
  struct stat st {};
  ASSERT_EQ(::stat(touched.c_str(), &st), 0);
  std::string bytes = slurp(touched);
  bytes[0] = static_cast<char>(bytes[0] ^ 0x55);
  fc::test::write_file(touched, bytes);
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), ts, 0), 0);

  std::vector<std::string> read_now;
  std::mutex mu;
  HookGuard hook([&](const std::string& rel) {
    std::lock_guard lk(mu);
    read_now.push_back(rel);
  });
  json r = verify({{"workers", 3}, {"resumeKey", "drive-1"}});
  EXPECT_EQ(r["cancelled"], false);
  EXPECT_EQ(r["resumedCount"], 4);
  EXPECT_EQ(read_now.size(), 6u);
  for (const auto& j : journaled) EXPECT_EQ(std::count(read_now.begin(), read_now.end(), j), 0) << j;
  std::map<std::string, std::string> sums;
  sums_of(r["tree"], "", sums);
  auto fresh = fc::run_process({"xxhsum", "-H64", touched.string()});
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(sums[journaled[0]], fresh->out.substr(0, 16));
  EXPECT_FALSE(fs::exists(jf));  // a run that reached its end deletes the journal
}

TEST_F(Verify, JournalRules) {
  fs::path dir = tmp / "j";
  uint64_t now = now_ms();
  uint64_t hour = 3600000;
  EXPECT_FALSE(Resume::open_in(dir.string(), std::string(65, 'a'), now));
  EXPECT_FALSE(Resume::open_in(dir.string(), "bad_key", now));
  EXPECT_FALSE(Resume::open_in(dir.string(), "a/b", now));
  EXPECT_FALSE(Resume::open_in(dir.string(), "", now));
  EXPECT_TRUE(Resume::open_in(dir.string(), std::string(64, 'a'), now));

  auto write_journal = [&](uint64_t start) {
    fc::test::write_file(dir / "k.log", "FCRESUME1\t " + std::to_string(start) +
                                            " \n"
                                            "10\t1700000000000\t0123456789ABCDEF\tA/good.mov\n"
                                            "10\t1700000000000\t0123456789abcde\tA/short-sum.mov\n"
                                            "-10\t1700000000000\t0123456789abcdef\tA/negative.mov\n"
                                            "10\t1700000000000\t0123456789abcdef\t\n"
                                            "11\t1700000000001\tfedcba9876543210\tA/with\ttab.mov\n"
                                            "12\t1700000000002\t1111111111111111\tA/good.mov\n");
  };
  write_journal(now - 47 * hour);
  {
    auto r = Resume::open_in(dir.string(), "k", now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries().size(), 2u);
    EXPECT_EQ(r->entries().at("A/good.mov").size, 12u);
    EXPECT_EQ(r->entries().at("A/with\ttab.mov").checksum, "fedcba9876543210");
    r->record("B/new.mov", 3, 5, "aaaaaaaaaaaaaaaa");
    r->record("B/no-time.mov", 3, std::nullopt, "aaaaaaaaaaaaaaaa");
    r->record("B/line\nfeed.mov", 3, 5, "aaaaaaaaaaaaaaaa");
  }
  std::string kept = slurp(dir / "k.log");
  EXPECT_EQ(kept.rfind("FCRESUME1\t " + std::to_string(now - 47 * hour), 0), 0u);  // first line unchanged
  EXPECT_NE(kept.find("3\t5\taaaaaaaaaaaaaaaa\tB/new.mov\n"), std::string::npos);
  EXPECT_EQ(kept.find("no-time"), std::string::npos);
  EXPECT_EQ(kept.find("feed"), std::string::npos);

  write_journal(now - 49 * hour);
  {
    auto r = Resume::open_in(dir.string(), "k", now);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->entries().empty());
  }
  EXPECT_EQ(slurp(dir / "k.log"), "FCRESUME1\t" + std::to_string(now) + "\n");
  write_journal(now + hour);  // from the future
  EXPECT_TRUE(Resume::open_in(dir.string(), "k", now)->entries().empty());
}

TEST_F(Verify, FilesThatChangeVanishOrTurnOutToBePlaceholders) {
  make_files(4, 5000);
  fc::test::FakeProbe probe;
  HookGuard hook([&](const std::string& rel) {
    if (rel == "A001/f10.mov") {
      std::ofstream(drive / rel, std::ios::app) << "grown";
    } else if (rel == "A001/f11.mov") {
      fs::remove(drive / rel);
    } else if (rel == "A001/f12.mov") {
      probe.set_flags((drive / rel).string(), platform::kFlagDataless);
    }
  });
  json before = fc::test::invoke("snapshot_and_hash", {{"path", drive.string()}}).result.value();
  json r = verify({{"workers", 2}});
  EXPECT_EQ(r["changed"], json::array({"A001/f10.mov"}));
  EXPECT_EQ(r["changedCount"], 1);
  EXPECT_EQ(r["removed"], json::array({"A001/f11.mov"}));
  EXPECT_EQ(r["datalessCount"], 1);
  EXPECT_EQ(r["cancelled"], false);
  std::map<std::string, std::string> sums;
  sums_of(r["tree"], "", sums);
  EXPECT_EQ(sums.size(), 1u);
  EXPECT_TRUE(sums.count("A001/f13.mov"));
  const json& ph = r["tree"]["children"][0]["children"][2];
  EXPECT_EQ(ph["name"], "f12.mov");
  EXPECT_EQ(ph["dataless"], true);
  EXPECT_NE(r["rollupHash"], before["rollupHash"]);
}

TEST(Hashing, OutcomesByErrorMeaning) {
  struct Case {
    HashRead read;
    Outcome expect;
  } cases[] = {
      {{HashRead::Cancelled}, Outcome::Cancelled},
      {{HashRead::Checksum, 0, "0123456789abcdef", true}, Outcome::Changed},
      {{HashRead::Checksum, 0, "0123456789abcdef", false}, Outcome::Checksum},
      {{HashRead::Error, EPERM}, Outcome::UnreadablePermission},
      {{HashRead::Error, EACCES}, Outcome::UnreadablePermission},
      {{HashRead::Error, ENOENT}, Outcome::Missing},
      {{HashRead::Error, ENOTDIR}, Outcome::Missing},
      {{HashRead::Error, EDEADLK}, Outcome::Placeholder},
      {{HashRead::Error, EIO}, Outcome::UnreadableMedia},
      {{HashRead::Error, EAGAIN}, Outcome::UnreadableMedia},  // EDEADLK's number on macOS
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.read), c.expect) << c.read.error;
}

TEST(Hashing, ExpectedValuesDecideChanged) {
  fc::test::TempDir tmp;
  fc::test::write_file(tmp / "f", "abc");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
  int64_t mt = *bulkdir::mtime_ms(st);
  fc::platform::AlignedBuffer buf;
  std::atomic<uint64_t> bytes{0};
  auto r = hash_file_into((tmp / "f").string(), &bytes, buf, 3, mt);
  EXPECT_EQ(r.kind, HashRead::Checksum);
  EXPECT_EQ(r.checksum, "44bc2cf5ad770999");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(bytes.load(), 3u);
  EXPECT_TRUE(hash_file_into((tmp / "f").string(), nullptr, buf, 4, mt).changed);
  EXPECT_TRUE(hash_file_into((tmp / "f").string(), nullptr, buf, 3, mt + 1).changed);
  EXPECT_FALSE(hash_file_into((tmp / "f").string(), nullptr, buf, std::nullopt, std::nullopt).changed);
  auto missing = hash_file_into((tmp / "nope").string(), nullptr, buf, std::nullopt, std::nullopt);
  EXPECT_EQ(outcome_of(missing), Outcome::Missing);
}

// Real volumes: an unplugged ext4 drive, and the one-at-a-time rule for big files on exFAT.
TEST_F(Verify, UnmountedVolumeKeepsTheJournal) {
  using Kind = fc::test::LoopVolume::Kind;
  for (Kind kind : {Kind::Ext4, Kind::ExfatFuse}) {
    std::string name = kind == Kind::Ext4 ? "card-ext4" : "card-exfat";
    std::string why;
    fs::path mp = tmp / "Volumes" / name;
    auto vol = fc::test::LoopVolume::make(kind, tmp / (name + ".img"), mp, 32, &why);
    if (!vol) GTEST_SKIP() << why;
    drive = mp;
    make_files(12, 20000);
    settle_times();
    std::atomic<int> seen{0};
    HookGuard hook([&](const std::string&) {
      if (++seen == 4) {
        EXPECT_TRUE(vol->unmount());
      }
    });
    json r = verify({{"workers", 1}, {"resumeKey", name}});
    EXPECT_EQ(r["volumeGone"], true) << name;
    EXPECT_EQ(r["cancelled"], true) << name;
    EXPECT_LE(r["removedCount"].get<int>() + r["unreadableCount"].get<int>(), 1) << name;
    std::map<std::string, std::string> sums;
    sums_of(r["tree"], "", sums);
    EXPECT_EQ(sums.size(), 3u) << name;
    EXPECT_TRUE(fs::exists(journal_dir / (name + ".log"))) << name;
  }
}

TEST_F(Verify, BigFilesOnExfatAreReadOneAtATime) {
  std::string why;
  fs::path mp = tmp / "Volumes/EX";
  auto vol = fc::test::LoopVolume::make(fc::test::LoopVolume::Kind::ExfatFuse, tmp / "ex.img", mp, 64, &why);
  if (!vol) GTEST_SKIP() << why;
  drive = mp;
  fc::test::write_file(drive / "big1.mov", random_bytes(4194304, 1));
  fc::test::write_file(drive / "big2.mov", random_bytes(5000000, 2));
  fc::test::write_file(drive / "small.mov", random_bytes(4194303, 3));
  settle_times();
  json r = verify({{"workers", 6}});
  EXPECT_EQ(r["serialCount"], 2);
  EXPECT_EQ(r["changedCount"], 0) << r["changed"].dump();
  std::map<std::string, std::string> sums;
  sums_of(r["tree"], "", sums);
  EXPECT_EQ(sums.size(), 3u);
  EXPECT_EQ(verify({{"workers", 1}})["serialCount"], 0);
}

TEST_F(Verify, HashPhaseReportsProgress) {
  make_files(3, 100);
  std::mutex mu;
  std::vector<json> hash_events;
  events::set_sink([&](std::string_view n, const json& p) {
    std::lock_guard lk(mu);
    if (n == "snapshot://progress" && p["phase"] == "hash") hash_events.push_back(p);
  });
  {
    HookGuard hook([&](const std::string& rel) {
      if (rel == "A001/f11.mov") std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    verify({{"workers", 1}});
  }
  events::set_sink(nullptr);
  ASSERT_FALSE(hash_events.empty());
  EXPECT_EQ(hash_events[0]["folders"], 0);
  EXPECT_EQ(hash_events[0]["files"], 1);
  EXPECT_EQ(hash_events[0]["bytes"], 100);
  EXPECT_EQ(hash_events[0]["currentPath"], "A001/f11.mov");
}

TEST_F(Verify, UnreadableFileIsListedWithItsReason) {
  make_files(2, 10);
  fc::test::run_unprivileged(tmp.path(), [&] {
    fs::permissions(drive / "A001/f10.mov", fs::perms::none);
    json r = verify(json::object());
    fs::permissions(drive / "A001/f10.mov", fs::perms::owner_all);
    EXPECT_EQ(r["unreadable"], json::array({"A001/f10.mov"}));
    EXPECT_EQ(r["unreadableReasons"], json::array({"permission"}));
    EXPECT_EQ(r["unreadableCount"], 1);
    EXPECT_EQ(r["volumeGone"], false);
    EXPECT_EQ(r["cancelled"], false);
  });
}

using fc::test::resident_fraction;

namespace {

// The pages of a file that the page cache does not hold, by number.
std::vector<size_t> uncached_pages(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  size_t size = static_cast<size_t>(fs::file_size(p));
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  std::vector<unsigned char> v((size + page - 1) / page);
  ::mincore(m, size, v.data());
  ::munmap(m, size);
  ::close(fd);
  std::vector<size_t> out;
  for (size_t i = 0; i < v.size(); ++i)
    if (!(v[i] & 1)) out.push_back(i);
  return out;
}

}  // namespace

TEST(Hashing, ReadsLeaveThePageCacheAsTheyFoundIt) {
  fc::test::TempDir tmp;
  fs::path f = tmp / "clip.mov";
  fc::test::write_file(f, random_bytes(8 << 20, 9));
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  if (resident_fraction(f) > 0.1) GTEST_SKIP() << "this file system keeps pages it was asked to drop";
  fc::platform::AlignedBuffer buf;
  auto cold = hash_file_into(f.string(), nullptr, buf, std::nullopt, std::nullopt);
  ASSERT_EQ(cold.kind, HashRead::Checksum);
  EXPECT_LT(resident_fraction(f), 0.1);  // what the read brought in went out again

  std::string warm = slurp(f);  // the user's own read caches it
  ASSERT_GT(resident_fraction(f), 0.9);
  auto again = hash_file_into(f.string(), nullptr, buf, std::nullopt, std::nullopt);
  EXPECT_EQ(again.checksum, cold.checksum);
  EXPECT_GT(resident_fraction(f), 0.9);  // cached pages stay cached

  // Half cached: the first half stays, the second half read from the drive goes out again.
  fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ::posix_fadvise(fd, 4 << 20, 4 << 20, POSIX_FADV_DONTNEED);
  ::close(fd);
  ASSERT_LT(resident_fraction(f), 0.6);
  auto half = hash_file_into(f.string(), nullptr, buf, std::nullopt, std::nullopt);
  EXPECT_EQ(half.checksum, cold.checksum);
  double after = resident_fraction(f);
  EXPECT_GT(after, 0.45);
  EXPECT_LT(after, 0.55);

  // Cached but for a few pages here and there: just those go out again. (A page inside a larger
  // folio of the cache stays when asked to go, so the gaps are what the cache made of them.)
  slurp(f);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto [at, len] : {std::pair<size_t, size_t>{0, page}, {5 << 20, 64 << 10}, {6 << 20, 2 << 20}})
    ::posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
  ::close(fd);
  std::vector<size_t> gaps = uncached_pages(f);
  if (gaps.empty() || gaps[0] != 0) GTEST_SKIP() << "this file system does not drop single pages";
  ASSERT_LT(gaps.size(), (4u << 20) / page);
  auto gappy = hash_file_into(f.string(), nullptr, buf, std::nullopt, std::nullopt);
  EXPECT_EQ(gappy.checksum, cold.checksum);
  EXPECT_EQ(uncached_pages(f), gaps);
}
