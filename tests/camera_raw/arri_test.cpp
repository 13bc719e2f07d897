// ARRI bridge: the header dump on generated headers (no kit), and the decode path, the
// availability flag and the device context on the fake kit (each in a child process).
#include <cstring>
#include <thread>

#include "bridges/arri.hpp"
#include "bridges/kits/arri_kit.h"
#include "camera/arri.hpp"
#include "raw_support.hpp"
#include "thumbnail/cam_meta.hpp"

namespace {

// Builds a 4096-byte header field by field. The setters return the object so that a table row can
// chain them, and bytes that no setter touches stay zero. Offsets are not checked, so each write
// must end within the array.
struct Header {
  unsigned char b[4096] = {};
  // No aperture recorded unless a case sets one (0 would read as T0.7).
  Header() {
    std::memcpy(b, "ARRI", 4);
    // The expected labels fit T = 2^((x/1000 - 1)/2): 4000 gives 2.83, shown as T2.8, and 4400
    // gives 3.25, shown as T3.2. The all-ones value stands for no aperture.
    u32(900, 0xFFFFFFFF);
  }
  Header& u32(size_t off, uint32_t v) {
    // Stores the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
    return *this;
  }
  Header& u16(size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
    return *this;
  }
  Header& f32(size_t off, float f) {
    uint32_t v;
    // Copies the float's bit pattern; converting the value to an integer would lose it.
    std::memcpy(&v, &f, 4);
    return u32(off, v);
  }
  Header& text(size_t off, const std::string& s) {
    // No terminator is written. The text ends at the zero bytes already in the array, so a longer
    // text must not be overwritten by a shorter one.
    std::memcpy(b + off, s.data(), s.size());
    return *this;
  }
  std::string dump() const { return fc::bridges::arri::dump_v3_header(b); }
  // A size below 4096 produces a truncated file; a larger one would read past the array. The
  // temporary stream closes at the end of its statement, so the file is complete when the path is
  // returned.
  std::string write(const TempDir& dir, const std::string& name, size_t size = 4096) const {
    std::string p = dir.str(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b), std::streamsize(size));
    return p;
  }
};

