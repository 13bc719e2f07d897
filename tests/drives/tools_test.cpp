// Detection, "This Mac", the host name and eject through the system tools, with fake
// "ioreg", "diskutil", "scutil" and "hostname" on PATH answering from recorded output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "drives/drives.hpp"
#include "platform/mountinfo.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using fc::test::ScopedEnv;
using fc::test::TempDir;
using fc::test::write_file;

namespace {

// A file that cannot be opened reads as an empty string, so a log that was never written looks the
// same as one with no calls.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A volumes root with one folder per recorded volume, the fake tools first on PATH and
// their recorded answers in a scratch copy.
class Tools : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the environment overrides below end before the
  // folders they point to are removed.
  TempDir vols, fake;
  // Optional because the values depend on the folders and on PATH, and are only put together in
  // SetUp.
  std::optional<ScopedEnv> path_env, fake_env, root_env;

  void SetUp() override {
    // Tests delete and rewrite answers, and the fakes' call log is read from this folder too.
    // Working on a copy keeps the recorded fixtures unchanged between tests.
    fs::copy(fs::path(FC_TEST_DIR) / "fixtures/drives/tools", fake.path(), fs::copy_options::recursive);
    // Nine folders, of which six become drives. "Macintosh HD", "Broken" and "Missing" are here to
    // be left out of detection.
    for (const char* n : {"A", "b", "Card", "Elements", "Envoy", "T7", "Macintosh HD", "Broken", "Missing"})
      fs::create_directory(vols / n);
    const char* old = std::getenv("PATH");
    path_env.emplace("PATH", std::string(FC_TEST_DIR) + "/fakes/drives:" + (old ? old : "/usr/bin:/bin"));
    fake_env.emplace("FC_FAKE_DRIVES", fake.str());
    root_env.emplace("FC_VOLUMES_ROOT", vols.str());
  }

  std::string calls() { return read_all(fake / "calls.log"); }
};

// The volumes root differs on each run, so the mount point is put in front of the fixed remainder.
// Nothing is escaped, so the path must not contain quotes or backslashes.
std::string rec(const std::string& mount, const std::string& rest) {
  return "{\"mount_point\":\"" + mount + "\"," + rest + "}";
}

