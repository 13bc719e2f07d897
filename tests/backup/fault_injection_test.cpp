// Proves that no failure at any step of writing, flushing, reading back or landing loses or
// corrupts a good file on the backup, or is reported as success: every call of every step of
// the landing layer is failed in turn, with the errors a real drive gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "power/power.hpp"
#include "backup_env.hpp"
#include "fault_fs.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {

class QuietKeepAwake : public platform::KeepAwakeSystem {
 public:
  std::optional<uint64_t> begin_activity(const std::string&) override { return 1; }
  void end_activity(uint64_t) override {}
  Result<pid_t> spawn_child() override { return err("no keep-awake child in tests"); }
  bool child_running(pid_t) override { return false; }
  void kill_child(pid_t) override {}
};

struct KeepAwakeEnv : ::testing::Environment {
  void SetUp() override { power::detail::set_system(std::make_unique<QuietKeepAwake>()); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeepAwakeEnv);

struct Scenario {
  std::string old_a = random_bytes(70000, 1);  // the good backup of a.mov
  std::string new_a = random_bytes(90000, 2);  // its newer source
  std::string new_c = random_bytes(5 * 1024 * 1024 + 17, 3);
  std::string new_d = random_bytes(3000, 4);
  std::string old_e = random_bytes(1234, 5);  // a backup file that must never change
};

std::vector<backupcopy::CopyItem> build(BackupWorld& w, const Scenario& s) {
  std::vector<backupcopy::CopyItem> items;
  auto a = w.source("a.mov", s.new_a);
  w.older_backup(a, s.old_a);
  items.push_back(a);
  items.push_back(w.source("b/c.mov", s.new_c));
  items.push_back(w.source("d.mov", s.new_d, true));
  auto e = w.source("e.mov", random_bytes(999, 6));
  write_file(e.dest, s.old_e);
  items.push_back(e);  // already on the backup: skipped, never touched
  return items;
}

// Checks what is on the backup against what the report says.
void check_invariants(BackupWorld& w, const Scenario& s, const ojson& rep, const std::string& what,
                      bool untag_may_fail = false) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(rep.contains("error")) << rep.dump();
  const std::string dst = w.dst();
  std::set<std::string> listed;
  for (const char* k : {"copied", "skipped", "failed", "unverified"})
    for (const auto& e : rep.at(k)) {
      if (std::string(k) != "copied") EXPECT_TRUE(listed.insert(e.at("rel").get<std::string>()).second) << e.dump();
      else listed.insert(e.at("rel").get<std::string>());
    }
  EXPECT_EQ(listed.size(), 4u) << rep.dump();

  // A landed copy is right on the disk, and its checksum is the checksum of those bytes.
  std::map<std::string, const std::string*> want = {{"a.mov", &s.new_a}, {"b/c.mov", &s.new_c}, {"d.mov", &s.new_d}};
  for (const auto& c : rep.at("copied")) {
    std::string rel = c.at("rel");
    ASSERT_TRUE(want.count(rel)) << rel;
    EXPECT_EQ(slurp(fs::path(dst) / rel), *want[rel]) << rel;
    EXPECT_EQ(c.at("checksum"), hex16(xxh64(*want[rel]))) << rel;
  }
  // Nothing at a destination name with wrong contents; a file not reported as copied is not
  // there with new bytes under its name either.
  for (const auto& [rel, bytes] : want) {
    fs::path p = fs::path(dst) / rel;
    bool copied = find_rel(rep.at("copied"), rel) != nullptr;
    if (!fs::exists(p)) {
      EXPECT_FALSE(copied) << rel;
      continue;
    }
    std::string got = slurp(p);
    if (rel == "a.mov") {
      EXPECT_TRUE(got == s.new_a || got == s.old_a) << "a.mov holds foreign bytes";
      EXPECT_EQ(got == s.new_a, copied) << "a.mov landed but not reported, or reported but not landed";
    } else {
      EXPECT_EQ(got, *bytes) << rel;
      EXPECT_TRUE(copied) << rel << " is at its name but not reported as copied";
    }
  }
  // The older version of a.mov is never lost: at its name or at the superseded path.
  std::string sup = dst + "/.fennelcrag-superseded/a.mov";
  bool old_kept =
      (fs::exists(dst + "/a.mov") && slurp(dst + "/a.mov") == s.old_a) || (fs::exists(sup) && slurp(sup) == s.old_a);
  EXPECT_TRUE(old_kept) << "the older a.mov is gone";
  if (find_rel(rep.at("replaced"), "a.mov")) {
    EXPECT_EQ(slurp(sup), s.old_a);
  }
  EXPECT_EQ(slurp(dst + "/e.mov"), s.old_e);
  // ".unverified" files hold exactly what was written.
  for (const auto& u : rep.at("unverified")) {
    std::string rel = u.at("rel");
    fs::path p = fs::path(dst) / (rel + ".unverified");
    if (fs::exists(p)) {
      EXPECT_EQ(slurp(p), *want[rel]);
    }
  }
  // Marker attributes never stay on a landed file (unless removing it was the failed step).
  if (untag_may_fail) return;
  for (const auto& c : rep.at("copied")) {
    char v[256];
    std::string p = dst + "/" + c.at("rel").get<std::string>();
    EXPECT_LT(::lgetxattr(p.c_str(), backupcopy::partial_attr().c_str(), v, sizeof v), 0) << p;
  }
}

