// Blackmagic RAW bridge and wrapper on the fake kit, whose jobs complete on its own worker
// thread so that the read and process callbacks run for real.
#include <thread>

#include "camera/braw.hpp"
#include "raw_support.hpp"

namespace {

// With install off, the environment still points at the temporary folder, which stays empty until
// a test installs the kit there itself.
struct BrawKit {
  TempDir sdk, clips;
  explicit BrawKit(bool install = true) {
    if (install) install_fake_kit(sdk, "braw");
    ::setenv("BRAW_FRAMEWORK_DIR", sdk.str().c_str(), 1);
  }
  FakeStats* stats() { return fake_stats(sdk, "braw"); }
};

TEST(Braw, MissingKitFailsSilentlyAndIsTriedAgain) {
  in_child([] {
    BrawKit kit(false);
    std::string clip = write_clip(kit.clips, "A.braw", {});
    StderrCapture err;
    EXPECT_EQ(fc::braw::decode_frame(clip, false, false, 0, true).error(), "BRAW decode failed (code -2)");
    EXPECT_FALSE(fc::braw::frame_count(clip));
    EXPECT_FALSE(fc::braw::metadata_dump(clip));
    EXPECT_EQ(err.text(), "");
    install_fake_kit(kit.sdk, "braw");
    // A failed load is not remembered: the kit installed a moment ago is found in the same
    // process.
    EXPECT_EQ(fc::braw::frame_count(clip), 2u);
  });
}

TEST(Braw, DecodesThroughTheCallbacks) {
  in_child([] {
    BrawKit kit;
    std::string clip = write_clip(kit.clips, "A.braw", {.width = 8, .height = 4, .frames = 3});
    // The arguments after the path are log, 16-bit, frame index and full resolution.
    auto full = fc::braw::decode_frame(clip, true, true, 2, true);
    ASSERT_TRUE(full.ok()) << full.error();
    const auto& s16 = std::get<std::vector<uint16_t>>(full->samples);
    ASSERT_EQ(s16.size(), 8u * 4 * 3);
    // The last sample of the picture, (3*8+7)*3+2 = 95 of 96, would expose a wrong row stride or a
    // short copy.
    EXPECT_EQ(s16[(3 * 8 + 7) * 3 + 2], clip_sample(2, 7, 3, 2));
    EXPECT_EQ(kit.stats()->last_render.load(), 1) << "log keeps the clip's own gamma";

    // Reduced resolution divides both sides by four, so 8x4 becomes 2x1. The two pixels come from
    // columns 0 and 4, and each 8-bit value is the high byte of the 16-bit sample.
    auto quarter = fc::braw::decode_frame(clip, false, false, 1, false);
    ASSERT_TRUE(quarter.ok()) << quarter.error();
    EXPECT_EQ(quarter->width, 2u);
    EXPECT_EQ(quarter->height, 1u);
    // RGBA becomes RGB: the alpha byte of each pixel is dropped.
    EXPECT_EQ(std::get<std::vector<uint8_t>>(quarter->samples),
              (std::vector<uint8_t>{uint8_t(clip_sample(1, 0, 0, 0) >> 8), uint8_t(clip_sample(1, 0, 0, 1) >> 8),
                                    uint8_t(clip_sample(1, 0, 0, 2) >> 8), uint8_t(clip_sample(1, 4, 0, 0) >> 8),
                                    uint8_t(clip_sample(1, 4, 0, 1) >> 8), uint8_t(clip_sample(1, 4, 0, 2) >> 8)}));
    EXPECT_EQ(kit.stats()->last_render.load(), 0) << "display sets the extended video gamma";
    EXPECT_EQ(fake_live_objects(kit.sdk, "braw"), 0);
  });
}

TEST(Braw, FailuresAnswerTheirStatusAndReleaseEverything) {
  in_child([] {
    BrawKit kit;
    std::string clip = write_clip(kit.clips, "A.braw", {.width = 8, .height = 4, .frames = 2});
    struct Case {
      const char* env;
      // The clip has frames 0 and 1, so 2 is the first index past the end, and UINT64_MAX checks
      // that the comparison holds at the top of the range.
      uint64_t frame;
      const char* error;
    } cases[] = {
        {"FAKE_SHORT", 0, "BRAW decode failed (code -8)"},
        {"FAKE_READ_FAIL", 0, "BRAW decode failed (code -8)"},
        {"FAKE_WIDTH0", 0, "BRAW decode failed (code -8)"},
        {"FAKE_OPEN_FAIL", 0, "BRAW decode failed (code -4)"},
        {"FAKE_SUBMIT_FAIL", 0, "BRAW decode failed (code -7)"},
        {nullptr, 2, "BRAW decode failed (code -9)"},
        {nullptr, UINT64_MAX, "BRAW decode failed (code -9)"},
        // Without a readable count the frame is asked for anyway; the kit's read fails.
        {"FAKE_NO_COUNT", 5, "BRAW decode failed (code -8)"},
    };
    for (const auto& c : cases) {
      // Rows without a variable test the frame index alone.
      if (c.env) ::setenv(c.env, "1", 1);
      // Both sample widths must give the same status and release their objects.
      for (bool want16 : {false, true}) {
        auto r = fc::braw::decode_frame(clip, false, want16, c.frame, true);
        ASSERT_FALSE(r.ok()) << (c.env ? c.env : "index");
        EXPECT_EQ(r.error(), c.error) << (c.env ? c.env : "index");
      }
      if (c.env) ::unsetenv(c.env);
      EXPECT_EQ(fake_live_objects(kit.sdk, "braw"), 0) << (c.env ? c.env : "index");
    }
    ::setenv("FAKE_NO_COUNT", "1", 1);
    // An unreadable count must not refuse a frame that does exist.
    EXPECT_TRUE(fc::braw::decode_frame(clip, false, false, 1, true).ok());
    ::unsetenv("FAKE_NO_COUNT");

    ::setenv("FAKE_THROW", "open_clip", 1);
    // The text is compared in full, so the throw has to produce one line and nothing else on
    // stderr.
    StderrCapture err;
    EXPECT_EQ(fc::braw::decode_frame(clip, false, false, 0, true).error(),
              fc::vendor_libs::exception_sentence("BRAW", "Blackmagic RAW SDK"));
    EXPECT_EQ(err.text(),
              "[fennelcrag] fc_braw_decode: exception caught at the bridge boundary: fake kit threw in open_clip\n");
    ::unsetenv("FAKE_THROW");
    // The lock is free again.
    EXPECT_TRUE(fc::braw::decode_frame(clip, false, false, 0, true).ok());
  });
}

TEST(Braw, MetadataListsSdkValuesThenFrameZeroAttributes) {
  in_child([] {
    BrawKit kit;
    // The invalid byte 0xFF comes out as U+FFFD, and float values print with six decimals, so 25
    // becomes 25.000000. The frame attributes kelvin and tint gain the prefix white_balance_.
    std::string clip = write_clip(kit.clips, "A.braw",
                                  {.lines = {"meta=camera_type\tURSA \xff", "meta=sensor_rate\tf:25", "meta=crop\tu:3",
                                             "first=iso\t800", "first=kelvin\t5600", "first=tint\t10"}});
    EXPECT_EQ(fc::braw::metadata_dump(clip),
              "camera_type\tURSA \xEF\xBF\xBD\nsensor_rate\t25.000000\ncrop\t3\niso\t800\n"
              "white_balance_kelvin\t5600\nwhite_balance_tint\t10.000000\n");
    ::setenv("FAKE_READ_FAIL", "1", 1);
    // When frame zero cannot be read, its attributes are left out but the clip's own values are
    // still returned.
    EXPECT_EQ(fc::braw::metadata_dump(clip), "camera_type\tURSA \xEF\xBF\xBD\nsensor_rate\t25.000000\ncrop\t3\n");
    ::unsetenv("FAKE_READ_FAIL");
    EXPECT_EQ(fake_live_objects(kit.sdk, "braw"), 0);
  });
}

TEST(Braw, CallsNeverOverlap) {
  in_child([] {
    BrawKit kit;
    std::string clip = write_clip(kit.clips, "A.braw", {});
    ::setenv("FAKE_SLEEP_MS", "40", 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&clip, i] {
        // Decodes and frame counts are mixed because they have to share one lock; separate locks
        // would let max_active reach 2.
        if (i % 2) {
          EXPECT_TRUE(fc::braw::decode_frame(clip, false, false, 0, true).ok());
        } else {
          EXPECT_TRUE(fc::braw::frame_count(clip));
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kit.stats()->max_active.load(), 1);
  });
}

}  // namespace