// Records are compared as compact JSON text, which also pins the order of the keys and the
// difference between a null field and one left out.
TEST_F(Tools, DetectBuildsRecordsFromRecordedOutput) {
  auto drives = fc::drives::detect();
  std::vector<std::string> got;
  got.reserve(drives.size());
  for (const auto& d : drives) got.push_back(fc::dump_compact(fc::json(d)));
  const std::string v = vols.str();
  // Names are ordered without regard to case: "b" stands between "A" and "Card", where plain byte
  // order would put it last. Unknown facts are null, but unknown sizes are 0, as in the record for
  // "A".
  std::vector<std::string> want = {
      rec(v + "/A",
          "\"name\":\"A\",\"filesystem\":null,\"total_bytes\":0,\"free_bytes\":0,\"volume_uuid\":null,\"serial\":null,"
          "\"vendor\":null,\"model\":null,\"firmware_revision\":null,\"media_name\":null,\"removable\":false,"
          "\"smart_status\":null,\"solid_state\":null,\"protocol\":null,\"read_only\":null,\"encrypted\":null,"
          "\"block_size\":null,\"is_local\":false"),
      rec(v + "/b",
          "\"name\":\"b\",\"filesystem\":null,\"total_bytes\":0,\"free_bytes\":0,\"volume_uuid\":null,\"serial\":null,"
          "\"vendor\":null,\"model\":null,\"firmware_revision\":null,\"media_name\":\"Disk Image\",\"removable\":false,"
          "\"smart_status\":null,\"solid_state\":null,\"protocol\":\"Disk Image\",\"read_only\":null,\"encrypted\":null,"
          "\"block_size\":null,\"is_local\":false"),
      rec(v + "/Card",
          "\"name\":\"Card\",\"filesystem\":\"MS-DOS FAT32\",\"total_bytes\":0,\"free_bytes\":0,\"volume_uuid\":null,"
          "\"serial\":null,\"vendor\":null,\"model\":null,\"firmware_revision\":null,\"media_name\":\"SD Card Reader\","
          "\"removable\":false,\"smart_status\":null,\"solid_state\":null,\"protocol\":\"thunderbolt\","
          "\"read_only\":null,\"encrypted\":null,\"block_size\":null,\"is_local\":false"),
      rec(v + "/Elements",
          "\"name\":\"Elements\",\"filesystem\":\"msdos\",\"total_bytes\":2000000000000,\"free_bytes\":123,"
          "\"volume_uuid\":null,\"serial\":\"0A0B0C0D\",\"vendor\":\"Western Digital\",\"model\":\"Elements 25A2\","
          "\"firmware_revision\":null,\"media_name\":\"Elements 25A2\",\"removable\":true,\"smart_status\":\"Verified\","
          "\"solid_state\":null,\"protocol\":\"USB\",\"read_only\":true,\"encrypted\":null,\"block_size\":null,"
          "\"is_local\":false"),
      rec(v + "/Envoy",
          "\"name\":\"Envoy\",\"filesystem\":\"APFS\",\"total_bytes\":4000000000000,\"free_bytes\":3000000000000,"
          "\"volume_uuid\":null,\"serial\":null,\"vendor\":\"Other World Computing\",\"model\":\"Envoy Express & Dock\","
          "\"firmware_revision\":null,\"media_name\":\"Envoy Express & Dock\",\"removable\":true,\"smart_status\":null,"
          "\"solid_state\":null,\"protocol\":\"PCI-Express\",\"read_only\":null,\"encrypted\":true,\"block_size\":null,"
          "\"is_local\":false"),
      rec(v + "/T7",
          "\"name\":\"T7\",\"filesystem\":\"ExFAT\",\"total_bytes\":1000204886016,\"free_bytes\":5000,"
          "\"volume_uuid\":\"0E1A2B3C-4D5E-3F60-8A7B-9C0D1E2F3A4B\",\"serial\":\"S5SXNG0R123456\",\"vendor\":\"Samsung\","
          "\"model\":\"Portable SSD T7\",\"firmware_revision\":\"0\",\"media_name\":\"Portable SSD T7\","
          "\"removable\":false,\"smart_status\":null,\"solid_state\":true,\"protocol\":\"USB\",\"read_only\":false,"
          "\"encrypted\":false,\"block_size\":512,\"is_local\":false"),
  };
  // This must stop the test on a mismatch, because the loop below indexes got by the length of
  // want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
  // All three registry classes must have been queried. The log is searched for each one
  // separately, so the order of the queries is free.
  std::string log = calls();
  for (const char* cls : {"IOBlockStorageDevice", "IOUSBHostDevice", "IOThunderboltSwitch"})
    EXPECT_NE(log.find(std::string("-a -r -c ") + cls + " -l"), std::string::npos) << cls;
}

// Two registry answers are missing and the third is cut off. Detection must carry on with what the
// volume query alone provides, and still list all six drives.
TEST_F(Tools, RegistryToolFailureLeavesOnlyVolumeFacts) {
  fs::remove(fake / "ioreg-IOBlockStorageDevice.plist");
  fs::remove(fake / "ioreg-IOUSBHostDevice.plist");
  write_file(fake / "ioreg-IOThunderboltSwitch.plist", "<plist><dict>");  // unreadable
  auto drives = fc::drives::detect();
  auto t7 = std::find_if(drives.begin(), drives.end(), [](auto& d) { return d.name == "T7"; });
  // Has to be fatal, since the lines below dereference the iterator.
  ASSERT_NE(t7, drives.end());
  EXPECT_FALSE(t7->model);
  EXPECT_FALSE(t7->vendor);
  EXPECT_FALSE(t7->serial);
  // With the registry available this field reads "Portable SSD T7". Without it the name given for
  // the volume shows through.
  EXPECT_EQ(t7->media_name, "PSSD T7 Media");
  EXPECT_EQ(drives.size(), 6u);
}

// A root folder that does not exist means no drives. The command succeeds with an empty array and
// does not report an error.
TEST_F(Tools, MissingVolumesRootGivesEmptyList) {
  ScopedEnv root("FC_VOLUMES_ROOT", (vols / "nowhere").string());
  auto r = fc::test::invoke("detect_drives");
  ASSERT_TRUE(r.found);
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result.value(), fc::json::array());
}

