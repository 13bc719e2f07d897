// Real volumes: ext4 on a loop device and exFAT through FUSE, mounted under a temporary
// volumes root. Needs root and working loop devices; skips with a message otherwise.
#include <fcntl.h>
#include <csignal>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.hpp"
#include "drives/drives.hpp"
#include "drives/events_support.hpp"
#include "drives/volwatch.hpp"
#include "drives/watcher.hpp"
#include "platform/mountinfo.hpp"
#include "snapshots/loop_volume.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fc::test::ScopedEnv;
using fc::test::TempDir;
using fc::test::write_file;

namespace {

// True only when the program ran and exited with 0. The output is handed over even after a bad
// exit code, so callers should look at the result first. The deadline keeps a stuck mount or
// umount from hanging the whole run.
bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  fc::ProcessOptions po;
  po.deadline = 30s;
  auto r = fc::run_process(argv, po);
  if (out && r) *out = r->out;
  return r && r->exit_code == 0;
}

// Reads the table anew on each call, so it can be used to wait for a mount to come or go.
bool mounted(const std::string& path) {
  return fc::platform::mount_at(fc::platform::read_mountinfo(), path).has_value();
}

// One file-system image on a loop device, mounted at `at`; unmounted and detached after.
class Image {
 public:
  // Failure is not thrown but kept in why_, with ok_ left false, so that the test can skip with a
  // reason. Each step returns early, and the destructor undoes only what was reached.
  Image(const fs::path& work, const std::string& fs_kind, const std::string& label, const fs::path& at)
      : at_(at.string()) {
    // The image file is named after the label, so two images in one test need different labels.
    std::string img = (work / (label + ".img")).string();
    if (!run({"truncate", "-s", "24M", img})) {
      fail("truncate failed");
      return;
    }
    bool made =
        fs_kind == "ext4" ? run({"mkfs.ext4", "-q", "-F", "-L", label, img}) : run({"mkfs.exfat", "-L", label, img});
    if (!made) {
      fail("mkfs." + fs_kind + " failed or is missing");
      return;
    }
    std::string dev;
    if (!run({"losetup", "--find", "--show", img}, &dev)) {
      fail("no loop device");
      return;
    }
    // losetup prints the device name and a newline, so "/dev/loop0\n" is cut to "/dev/loop0". It
    // is stored before mounting, which lets the destructor detach the device even if the mount
    // fails.
    dev_ = dev.substr(0, dev.find('\n'));
    fs::create_directories(at);
    bool ok = fs_kind == "ext4" ? run({"mount", "-t", "ext4", dev_, at_}) : run({"mount.exfat-fuse", dev_, at_});
    // The exit code alone is not trusted; the mount must also appear in the table before the test
    // relies on it.
    if (!ok || !mounted(at_)) {
      fail("mounting " + fs_kind + " failed");
      return;
    }
    ok_ = true;
  }
  ~Image() {  // NOLINT(bugprone-exception-escape): a failing clean-up ends the test run
    // A volume still in use is tried again, up to 20 times with 100 ms between, so about two
    // seconds of waiting. If a test has already ejected it, the loop does not run. Unmounting
    // comes before detaching, because a mounted file system still uses the loop device.
    for (int i = 0; i < 20 && mounted(at_); ++i) {
      run({"umount", at_});
      if (mounted(at_)) std::this_thread::sleep_for(100ms);
    }
    if (!dev_.empty()) run({"losetup", "-d", dev_});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return at_; }

 private:
  void fail(std::string why) { why_ = std::move(why); }
  std::string at_, dev_, why_;
  bool ok_ = false;
};

class Volumes : public ::testing::Test {
 protected:
  TempDir work, vols;
  std::optional<ScopedEnv> root;
  // Each image has one owner, since its destructor unmounts. Holding pointers lets the vector grow
  // without copying or moving an image.
  std::vector<std::unique_ptr<Image>> images;

  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, but GoogleTest still calls
    // TearDown, which therefore has to cope with no images.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount loop devices";
    root.emplace("FC_VOLUMES_ROOT", vols.str());
  }
  // Watching is ended before the images are released, so that no watch is left on a volume while
  // it is being unmounted.
  void TearDown() override {
    (void)fc::volwatch::watch_volumes({});
    images.clear();  // unmount before the folders go
  }
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in and
// must leave the test body itself. The kind has to be a string literal, as it is joined to the
// message at compile time.
#define MOUNT_OR_SKIP(kind, label)                                                               \
  do {                                                                                           \
    images.push_back(std::make_unique<Image>(work.path(), kind, label, vols / (label)));         \
    if (!images.back()->ok()) GTEST_SKIP() << "cannot mount " kind ": " << images.back()->why(); \
  } while (0)

