// RED bridge and wrapper on the fake RED kit, each case in a child process so that the kit's
// one-time initialisation starts fresh.
#include <thread>

#include "bridges/kits/r3d_kit.h"
#include "bridges/r3d.hpp"
#include "camera/r3d.hpp"
#include "raw_support.hpp"

namespace {

using fc::vendor_libs::Decoded;

// Drives the RED bridge and its wrapper against a fake kit and checks pictures, error codes,
// printed lines and the kit's own counters. RedKit points R3D_DYLIB_DIR at a temporary folder,
// with or without the kit in it, and has to exist before the first fc::r3d call, since
// initialisation happens once per process. Expected pixels follow from clip_sample, because
// write_clip fills the clips with it. stats() is null until the bridge has loaded the kit, so the
// tests read it after a call.
struct RedKit {
  TempDir sdk, clips;
  explicit RedKit(bool install = true) {
    if (install) install_fake_kit(sdk, "r3d");
    ::setenv("R3D_DYLIB_DIR", sdk.str().c_str(), 1);
  }
  FakeStats* stats() { return fake_stats(sdk, "r3d"); }
};

TEST(R3d, WithoutKitEveryCallFailsAfterOneInitLine) {
  in_child([] {
    RedKit kit(false);
    // The clip itself is good (8 x 8, two frames), so the failures below come from the empty SDK
    // folder.
    std::string clip = write_clip(kit.clips, "A001.R3D", {});
    StderrCapture err;
    auto first = fc::r3d::decode_frame(clip, false, false, 0, true);
    auto second = fc::r3d::decode_frame(clip, false, false, 0, true);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "R3D decode failed (code -1)");
    EXPECT_EQ(second.error(), "R3D decode failed (code -1)");
    EXPECT_FALSE(fc::r3d::frame_count(clip));
    EXPECT_FALSE(fc::r3d::metadata_dump(clip));
    std::string text = err.text();
    EXPECT_EQ(count_of(text, "[fc_r3d] InitializeSdk(\"" + kit.sdk.str() + "\") failed: status="), 1u) << text;
    // Four calls failed by now, but one newline in the whole capture means that the later three
    // printed nothing.
    EXPECT_EQ(count_of(text, "\n"), 1u) << text;
  });
}

TEST(R3d, FailedInitIsNotRetriedAndLaterFoldersAreIgnored) {
  in_child([] {
    RedKit kit;
    ::setenv("FAKE_INIT_FAIL", "1", 1);
    std::string clip = write_clip(kit.clips, "A001.R3D", {});
    StderrCapture err;
    EXPECT_EQ(fc::r3d::decode_frame(clip, false, false, 0, true).error(), "R3D decode failed (code -1)");
    ::unsetenv("FAKE_INIT_FAIL");
    // The variable is gone, so a second initialisation could succeed here; the same code -1 and a
    // count of one show that the first failure is remembered for the process.
    EXPECT_EQ(fc::r3d::decode_frame(clip, false, false, 0, true).error(), "R3D decode failed (code -1)");
    EXPECT_EQ(kit.stats()->inits.load(), 1);
    EXPECT_EQ(count_of(err.text(), "failed: status=7\n"), 1u) << err.text();
  });
}