// Compares the whole dump, so the order of the lines and the absence of unset fields are checked
// along with the values. The value 50 at offset 880 drops the lens block, focus unit included,
// whereas 72 and an untouched 0 keep it.
TEST(ArriHeader, DumpTable) {
  struct Case {
    const char* name;
    // Scaled integers: 35000 prints as 35, 172800 as 172.8 and 23976 as 23.98. The camera id is a
    // base-36 number, so 36*36*36*10 + 35 has the digits A, 0, 0, Z. GPS values count
    // ten-millionths of a degree: 515000000 is 51.5, negative because the word before it is 0, and
    // 1000000 with a 1 before it is 0.1.
    Header h;
    // Dates and times are read from their hex digits: 0x20231231 with 0x23595900 gives 2023-12-31
    // 23:59:59, and an all-ones time leaves the date alone. In text, a control character becomes a
    // space and outer blanks are trimmed.
    std::string expected;
  } cases[] = {
      {"gate 50 skips the lens block only",
       Header().u32(880, 50).text(920, "Signature Prime").u32(892, 35000).text(2572, "Ext 1.4").text(760, "ALEXA 35"),
       "lens_converter_model\tExt 1.4\ncamera_model\tALEXA 35\n"},
      {"lens block",
       Header()
           .u32(880, 72)
           .text(920, " Signature\x01Prime ")
           .u32(896, 1234)
           .u32(892, 35000)
           .u32(888, 0xFFFFFFFF)
           .u32(884, 1)
           .u32(900, 4000)
           .u16(904, 1)
           .u16(906, 1200),
       "lens_model\tSignature Prime\nlens_serial_number\t1234\nlens_focal_length\t35\n"
       "lens_focus_distance\t4294967295\nlens_focus_unit\tMeter\nlens_aperture_label\tT2.8\nnd_filter\tND1.2\n"},
      {"focus 0 and T3.2", Header().u32(888, 0).u32(884, 0).u32(900, 4400),
       "lens_focus_unit\tFeet\nlens_aperture_label\tT3.2\n"},
      {"focus in feet", Header().u32(888, 1000).u32(884, 2).u32(900, 0xFFFFFFFD),
       "lens_focus_distance\t25.4\nlens_focus_unit\tFeet\n"},
      {"camera and timecodes",
       Header()
           .u32(884, 1)
           .u32(368, 51234)
           .u32(372, 36 * 36 * 36 * 10 + 35)
           .u32(376, 'B')
           .u32(400, 172800)
           .u32(416, 23976)
           .u32(424, 0x01020304)
           .u32(432, 0x80000000)
           .u32(520, 0x25000000)
           .u32(380, 0x20240315)
           .u32(384, 0xFFFFFFFF),
       "lens_focus_unit\tMeter\ncamera_serial_number\t51234\ncamera_id\tA00Z\ncamera_index\tB\n"
       "shutter_angle\t172.8\nsensor_fps\t23.98\nmaster_tc\t01:02:03;04\ndate_taken\t2024-03-15\n"},
      {"date with time, gps, slate",
       Header()
           .u32(884, 1)
           .u32(380, 0x20231231)
           .u32(384, 0x23595900)
           .u32(1088, 515000000)
           .u32(1084, 0)
           .u32(1096, 1000000)
           .u32(1092, 1)
           .text(1272, "A001")
           .text(1688, "A001C002")
           .u32(1268, 1)
           .f32(96, -2.5f)
           .f32(196, 2.0f)
           .u32(92, 5600),
       "lens_focus_unit\tMeter\ndate_taken\t2023-12-31 23:59:59\nwhite_balance\t5600K\ngreen_tint\t-2.5\n"
       "pixel_aspect_ratio\t2\nreel_name\tA001\ncamera_clip_name\tA001C002\ncircle_take\t1\n"
       "gps_latitude\t-51.500000\ngps_longitude\t0.100000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.h.dump(), c.expected) << c.name;
}

TEST(ArriHeader, MetadataFromFilesWithoutKit) {
  in_child([] {
    // The SDK variable points at an empty folder, so no kit can be loaded and the header has to be
    // read straight from the file.
    TempDir sdk, clips;
    ::setenv("FC_ARRI_SDK_DIR", sdk.str().c_str(), 1);
    Header h;
    h.u32(880, 72).u32(884, 1).text(760, "ALEXA Mini");
    std::string ok = h.write(clips, "A.ari");
    Header cdxa = h;
    // CDXA is a second accepted signature; the rest of the header is identical, so the dump must
    // be too.
    std::memcpy(cdxa.b, "CDXA", 4);
    std::string cd = cdxa.write(clips, "B.arx");
    // 4000 bytes are fewer than a full header, so this file must yield nothing rather than a
    // partial dump.
    std::string short_file = h.write(clips, "C.ari", 4000);
    EXPECT_EQ(fc::arri::metadata_dump(ok), "lens_focus_unit\tMeter\ncamera_model\tALEXA Mini\n");
    EXPECT_EQ(fc::arri::metadata_dump(cd), "lens_focus_unit\tMeter\ncamera_model\tALEXA Mini\n");
    EXPECT_FALSE(fc::arri::metadata_dump(short_file));
    EXPECT_FALSE(fc::arri::metadata_dump(clips.str()));  // a folder is no header
    // Without a kit nothing is ARRIRAW and nothing decodes.
    EXPECT_FALSE(fc::arri::is_arriraw(ok));
    EXPECT_EQ(fc::arri::decode_frame(ok, 0, false).error(), "ARRIRAW decode failed (code 3)");
    EXPECT_EQ(fc::thumbnail::vendor_metadata_dump(ok, "arriraw"), fc::arri::metadata_dump(ok));
  });
}

// Installs the fake kit and points the environment at it. Create it inside the child and before
// the first ARRI call, because availability is worked out once per process.
struct ArriKit {
  TempDir sdk, clips;
  ArriKit() {
    install_fake_kit(sdk, "arri");
    ::setenv("FC_ARRI_SDK_DIR", sdk.str().c_str(), 1);
  }
  FakeStats* stats() { return fake_stats(sdk, "arri"); }
};

TEST(Arri, DecodesWithAndWithoutLook) {
  in_child([] {
    ArriKit kit;
    // Numbering starts at 10, so the three frames are 10, 11 and 12, and index 12 below reads the
    // fake's frame 2.
    std::string clip = write_clip(kit.clips, "A.ari", {.width = 4, .height = 2, .frames = 3, .start = 10});
    EXPECT_TRUE(fc::arri::is_arriraw(clip));
    EXPECT_EQ(fc::arri::frame_count(clip), 3u);
    auto d = fc::arri::decode_frame(clip, 12, false);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->width, 4u);
    EXPECT_EQ(d->samples.size(), 4u * 2 * 3);
    // Row 1, column 3, channel 1 of a picture 4 pixels wide is sample (1*4+3)*3+1 = 22;
    // clip_sample takes frame, x, y, channel.
    EXPECT_EQ(d->samples[(1 * 4 + 3) * 3 + 1], clip_sample(2, 3, 1, 1));
    EXPECT_EQ(kit.stats()->look_applied.load(), 1);
    // The last argument turns the look off, and the counter reflects the latest decode, so it goes
    // back to 0.
    ASSERT_TRUE(fc::arri::decode_frame(clip, 10, true).ok());
    EXPECT_EQ(kit.stats()->look_applied.load(), 0);
    // A look that cannot be set up is dropped; the frame still decodes.
    ::setenv("FAKE_LOOK_FAIL", "1", 1);
    EXPECT_TRUE(fc::arri::decode_frame(clip, 10, false).ok());
    ::unsetenv("FAKE_LOOK_FAIL");
    // Below the container's start: no sample is read.
    int decodes = kit.stats()->decodes;
    EXPECT_EQ(fc::arri::decode_frame(clip, 3, false).error(), "ARRIRAW decode failed (code 7)");
    EXPECT_EQ(kit.stats()->decodes.load(), decodes);
    struct Case {
      const char* env;
      const char* value;
      // A null error marks the case where the kit throws: it is expected to give the exception
      // sentence and one log line instead of a status code.
      const char* error;
    } cases[] = {{"FAKE_OPEN_FAIL", "1", "ARRIRAW decode failed (code 1)"},
                 {"FAKE_WIDTH0", "1", "ARRIRAW decode failed (code 5)"},
                 {"FAKE_TASK_STATE", "3", "ARRIRAW decode failed (code 8)"},
                 {"FAKE_SHORT", "1", "ARRIRAW decode failed (code 9)"},
                 {"FAKE_THROW", "decode_sample", nullptr}};
    for (const auto& c : cases) {
      ::setenv(c.env, c.value, 1);
      // A fresh capture for each case keeps the count of log lines below from including earlier
      // cases.
      StderrCapture err;
      auto r = fc::arri::decode_frame(clip, 10, false);
      ::unsetenv(c.env);
      ASSERT_FALSE(r.ok()) << c.env;
      if (c.error) {
        EXPECT_EQ(r.error(), c.error);
      } else {
        EXPECT_EQ(r.error(), fc::vendor_libs::exception_sentence("ARRIRAW", "ARRI Image SDK"));
        EXPECT_EQ(count_of(err.text(), "[fennelcrag] fc_arri_decode: "), 1u) << err.text();
      }
    }
    EXPECT_EQ(fake_live_objects(kit.sdk, "arri"), 0);
    // The throwing case ran last in the table, so a lock left held by it would block this call.
    EXPECT_EQ(fc::arri::decode_frame(clip, 11, false).ok(), true) << "the lock is free after a throw";
  });
}

TEST(Arri, MonochromeBecomesThreeEqualSamples) {
  in_child([] {
    ArriKit kit;
    std::string clip = write_clip(kit.clips, "M.ari", {.width = 3, .height = 2, .frames = 1, .lines = {"mono=1"}});
    auto d = fc::arri::decode_frame(clip, 0, true);
    ASSERT_TRUE(d.ok()) << d.error();
    // A monochrome clip is converted to a single-channel target, and the bridge then repeats each
    // sample three times.
    EXPECT_EQ(kit.stats()->converter_target.load(), FC_ARRI_TARGET_MONO_USHORT);
    ASSERT_EQ(d->samples.size(), 3u * 2 * 3);
    // The fake keeps channel 0 of each pixel, packed one sample per pixel.
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x)
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(d->samples[(y * 3 + x) * 3 + ch], clip_sample(0, x, y, 0));
  });
}