// Checks the shape of the answer and not its values, for every drive, including those about which
// almost nothing is known.
TEST_F(Tools, DetectDrivesCommandAnswersTypedFields) {
  auto r = fc::test::invoke("detect_drives");
  ASSERT_TRUE(r.result.ok());
  const auto& arr = r.result.value();
  ASSERT_EQ(arr.size(), 6u);
  for (const auto& d : arr) {
    // Unknown facts are sent as null and not left out, so each drive has the same 19 keys.
    EXPECT_EQ(d.size(), 19u);
    // Holds for drives of unknown size as well, because they carry an unsigned 0 and not null.
    EXPECT_TRUE(d["total_bytes"].is_number_unsigned());
    EXPECT_TRUE(d["free_bytes"].is_number_unsigned());
    EXPECT_TRUE(d["removable"].is_boolean());
    EXPECT_TRUE(d["is_local"].is_boolean());
    EXPECT_TRUE(d.contains("serial"));
  }
}

TEST_F(Tools, ThisMac) {
  {
    ScopedEnv home("HOME", "/home/editor");
    auto d = fc::drives::local_drive();
    ASSERT_TRUE(d);
    EXPECT_EQ(fc::dump_compact(fc::json(*d)),
              "{\"mount_point\":\"/home/editor\",\"name\":\"This Mac\",\"filesystem\":\"APFS\","
              "\"total_bytes\":994662584320,\"free_bytes\":512000000000,"
              "\"volume_uuid\":\"6F1C8A52-0D2B-4E27-9E0A-2C8B3B9F4D11\",\"serial\":null,\"vendor\":null,"
              "\"model\":\"Macintosh HD\",\"firmware_revision\":null,\"media_name\":null,\"removable\":false,"
              "\"smart_status\":null,\"solid_state\":true,\"protocol\":null,\"read_only\":null,\"encrypted\":true,"
              "\"block_size\":null,\"is_local\":true}");
    // Without the answer for the root volume the drive is still returned. Its sizes fall to 0 and
    // its file system is empty, but it stays marked as local.
    fs::remove(fake / "diskutil/root.plist");
    d = fc::drives::local_drive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->total_bytes, 0u);
    EXPECT_EQ(d->free_bytes, 0u);
    EXPECT_FALSE(d->filesystem);
    EXPECT_TRUE(d->is_local);
  }
  {
    // A home folder whose path is not UTF-8: no mount point rather than one naming no folder.
    ScopedEnv home("HOME", "/home/ed\xff");
    auto r = fc::test::invoke("detect_local_drive");
    ASSERT_TRUE(r.result.ok());
    EXPECT_TRUE(r.result.value().at("mount_point").is_null()) << r.result.value().dump();
  }
  ScopedEnv empty("HOME", "");
  auto r = fc::test::invoke("detect_local_drive");
  ASSERT_TRUE(r.result.ok());
  EXPECT_TRUE(r.result.value().is_null());
}