TEST(R3d, DecodesFramesAtBothResolutionsAndDepths) {
  in_child([] {
    RedKit kit;
    std::string clip = write_clip(kit.clips, "A001.R3D", {.width = 8, .height = 12, .frames = 3});
    EXPECT_EQ(fc::r3d::frame_count(clip), 3u);

    auto full16 = fc::r3d::decode_frame(clip, true, true, 2, true);
    ASSERT_TRUE(full16.ok()) << full16.error();
    EXPECT_EQ(full16->width, 8u);
    EXPECT_EQ(full16->height, 12u);
    const auto& s16 = std::get<std::vector<uint16_t>>(full16->samples);
    ASSERT_EQ(s16.size(), 8u * 12 * 3);
    // Samples are interleaved by row: pixel (3, 5) channel 1 is index (5 * 8 + 3) * 3 + 1 = 130,
    // and clip_sample(2, 3, 5, 1) is 0x2253. A swapped axis, channel or frame would give another
    // value.
    EXPECT_EQ(s16[(5 * 8 + 3) * 3 + 1], clip_sample(2, 3, 5, 1));
    EXPECT_EQ(kit.stats()->last_render.load(), FC_R3D_RENDER_LOG);
    EXPECT_EQ(kit.stats()->last_mode.load(), FC_R3D_MODE_FULL_PREMIUM);

    auto quarter8 = fc::r3d::decode_frame(clip, false, false, 1, false);
    ASSERT_TRUE(quarter8.ok()) << quarter8.error();
    EXPECT_EQ(quarter8->width, 2u);
    EXPECT_EQ(quarter8->height, 3u);
    const auto& s8 = std::get<std::vector<uint8_t>>(quarter8->samples);
    ASSERT_EQ(s8.size(), 2u * 3 * 3);
    // Pixel (1, 2) of the quarter picture is (4, 8) of the frame; 8-bit keeps the high byte.
    EXPECT_EQ(s8[(2 * 2 + 1) * 3 + 2], uint8_t(clip_sample(1, 4, 8, 2) >> 8));
    EXPECT_EQ(kit.stats()->last_render.load(), FC_R3D_RENDER_DISPLAY);
    EXPECT_EQ(kit.stats()->last_mode.load(), FC_R3D_MODE_QUARTER_GOOD);
    // Each clip the bridge opened has to be closed again, after the frame count as well as after
    // both decodes.
    EXPECT_EQ(kit.stats()->opens.load(), kit.stats()->closes.load());
  });
}

TEST(R3d, FrameIndexAndSizeEdges) {
  in_child([] {
    RedKit kit;
    std::string clip = write_clip(kit.clips, "A.R3D", {.width = 6, .height = 8, .frames = 2});
    std::string narrow = write_clip(kit.clips, "B.R3D", {.width = 3, .height = 8, .frames = 2});
    const std::string dir = kit.sdk.str();
    uint8_t* buf = nullptr;
    uint32_t w = 0, h = 0;
    // A negative index decodes frame 0.
    ASSERT_EQ(fc_r3d_decode(clip.c_str(), dir.c_str(), 0, 0, -5, 1, &buf, &w, &h), 0);
    EXPECT_EQ(kit.stats()->last_frame.load(), 0);
    fc_r3d_free(buf);
    buf = nullptr;
    // The clip has frames 0 and 1, so index 2 is the first past the end. The null check after it
    // shows that a failed call hands out no buffer to free.
    EXPECT_EQ(fc_r3d_decode(clip.c_str(), dir.c_str(), 0, 0, 2, 1, &buf, &w, &h), -7);
    EXPECT_EQ(buf, nullptr);
    // 6 pixels wide at quarter size is 1 wide; 3 wide is nothing.
    auto q = fc::r3d::decode_frame(clip, false, true, 0, false);
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(q->width, 1u);
    EXPECT_EQ(q->height, 2u);
    EXPECT_EQ(fc::r3d::decode_frame(narrow, false, true, 0, false).error(), "R3D decode failed (code -3)");
    // The largest unsigned index reaches the bridge as the largest signed one.
    EXPECT_EQ(fc::r3d::decode_frame(clip, false, false, UINT64_MAX, true).error(), "R3D decode failed (code -7)");
    // A path with a NUL byte never reaches the bridge.
    int opens = kit.stats()->opens;
    // The explicit length 6 keeps the NUL inside the string; built from the literal alone it would
    // end after "A".
    EXPECT_EQ(fc::r3d::decode_frame(std::string("A\0.R3D", 6), false, false, 0, true).error(), "path has NUL byte");
    EXPECT_FALSE(fc::r3d::frame_count(std::string("A\0.R3D", 6)));
    EXPECT_EQ(kit.stats()->opens.load(), opens);
    // A clip that does not open, a failed decode.
    ::setenv("FAKE_OPEN_FAIL", "1", 1);
    EXPECT_EQ(fc::r3d::decode_frame(clip, false, false, 0, true).error(), "R3D decode failed (code -2)");
    ::unsetenv("FAKE_OPEN_FAIL");
    ::setenv("FAKE_STATUS", "4", 1);
    EXPECT_EQ(fc::r3d::decode_frame(clip, false, false, 0, true).error(), "R3D decode failed (code -5)");
    ::unsetenv("FAKE_STATUS");
    // The failed open and the failed decode must leave no clip open either.
    EXPECT_EQ(kit.stats()->opens.load(), kit.stats()->closes.load());
  });
}