TEST(Arri, FailedDeviceAnswers3ForTheRun) {
  in_child([] {
    ArriKit kit;
    std::string clip = write_clip(kit.clips, "A.ari", {.frames = 2});
    ::setenv("FAKE_DEVICE_FAIL", "1", 1);
    EXPECT_EQ(fc::arri::decode_frame(clip, 0, false).error(), "ARRIRAW decode failed (code 3)");
    ::unsetenv("FAKE_DEVICE_FAIL");
    // The failure is remembered: clearing the variable does not bring the device back within this
    // process, and the clip is never opened.
    EXPECT_EQ(fc::arri::decode_frame(clip, 0, false).error(), "ARRIRAW decode failed (code 3)");
    EXPECT_EQ(kit.stats()->opens.load(), 0);
  });
}

TEST(Arri, HostPoolFallsBackToTheCpu) {
  in_child([] {
    ArriKit kit;
    std::string clip = write_clip(kit.clips, "A.ari", {.frames = 2});
    ::setenv("FAKE_HOST_FAIL", "1", 1);
    // Failing to set up the host pool must not fail the decode.
    EXPECT_TRUE(fc::arri::decode_frame(clip, 0, false).ok());
  });
}

TEST(Arri, UnavailableKitAnswersNoWithoutBridgeCalls) {
  in_child([] {
    ArriKit kit;
    std::string clip = write_clip(kit.clips, "CLIP.MXF", {.frames = 2});
    ::setenv("FAKE_INIT_FAIL", "1", 1);
    EXPECT_FALSE(fc::arri::is_arriraw(clip));
    ::unsetenv("FAKE_INIT_FAIL");
    EXPECT_FALSE(fc::arri::is_arriraw(clip));  // computed once
    // The failed initialisation is remembered, so the second question is answered without another
    // attempt.
    EXPECT_EQ(kit.stats()->inits.load(), 1);
    EXPECT_EQ(kit.stats()->opens.load(), 0);
    EXPECT_FALSE(fc::thumbnail::vendor_metadata_dump(clip, "ffmpeg"));
  });
}

