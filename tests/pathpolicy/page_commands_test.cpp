// The walks and the decoders read only what the path policy gives the pages, each through a real
// fc-invoke child: a page that names the home folder, a key or a shell start-up file gets the
// policy's refusal; the drives keep working, a pulled drive is reported as missing, and This
// Mac's space map still previews the home folder's clips.
#include <gtest/gtest.h>

#include <filesystem>

#include "pathpolicy/path_policy.hpp"
#include "support/clips.hpp"
#include "support/invoke_child.hpp"
#include "support/sandbox.hpp"
#include "support/tempdir.hpp"

using fc::json;
using fc::test::invoke_child;
namespace fs = std::filesystem;

namespace {

class PageCommands : public ::testing::Test {
 protected:
  fc::test::VolumesSandbox box;
  const std::string &vols = box.vols, &home = box.home;
  std::string vol;
  std::unique_ptr<fc::test::ScopedEnv> data;
  void SetUp() override {
    vol = vols + "/Card";
    fs::create_directories(vol + "/DCIM");
    fs::create_directories(home + "/.ssh");
    fs::create_directories(home + "/Footage");
    fc::test::write_file(vol + "/DCIM/a.mov", "not a movie");
    fc::test::write_file(home + "/.ssh/id_ed25519", "key");
    fc::test::write_file(home + "/.bashrc", "rc");
    fc::test::write_file(home + "/Footage/a.mov", "not a movie");
    fs::create_directory_symlink(home, vol + "/home-link");
    data = std::make_unique<fc::test::ScopedEnv>("XDG_DATA_HOME", home + "/.local/share");
  }
  static json clip(const std::string& path) {
    return {{"path", path}, {"treePath", "Card/a.mov"}, {"decoder", "native"}};
  }
};

std::string error_of(const json& answer) {
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>()
                                                             : "answered " + answer.dump().substr(0, 120);
}

}  // namespace

TEST_F(PageCommands, RefuseWhatLiesOutsideTheDrivesAndTheAppsFolders) {
  const std::string key = home + "/.ssh/id_ed25519", rc = home + "/.bashrc", movie = home + "/Footage/a.mov";
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"snapshot_and_hash", {{"path", home}}},
      {"snapshot_and_hash", {{"path", vol + "/home-link"}}},
      {"read_tree_now", {{"path", home + "/.ssh"}, {"readId", "r1"}}},
      {"deep_verify", {{"path", home}}},
      {"decode_frame_preview", {{"path", key}, {"decoder", "native"}, {"fraction", 0.5}}},
      {"decode_frame_preview", {{"path", rc}, {"decoder", "native"}, {"fraction", 0.5}}},
      {"clip_timeline", {{"path", movie}, {"decoder", "native"}}},
      {"set_poster_frame",
       {{"driveId", "d1"},
        {"captureId", "c1"},
        {"key", "0123456789abcdef"},
        {"path", movie},
        {"decoder", "native"},
        {"fraction", 0.5}}},
      {"export_still", {{"path", movie}, {"decoder", "native"}, {"bit16", false}, {"outPath", vol + "/still.jpg"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(invoke_child(c.command, c.args).answer), fc::pathpolicy::kReadRefused)
        << c.command << " " << c.args.dump();
  EXPECT_FALSE(fs::exists(vol + "/still.jpg"));
}

// The batches answer clip by clip: a refused clip is not read and the others are.
TEST_F(PageCommands, BatchesReadOnlyTheClipsOnDrives) {
  const std::string still = fc::test::clip("still.png");
  ASSERT_FALSE(still.empty());
  fs::copy_file(still, vol + "/DCIM/still.png");
  fs::copy_file(still, home + "/Footage/still.png");
  auto probed =
      invoke_child("probe_clip_meta",
                   {{"clips", json::array({clip(home + "/Footage/still.png"), clip(vol + "/DCIM/still.png")})},
                    {"silent", true}})
          .answer;
  ASSERT_TRUE(probed.contains("ok")) << probed.dump();
  ASSERT_EQ(probed["ok"].size(), 2u);
  EXPECT_TRUE(probed["ok"][0]["meta"].is_null()) << probed.dump();
  EXPECT_EQ(probed["ok"][1]["meta"]["width"], 96) << probed.dump();

  auto made = invoke_child("generate_thumbnails",
                           {{"clips", json::array({clip(home + "/.ssh/id_ed25519"), clip(vol + "/DCIM/still.png"),
                                                   clip(home + "/Footage/still.png")})},
                            {"framesPerClip", 1},
                            {"preview", true}})
                  .answer;
  ASSERT_TRUE(made.contains("ok")) << made.dump().substr(0, 300);
  ASSERT_EQ(made["ok"].size(), 3u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(made["ok"][i]["error"], fc::pathpolicy::kReadRefused) << i;
    EXPECT_TRUE(made["ok"][i]["frames"].empty()) << i;
  }
  EXPECT_TRUE(made["ok"][1]["error"].is_null()) << made["ok"][1].dump().substr(0, 300);
  EXPECT_EQ(made["ok"][1]["frames"].size(), 1u);
}

TEST_F(PageCommands, DrivesPulledDrivesAndThisMacPreviewsStillWork) {
  auto walk = invoke_child("snapshot_and_hash", {{"path", vol}}).answer;
  ASSERT_TRUE(walk.contains("ok")) << walk.dump();
  EXPECT_EQ(walk["ok"]["fileCount"], 1);
  EXPECT_TRUE(invoke_child("read_tree_now", {{"path", vol + "/DCIM"}}).answer.contains("ok"));
  EXPECT_TRUE(invoke_child("probe_clip_meta", {{"clips", json::array({clip(vol + "/DCIM/a.mov")})}, {"silent", true}})
                  .answer.contains("ok"));
  EXPECT_TRUE(
      invoke_child("clip_timeline", {{"path", vol + "/DCIM/a.mov"}, {"decoder", "native"}}).answer.contains("ok"));
  // A drive pulled with its mount folder is missing, not forbidden.
  EXPECT_EQ(error_of(invoke_child("deep_verify", {{"path", vols + "/Gone"}}).answer),
            "Not a directory: " + vols + "/Gone");
  // This Mac's space map asks for frames of the home folder's clips: the decoder runs (and finds
  // no picture in this one).
  for (const std::string& path : {home + "/Footage/a.mov", vol + "/DCIM/a.mov"}) {
    std::string e = error_of(
        invoke_child("decode_frame_preview", {{"path", path}, {"decoder", "native"}, {"fraction", 0.5}}).answer);
    EXPECT_NE(e, fc::pathpolicy::kReadRefused) << path;
    EXPECT_NE(e.rfind("answered", 0), 0u) << path << ": " << e;
  }
}
