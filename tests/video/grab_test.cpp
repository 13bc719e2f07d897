// Single-frame grabs through a real ffmpeg and the desktop's real thumbnailers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cmath>
#include <future>

#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "support/clips.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/grab.hpp"

namespace fs = std::filesystem;
using namespace fc;
using namespace fc::thumbnail;
using fc::test::clip;
using fc::test::ScopedEnv;
using fc::test::TempDir;

namespace {

// Scratch folders of this process left in the temporary folder.
std::vector<std::string> leftover_scratch() {
  std::vector<std::string> out;
  // The process id keeps out folders of other test processes running at the same time, and the
  // closing underscore stops id 12 from matching 123.
  std::string prefix = "fc_thumb_" + std::to_string(::getpid()) + "_";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

}  // namespace

TEST(Grab, VideoFilterText) {
  GrabOptions tag;
  tag.bt709_tag = true;
  // The order in the chain matters: the colour tag, then the de-squeeze, then the width limit, so
  // that the limit applies to the widened picture. min(iw,1024) never enlarges a small frame, and
  // -1 keeps the proportions.
  EXPECT_EQ(video_filter(1024, Anamorphic::Factor, tag, 2.0f),
            "setparams=colorspace=bt709,scale=iw*2:ih,scale='min(iw,1024)':-1");
  EXPECT_EQ(video_filter(512, Anamorphic::Off, {}, 2.0f), "scale='min(iw,512)':-1");
  // Auto lets ffmpeg apply the stream's own ratio through `sar`; Off, above, drops the factor of 2
  // that it is given.
  EXPECT_EQ(video_filter(512, Anamorphic::Auto, {}, 1.0f), "scale=iw*sar:ih,scale='min(iw,512)':-1");
  EXPECT_EQ(video_filter(640, Anamorphic::Fill, {}, 1.33f), "scale=iw*1.33:ih,scale='min(iw,640)':-1");
}

TEST(Grab, ScratchFoldersArePrivateUniqueAndRemoved) {
  fs::path a, b;
  {
    auto one = scratch_dir();
    auto two = scratch_dir();
    ASSERT_TRUE(one.ok() && two.ok());
    a = one->path();
    b = two->path();
    EXPECT_NE(a, b);
    // Only the owner may enter, since the temporary folder is shared. The mask leaves out special
    // bits such as sticky.
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
    test::write_file(a / "x.png", "x");
    EXPECT_EQ(first_file_in(a), a / "x.png");
    EXPECT_EQ(first_file_in(b), std::nullopt);
  }
  // This folder still held x.png, so removal has to take the contents too.
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  // A folder that does not exist gives the same empty answer as an empty one, without throwing.
  EXPECT_EQ(first_file_in("/no/such/folder"), std::nullopt);

  // A name someone else made first (the temporary folder is shared) is skipped, never reused.
  std::string pid = std::to_string(::getpid());
  auto probe = scratch_dir();
  ASSERT_TRUE(probe.ok());
  std::string name = probe->path().filename().string();
  // Names end in a running number, so the next one can be foretold: after fc_thumb_77_4 comes
  // fc_thumb_77_5. No other scratch folder may be made between here and `after`, or the collision
  // would not take place.
  uint64_t next = std::stoull(name.substr(name.rfind('_') + 1)) + 1;
  fs::path squatter = fs::temp_directory_path() / ("fc_thumb_" + pid + "_" + std::to_string(next));
  fs::create_directory(squatter);
  auto after = scratch_dir();
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->path(), squatter);
  // Removed by hand because nothing owns it, and its prefix would make leftover_scratch() report
  // it in later tests.
  fs::remove(squatter);
}