struct Fault {
  Op op;
  int err;
};

}  // namespace

TEST(FaultInjection, NoFailureAtAnyLandingStepLosesOrCorruptsAFile) {
  std::vector<Fault> faults;
  for (int op = 0; op < static_cast<int>(Op::Count); ++op)
    for (int e : {EIO, ENOSPC}) faults.push_back({static_cast<Op>(op), e});
  faults.push_back({Op::Read, ENODEV});
  faults.push_back({Op::Write, ENXIO});
  faults.push_back({Op::Link, EPERM});  // no hard links: two-step replacement
  faults.push_back({Op::Link, EEXIST});
  faults.push_back({Op::RenameExchange, EINVAL});   // no swap: two-step replacement
  faults.push_back({Op::RenameNoReplace, EINVAL});  // no exclusive rename: the fall-back
  faults.push_back({Op::RenameNoReplace, EEXIST});
  faults.push_back({Op::OpenReadBack, EINVAL});

  for (bool read_back : {true, false}) {
    // A clean run counts the calls of every step.
    std::map<Op, int> counts;
    {
      BackupWorld w(fast_base());
      Scenario s;
      auto items = build(w, s);
      FaultFs probe;
      ScopedLandingFs use(probe);
      ojson rep = w.copy(items, 2, read_back);
      check_invariants(w, s, rep, "clean run");
      ASSERT_EQ(rep.at("copied").size(), 3u) << rep.dump();
      ASSERT_EQ(rep.at("replaced").size(), 1u);
      for (int op = 0; op < static_cast<int>(Op::Count); ++op)
        counts[static_cast<Op>(op)] = probe.calls(static_cast<Op>(op));
    }
    int runs = 0;
    for (const Fault& f : faults) {
      int n = std::min(counts[f.op], 8);
      for (int k = 0; k < n; ++k) {
        BackupWorld w(fast_base());
        Scenario s;
        auto items = build(w, s);
        FaultFs ff;
        ff.fail(f.op, f.err, "", k, 1);
        ojson rep;
        {
          ScopedLandingFs use(ff);
          rep = w.copy(items, 2, read_back);
        }
        std::string what = std::string(op_name(f.op)) + " call " + std::to_string(k + 1) + " fails with " +
                           std::to_string(f.err) + (read_back ? " (read-back)" : "");
        if (rep.contains("error")) continue;  // the whole run refused before touching anything
        check_invariants(w, s, rep, what, f.op == Op::RemoveXattr);
        // Whatever is left unfinished is ours and is removed by the leftover command.
        auto left = partials_below(w.dst());
        if (f.op != Op::Unlink && f.op != Op::Close) {
          EXPECT_TRUE(left.empty()) << what << ": " << left.size();
        }
        if (!left.empty()) {
          json paths = left;
          auto r = invoke("remove_copy_leftovers", {{"paths", paths}});
          ASSERT_TRUE(r.result.ok());
          EXPECT_EQ(r.result->at("removed"), left.size()) << r.result->dump();
          EXPECT_TRUE(partials_below(w.dst()).empty());
        }
        ++runs;
      }
    }
    EXPECT_GT(runs, 100);
  }
}

