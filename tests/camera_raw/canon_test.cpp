// Canon bridge and wrapper on the fake Canon kit: the two records handed to CrmGetImage byte
// for byte, file kinds, size caps and the SDK's one-time set-up (each case in a child).
#include <thread>

#include "bridges/canon.hpp"
#include "camera/canon.hpp"
#include "raw_support.hpp"

namespace {

// Without the install the variable names an empty folder. Build it before the first Canon call in
// the child, since the SDK is set up once per process.
struct CanonKit {
  TempDir sdk, clips;
  explicit CanonKit(bool install = true) {
    if (install) install_fake_kit(sdk, "canon");
    ::setenv("FC_CANON_SDK_DIR", sdk.str().c_str(), 1);
  }
  FakeStats* stats() { return fake_stats(sdk, "canon"); }
};

// Builds an expected record from offset and value pairs, lowest byte first. Bytes not listed are
// zero, so the comparison also fails when the bridge leaves something unexpected in a field not
// named here. The 16-bit words are written last and would overwrite a 32-bit word at the same
// offset.
std::vector<unsigned char> record(std::initializer_list<std::pair<size_t, uint32_t>> words32,
                                  std::initializer_list<std::pair<size_t, uint16_t>> words16, size_t size) {
  std::vector<unsigned char> r(size, 0);
  for (auto [off, v] : words32)
    for (int i = 0; i < 4; ++i) r[off + size_t(i)] = uint8_t(v >> (8 * i));
  for (auto [off, v] : words16) {
    r[off] = uint8_t(v);
    r[off + 1] = uint8_t(v >> 8);
  }
  return r;
}

// A clip file long enough to be taken for an .rmf frame.
ClipSpec rmf_spec() {
  ClipSpec s{.width = 8, .height = 4, .frames = 1};
  // The padding lifts the file above the size at which an .rmf is accepted; a 1000-byte one is
  // refused in a later test.
  s.lines.push_back("meta=pad\t" + std::string(1200, 'p'));
  return s;
}

TEST(Canon, RecordsForBothRendersResolutionsAndKinds) {
  in_child([] {
    CanonKit kit;
    std::string movie = write_clip(kit.clips, "M.CRM", {.width = 8, .height = 4, .frames = 3});
    std::string frame = write_clip(kit.clips, "F.rmf", rmf_spec());
    // Runs all eight combinations of source kind, render and resolution through one kit.
    for (bool crm : {true, false})
      for (bool log : {false, true})
        for (bool full : {false, true}) {
          SCOPED_TRACE(std::string(crm ? "crm" : "rmf") + (log ? " log" : " display") + (full ? " full" : " half"));
          // The movie uses its last frame, 2, while a still frame file has just index 0.
          auto d = fc::canon::decode_frame(crm ? movie : frame, log, true, crm ? 2 : 0, full);
          ASSERT_TRUE(d.ok()) << d.error();
          EXPECT_EQ(d->width, full ? 8u : 4u);
          EXPECT_EQ(d->height, full ? 4u : 2u);
          const bool half = !full;
          // The first word is the record's own length. Words 28 and 32 match the clip's 8x4 size
          // even at half resolution. Half resolution changes word 12 for both kinds, and then word
          // 60 for a movie but word 16 for an .rmf.
          auto out = record({{0, 64},
                             {8, 0xC0DE},
                             {12, half ? 2u : 1u},
                             {16, half && !crm ? 3u : 1u},
                             {28, 8},
                             {32, 4},
                             {36, 1},
                             {44, crm ? 16u : 1u},
                             {48, 1},
                             {56, 1},
                             {60, half && crm ? 4u : 1u}},
                            {{4, 2}, {6, 4}, {52, 1}, {54, 2}}, 64);
          // Between the cases just words 44 and 68 change, from 2 and 0 for display to 6 and 2 for
          // log.
          auto dec = record({{0, 80}, {8, 0xC0DE}, {12, 1}, {44, log ? 6u : 2u}, {68, log ? 2u : 0u}, {72, 1}},
                            {{4, 1}, {6, 4}}, 80);
          FakeStats* st = kit.stats();
          // The fake keeps the records from the latest call, so they must be compared before the
          // next decode.
          EXPECT_EQ(std::vector<unsigned char>(st->out_record, st->out_record + 64), out);
          EXPECT_EQ(std::vector<unsigned char>(st->decode_record, st->decode_record + 80), dec);
          const auto& s = std::get<std::vector<uint16_t>>(d->samples);
          EXPECT_EQ(s[0], clip_sample(crm ? 2 : 0, 0, 0, 0));
        }
    // One process reference per format and source kind.
    EXPECT_EQ(kit.stats()->allocs.load(), 2);
    auto d8 = fc::canon::decode_frame(movie, false, false, 1, true);
    ASSERT_TRUE(d8.ok());
    EXPECT_EQ(std::get<std::vector<uint8_t>>(d8->samples).size(), 8u * 4 * 3);
  });
}

TEST(Canon, FileKindsIndexesAndSizeCaps) {
  in_child([] {
    CanonKit kit;
    std::string upper = write_clip(kit.clips, "CLIP.CRM", {.frames = 4});
    std::string lower = write_clip(kit.clips, "clip.crm", {.frames = 4});
    // The extension has to match as a whole; beginning with .crm is not enough.
    std::string crm2 = write_clip(kit.clips, "clip.crm2", {.frames = 4});
    std::string frame = write_clip(kit.clips, "F.RMF", rmf_spec());
    std::string small = kit.clips.str("small.rmf");
    {
      std::string text = "FAKECLIP\nwidth=8\nheight=4\nframes=1\ndata\n";
      text.resize(1000, 'x');
      std::ofstream(small, std::ios::binary) << text;
    }
    std::string huge = write_clip(kit.clips, "huge.rmf", rmf_spec());
    // 70 MiB exceeds the 64 MiB cap, so the file is refused because of its size although its
    // content is the same as a valid frame's.
    fs::resize_file(huge, 70ull << 20);

    EXPECT_EQ(fc::canon::frame_count(upper), 4u);
    EXPECT_EQ(fc::canon::frame_count(lower), 4u);
    EXPECT_EQ(fc::canon::frame_count(crm2), 0u);
    EXPECT_EQ(fc_canon_is_canonraw(crm2.c_str()), 0);
    EXPECT_EQ(fc::canon::frame_count(frame), 1u);
    EXPECT_EQ(fc_canon_is_canonraw(small.c_str()), 0);
    EXPECT_EQ(fc::canon::decode_frame(huge, false, false, 0, true).error(), "Canon Cinema RAW decode failed (code 3)");
    // A still frame file accepts just index 0.
    EXPECT_EQ(fc::canon::decode_frame(frame, false, false, 5, true).error(), "Canon Cinema RAW decode failed (code 3)");
    // Four frames end at index 3, so 4 is the first one out of range.
    EXPECT_EQ(fc::canon::decode_frame(upper, false, false, 4, true).error(), "Canon Cinema RAW decode failed (code 3)");
    EXPECT_EQ(fc::canon::decode_frame(crm2, false, false, 0, true).error(), "Canon Cinema RAW decode failed (code 3)");
    // The explicit length 6 keeps the NUL inside the string. Passed on as a C string the path
    // would end after "a" and name a different file, so it is refused first.
    EXPECT_EQ(fc::canon::decode_frame(std::string("a\0.crm", 6), false, false, 0, true).error(), "path has NUL byte");
    EXPECT_EQ(fc::canon::frame_count(std::string("a\0.crm", 6)), 0u);

    // A metadata box claiming more than the 64 MiB cap is refused before it is read.
    ::setenv("FAKE_BOX_BYTES", std::to_string(70 << 20).c_str(), 1);
    EXPECT_EQ(fc::canon::decode_frame(upper, false, false, 0, true).error(), "Canon Cinema RAW decode failed (code 3)");
    ::unsetenv("FAKE_BOX_BYTES");
    struct Case {
      const char* env;
      const char* value;
      const char* error;
    } cases[] = {{"FAKE_WIDTH0", "1", "Canon Cinema RAW decode failed (code 6)"},
                 {"FAKE_SHORT", "1", "Canon Cinema RAW decode failed (code 8)"},
                 {"FAKE_STATUS", "3", "Canon Cinema RAW decode failed (code 7)"}};
    for (const auto& c : cases) {
      ::setenv(c.env, c.value, 1);
      EXPECT_EQ(fc::canon::decode_frame(upper, false, false, 0, true).error(), c.error);
      ::unsetenv(c.env);
    }
    // Failures during and after opening must still close the clip, so both counters agree.
    EXPECT_EQ(kit.stats()->opens.load(), kit.stats()->closes.load());
    ::setenv("FAKE_THROW", "CrmGetImage", 1);
    StderrCapture err;
    EXPECT_EQ(fc::canon::decode_frame(upper, false, false, 0, true).error(),
              fc::vendor_libs::exception_sentence("Canon Cinema RAW", "Canon CRMSDK"));
    EXPECT_EQ(err.text(),
              "[fennelcrag] fc_canon_decode: exception caught at the bridge boundary: fake kit threw in CrmGetImage\n");
    ::unsetenv("FAKE_THROW");
    // This decode would block if the throw had left the lock held.
    EXPECT_TRUE(fc::canon::decode_frame(upper, false, false, 0, true).ok());
  });
}

TEST(Canon, FailedInitLeavesMovieCountsOnly) {
  in_child([] {
    CanonKit kit;
    ::setenv("FAKE_INIT_FAIL", "1", 1);
    std::string movie = write_clip(kit.clips, "M.crm", {.frames = 5});
    std::string frame = write_clip(kit.clips, "F.rmf", rmf_spec());
    // Counting movie frames works without the SDK being initialised, whereas recognising an .rmf
    // does not, so the still frame counts 0.
    EXPECT_EQ(fc::canon::frame_count(movie), 5u);
    EXPECT_EQ(fc_canon_is_canonraw(movie.c_str()), 1);
    EXPECT_EQ(fc::canon::frame_count(frame), 0u);
    EXPECT_EQ(fc::canon::decode_frame(movie, false, false, 0, true).error(), "Canon Cinema RAW decode failed (code 2)");
    EXPECT_FALSE(fc::canon::metadata_dump(movie));
    ::unsetenv("FAKE_INIT_FAIL");
    // The failure sticks for the process: clearing the variable changes nothing, and the counter
    // below confirms a single attempt.
    EXPECT_EQ(fc::canon::decode_frame(movie, false, false, 0, true).error(), "Canon Cinema RAW decode failed (code 2)");
    EXPECT_EQ(kit.stats()->inits.load(), 1);
  });
}

TEST(Canon, WithoutKitNothingIsCinemaRaw) {
  in_child([] {
    CanonKit kit(false);
    std::string movie = write_clip(kit.clips, "M.crm", {.frames = 5});
    // Unlike a failed initialisation, having no kit at all also takes away the movie count.
    EXPECT_EQ(fc::canon::frame_count(movie), 0u);
    EXPECT_EQ(fc_canon_is_canonraw(movie.c_str()), 0);
    EXPECT_EQ(fc::canon::decode_frame(movie, false, false, 0, true).error(), "Canon Cinema RAW decode failed (code 2)");
  });
}

TEST(Canon, MetadataLines) {
  in_child([] {
    CanonKit kit;
    ::setenv("CANON_LUTS_DIR", "/opt/luts", 1);
    // Each info line gives the fake an item number and the value to return for it. Their order
    // differs from that of the expected text, which is set by the bridge.
    std::string movie =
        write_clip(kit.clips, "M.crm",
                   {.width = 8,
                    .height = 4,
                    .frames = 2,
                    .lines = {"info=196609\t  EOS\tC70 \n",             // model: trimmed, inner tab becomes a space
                              "info=196612\t" + std::string(600, 'L'),  // lens: no NUL within 512 bytes
                              "info=327681\t500", "info=327682\thex:FFFFFFFE", "info=327683\tpair:28/10",
                              "info=327684\t8", "info=393223\t800", "info=393221\t5600", "info=393218\tpair:1/50",
                              "info=196613\t1", "info=65538\thex:01020304", "info=65541\t25"}});
    auto text = fc::canon::metadata_dump(movie);
    ASSERT_TRUE(text);
    // Focal length is stored in tenths, so 500 gives 50, and the aperture pair 28/10 gives f/2.8.
    // The 600-letter lens name is cut at 512 because no terminator comes before that. The timecode
    // bytes 01020304 read as hours to frames, and the capture size comes from the clip itself.
    EXPECT_EQ(*text, "device_model_name\tEOS C70\nlens_name\t" + std::string(512, 'L') +
                         "\nlens_focal_length\t50\nlens_focus_distance\t4294967295\nlens_aperture_label\tf/2.8\n"
                         "nd_filter\tND1/8\niso\t800\nwhite_balance\t5600K\nshutter_speed\t1/50 s\n"
                         "pixel_aspect_ratio\t1.33\ntimecode\t01:02:03:04\ncapture_frame_rate\t25\n"
                         "capture_width\t8\ncapture_height\t4\n");
    // The LUT folder from the environment has to reach the SDK, so the variable is set before the
    // first call.
    EXPECT_STREQ(kit.stats()->lut_dir, "/opt/luts");
  });
}

TEST(Canon, CallsNeverOverlap) {
  in_child([] {
    CanonKit kit;
    std::string movie = write_clip(kit.clips, "M.crm", {.frames = 2});
    ::setenv("FAKE_SLEEP_MS", "30", 1);
    // The sleep makes each call last long enough for a second one to be seen inside the kit if the
    // lock failed. All threads are joined before the counter is read and before the path they
    // capture by reference goes away.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&movie] { EXPECT_TRUE(fc::canon::decode_frame(movie, false, false, 0, true).ok()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kit.stats()->max_active.load(), 1);
  });
}

}  // namespace
