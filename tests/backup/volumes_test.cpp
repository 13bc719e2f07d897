// Copies between real volumes: ext4 images on loop devices and exFAT through FUSE, mounted
// under a temporary volumes root. Needs root; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup_env.hpp"
#include "common/process.hpp"
#include "fault_fs.hpp"
#include "snapshots/loop_volume.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

std::string xxhsum(const std::string& path) {
  auto r = run_process({"xxhsum", "-H64", path});
  if (!r.ok() || r->exit_code != 0) return "xxhsum failed";
  return r->out.substr(0, r->out.find(' '));
}

bool run(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  return r.ok() && r->exit_code == 0;
}

// A source and a backup volume under one volumes root.
class TwoVolumes : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string vols = (dir.path() / "Volumes").string();
  ScopedEnv env_v{"FC_VOLUMES_ROOT", vols};
  ScopedEnv env_h{"HOME", (dir.path() / "home").string()};
  std::unique_ptr<LoopVolume> src, dst;

  void mount(LoopVolume::Kind dst_kind, int dst_mib = 160, int src_mib = 160) {
    std::string why;
    src = LoopVolume::make(LoopVolume::Kind::Ext4, dir.path() / "src.img", vols + "/Src", src_mib, &why);
    if (!src) GTEST_SKIP() << "no loop volume: " << why;
    dst = LoopVolume::make(dst_kind, dir.path() / "dst.img", vols + "/Backup", dst_mib, &why);
    if (!dst) GTEST_SKIP() << "no loop volume: " << why;
  }
  std::string S() const { return vols + "/Src"; }
  std::string D() const { return vols + "/Backup"; }
  backupcopy::CopyItem item(const std::string& rel, const std::string& bytes) {
    write_file(S() + "/" + rel, bytes);
    backupcopy::CopyItem it;
    it.source = S() + "/" + rel;
    it.dest = D() + "/" + rel;
    it.rel = rel;
    it.size = bytes.size();
    return it;
  }
  // The space plan keeps 2 GiB free, which small images do not have: the runs here are
  // planned against the volume as it is, by copying through copy_inner with a budget check
  // the tests satisfy with sparse images of more than 2 GiB.
  ojson copy(const std::vector<backupcopy::CopyItem>& items, uint32_t workers = 2, bool read_back = true) {
    uint64_t gen = snapshot::next_gen();
    snapshot::MY_GEN = gen;
    auto r = backupcopy::copy_inner(false, items, D(), workers, read_back, gen);
    snapshot::MY_GEN = 0;
    if (!r.ok()) return ojson{{"error", r.error()}};
    return *r;
  }
  std::vector<backupcopy::CopyItem> mixed_tree() {
    std::vector<backupcopy::CopyItem> items;
    for (int i = 0; i < 30; ++i)
      items.push_back(item("Roll/A/" + std::to_string(i) + ".r3d", random_bytes(1 + 4099 * i, i)));
    items.push_back(item("Roll/B/big.mov", random_bytes(40 * MiB + 5, 77)));
    items.push_back(item("empty", ""));
    items.push_back(item("Sound/take 1.wav", random_bytes(700000, 78)));
    return items;
  }
  void expect_landed(const ojson& rep, size_t n) {
    ASSERT_FALSE(rep.contains("error")) << rep.dump();
    ASSERT_EQ(rep.at("copied").size(), n) << rep.dump().substr(0, 2000);
    for (const auto& c : rep.at("copied")) {
      std::string dest = c.at("dest");
      EXPECT_EQ(c.at("checksum"), xxhsum(dest)) << dest;
      EXPECT_EQ(xxhsum(dest), xxhsum(S() + "/" + c.at("rel").get<std::string>())) << dest;
    }
    EXPECT_TRUE(partials_below(D()).empty());
  }
};

}  // namespace

TEST_F(TwoVolumes, Ext4ToExt4) {
  mount(LoopVolume::Kind::Ext4, 3000);
  if (IsSkipped()) return;
  auto items = mixed_tree();
  expect_landed(copy(items), items.size());
  // A replacement keeps the older file under ".fennelcrag-superseded" (hard link and swap).
  auto it = item("Sound/take 1.wav", random_bytes(700001, 79));
  it.replace_existing = true;
  it.superseded_to = D() + "/.fennelcrag-superseded/2026/Sound/take 1.wav";
  std::string before = xxhsum(it.dest);
  set_mtime_ago(it.dest, 3600);
  ojson rep = copy({it});
  ASSERT_EQ(rep.at("replaced").size(), 1u) << rep.dump();
  EXPECT_EQ(xxhsum(*it.superseded_to), before);
  EXPECT_EQ(xxhsum(it.dest), xxhsum(it.source));
  EXPECT_EQ(fs::hard_link_count(*it.superseded_to), 1u);
  EXPECT_EQ(copy({items[0]}).at("skipped")[0].at("reason"), "Already on the backup.");
}