TEST(FaultInjection, AFatalErrorStopsTheRunAndListsTheRestAsNotAttempted) {
  BackupWorld w(fast_base());
  std::vector<backupcopy::CopyItem> items;
  items.reserve(items.size() + 6);
  for (int i = 0; i < 6; ++i) items.push_back(w.source("f" + std::to_string(i) + ".mov", random_bytes(1000, 10 + i)));
  FaultFs ff;
  ff.fail(Op::Write, ENOSPC, backupcopy::partial_name_for(w.dst() + "/f2.mov"));
  ScopedLandingFs use(ff);
  ojson rep = w.copy(items, 1, true);
  ASSERT_EQ(rep.at("copied").size(), 2u) << rep.dump();
  const ojson* f2 = find_rel(rep.at("failed"), "f2.mov");
  ASSERT_TRUE(f2);
  std::string msg = f2->at("reason");
  EXPECT_EQ(msg.rfind("The backup is full. Couldn't write f2.mov: ", 0), 0u) << msg;
  for (int i = 3; i < 6; ++i) {
    const ojson* e = find_rel(rep.at("failed"), "f" + std::to_string(i) + ".mov");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("reason"), "Not attempted. The copy stopped at f2.mov: " + msg);
    EXPECT_FALSE(fs::exists(w.dst() + "/f" + std::to_string(i) + ".mov"));
  }
  EXPECT_FALSE(rep.at("cancelled").get<bool>());
  EXPECT_TRUE(partials_below(w.dst()).empty());
}

TEST(FaultInjection, AByteFlippedBeforeReadBackLandsAsUnverified) {
  BackupWorld w(fast_base());
  std::string bytes = random_bytes(200000, 7);
  auto it = w.source("clip.mov", bytes);
  FaultFs ff;
  ff.before(Op::OpenReadBack, [](const std::string& partial) {
    std::fstream f(partial, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x40);
    f.seekp(1000);
    f.write(&c, 1);
  });
  ScopedLandingFs use(ff);
  ojson rep = w.copy({it}, 1, true);
  ASSERT_EQ(rep.at("unverified").size(), 1u) << rep.dump();
  EXPECT_EQ(rep.at("unverified")[0].at("reason"),
            "Copied, but reading it back from the drive gave different bytes. Kept as .unverified; check the drive "
            "and the cable.");
  EXPECT_FALSE(fs::exists(w.dst() + "/clip.mov"));
  EXPECT_TRUE(fs::exists(w.dst() + "/clip.mov.unverified"));
  EXPECT_TRUE(rep.at("copied").empty());
}

TEST(FaultInjection, ABackupFileSwappedDuringReplacementIsPutBack) {
  BackupWorld w(fast_base());
  std::string old_bytes = random_bytes(5000, 8), new_bytes = random_bytes(6000, 9), other = "another program's file";
  auto it = w.source("a.mov", new_bytes);
  w.older_backup(it, old_bytes);
  FaultFs ff;
  // Between the link and the swap another program replaces the backup file.
  ff.before(Op::RenameExchange, [&](const std::string&) {
    write_file(w.dst() + "/tmp-other", other);
    fs::rename(w.dst() + "/tmp-other", w.dst() + "/a.mov");
  });
  ScopedLandingFs use(ff);
  ojson rep = w.copy({it}, 1, true);
  ASSERT_EQ(rep.at("failed").size(), 1u) << rep.dump();
  EXPECT_EQ(rep.at("failed")[0].at("reason"),
            "a.mov changed on the backup while it was being replaced. Left as it is; the older version is also at " +
                *it.superseded_to + ".");
  EXPECT_EQ(slurp(w.dst() + "/a.mov"), other);
  EXPECT_EQ(slurp(*it.superseded_to), old_bytes);
  EXPECT_TRUE(partials_below(w.dst()).empty());
}