TEST(R3d, MetadataPassesSdkLinesThenLensMotion) {
  in_child([] {
    RedKit kit;
    // The "first" and "last" lines give lens values at both ends of the clip. Focus has an empty
    // last value and aperture does not change, so of the three pairs just the focal length, 50 to
    // 85, counts as motion.
    std::string clip = write_clip(
        kit.clips, "A.R3D",
        {.frames = 3,
         .lines = {"meta=camera_model\tRED V-RAPTOR", "meta=lens_name\tZeiss \xff\xfe 50",
                   "first=lens_focus_distance\t2000", "last=lens_focus_distance\t", "first=lens_focal_length\t50",
                   "last=lens_focal_length\t85", "first=lens_aperture\t2.8", "last=lens_aperture\t2.8"}});
    auto dump = fc::r3d::metadata_dump(clip);
    ASSERT_TRUE(dump);
    // The bytes FF and FE are each replaced by one U+FFFD, and no lens motion shows in the plain
    // dump.
    EXPECT_EQ(*dump, "camera_model\tRED V-RAPTOR\nlens_name\tZeiss \xEF\xBF\xBD\xEF\xBF\xBD 50\n");
    auto with_motion = fc::r3d::metadata_dump_with_motion(clip);
    ASSERT_TRUE(with_motion);
    EXPECT_EQ(*with_motion, *dump + "lens_focal_length_end\t85\n");

    std::string single =
        write_clip(kit.clips, "B.R3D", {.frames = 1, .lines = {"meta=k\tv", "first=lens_focal_length\t50"}});
    EXPECT_EQ(fc::r3d::metadata_dump_with_motion(single), fc::r3d::metadata_dump(single));
  });
}

TEST(R3d, KitExceptionIsOneLineAndTheFixedSentence) {
  in_child([] {
    RedKit kit;
    std::string clip = write_clip(kit.clips, "A.R3D", {});
    ASSERT_TRUE(fc::r3d::frame_count(clip));  // initialised before the capture
    ::setenv("FAKE_THROW", "decode", 1);
    StderrCapture err;
    auto r = fc::r3d::decode_frame(clip, false, false, 0, true);
    EXPECT_EQ(r.error(), fc::vendor_libs::exception_sentence("R3D", "RED SDK"));
    std::string text = err.text();
    // Comparing the whole capture, not a part of it, also proves that nothing else was printed.
    EXPECT_EQ(text, "[fennelcrag] fc_r3d_decode: exception caught at the bridge boundary: fake kit threw in decode\n");
    // The exception left the kit in the middle of a decode, and the clip still has to be closed.
    EXPECT_EQ(kit.stats()->opens.load(), kit.stats()->closes.load());
  });
}

TEST(R3d, DecodesRunConcurrently) {
  in_child([] {
    RedKit kit;
    std::string clip = write_clip(kit.clips, "A.R3D", {});
    // Initialises the kit before the threads start, so that they meet in the decode and not in the
    // one-time initialisation.
    ASSERT_TRUE(fc::r3d::frame_count(clip));
    ::setenv("FAKE_SLEEP_MS", "150", 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&clip] { EXPECT_TRUE(fc::r3d::decode_frame(clip, false, false, 0, true).ok()); });
    // Joining comes before the counter is read; destroying a thread that is still joinable would
    // end the process.
    for (auto& t : threads) t.join();
    // The 150 ms sleep makes the decodes overlap. Two at once is enough to rule out a lock around
    // them, while four would depend on the scheduler.
    EXPECT_GE(kit.stats()->max_active.load(), 2);
  });
}

}  // namespace