TEST(Grab, SixteenBitFollowsTheStreamsDepth) {
  // Sixteen bits are requested here and for the h264 clip below, but only this source is deep
  // enough to get them. The pixels fill just the vector that matches sixteen_bit, with three
  // samples per pixel.
  auto prores = ffmpeg_still_image(clip("prores.mov"), 100, true, Anamorphic::Off, 0.5, 1);
  ASSERT_TRUE(prores.ok()) << prores.error();
  EXPECT_TRUE(prores->sixteen_bit);
  EXPECT_EQ(prores->width, 100u);
  EXPECT_EQ(prores->height, 75u);
  EXPECT_EQ(prores->rgb16.size(), size_t(100) * 75 * 3);

  auto h264 = ffmpeg_still_image(clip("h264.mp4"), 100, true, Anamorphic::Off, 0.5, 1);
  ASSERT_TRUE(h264.ok()) << h264.error();
  EXPECT_FALSE(h264->sixteen_bit);
  EXPECT_EQ(h264->rgb8.size(), size_t(100) * 75 * 3);

  auto eight = ffmpeg_still_image(clip("prores.mov"), 100, false, Anamorphic::Off, 0.5, 1);
  ASSERT_TRUE(eight.ok());
  EXPECT_FALSE(eight->sixteen_bit);
  // The same picture at both depths: the samples are read in the right byte order.
  double diff = 0;
  // 65535 / 257 = 255, so the division brings 16-bit samples to the 8-bit scale. Swapped bytes
  // would show at once: 0x8000 should give about 127.5, but read as 0x0080 it gives 0.5. An
  // average gap below 2 leaves room for rounding.
  for (size_t i = 0; i < eight->rgb8.size(); ++i) diff += std::abs(prores->rgb16[i] / 257.0 - eight->rgb8[i]);
  EXPECT_LT(diff / double(eight->rgb8.size()), 2.0);

  // De-squeezed by the stream's sample aspect ratio (2:1), then held to the width.
  auto wide = ffmpeg_still_image(clip("sar2.mp4"), 4096, false, Anamorphic::Auto, 0, 1);
  ASSERT_TRUE(wide.ok()) << wide.error();
  // The 160 stored columns double to 320. The limit of 4096 does not stretch them further.
  EXPECT_EQ(wide->width, 320u);
  EXPECT_EQ(wide->height, 120u);
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST(Grab, FailuresNameWhatWentWrong) {
  auto trunc = ffmpeg_still_image(clip("truncated.mp4"), 100, false, Anamorphic::Off, 0.5, 1);
  ASSERT_FALSE(trunc.ok());
  // ffmpeg prints a memory address after " @ " that changes from run to run, so that piece is cut
  // out of the actual message and put into the expected one. The rest must match exactly,
  // including the " | " that joins ffmpeg's lines.
  EXPECT_EQ(
      trunc.error(),
      "ffmpeg produced no frame: [mov,mp4,m4a,3gp,3g2,mj2 @ " +
          trunc.error().substr(trunc.error().find(" @ ") + 3, trunc.error().find(']') - trunc.error().find(" @ ") - 3) +
          "] moov atom not found | file:" + clip("truncated.mp4") + ": Invalid data found when processing input");
  EXPECT_EQ(ffmpeg_still_image("/no/such.mov", 100, false, Anamorphic::Off, 0, 1).error(), "file not found");
  // A relative path is refused with the same text as a missing file.
  EXPECT_EQ(ffmpeg_still_image("relative.mov", 100, false, Anamorphic::Off, 0, 1).error(), "file not found");
  {
    // The overrides lead the search for ffmpeg to an empty folder and the download to this
    // machine, so the outcome does not depend on what is installed or on the network.
    TempDir none;
    ScopedEnv ff("FC_FFMPEG", (none / "x").string());
    ScopedEnv sys("FC_TOOL_DIRS", none.str());
    ScopedEnv res("FC_RESOURCES_DIR", none.str());
    ScopedEnv data("XDG_DATA_HOME", none.str());
    ScopedEnv url("FC_FFMPEG_URL", "http://127.0.0.1:9/ffmpeg.zip");
    EXPECT_EQ(ffmpeg_still_image(clip("h264.mp4"), 100, false, Anamorphic::Off, 0, 1).error(), "ffmpeg not available");
  }
  // A name that looks like another protocol is still a file name.
  TempDir dir;
  fs::path odd = dir / "concat:x.mp4";
  fs::copy_file(clip("short03.mp4"), odd);
  auto r = ffmpeg_still_image(odd.string(), 64, false, Anamorphic::Off, 0.5, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->width, 64u);
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST(Grab, DesktopPreviewsComeFromTheThumbnailerForTheType) {
  if (!imageio::heic_encoder_available()) GTEST_SKIP() << "no HEIC encoder in this build";
  TempDir dir;
  imageio::Image img;
  img.width = 64;
  img.height = 48;
  img.channels = 3;
  // The buffer must hold width * height * channels bytes; a flat grey is enough, as only the size
  // of the preview is checked.
  img.px.assign(size_t(64) * 48 * 3, 200);
  auto heic = imageio::encode_heic(img, 80);
  ASSERT_TRUE(heic.ok());
  // The capital extension also checks that the type lookup ignores case.
  fs::path file = dir / "IMG_0001.HEIC";
  test::write_file(file, *heic);
  EXPECT_EQ(mime_type_of(file.string()), "image/heif");
  auto cmd = thumbnailer_for("image/heif");
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)[0], "heif-thumbnailer");
  auto pic = quicklook_still_image(file.string(), 32);
  ASSERT_TRUE(pic.ok()) << pic.error();
  // The limit applies to the longer side, so 64x48 should come out near 32x24. Only the longer
  // side is compared, which leaves the rounding of the other one open.
  EXPECT_EQ(std::max(pic->width, pic->height), 32u);
  EXPECT_FALSE(pic->sixteen_bit);
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST(Grab, NoThumbnailerOrASleepingOneGiveTheirTexts) {
  TempDir dir;
  fs::path share = dir / "share";
  // Both endings get a type, but only the sleepy one gets a thumbnailer below, so a.none reaches
  // the "no preview" answer by way of a known type.
  test::write_file(share / "mime" / "globs2", "50:application/x-fc-sleepy:*.sleepy\n50:application/x-fc-none:*.none\n");
  test::write_file(share / "thumbnailers" / "sleepy.thumbnailer",
                   "[Thumbnailer Entry]\nExec=sh -c \"sleep 30\" %i %o %s\nMimeType=application/x-fc-sleepy;\n");
  // Replaces the system's data folders, and the next line the user's, so that no installed
  // thumbnailer can answer.
  ScopedEnv dirs("XDG_DATA_DIRS", share.string());
  ScopedEnv home("XDG_DATA_HOME", (dir / "nothing").string());
  fs::path none = dir / "a.none", sleepy = dir / "b.sleepy";
  test::write_file(none, "x");
  test::write_file(sleepy, "x");
  EXPECT_EQ(quicklook_still_image(none.string(), 64).error(), "QuickLook produced no preview for this format");
  // This file was never created, and its absence is reported ahead of its unknown type.
  EXPECT_EQ(quicklook_still_image((dir / "c.unknown").string(), 64).error(), "file not found");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quicklook_still_image(sleepy.string(), 64).error(), "QuickLook timed out");
  // Well under the script's 30 seconds, so the call must have given up on the child and not waited
  // for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  EXPECT_TRUE(leftover_scratch().empty());
}