TEST_F(Volumes, DetectListsExt4AndExfat) {
  MOUNT_OR_SKIP("ext4", "FOOTAGE");
  MOUNT_OR_SKIP("exfat", "CARD");
  // An ordinary folder under the root, which must not appear among the drives.
  fs::create_directories(vols / "Not A Volume");
  auto r = fc::test::invoke("detect_drives");
  ASSERT_TRUE(r.result.ok());
  const auto& arr = r.result.value();
  // CARD comes first although it was mounted second, because the list is ordered by name.
  ASSERT_EQ(arr.size(), 2u) << arr.dump();
  const auto& card = arr[0];
  const auto& footage = arr[1];
  EXPECT_EQ(card["name"], "CARD");
  EXPECT_EQ(card["mount_point"], (vols / "CARD").string());
  EXPECT_EQ(card["filesystem"], "exfat");
  EXPECT_EQ(footage["name"], "FOOTAGE");
  EXPECT_EQ(footage["filesystem"], "ext4");
  for (const auto& d : arr) {
    EXPECT_EQ(d.size(), 19u);
    EXPECT_TRUE(d["total_bytes"].is_number_unsigned());
    // The image is 24 MiB, or 25,165,824 bytes. The lower limit leaves room for what the file
    // system takes for itself.
    EXPECT_GT(d["total_bytes"].get<uint64_t>(), 10'000'000u);
    EXPECT_TRUE(d["free_bytes"].is_number_unsigned());
    EXPECT_TRUE(d["volume_uuid"].is_string());
    EXPECT_EQ(d["removable"], false);
    EXPECT_EQ(d["is_local"], false);
    EXPECT_EQ(d["read_only"], false);
    // A volume on a loop device has no hardware behind it, so it is reported as a disk image,
    // without a serial or SMART status.
    EXPECT_EQ(d["protocol"], "Disk Image");
    EXPECT_TRUE(d["serial"].is_null());
    EXPECT_TRUE(d["smart_status"].is_null());
  }
  auto first = fc::drives::detect();
  ASSERT_EQ(first.size(), 2u);
  // Collects the keys in the order in which they are written out. The order is part of what is
  // checked: sorted keys would begin with "block_size".
  std::string keys;
  auto o = fc::json(first[0]);
  for (auto& [k, v] : o.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "mount_point,name,filesystem,total_bytes,free_bytes,volume_uuid,serial,vendor,model,firmware_revision,"
            "media_name,removable,smart_status,solid_state,protocol,read_only,encrypted,block_size,is_local,");
}

TEST_F(Volumes, WatcherAnnouncesMountsAndEntriesButNotChangesInside) {
  MOUNT_OR_SKIP("ext4", "FOOTAGE");
  fs::create_directories(vols / "Third");
  fc::test::EventLog log;
  fc::watcher::VolumesWatcher w(vols.str(), 200ms);
  // Gives the watcher time to start, so that the folder made above and the mount before it are not
  // reported as news.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(w.running());
  write_file(vols / "FOOTAGE/inside.mov", "x");
  // Expecting silence costs the full second. A file written inside a volume must not count as a
  // change in the list of drives.
  EXPECT_FALSE(log.wait_for("drives://changed", nullptr, 1000ms));

  MOUNT_OR_SKIP("exfat", "Third");  // onto the existing folder: only the mount table tells
  EXPECT_TRUE(log.wait_for("drives://changed", nullptr, 3000ms));
  // Without this the event from the mount could satisfy the next wait, and the new folder would go
  // untested.
  log.clear();
  fs::create_directories(vols / "Fourth");
  EXPECT_TRUE(log.wait_for("drives://changed", nullptr, 3000ms));
}