// Each case supplies the contents of the two answer files, or leaves a file out, and gives the
// name that must result.
TEST_F(Tools, HostNamePrefersComputerNameThenHostname) {
  struct Case {
    std::optional<std::string> computer, host;
    std::optional<std::string> want;
  };
  // The computer name wins when it has text. The third case shows that blanks alone count as no
  // name, so the host name is used. In the fourth, byte E9 is not valid UTF-8 on its own and
  // becomes U+FFFD, written as EF BF BD. With neither file there is no name at all.
  std::vector<Case> cases = {
      {"Editing Bay 2\n", "bay2\n", "Editing Bay 2"},
      {std::nullopt, "bay2\n", "bay2"},
      {"  \n", "bay2\n", "bay2"},
      {std::string("Caf\xE9 Mac\n"), std::nullopt, "Caf\xEF\xBF\xBD Mac"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both files are cleared first, or a case without an answer would pick up the one left by the
    // case before it.
    fs::remove(fake / "computer-name");
    fs::remove(fake / "host-name");
    if (c.computer) write_file(fake / "computer-name", *c.computer);
    if (c.host) write_file(fake / "host-name", *c.host);
    EXPECT_EQ(fc::drives::host_name(), c.want) << c.want.value_or("(none)");
  }
}

// ---- eject ----

class Eject : public Tools {
 protected:
  TempDir mi;
  // These two record what the bridge hooks are told: the path given to the first hook, and how
  // often the second one is called.
  std::vector<std::string> purged_prefixes;
  int purged_all = 0;

  // The base SetUp has to run first, since it creates the volume folders and points the
  // environment at them. Then a mount table is written in which only T7 and "Macintosh HD" are
  // mounted under the root; the space is written as octal 040, as the table format needs.
  void SetUp() override {
    Tools::SetUp();
    std::string table = "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
    for (const char* n : {"T7", "Macintosh HD"})
      table += "90 22 8:33 / " + vols.str() + "/" + (std::string(n) == "T7" ? "T7" : "Macintosh\\040HD") +
               " rw,nosuid - exfat /dev/sdc1 rw\n";
    write_file(mi / "mountinfo", table);
    fc::platform::set_mountinfo_path((mi / "mountinfo").string());
    // The hooks capture this fixture, so TearDown must replace them before the object is gone.
    fc::drives::set_bridge_hooks(
        {[this](const std::string& p) { purged_prefixes.push_back(p); }, [this] { ++purged_all; }});
  }
  void TearDown() override {
    fc::drives::set_bridge_hooks({});
    fc::platform::set_mountinfo_path("");
  }
  // Counts each "eject " in the log, moving one character past the last hit so the search
  // advances. Two logged lines that start with "eject " give 2. A path containing that text would
  // be counted too.
  size_t eject_calls() {
    std::string log = calls();
    size_t n = 0;
    for (size_t at = log.find("eject "); at != std::string::npos; at = log.find("eject ", at + 1)) ++n;
    return n;
  }
};

// Each argument goes through the command, so the checks cover what a caller can send, and the
// error must quote the argument exactly as it was given.
TEST_F(Eject, RefusesAnythingButAMountPointDirectlyUnderTheVolumesRoot) {
  fs::create_directories(vols / "T7/Clips");
  fs::create_symlink("/", vols / "Root Link");
  const std::string v = vols.str();
  struct Case {
    std::string arg, want;
  };
  // Blank arguments have their own message. The others fail for different reasons: the root
  // itself, a folder below a volume, paths that use ".." to leave the root or return to it, paths
  // outside it, a folder with no row in the table, and a link to "/", which is mounted but does
  // not belong to the root.
  std::vector<Case> cases = {
      {"", "No mount point for that drive."},
      {" \t\n", "No mount point for that drive."},
      {v, "Refusing to eject " + v + ": not a mounted volume."},
      {v + "/", "Refusing to eject " + v + "/: not a mounted volume."},
      {v + "/T7/Clips", "Refusing to eject " + v + "/T7/Clips: not a mounted volume."},
      {v + "/../x", "Refusing to eject " + v + "/../x: not a mounted volume."},
      {v + "/T7/..", "Refusing to eject " + v + "/T7/..: not a mounted volume."},
      {"T7", "Refusing to eject T7: not a mounted volume."},
      {"/home/editor", "Refusing to eject /home/editor: not a mounted volume."},
      {v + "/Elements", "Refusing to eject " + v + "/Elements: not a mounted volume."},
      {v + "/Root Link", "Refusing to eject " + v + "/Root Link: not a mounted volume."},
  };
  for (const auto& c : cases) {
    auto r = fc::test::invoke("eject_drive", {{"mountPoint", c.arg}});
    ASSERT_TRUE(r.found);
    ASSERT_FALSE(r.result.ok()) << c.arg;
    EXPECT_EQ(r.result.error(), c.want);
  }
  // Refusal comes before any effect: the eject tool was not run and the bridge was not told to let
  // go of a path.
  EXPECT_EQ(eject_calls(), 0u);
  EXPECT_TRUE(purged_prefixes.empty());
}

TEST_F(Eject, SuccessLetsGoOfTheBridgeFirst) {
  // The blanks around the path must be trimmed while the one inside the name stays. The hook below
  // receives the trimmed path.
  auto r = fc::test::invoke("eject_drive", {{"mountPoint", "  " + vols.str() + "/Macintosh HD "}});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_TRUE(r.result.value().is_null());
  EXPECT_EQ(purged_prefixes, std::vector<std::string>{vols.str() + "/Macintosh HD"});
  // Letting go of everything is kept for the case where this process itself blocks the eject, so a
  // plain success must not do it.
  EXPECT_EQ(purged_all, 0);
  // The newline in the search text proves that the logged path ends there, without the trailing
  // blank.
  EXPECT_NE(calls().find("eject " + vols.str() + "/Macintosh HD\n"), std::string::npos);
}

TEST_F(Eject, RefusalTexts) {
  const std::string own = std::to_string(::getpid());
  const std::string path = vols.str() + "/T7";
  // One scenario: the answers the fake tool gives, then the expected outcome, the number of eject
  // attempts and the number of times everything was purged. The number in an answer's file name is
  // the attempt it belongs to.
  struct Case {
    std::map<std::string, std::string> answers;  // file name -> contents
    bool ok;
    std::string want;
    size_t calls;
    int purges;
  };
  const std::string busy = "Unmount of disk4 failed: at least one volume could not be unmounted\n";
  const std::string own_text = busy + "Unmount was dissented by PID " + own + " (fennel-crag)";
  // A refusal naming our own PID purges everything and tries once more, hence 2 calls and 1 purge.
  // If the second refusal names us again, the user gets our own explanation followed by that text;
  // if not, only the second text. A PID with an extra 0, such as 8120 for 812, is another process,
  // so there is no retry. Standard output serves when there is no error text, and a fixed sentence
  // when there is neither.
  std::vector<Case> cases = {
      {{{"eject-1.err", "  " + own_text + "\n"}}, true, "", 2, 1},
      {{{"eject-1.err", own_text}, {"eject-2.err", own_text + " again"}},
       false,
       "Fennel Crag itself is holding this drive open, which is a bug on our side. Quit Fennel Crag and reopen it, "
       "then eject.\n\n" +
           own_text + " again",
       2,
       1},
      {{{"eject-1.err", own_text}, {"eject-2.err", "Disk busy."}}, false, "Disk busy.", 2, 1},
      {{{"eject-1.err", busy + "Unmount was dissented by PID " + own + "0 (mds)"}},
       false,
       busy + "Unmount was dissented by PID " + own + "0 (mds)",
       1,
       0},
      {{{"eject-1.out", "Volume could not be ejected\n"}}, false, "Volume could not be ejected", 1, 0},
      {{{"eject-1.fail", ""}}, false, "diskutil could not eject the drive.", 1, 0},
  };
  // The answers and the log are removed between cases. Otherwise an old second answer could turn a
  // successful retry into a failure, and the calls would add up across cases.
  for (const auto& c : cases) {
    for (const char* f : {"eject-1.err", "eject-1.out", "eject-1.fail", "eject-2.err", "calls.log"})
      fs::remove(fake / f);
    purged_all = 0;
    for (const auto& [name, text] : c.answers) write_file(fake / name, text);
    auto st = fc::drives::eject(path);
    EXPECT_EQ(st.ok(), c.ok) << c.want;
    if (!c.ok) {
      EXPECT_EQ(st.error(), c.want);
    }
    EXPECT_EQ(eject_calls(), c.calls) << c.want;
    EXPECT_EQ(purged_all, c.purges) << c.want;
  }
}

// The decision to purge and retry depends on telling our own PID from others, so near misses
// matter as much as matches.
TEST(Dissenter, NamesTheProcessByWholeNumber) {
  struct Case {
    const char* text;
    uint32_t pid;
    bool want;
  };
  // Both "dissented by pid" and "dissenter pid" count, in any letter case, with exactly one space
  // before the number. The whole number must match: neither 8120 nor 81 is 812. A mismatch does
  // not end the search, so "8120" followed later by "812" is still a match.
  const Case cases[] = {
      {"Unmount was dissented by PID 812", 812, true},
      {"unmount was DISSENTED BY pid 812 (Fennel Crag)", 812, true},
      {"dissented by pid 8120", 812, false},
      {"dissented by pid 81", 812, false},
      {"dissenter pid 812", 812, true},
      {"dissented by pid 8120; dissented by pid 812.", 812, true},
      {"dissented by pid 8120; dissenter pid 812", 812, true},
      {"dissented by pid  812", 812, false},
      {"", 812, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fc::drives::dissenter_is(c.text, c.pid), c.want) << c.text;
}

}  // namespace