TEST_F(TwoVolumes, Ext4ToExfat) {
  mount(LoopVolume::Kind::ExfatFuse, 3000);
  if (IsSkipped()) return;
  auto space = invoke("backup_dest_space", {{"path", D()}});
  ASSERT_TRUE(space.result.ok());
  EXPECT_EQ(space.result->at("fs_type"), "exfat");
  auto items = mixed_tree();
  expect_landed(copy(items), items.size());
  // No hard links on exFAT: the replacement lands in two renames and keeps the older file.
  auto it = item("empty", "now with bytes");
  it.replace_existing = true;
  it.superseded_to = D() + "/.fennelcrag-superseded/empty";
  set_mtime_ago(it.dest, 3600);
  ojson rep = copy({it});
  ASSERT_EQ(rep.at("replaced").size(), 1u) << rep.dump();
  EXPECT_EQ(slurp(*it.superseded_to), "");
  EXPECT_EQ(slurp(it.dest), "now with bytes");
  // exFAT's name rules and its case-insensitive names.
  auto colon = item("a:b.mov", "x");
  auto upper = item("Cam/Clip.MOV", "1");
  auto lower = item("cam/clip.mov", "2");
  rep = copy({colon, upper, lower});
  EXPECT_EQ(find_rel(rep.at("failed"), "a:b.mov")->at("reason"),
            "Name has a character exFAT can't store (\xE2\x80\x9C:\xE2\x80\x9D). Not copied.");
  EXPECT_TRUE(find_rel(rep.at("copied"), "Cam/Clip.MOV"));
  EXPECT_EQ(find_rel(rep.at("failed"), "cam/clip.mov")->at("reason"),
            "Another file in this copy has the same name on the backup (it differs only in letter case, accents, or a "
            "character this drive can't store).");
  EXPECT_EQ(slurp(D() + "/Cam/Clip.MOV"), "1");
}

// The times a copy sets on exFAT are read back: the report says whether they held, and says
// so truly for every file (the drive's own time is compared with the source's).
TEST_F(TwoVolumes, ExfatCopyTimesAreReadBackAndReported) {
  mount(LoopVolume::Kind::ExfatFuse, 3000);
  if (IsSkipped()) return;
  auto a = item("Roll/a.mov", random_bytes(300000, 21));
  auto b = item("Roll/b.mov", random_bytes(1000, 22));
  set_mtime_ago(a.source, 7200);
  set_mtime_ago(b.source, 86400);
  ojson rep = copy({a, b});
  expect_landed(rep, 2);
  bool all_held = true;
  for (const auto* it : {&a, &b}) {
    struct stat s {
    }, d{};
    ASSERT_EQ(::stat(it->source.c_str(), &s), 0);
    ASSERT_EQ(::stat(it->dest.c_str(), &d), 0);
    bool held = std::llabs((s.st_mtim.tv_sec - d.st_mtim.tv_sec) * 1000 +
                           (s.st_mtim.tv_nsec - d.st_mtim.tv_nsec) / 1000000) < backupcopy::kTimeSlackMs;
    all_held = all_held && held;
    EXPECT_EQ(find_rel(rep.at("copied"), it->rel)->at("time_kept"), held) << it->rel;
  }
  EXPECT_EQ(rep.at("times_kept"), all_held);
  EXPECT_EQ(backupcopy::keeps_times(platform::real_landing_fs(), D()), all_held);
  EXPECT_TRUE(partials_below(D()).empty());
}

TEST_F(TwoVolumes, ABackupThatFillsUpStopsTheRunAndLosesNothing) {
  mount(LoopVolume::Kind::Ext4, 3000);
  if (IsSkipped()) return;
  std::vector<backupcopy::CopyItem> items;
  for (int i = 0; i < 6; ++i) items.push_back(item("f" + std::to_string(i), random_bytes(8 * MiB, i)));
  write_file(D() + "/f5", "an older backup that must stay");
  items[5].replace_existing = true;
  items[5].superseded_to = D() + "/.fennelcrag-superseded/f5";
  set_mtime_ago(items[5].dest, 3600);
  // Another program fills the drive just before the third file is written.
  FaultFs ff;
  ff.before(
      Op::CreateExcl,
      [&](const std::string&) {
        run({"fallocate", "-l", std::to_string(3000 * MiB), D() + "/filler"});
        if (fs::exists(D() + "/filler")) return;
        run({"dd", "if=/dev/zero", "of=" + D() + "/filler", "bs=1M", "status=none"});
      },
      backupcopy::partial_name_for(items[2].dest));
  ojson rep;
  {
    ScopedLandingFs use(ff);
    rep = copy(items, 1, true);
  }
  ASSERT_FALSE(rep.contains("error")) << rep.dump();
  EXPECT_EQ(rep.at("copied").size(), 2u) << rep.dump();
  const ojson* hit = find_rel(rep.at("failed"), "f2");
  ASSERT_TRUE(hit) << rep.dump();
  EXPECT_EQ(hit->at("reason").get<std::string>().rfind("The backup is full. ", 0), 0u) << hit->dump();
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(find_rel(rep.at("failed"), "f" + std::to_string(i))
                  ->at("reason")
                  .get<std::string>()
                  .rfind("Not attempted. The copy stopped at f2: The backup is full.", 0),
              0u);
  for (int i = 0; i < 5; ++i) {
    std::string p = D() + "/f" + std::to_string(i);
    if (fs::exists(p)) {
      EXPECT_EQ(xxhsum(p), xxhsum(items[i].source)) << p;
    }
  }
  EXPECT_FALSE(fs::exists(D() + "/f2"));
  EXPECT_EQ(slurp(D() + "/f5"), "an older backup that must stay");
  fs::remove(D() + "/filler");
  auto left = partials_below(D());
  if (!left.empty()) {
    auto r = invoke("remove_copy_leftovers", {{"paths", left}});
    EXPECT_EQ(r.result->at("removed"), left.size());
  }
  EXPECT_TRUE(partials_below(D()).empty());
}