// One volume unmounted and another mounted at once on the same folder: the kernel hands the
// freed loop device and mount id to the second, so only the volume itself tells them apart.
TEST_F(Volumes, AVolumeSwappedAtTheSameFolderIsSeenAsAnotherVolume) {
  using fc::test::LoopVolume;
  const fs::path at = vols / "BACKUP";
  std::string why;
  // The first image is made with 24 and the second with 40, so the total size can tell the two
  // volumes apart as well as the UUID.
  auto first = LoopVolume::make(LoopVolume::Kind::Ext4, work / "first.img", at, 24, &why);
  if (!first) GTEST_SKIP() << why;
  auto before = fc::drives::detect();
  ASSERT_EQ(before.size(), 1u);
  auto keys_before = fc::watcher::root_mounts(vols.str());
  ASSERT_EQ(keys_before.size(), 1u);
  // Has to happen before the second volume is made, because both use the same folder.
  first.reset();  // unmounted and detached

  auto second = LoopVolume::make(LoopVolume::Kind::Ext4, work / "second.img", at, 40, &why);
  if (!second) GTEST_SKIP() << why;
  auto after = fc::drives::detect();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].mount_point, before[0].mount_point);
  EXPECT_NE(after[0].volume_uuid, before[0].volume_uuid);
  EXPECT_GT(after[0].total_bytes, before[0].total_bytes);

  auto keys_after = fc::watcher::root_mounts(vols.str());
  ASSERT_EQ(keys_after.size(), 1u);
  const auto& a = *keys_before.begin();
  const auto& b = *keys_after.begin();
  // Whether the mount id or device is reused is up to the kernel, so a difference is only printed.
  // The test does not fail on it.
  if (a.id != b.id || a.source != b.source)
    std::printf("note: the kernel gave the second volume mount id %d on %s (first: %d on %s)\n", b.id, b.source.c_str(),
                a.id, a.source.c_str());
  EXPECT_FALSE(keys_after == keys_before) << "the watcher would not announce the swap";
  // The key must carry the same UUID that detection reports, since that is what separates the two
  // volumes when id and source are equal.
  EXPECT_EQ(b.uuid, after[0].volume_uuid.value_or(""));
}

TEST_F(Volumes, EjectUnmountsAndTheVolumeLeavesDetection) {
  MOUNT_OR_SKIP("ext4", "FOOTAGE");
  MOUNT_OR_SKIP("exfat", "CARD");
  std::vector<std::string> purged;
  fc::drives::set_bridge_hooks({[&](const std::string& p) { purged.push_back(p); }, nullptr});
  auto r = fc::test::invoke("eject_drive", {{"mountPoint", (vols / "CARD").string()}});
  // Cleared before the first assertion that can leave the test, because the hook refers to a local
  // vector.
  fc::drives::set_bridge_hooks({});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_FALSE(mounted((vols / "CARD").string()));
  EXPECT_EQ(purged, std::vector<std::string>{(vols / "CARD").string()});
  auto left = fc::drives::detect();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "FOOTAGE");
  // Not a mount any more: refused before anything is tried.
  r = fc::test::invoke("eject_drive", {{"mountPoint", (vols / "CARD").string()}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), "Refusing to eject " + (vols / "CARD").string() + ": not a mounted volume.");
}

// A mount folder whose name is not UTF-8 is listed by its text, and that text walks and ejects it.
TEST_F(Volumes, AMountFolderNamedInOtherBytesIsWalkedAndEjected) {
  MOUNT_OR_SKIP("ext4", "CARD\xff");
  // The file is written through the real bytes of the folder name, while the commands below
  // receive only the text form.
  write_file(vols / "CARD\xff" / "clip.mov", "x");
  auto r = fc::test::invoke("detect_drives");
  ASSERT_TRUE(r.result.ok());
  ASSERT_EQ(r.result->size(), 1u) << r.result->dump();
  std::string shown = r.result->at(0).at("mount_point");
  EXPECT_EQ(shown, (vols / "CARD\xEE\xBF\xBF").string());  // U+EFFF: the byte FF
  // The text is not the name on disk, so each command given it must turn U+EFFF back into byte FF
  // to find the folder.
  auto walk = fc::test::invoke("snapshot_and_hash", {{"path", shown}});
  ASSERT_TRUE(walk.result.ok()) << walk.result.error();
  // A fresh ext4 volume also holds a lost+found folder, so this shows that folders are not counted
  // as files.
  EXPECT_EQ(walk.result->at("fileCount"), 1);
  auto deep = fc::test::invoke("deep_verify", {{"path", shown}});
  ASSERT_TRUE(deep.result.ok()) << deep.result.error();
  EXPECT_EQ(deep.result->at("verified"), true);
  auto ej = fc::test::invoke("eject_drive", {{"mountPoint", shown}});
  ASSERT_TRUE(ej.result.ok()) << ej.result.error();
  // Checked with the original bytes, because that is how the mount table knows the folder.
  EXPECT_FALSE(mounted((vols / "CARD\xff").string()));
}

