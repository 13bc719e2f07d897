// The chosen-volume watcher: which changes count, how they are gathered and timed, and the
// real watch over inotify on folders under a temporary volumes root.
#include <gtest/gtest.h>

#include <filesystem>

#include "drives/events_support.hpp"
#include "drives/volwatch.hpp"
#include "snapshots/rungen.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fc::test::ScopedEnv;
using fc::test::TempDir;
using fc::test::write_file;
using fc::volwatch::Clock;
using fc::volwatch::PendingChanges;

namespace {

TEST(VolwatchRules, IgnoredChanges) {
  // Each case pairs a path relative to the mount with whether a change to it is ignored. Whole
  // names are compared at each depth, so "Clips/._x/y.mov" is ignored for its folder while "x._y"
  // and "Fennel Crag Records Old/x" count. Case is disregarded for names such as ".ds_store", but
  // not for the ".fcpartial" ending.
  const std::pair<const char*, bool> cases[] = {
      {"._clip.mov", true},
      {".DS_Store", true},
      {"Clips/.ds_store", true},
      {".Spotlight-V100/Store-V2/x", true},
      {"Fennel Crag Records/set.csv", true},
      {"FENNEL CRAG RECORDS", true},
      {".fennelcrag-superseded/a/clip.mov", true},
      {".fennelcrag-reorganise/journal", true},
      {".Trashes/501", true},
      {"Thumbs.db", true},
      {".com.apple.timemachine.donotpresent", true},
      {"clip.mov.fcpartial", true},
      {"A/b.mov.unverified", true},
      {"Clips/._x/y.mov", true},
      {"clip.mov.FCPARTIAL", false},
      {"clip.mov", false},
      {"x._y", false},
      {"Fennel Crag Records Old/x", false},
      {"clip.fcpartial.mov", false},
  };
  for (auto [rel, want] : cases) EXPECT_EQ(fc::volwatch::ignored_change(rel), want) << rel;
}

TEST(VolwatchRules, MountOfCreditsTheLongestWatchedPath) {
  // "/V/A/Sub" lies inside "/V/A", so both match "/V/A/Sub/x" and the longer one must win.
  // "/V/A/Subway/x" shares only text with "/V/A/Sub", not a whole path component. "/V/B/" keeps
  // its trailing slash to show that the mount comes back as it was given.
  std::vector<std::string> mounts = {"/V/A", "/V/A/Sub", "/V/B/"};
  EXPECT_EQ(fc::volwatch::mount_of("/V/A/Sub/x", mounts), "/V/A/Sub");
  EXPECT_EQ(fc::volwatch::mount_of("/V/A/Subway/x", mounts), "/V/A");
  EXPECT_EQ(fc::volwatch::mount_of("/V/A", mounts), "/V/A");
  EXPECT_EQ(fc::volwatch::mount_of("/V/B/c", mounts), "/V/B/");
  EXPECT_EQ(fc::volwatch::mount_of("/V/C/x", mounts), std::nullopt);
  EXPECT_EQ(fc::volwatch::mount_of("/V", mounts), std::nullopt);
}

TEST(VolwatchRules, WhichChangesMarkAMount) {
  std::vector<std::string> mounts = {"/V/A", "/V/B"};
  auto t0 = Clock::now();
  // Each call starts from a fresh PendingChanges, so no case leaks into the next. Taking at 2 s is
  // past the 1.2 s quiet time, and sorting makes the result independent of the order in which
  // mounts are kept.
  auto due = [&](std::vector<std::string> paths, bool rescan) {
    PendingChanges p;
    p.note(paths, rescan, mounts, t0);
    auto d = p.take_due(t0 + 2s, false);
    std::sort(d.begin(), d.end());
    return d;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(due({"/V/A"}, false), V{"/V/A"});  // the mount point's own attributes
  EXPECT_EQ(due({"/V/A/.DS_Store", "/V/B/._x"}, false), V{});
  EXPECT_EQ(due({"/V/A/.DS_Store", "/V/B/clip.mov"}, false), V{"/V/B"});
  EXPECT_EQ(due({"/V/A/.DS_Store"}, true), V{"/V/A"});  // a rescan of a path is never filtered
  // With no path to go by, a rescan marks each watched mount.
  EXPECT_EQ(due({}, true), (V{"/V/A", "/V/B"}));
  EXPECT_EQ(due({"/elsewhere/x"}, false), V{});
}

// Writes every 100 ms for ~10 s, the pump waking every 250 ms.
TEST(VolwatchRules, QuietTimeAndLongestDelay) {
  std::vector<std::string> mounts = {"/V/A"};
  auto t0 = Clock::now();
  {
    // Pins the edge of the quiet time: 1199 ms after the only change is too early, 1200 ms is
    // enough. Taking a mount also forgets it, hence the empty set afterwards.
    PendingChanges p;
    p.note({"/V/A/x"}, false, mounts, t0);
    EXPECT_TRUE(p.take_due(t0 + 1199ms, false).empty());
    EXPECT_EQ(p.take_due(t0 + 1200ms, false).size(), 1u);
    EXPECT_TRUE(p.empty());
  }
  PendingChanges p;
  std::vector<std::chrono::milliseconds> announced;
  // Writes fall at 0, 100, ... 9900 ms, so 1.2 s of quiet never comes and the 5 s limit decides.
  // The change at 0 is due at 5000. The next one, at 5100, is due at 10100, which the 250 ms pump
  // first sees at 10250; by then no write is left to start a third announcement.
  for (int ms = 0; ms <= 15000; ms += 50) {
    auto now = t0 + std::chrono::milliseconds(ms);
    // The note comes before the take, so the write at 5000 ms belongs to the announcement of that
    // moment and the next wait starts at 5100.
    if (ms % 100 == 0 && ms < 9950) p.note({"/V/A/clip.mov"}, false, mounts, now);
    if (ms % 250 == 0)
      for (size_t k = p.take_due(now, false).size(); k > 0; --k) announced.push_back(std::chrono::milliseconds(ms));
  }
  // 5 s after the first change, 5 s after the first change after that, then 1.2 s after the
  // writes stopped.
  EXPECT_EQ(announced, (std::vector<std::chrono::milliseconds>{5000ms, 10250ms}));

  PendingChanges q;
  // While the second argument is true, a change long past both limits is held but not dropped; the
  // first take without it hands the change over at once.
  q.note({"/V/A/x"}, false, mounts, t0);
  EXPECT_TRUE(q.take_due(t0 + 8s, true).empty());
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(q.take_due(t0 + 8s + 250ms, false), std::vector<std::string>{"/V/A"});
}

// ---- the real watcher ----

class Watch : public ::testing::Test {
 protected:
  TempDir vols;
  // An optional because the variable's value is the path of vols and is only set in SetUp.
  // Declared after vols, it is destroyed before it.
  std::optional<ScopedEnv> root;
  fc::test::EventLog log;

  void SetUp() override {
    root.emplace("FC_VOLUMES_ROOT", vols.str());
    for (const char* n : {"A", "B"}) fs::create_directories(vols / n / "Clips");
  }
  // The watched set belongs to the process and not to the fixture, so it is emptied here, while
  // log still exists, and cannot reach into the next test.
  void TearDown() override { (void)fc::volwatch::watch_volumes({}); }

  // Sends the command and returns the paths it reports, sorted. A refused call records a failure
  // and yields an empty list; ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::string> watch(const fc::json& paths) {
    auto r = fc::test::invoke("watch_volumes", {{"paths", paths}});
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
    std::vector<std::string> out;
    if (r.result.ok())
      for (const auto& p : r.result.value()) out.push_back(p.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  fc::json changed(const std::string& name) { return fc::json{{"mount", (vols / name).string()}}; }
};

TEST_F(Watch, SetIsReplacedAndChecked) {
  const std::string a = (vols / "A").string(), b = (vols / "B").string();
  // A path given twice is watched and reported once.
  EXPECT_EQ(watch({a, a}), std::vector<std::string>{a});
  EXPECT_EQ(watch({b, a}), (std::vector<std::string>{a, b}));
  // One refused path refuses the whole call, even beside a valid one.
  auto bad = fc::test::invoke("watch_volumes", {{"paths", {a, "/etc"}}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(), "Refusing to watch anything but a mounted volume.");
  // The volumes root itself is not a volume; only the folders in it are accepted.
  bad = fc::test::invoke("watch_volumes", {{"paths", {vols.str()}}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(watch({b}), std::vector<std::string>{b});  // the refused calls changed nothing before
  write_file(vols / "A/Clips/a.mov", "x");
  auto a_changed = changed("A");
  // 2 s outlasts the 1.2 s quiet time, so an announcement for A would have shown up by now.
  EXPECT_FALSE(log.wait_for("volume://changed", &a_changed, 2000ms));  // A is no longer watched
  EXPECT_EQ(watch(fc::json::array()), std::vector<std::string>{});
}

TEST_F(Watch, ChangesAreAnnouncedOnceQuietAndClutterIsNot) {
  const std::string a = (vols / "A").string();
  ASSERT_EQ(watch({a}), std::vector<std::string>{a});
  // Each change here is ignored, including the creation of the records folder itself, so one wait
  // covers them all.
  write_file(vols / "A/.DS_Store", "x");
  write_file(vols / "A/Clips/._clip.mov", "x");
  write_file(vols / "A/Clips/clip.mov.fcpartial", "x");
  fs::create_directories(vols / "A/Fennel Crag Records");
  write_file(vols / "A/Fennel Crag Records/set.csv", "x");
  auto want = changed("A");
  EXPECT_FALSE(log.wait_for("volume://changed", &want, 2000ms));

  // Taken before the first change, so the measured time cannot come out shorter than the real one;
  // 1150 ms leaves a little slack below the 1.2 s quiet time.
  auto when = Clock::now();
  // An inotify watch does not cover subfolders, so the new folder needs one of its own. The first
  // clip may be written before that exists; the folder's creation is still seen in Clips.
  fs::create_directories(vols / "A/Clips/Day 2");
  write_file(vols / "A/Clips/Day 2/clip.mov", "x");
  ASSERT_TRUE(log.wait_for("volume://changed", &want, 5000ms));
  EXPECT_GE(Clock::now() - when, 1150ms);
  log.clear();
  // The new folder is watched too.
  write_file(vols / "A/Clips/Day 2/clip2.mov", "x");
  EXPECT_TRUE(log.wait_for("volume://changed", &want, 5000ms));
  // Writing one file can raise several inotify events, which must be gathered into one
  // announcement.
  EXPECT_EQ(log.count("volume://changed", &want), 1u);
}

TEST_F(Watch, AnnouncementsWaitWhileACopyRuns) {
  const std::string b = (vols / "B").string();
  ASSERT_EQ(watch({b}), std::vector<std::string>{b});
  uint64_t gen = fc::snapshot::next_gen();
  // The claim stands for a running copy and holds announcements back until it is released.
  ASSERT_TRUE(fc::snapshot::claim_copy_gen(gen));
  write_file(vols / "B/Clips/copy.mov", "x");
  auto want = changed("B");
  // The wait is longer than the quiet time, so silence is due to the claim. The result is kept and
  // judged after the release.
  bool early = log.wait_for("volume://changed", &want, 2500ms);
  fc::snapshot::release_copy_gen();
  EXPECT_FALSE(early);
  auto released = Clock::now();
  ASSERT_TRUE(log.wait_for("volume://changed", &want, 3000ms));
  // The held change is already overdue and must go out at the next wake; a quiet time started
  // afresh would take 1.2 s and miss this bound.
  EXPECT_LT(Clock::now() - released, 1000ms);
  EXPECT_EQ(log.count("volume://changed", &want), 1u);
}

TEST_F(Watch, AFolderThatGoesAwayIsLost) {
  fs::create_directories(vols / "Gone");
  const std::string g = (vols / "Gone").string();
  ASSERT_EQ(watch({g}), std::vector<std::string>{g});
  fs::remove_all(vols / "Gone");
  EXPECT_TRUE(log.wait_for("volume://watch-lost", nullptr, 3000ms));
  fs::create_directories(vols / "Gone");
  EXPECT_EQ(watch({g}), std::vector<std::string>{g});  // watched afresh, not remembered
  // An inotify watch follows the folder it was set on, not the path, so this write is only seen if
  // the second call set a new watch on the recreated folder.
  write_file(vols / "Gone/x", "x");
  auto want = changed("Gone");
  EXPECT_TRUE(log.wait_for("volume://changed", &want, 5000ms));
}

}  // namespace