TEST(Arri, MxfHeaderRebuiltByTheKitForFfmpegClipsItTakesForArriraw) {
  in_child([] {
    ArriKit kit;
    Header h;
    // Clears the signature to show that a header supplied by the kit is dumped without one.
    std::memset(h.b, 0, 4);
    h.u32(884, 1).text(760, "ALEXA LF");
    std::string header = h.write(kit.clips, "header.bin");
    // The clip's first four bytes are the dynamic block: a white balance of 4300.
    std::string mxf = kit.clips.str("CLIP.MXF");
    {
      // Item 10 names the file that holds the header and item 11 gives the size of the dynamic
      // block, here 4 bytes.
      std::string text = "FAKECLIP\nwidth=4\nheight=2\nframes=2\ninfo=10\t" + header + "\ninfo=11\t4\ndata\n";
      std::ofstream(mxf, std::ios::binary) << text;
    }
    uint32_t wb;
    // The clip starts with FAKECLIP, so the expected white balance is the text FAKE read as a
    // 32-bit number: 1162559814 on a little-endian machine.
    std::memcpy(&wb, "FAKE", 4);
    auto text = fc::thumbnail::vendor_metadata_dump(mxf, "ffmpeg");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "lens_focus_unit\tMeter\ncamera_model\tALEXA LF\nwhite_balance\t" + std::to_string(wb) + "K\n");
    EXPECT_FALSE(fc::thumbnail::vendor_metadata_dump(kit.clips.str("CLIP.mov"), "ffmpeg"));
    // A dynamic block larger than the cap is not read; the header is dumped without it.
    {
      std::string text2 =
          "FAKECLIP\nwidth=4\nheight=2\nframes=2\ninfo=10\t" + header + "\ninfo=11\t99999999999\ndata\n";
      std::ofstream(mxf, std::ios::binary) << text2;
    }
    EXPECT_EQ(fc::arri::metadata_dump(mxf), "lens_focus_unit\tMeter\ncamera_model\tALEXA LF\n");
  });
}

TEST(Arri, CallsNeverOverlap) {
  in_child([] {
    ArriKit kit;
    std::string clip = write_clip(kit.clips, "A.ari", {.frames = 2});
    ::setenv("FAKE_SLEEP_MS", "30", 1);
    // The variable is set before any thread starts, since changing the environment while others
    // read it is a data race. The 30 ms sleep holds each call inside the kit long enough for an
    // overlap to show in max_active.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&clip] { EXPECT_TRUE(fc::arri::decode_frame(clip, 0, false).ok()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kit.stats()->max_active.load(), 1);
  });
}

}  // namespace