TEST_F(Volumes, EjectOfAVolumeTheAgentHoldsNamesTheAgent) {
  MOUNT_OR_SKIP("ext4", "FOOTAGE");
  write_file(vols / "FOOTAGE/clip.mov", "x");
  // The test process holds the file open itself, so the PID in the refusal is our own. O_CLOEXEC
  // keeps the descriptor out of programs started during the eject, which would otherwise hold the
  // volume too.
  int fd = ::open((vols / "FOOTAGE/clip.mov").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int purges = 0;
  fc::drives::set_bridge_hooks({nullptr, [&] { ++purges; }});
  auto st = fc::drives::eject((vols / "FOOTAGE").string());
  fc::drives::set_bridge_hooks({});
  ::close(fd);
  ASSERT_FALSE(st.ok());
  // Our own PID was named, so everything was purged once. The hook here only counts and does not
  // close the file, so the volume stays busy and the eject still fails.
  EXPECT_EQ(purges, 1);
  EXPECT_EQ(st.error().rfind("Fennel Crag itself is holding this drive open", 0), 0u) << st.error();
  EXPECT_NE(st.error().find("Dissented by PID " + std::to_string(::getpid())), std::string::npos) << st.error();
  EXPECT_TRUE(mounted((vols / "FOOTAGE").string()));
  // The descriptor is closed by now, so the same call succeeds. This shows that the open file was
  // the only obstacle.
  EXPECT_TRUE(fc::drives::eject((vols / "FOOTAGE").string()).ok());
}

TEST_F(Volumes, EjectOfAVolumeAnotherProcessHoldsNamesThatProcess) {
  MOUNT_OR_SKIP("exfat", "CARD");
  const std::string card = (vols / "CARD").string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A working folder on the volume is enough to keep it busy. After the exec the process is
    // called "sleep", the name expected in the message, and 30 seconds is far longer than the
    // eject should need.
    if (::chdir(card.c_str()) == 0) ::execlp("sleep", "sleep", "30", (char*)nullptr);
    ::_exit(127);
  }
  // The child needs time to change folder and start sleep. An eject made earlier could succeed or
  // name a different program.
  std::this_thread::sleep_for(200ms);
  int purges = 0;
  fc::drives::set_bridge_hooks({nullptr, [&] { ++purges; }});
  auto st = fc::drives::eject(card);
  fc::drives::set_bridge_hooks({});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Couldn't unmount " + card + ": the drive is in use.\nDissented by PID " +
                            std::to_string(child) + " (sleep).");
  // The holder is another process, so dropping our own handles would not help and must not be
  // tried.
  EXPECT_EQ(purges, 0);
  EXPECT_TRUE(fc::drives::eject(card).ok());
}

TEST_F(Volumes, WatchedVolumeAnnouncesChangesAndItsLoss) {
  MOUNT_OR_SKIP("exfat", "CARD");
  fc::test::EventLog log;
  const std::string card = (vols / "CARD").string();
  // The answer lists the mounts that are now being watched, which is compared with the request
  // before any event is expected.
  auto r = fc::volwatch::watch_volumes({card});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(*r, std::vector<std::string>{card});
  write_file(vols / "CARD/A001C003.mov", "frames");
  // The event must name this mount, not merely be of the right kind.
  fc::json want{{"mount", card}};
  ASSERT_TRUE(log.wait_for("volume://changed", &want, 5000ms));
  // Removes the change just seen, so that the last check in this test covers only events from the
  // unmount onwards.
  log.clear();
  ASSERT_TRUE(run({"umount", card}));
  EXPECT_TRUE(log.wait_for("volume://watch-lost", nullptr, 5000ms));
  // Going away is a loss, not a change to rescan.
  EXPECT_FALSE(log.wait_for("volume://changed", &want, 1500ms));
  // The folder still exists with nothing mounted on it, and a new request to watch it is still
  // accepted and listed.
  EXPECT_EQ(fc::volwatch::watch_volumes({card}).value(), std::vector<std::string>{card});
}

}  // namespace
