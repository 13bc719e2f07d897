/*
 * Calls the file commands by name with JSON arguments, as the pages do, and checks both the answer
 * and what is left on disk. The fixture lays out a drive folder and a home folder in a temporary
 * sandbox; most checks go through a helper that turns a result into its error text, or "" for
 * success. Tables of cases cover which places each command may touch, and longer tests cover
 * contents, permissions and file kinds. The last two tests mount a real ext4 image and are skipped
 * where that is not possible.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/chosen_paths.hpp"
#include "common/atomic_file.hpp"
#include "fake_probe.hpp"
#include "loop_volume.hpp"
#include "support/invoke.hpp"
#include "support/sandbox.hpp"
#include "support/tempdir.hpp"

using namespace fc;
namespace fs = std::filesystem;

namespace {

// A new fixture object is made for each test, so files written by one test are not seen by the
// next.
class FileCommands : public ::testing::Test {
 protected:
  // Must stay the first member: the references below bind to its fields, and members are
  // initialised in the order they are declared.
  fc::test::VolumesSandbox box;
  fc::test::TempDir& tmp = box.tmp;
  const std::string &vols = box.vols, &home = box.home;
  std::string vol;
  void SetUp() override {
    vol = vols + "/Drive";
    fs::create_directories(vol + "/MHL");
    fc::test::write_file(vol + "/MHL/a.mhl", "<hashlist/>");
    fc::test::write_file(home + "/notes.csv", "a,b\n");
    // The link's target is a file that may be read, so a refusal of this path can only come from
    // the link itself.
    fs::create_symlink(vol + "/MHL/a.mhl", vol + "/link.mhl");
  }
  // Answers "" for success and the error text otherwise, so one string comparison covers both
  // allowed and refused cases. The command's value is dropped; tests that need it call invoke
  // directly. An unknown command fails the test, as its name is checked first.
  static std::string run(const std::string& cmd, const json& args) {
    auto r = fc::test::invoke(cmd, args);
    EXPECT_TRUE(r.found) << cmd;
    return r.result.ok() ? "" : r.result.error();
  }
  // Makes a file of the given length without writing its contents, so files of hundreds of
  // megabytes cost almost no disk space. The stream creates the file first because truncate needs
  // one that exists.
  static std::string sparse(const std::string& p, off_t size) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p).close();
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  }
};

}  // namespace

TEST_F(FileCommands, PolicyAndLimits) {
  const std::string trav = "Refusing a path with a parent-directory traversal.";
  const std::string rel = "Refusing a relative path.";
  const std::string read_out = "Refusing to read outside a mounted volume.";
  const std::string write_out = "Refusing to write outside a mounted volume, the app's folders or a place you chose.";
  // In this run the user picked the folder "Chosen" in an open dialog and "picked.csv" in a
  // save dialog; the rest of the home folder is not the pages'.
  fc::test::write_file(home + "/Chosen/sheet.csv", "a,b\n");
  fc::test::write_file(home + "/.bashrc", "# rc\n");
  // A recorded folder also covers what lies below it, even folders not made yet, such as
  // Chosen/new. A recorded file covers that one path, and it need not exist when it is recorded.
  fc::chosen::record(home + "/Chosen");
  fc::chosen::record(home + "/picked.csv");
  // The sizes sit on the limits: 67108864 is 64 MiB and still read, one byte more is refused.
  // 268435457 is one byte over the 256 MiB allowed for binary reads.
  sparse(vol + "/big/at-limit.mhl", 67108864);
  sparse(vol + "/big/over.mhl", 67108865);
  sparse(vol + "/big/over.bin", 268435457);
  // The commands do not share one policy. read_text_file takes volumes only, so it refuses
  // Chosen/sheet.csv, which read_manifest_file and read_binary_file accept. Paths are also refused
  // for their form: MHL/../MHL/a.mhl leads back to a readable file and still fails for the "..".
  struct Case {
    const char* cmd;
    std::string path;
    std::string expect;  // "" allowed
  } cases[] = {
      {"read_text_file", vol + "/MHL/a.mhl", ""},
      {"read_text_file", vol + "/MHL/../MHL/a.mhl", trav},
      {"read_text_file", "MHL/a.mhl", rel},
      {"read_text_file", "", rel},
      {"read_text_file", "/", "Refusing a root path."},
      {"read_text_file", vol + "/link.mhl", "Refusing to follow a symlink at that path."},
      {"read_text_file", vols, read_out},
      {"read_text_file", vol, read_out},  // a mount point as a file path
      {"read_text_file", vols + "/NotMounted/x.mhl", read_out},
      {"read_text_file", home + "/notes.csv", read_out},
      {"read_manifest_file", home + "/notes.csv", write_out},
      {"read_binary_file", home + "/notes.csv", write_out},
      {"read_binary_file", home + "/.bashrc", write_out},
      {"read_binary_file", home + "/Chosen/sheet.csv", ""},
      {"read_manifest_file", home + "/Chosen/sheet.csv", ""},
      {"read_text_file", home + "/Chosen/sheet.csv", read_out},
      {"read_manifest_file", (tmp / "elsewhere.csv").string(), write_out},
      {"read_text_file", vol + "/big/at-limit.mhl", ""},
      {"read_text_file", vol + "/big/over.mhl", "That file is too large to be an MHL manifest."},
      {"read_manifest_file", vol + "/big/over.mhl", "That file is too large to be a manifest."},
      {"read_binary_file", vol + "/big/over.bin", "That file is too large to be a catalog."},
      {"write_text_file", home + "/out.csv", write_out},
      {"write_text_file", home + "/.bashrc", write_out},
      {"write_text_file", home + "/.config/autostart/x.desktop", write_out},
      {"write_text_file", home + "/picked.csv", ""},
      {"write_text_file", home + "/Chosen/new/report.html", ""},
      {"write_binary_file", home + "/Chosen/report.pdf", ""},
      {"write_text_file", home, write_out},
      {"write_text_file", vol + "/link.mhl", "Refusing to follow a symlink at that path."},
      {"write_binary_file", vol + "/MHL/../x.pdf", trav},
  };
  for (const auto& c : cases) {
    // Only the write commands get contents: a string for text, an array of byte values for binary.
    json args = {{"path", c.path}};
    if (std::string(c.cmd) == "write_text_file") args["contents"] = "x";
    if (std::string(c.cmd) == "write_binary_file") args["contents"] = json::array({1, 2});
    EXPECT_EQ(run(c.cmd, args), c.expect) << c.cmd << " " << c.path;
  }
  // The link was refused, not followed: its target is untouched.
  EXPECT_EQ(fc::read_file(vol + "/MHL/a.mhl").value(), "<hashlist/>");
  EXPECT_EQ(fc::read_file(home + "/.bashrc").value(), "# rc\n");
  // Text writes create missing parent folders, so this shows that the refusal came before any
  // folder was made.
  EXPECT_FALSE(fs::exists(home + "/.config/autostart"));

  // Without a home folder, writes are allowed on volumes.
  fc::test::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(run("write_text_file", {{"path", home + "/out2.csv"}, {"contents", "x"}}), write_out);
  EXPECT_EQ(run("write_text_file", {{"path", vol + "/out.csv"}, {"contents", "x"}}), "");
}

// A NUL byte would cut a path short at every system call: every command taking a path refuses
// it, and nothing is read, walked or written under the shorter name.
TEST_F(FileCommands, PathsWithNulAreRefused) {
  const std::string nul = "Refusing a path with a NUL byte.";
  // The file and the folder F exist under the shortened names, so a command that stopped at the
  // NUL would find something real and give a different answer.
  fc::test::write_file(vol + "/.hidden_file", "secret");
  fs::create_directories(vol + "/F");
  // Joins two parts with a real NUL between them. The byte is built with a count because a "\0"
  // literal converted to a string would be empty.
  auto z = [](std::string a, std::string b) { return a + std::string(1, '\0') + b; };
  // In dataless_paths one bad entry next to a good one refuses the whole call. The other rows
  // carry the NUL in the single path or mount point they are given.
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"write_text_file", {{"path", z(vol + "/w", ".txt")}, {"contents", "x"}}},
      {"write_binary_file", {{"path", z(vol + "/w", ".bin")}, {"contents", json::array({1})}}},
      {"read_text_file", {{"path", z(vol + "/.hidden_file", ".mhl")}}},
      {"read_manifest_file", {{"path", z(vol + "/.hidden_file", ".csv")}}},
      {"read_binary_file", {{"path", z(vol + "/.hidden_file", ".bin")}}},
      {"stat_file", {{"path", z(vol + "/.hidden_file", "x")}}},
      {"dataless_paths", {{"paths", json::array({vol, z(vol + "/F", "junk")})}}},
      {"deep_verify", {{"path", z(vol + "/F", "junk")}}},
      {"snapshot_and_hash", {{"path", z(vol + "/F", "junk")}}},
      {"find_mhl_files", {{"mountPoint", z(vol, "x")}}},
      {"verify_mhl", {{"mountPoint", z(vol, "x")}, {"expected", json::array()}}},
      {"backup_dest_space", {{"path", z(vol, "x")}}},
      {"eject_drive", {{"mountPoint", z(vol, "x")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.cmd, c.args), nul) << c.cmd;
  // Both write cases would have created this name if their paths had been cut at the NUL.
  EXPECT_FALSE(fs::exists(vol + "/w"));
  // Inside a list of expected files: that entry is missing, nothing else is read for it.
  auto r = fc::test::invoke(
      "verify_mhl",
      {{"mountPoint", vol}, {"expected", json::array({{{"path", z(".hidden_file", "x")}, {"xxhash64", "00"}}})}});
  // Unlike a bad mount point, a bad entry in the list does not fail the command: it succeeds and
  // counts the entry as missing. Looked up under the shortened name, the file would have been
  // found.
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result->at("missing"), 1) << r.result->dump();
}

TEST_F(FileCommands, ReadsAndWrites) {
  auto r = fc::test::invoke("read_text_file", {{"path", vol + "/MHL/a.mhl"}});
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result.value(), "<hashlist/>");
  // The bytes FF FE are not valid UTF-8, so the text read must fail instead of answering altered
  // text. For this file, a folder and a missing file only the failure is checked, not its wording.
  fc::test::write_file(vol + "/bad.txt", "\xff\xfe");
  EXPECT_FALSE(fc::test::invoke("read_text_file", {{"path", vol + "/bad.txt"}}).result.ok());
  EXPECT_FALSE(fc::test::invoke("read_text_file", {{"path", vol + "/MHL"}}).result.ok());
  EXPECT_FALSE(fc::test::invoke("read_text_file", {{"path", vol + "/MHL/missing"}}).result.ok());

  // Text writes create the folders above; two missing folders below a volume's root.
  ASSERT_EQ(run("write_text_file", {{"path", vol + "/Reports/2025/r.html"}, {"contents", "<p>ok</p>"}}), "");
  EXPECT_EQ(fc::read_file(vol + "/Reports/2025/r.html").value(), "<p>ok</p>");

  // A replacement keeps the file's permissions and leaves no temporary file beside it.
  ::chmod((vol + "/Reports/2025/r.html").c_str(), 0600);
  ASSERT_EQ(run("write_text_file", {{"path", vol + "/Reports/2025/r.html"}, {"contents", "v2"}}), "");
  EXPECT_EQ(fc::read_file(vol + "/Reports/2025/r.html").value(), "v2");
  struct stat st {};
  ASSERT_EQ(::stat((vol + "/Reports/2025/r.html").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions set by chmod above.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the folder's entries: one is r.html itself, so a leftover temporary file would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(vol + "/Reports/2025"), fs::directory_iterator()), 1);

  // Binary writes need the folder to exist.
  EXPECT_NE(run("write_binary_file", {{"path", vol + "/None/x.pdf"}, {"contents", json::array({1})}}), "");
  // The failed write must not have made the folder on its way.
  EXPECT_FALSE(fs::exists(vol + "/None"));
  // The bytes as one base64 text write the same file; a text that is not base64 writes nothing.
  ASSERT_EQ(run("write_binary_file", {{"path", vol + "/x.pdf"}, {"contents", "ACX/"}}), "");
  // The four base64 digits stand for 0, 2, 23 and 63, which make the 24 bits 00 25 FF. The length
  // 3 is given because the first byte is a NUL, which would otherwise end the string at once.
  EXPECT_EQ(fc::read_file(vol + "/x.pdf").value(), std::string("\x00\x25\xff", 3));
  EXPECT_NE(run("write_binary_file", {{"path", vol + "/y.pdf"}, {"contents", "not base64!"}}), "");
  EXPECT_FALSE(fs::exists(vol + "/y.pdf"));
  // The same three bytes as numbers (0x25 is 37), written over the file from the base64 case.
  ASSERT_EQ(run("write_binary_file", {{"path", vol + "/x.pdf"}, {"contents", json::array({0, 37, 255})}}), "");
  // Binary reads answer raw bytes (an ArrayBuffer in the pages), up to 256 MiB inclusive.
  auto b = fc::test::invoke("read_binary_file", {{"path", vol + "/x.pdf"}});
  ASSERT_TRUE(b.result.ok());
  ASSERT_TRUE(b.result->is_binary()) << b.result->dump();
  EXPECT_EQ(b.result->get_binary(), (std::vector<uint8_t>{0, 37, 255}));
  auto at_limit = fc::test::invoke("read_binary_file", {{"path", sparse(vol + "/big/at-limit.bin", 268435456)}});
  ASSERT_TRUE(at_limit.result.ok()) << at_limit.result.error();
  EXPECT_EQ(at_limit.result->get_binary().size(), 268435456u);
  // Lets go of the 256 MiB answer before the test goes on.
  at_limit = {};
  fs::remove(vol + "/big/at-limit.bin");
  // A folder in the target's place must make the write fail and must survive it.
  EXPECT_NE(run("write_text_file", {{"path", vol + "/MHL"}, {"contents", "x"}}), "");
  EXPECT_TRUE(fs::is_directory(vol + "/MHL"));

  // A name with a trailing slash is a folder, never a file of that name; a FIFO (or any other
  // file that is not a regular one) is not replaced.
  EXPECT_NE(run("write_text_file", {{"path", vol + "/trailing/"}, {"contents", "x"}}), "");
  EXPECT_FALSE(fs::exists(vol + "/trailing"));
  EXPECT_NE(run("write_binary_file", {{"path", vol + "/trailing.bin/"}, {"contents", json::array({1})}}), "");
  EXPECT_FALSE(fs::exists(vol + "/trailing.bin"));
  // Opening a FIFO for writing blocks until a reader comes, so a write that did not check the file
  // kind first could hang here.
  ASSERT_EQ(::mkfifo((vol + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(run("write_text_file", {{"path", vol + "/pipe"}, {"contents", "x"}}), "That path is not a regular file.");
  EXPECT_TRUE(fs::is_fifo(vol + "/pipe"));
}

TEST_F(FileCommands, StatAndDatalessPaths) {
  // Times and sizes only of what the pages may read: not of any file of the home folder.
  fc::test::write_file(tmp / "anywhere.txt", "12345");
  auto s = fc::test::invoke("stat_file", {{"path", (tmp / "anywhere.txt").string()}});
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error(), "Refusing to read outside a mounted volume, the app's folders or a place you chose.");
  // The same name on the volume is not there yet: the place is accepted, and the error is now the
  // system's own.
  s = fc::test::invoke("stat_file", {{"path", vol + "/anywhere.txt"}});
  EXPECT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error(), "No such file or directory (os error 2)");
  fc::test::write_file(vol + "/anywhere.txt", "12345");
  s = fc::test::invoke("stat_file", {{"path", vol + "/anywhere.txt"}});
  ASSERT_TRUE(s.result.ok());
  EXPECT_EQ(s.result.value()["size"], 5);
  EXPECT_TRUE(s.result.value()["modified"].is_number_integer());
  // Only the key is required, since not every file system records a creation time.
  EXPECT_TRUE(s.result.value().contains("created"));

  // Takes over as the probe for file flags until the end of this test. Paths without flags set
  // report 0.
  fc::test::FakeProbe probe;
  fc::test::write_file(vol + "/cloud.mov", "");
  probe.set_flags(vol + "/cloud.mov", platform::kFlagDataless);
  // Only the flagged file comes back. The ordinary manifest is left out, and so is the path that
  // does not exist, without failing the call.
  auto d =
      fc::test::invoke("dataless_paths", {{"paths", json::array({vol + "/MHL/a.mhl", vol + "/cloud.mov", "/nope"})}});
  ASSERT_TRUE(d.result.ok());
  EXPECT_EQ(d.result.value(), json::array({vol + "/cloud.mov"}));
  EXPECT_EQ(fc::test::invoke("dataless_paths", {{"paths", json::array()}}).result.value(), json::array());
}

// A write meant for a drive that was pulled since the flow began lands nowhere: the mount
// folder left behind is this machine's own disk.
TEST_F(FileCommands, WritesForAVolumeThatWentAwayAreRefused) {
  std::string why;
  auto v = fc::test::LoopVolume::make(fc::test::LoopVolume::Kind::Ext4, tmp / "bk.img", vols + "/BK2", 16, &why);
  if (!v) GTEST_SKIP() << why;
  // The volume value from stat_file is the token that ties later writes to this mounted file
  // system.
  auto id = fc::test::invoke("stat_file", {{"path", vols + "/BK2"}}).result;
  ASSERT_TRUE(id.ok() && id.value()["volume"].is_string());
  std::string token = id.value()["volume"].get<std::string>();
  // With the volume still mounted the token matches and the write goes through.
  EXPECT_EQ(run("write_text_file", {{"path", vols + "/BK2/list.mhl"}, {"contents", "a"}, {"volume", token}}), "");
  ASSERT_TRUE(v->unmount());
  const std::string list = vols + "/BK2/Fennel Crag Records/list.mhl";
  // The parent folder is made on the local disk under the old mount point, so the writes below
  // could succeed if the token were not checked.
  fs::create_directories(vols + "/BK2/Fennel Crag Records");
  EXPECT_EQ(run("write_text_file", {{"path", list}, {"contents", "a"}, {"volume", token}}),
            "A drive went away. Nothing was written to " + list + ".");
  EXPECT_EQ(run("write_binary_file", {{"path", list}, {"contents", json::array({1, 2})}, {"volume", token}}),
            "A drive went away. Nothing was written to " + list + ".");
  EXPECT_FALSE(fs::exists(list));
  // The same path no longer answers the old token, now that the volume is gone.
  EXPECT_NE(fc::test::invoke("stat_file", {{"path", vols + "/BK2"}}).result.value()["volume"], json(token));
}

TEST_F(FileCommands, MountPointOfARealVolume) {
  std::string why;
  auto v = fc::test::LoopVolume::make(fc::test::LoopVolume::Kind::Ext4, tmp / "img", vols + "/Real", 16, &why);
  if (!v) GTEST_SKIP() << why;
  EXPECT_EQ(run("write_text_file", {{"path", vols + "/Real/in/report.csv"}, {"contents", "a"}}), "");
  EXPECT_EQ(run("read_text_file", {{"path", vols + "/Real/in/report.csv"}}), "");
  // Files below the mount point can be read, but the mount point itself is refused as a file path,
  // just like the plain drive folder in PolicyAndLimits.
  EXPECT_EQ(run("read_text_file", {{"path", vols + "/Real"}}), "Refusing to read outside a mounted volume.");
}
