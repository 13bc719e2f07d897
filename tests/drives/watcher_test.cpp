// The volumes-root watcher on a temporary root: entries appearing, going and being renamed
// are announced; changes inside an entry are not; a root that cannot be watched ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "drives/events_support.hpp"
#include "drives/watcher.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fc::test::TempDir;
using fc::test::write_file;

namespace {

TEST(VolumesWatcher, EntriesOfTheRootAreAnnounced) {
  TempDir vols;
  // Made before the watcher starts, so that its creation is not itself a change to announce.
  fs::create_directories(vols / "Existing/Clips");
  // Declared before the watcher, so it outlives it and can take events until the watcher has
  // ended.
  fc::test::EventLog log;
  fc::watcher::VolumesWatcher w(vols.str(), 200ms);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(w.running());

  write_file(vols / "Existing/Clips/clip.mov", "x");
  write_file(vols / "Existing/note.txt", "x");
  EXPECT_FALSE(log.wait_for("drives://changed", nullptr, 800ms));

  struct Step {
    const char* what;
    std::function<void()> act;
  };
  // The steps build on each other: the folder created first is the one renamed and then removed,
  // so their order matters.
  const Step steps[] = {
      {"created", [&] { fs::create_directory(vols / "New Drive"); }},
      {"renamed", [&] { fs::rename(vols / "New Drive", vols / "Renamed Drive"); }},
      {"removed", [&] { fs::remove(vols / "Renamed Drive"); }},
  };
  for (const auto& s : steps) {
    // Without this, the previous step's announcement would satisfy the wait.
    log.clear();
    s.act();
    EXPECT_TRUE(log.wait_for("drives://changed", nullptr, 2000ms)) << s.what;
  }
}

TEST(VolumesWatcher, AMissingRootEndsTheWatcherQuietly) {
  TempDir base;
  fc::test::EventLog log;
  fc::watcher::VolumesWatcher w((base / "no such root").string(), 200ms);
  // Polls for up to 50 x 20 ms = 1 s and stops as soon as the watcher has ended.
  for (int i = 0; i < 50 && w.running(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(w.running());
  EXPECT_EQ(log.count("drives://changed"), 0u);
}

}  // namespace
