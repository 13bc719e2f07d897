// Slate capture over generated clips: where the board is found, what is cropped, the short
// and boardless clips, the second sampling window, cancellation and the camera RAW path.
#include "thumbnail/slate_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stills_env.hpp"
#include "support/slate_media.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/tools.hpp"
#include "thumbnail/work_context.hpp"

namespace fc::thumbnail {
namespace {

namespace fs = std::filesystem;

// The process id in the prefix keeps other test processes out of the count, and the closing
// underscore keeps id 12 from matching 123. rfind from position 0 works as a starts-with test.
int scratch_folders() {
  int n = 0;
  const std::string prefix = "fc_thumb_" + std::to_string(getpid()) + "_";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

TEST(SlateCapture, BoardInTheFirstWindowIsCroppedAtItsFraction) {
  auto clip = test::slate_clip(30, 1, 2);
  ASSERT_FALSE(clip.empty());
  auto r = capture_slate(clip, "", 30.0);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  // 0.05 of the 30 s passed in is 1.5 s.
  EXPECT_DOUBLE_EQ((*r)->fraction, 0.05);
  EXPECT_TRUE((*r)->cropped);
  EXPECT_GE((*r)->score, 15);
  auto facts = test::jpeg_facts((*r)->jpeg);
  ASSERT_TRUE(facts.ok);
  // Narrower than the 960 pixels of a frame answered whole, so the crop reached the JPEG and not
  // just the flag.
  EXPECT_LT(facts.width, 960u);
  EXPECT_EQ(scratch_folders(), 0);
}

TEST(SlateCapture, FullFrameBoardIsAnsweredWhole) {
  auto clip = test::slate_clip(4, 0, 0, true);
  ASSERT_FALSE(clip.empty());
  auto r = capture_slate(clip, "", 4.0);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_FALSE((*r)->cropped);
  auto facts = test::jpeg_facts((*r)->jpeg);
  EXPECT_EQ(facts.width, 960u);
  EXPECT_EQ(facts.height, 540u);
}

TEST(SlateCapture, ShortAndBoardlessClips) {
  auto tiny = test::slate_clip(0.3, 0, 0);
  ASSERT_FALSE(tiny.empty());
  // The same clip gives two outcomes: with its length known, "no board" is a success holding
  // nothing; without it, the run ends in an error.
  auto known = capture_slate(tiny, "", 0.3);
  ASSERT_TRUE(known.ok()) << known.error();
  EXPECT_FALSE(*known);
  auto unknown = capture_slate(tiny, "", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "ffmpeg wrote no sample frames");

  // A boardless clip shorter than 6 s is sampled once; an 8 s one gets the second window.
  // ffmpeg is reached through a wrapper that logs each run.
  auto real = find_tool("ffmpeg");
  ASSERT_TRUE(real);
  test::TempDir dir;
  fs::path log = dir / "runs.log", wrapper = dir / "ffmpeg";
  // exec hands over the arguments and the exit status unchanged, so the capture sees ffmpeg as
  // usual.
  test::write_file(wrapper, "#!/bin/sh\necho run >> '" + log.string() + "'\nexec '" + *real + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  test::ScopedEnv via("FC_FFMPEG", wrapper.string());
  // Counts the logged runs and deletes the log, so the next count starts at zero. A missing log
  // counts as 0.
  auto runs = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    fs::remove(log);
    return n;
  };
  for (auto [seconds, windows] : {std::pair{4.0, 1}, std::pair{8.0, 2}}) {
    auto plain = test::slate_clip(seconds, 0, 0);
    // Drops whatever was logged while the clip was made, leaving only the runs of the capture
    // below.
    runs();
    auto none = capture_slate(plain, "", seconds);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_EQ(runs(), windows) << seconds << " s";
  }

  auto missing = capture_slate("/nonexistent/clip.mp4", "", 4.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "file not found");
}

TEST(SlateCapture, SecondWindowFindsALateBoard) {
  auto clip = test::slate_clip(8, 6, 7);
  ASSERT_FALSE(clip.empty());
  auto r = capture_slate(clip, "", 8.0);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  // 0.75 of 8 s is 6 s.
  EXPECT_DOUBLE_EQ((*r)->fraction, 0.75);
}

TEST(SlateCapture, CancelAnswersAndLeavesNoScratchFolder) {
  auto clip = test::slate_clip(30, 1, 2);
  ASSERT_FALSE(clip.empty());
  // The flag is set before the call, so the capture starts out cancelled.
  std::atomic<bool> flag{true};
  auto* old = CANCEL_TOKEN;
  CANCEL_TOKEN = &flag;
  auto r = capture_slate(clip, "", 30.0);
  // Put back before any assertion: a failing ASSERT returns at once and would leave the global
  // pointing at a local that is gone.
  CANCEL_TOKEN = old;
  ASSERT_FALSE(r.ok());
  // Either message will do, as the cancel may show up as itself or as a failed ffmpeg run.
  EXPECT_TRUE(r.error() == "cancelled" || r.error() == "ffmpeg slate sample failed (Transient)") << r.error();
  EXPECT_EQ(scratch_folders(), 0);
}

TEST(SlateCapture, CameraRawDecoderWithoutItsKitFallsBackToTheStillDecoder) {
  auto clip = test::slate_clip(4, 0, 4, false, "mov");
  ASSERT_FALSE(clip.empty());
  auto r = capture_slate(clip, "r3d", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  // No length was passed, and the board is reported at the start of the clip.
  EXPECT_EQ((*r)->fraction, 0);
}

}  // namespace
}  // namespace fc::thumbnail