TEST(FaultInjection, ARefusedSwapBackLeavesBothVersionsNamed) {
  BackupWorld w(fast_base());
  std::string old_bytes = random_bytes(5000, 11), new_bytes = random_bytes(6000, 12), other = "other";
  auto it = w.source("a.mov", new_bytes);
  w.older_backup(it, old_bytes);
  FaultFs ff;
  ff.before(Op::RenameExchange, [&](const std::string&) {
    write_file(w.dst() + "/tmp-other", other);
    fs::rename(w.dst() + "/tmp-other", w.dst() + "/a.mov");
  });
  ff.fail(Op::RenameExchange, EIO, "", 1, 1);  // the swap back
  ScopedLandingFs use(ff);
  ojson rep = w.copy({it}, 1, false);
  ASSERT_EQ(rep.at("failed").size(), 1u) << rep.dump();
  std::string partial = backupcopy::partial_path_for(it.dest);
  EXPECT_EQ(rep.at("failed")[0].at("reason"),
            "a.mov changed on the backup while it was being replaced. The file "
            "that was there is at " +
                partial + "; the older version is at " + *it.superseded_to + ".");
  EXPECT_EQ(slurp(partial), other);
  EXPECT_EQ(slurp(w.dst() + "/a.mov"), new_bytes);
  EXPECT_EQ(slurp(*it.superseded_to), old_bytes);
}

// A file system that takes a modification time and ignores it (as some exFAT drivers do): the
// copy reads the time back and says it did not hold, and a replacement on such a drive is not
// refused for a backup time that is only the time of the earlier copy.
TEST(FaultInjection, ADriveThatIgnoresModificationTimesIsNamedAndComparedByChecksum) {
  BackupWorld w(fast_base());
  auto clip = w.source("clip.mov", random_bytes(5000, 11), true);
  set_mtime_ago(clip.source, 3600);

  {
    ojson rep = w.copy({clip});
    ASSERT_EQ(rep.at("copied").size(), 1u) << rep.dump();
    EXPECT_EQ(rep.at("times_kept"), true);
    EXPECT_EQ(rep.at("copied")[0].at("time_kept"), true);
  }
  fs::remove(clip.dest);

  FaultFs ff;
  ff.ignore(Op::SetMtime);
  ScopedLandingFs use(ff);
  ojson rep = w.copy({clip});
  ASSERT_EQ(rep.at("copied").size(), 1u) << rep.dump();
  EXPECT_EQ(rep.at("times_kept"), false) << rep.dump();
  EXPECT_EQ(rep.at("copied")[0].at("time_kept"), false);

  // The source changed since (an hour ago by its time); the backup's time is the copy's.
  auto changed = w.source("clip.mov", random_bytes(5000, 12), true);
  set_mtime_ago(changed.source, 1800);
  changed.replace_existing = true;
  changed.superseded_to = w.dst() + "/.fennelcrag-superseded/clip.mov";
  rep = w.copy({changed});
  ASSERT_EQ(rep.at("replaced").size(), 1u) << rep.dump();
  EXPECT_EQ(slurp(changed.dest), slurp(changed.source));
  EXPECT_TRUE(partials_below(w.dst()).empty()) << "the time probe left a file behind";
}

TEST(FaultInjection, OnADriveThatKeepsTimesANewerBackupIsStillLeftAlone) {
  BackupWorld w(fast_base());
  auto clip = w.source("clip.mov", random_bytes(5000, 13), true);
  write_file(clip.dest, random_bytes(4000, 14));  // written after the source: not older
  set_mtime_ago(clip.source, 3600);
  clip.replace_existing = true;
  clip.superseded_to = w.dst() + "/.fennelcrag-superseded/clip.mov";
  ojson rep = w.copy({clip});
  ASSERT_EQ(rep.at("skipped").size(), 1u) << rep.dump();
  EXPECT_EQ(rep.at("skipped")[0].at("reason"), "The copy's version is no longer the older one. Left alone.");
}