TEST_F(TwoVolumes, ABackupUnmountedMidRunStopsTheRunAndLosesNothing) {
  mount(LoopVolume::Kind::Ext4, 3000);
  if (IsSkipped()) return;
  std::vector<backupcopy::CopyItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(item("g" + std::to_string(i), random_bytes(4 * MiB, 20 + i)));
  // The drive goes away while the third file is written; its mount point stays behind as an
  // empty folder of the disk beneath, which must not receive the rest of the run.
  FaultFs ff;
  ff.before(
      Op::Write, [&](const std::string&) { dst->unmount(); }, backupcopy::partial_name_for(items[2].dest));
  ojson rep;
  {
    ScopedLandingFs use(ff);
    rep = copy(items, 1, true);
  }
  ASSERT_FALSE(rep.contains("error")) << rep.dump();
  // The first two may have been flushed, read back and landed before the drive went away; the
  // one being written then and the rest fail.
  EXPECT_EQ(rep.at("copied").size() + rep.at("failed").size(), 5u) << rep.dump();
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(find_rel(rep.at("failed"), "g" + std::to_string(i))) << rep.dump();
  const ojson* g3 = find_rel(rep.at("failed"), "g3");
  ASSERT_TRUE(g3);
  // The run stops at g3 or, when a landing noticed first, at an earlier file.
  EXPECT_NE(g3->at("reason").get<std::string>().find("The backup drive went away."), std::string::npos) << g3->dump();
  EXPECT_TRUE(fs::is_empty(D())) << "the run wrote into the folder the drive was mounted on";
  ASSERT_TRUE(run({"mount", "-t", "ext4", dst->device(), D()}));
  struct Unmount {
    std::string mp;
    ~Unmount() { (void)fc::run_process({"umount", mp}); }
  } unmount{D()};
  // Mounted again, the drive holds at the destination names exactly the files reported as
  // copied, with their bytes, and at most unfinished copies that leftover removal deletes.
  for (int i = 0; i < 5; ++i) {
    std::string rel = "g" + std::to_string(i);
    bool copied = find_rel(rep.at("copied"), rel) != nullptr;
    EXPECT_EQ(fs::exists(D() + "/" + rel), copied) << rel;
    if (copied) {
      EXPECT_EQ(xxhsum(D() + "/" + rel), xxhsum(items[i].source)) << rel;
    }
  }
  auto left = partials_below(D());
  if (!left.empty()) {
    auto r = invoke("remove_copy_leftovers", {{"paths", left}});
    EXPECT_EQ(r.result->at("removed"), left.size());
  }
  EXPECT_TRUE(partials_below(D()).empty());
}

// A copy named for the backup's volume as the flow found it: once the drive was pulled, the
// mount folder left behind is this machine's own disk and receives nothing.
TEST_F(TwoVolumes, ACopyForABackupPulledBeforeItStartsWritesNothing) {
  mount(LoopVolume::Kind::Ext4);
  if (IsSkipped()) return;
  auto it = item("A001/c1.mov", random_bytes(100000, 5));
  json args = {{"items", json::array({{{"source", it.source}, {"dest", it.dest}, {"rel", it.rel}, {"size", it.size}}})},
               {"destRoot", D()}};
  auto st = invoke("stat_file", {{"path", D()}});
  ASSERT_TRUE(st.result.ok() && st.result->at("volume").is_string());
  args["volume"] = st.result->at("volume");
  ASSERT_TRUE(dst->unmount());
  auto r = invoke("copy_backup_files", args);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), "The backup drive went away. Nothing was copied.");
  EXPECT_TRUE(fs::is_empty(D()));
}
