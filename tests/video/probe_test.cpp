// The clip metadata probe: through a real fc-invoke child on generated clips, and in process
// for cancellation and the GoPro telemetry copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "camera/gps.hpp"
#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/events.hpp"
#include "common/process.hpp"
#include "camera/samples.hpp"
#include "support/clips.hpp"
#include "support/invoke.hpp"
#include "support/invoke_child.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/ffprobe_meta.hpp"
#include "thumbnail/probe.hpp"
#include "thumbnail/work_context.hpp"

namespace fs = std::filesystem;
using namespace fc;
using namespace fc::thumbnail;
using fc::test::clip;
using fc::test::ScopedEnv;
using fc::test::TempDir;

namespace {

using Invoked = fc::test::ChildInvoked;

// Each call has a child process of its own, so state such as a cancel flag does not pass from one
// call to the next, nor into this process.
Invoked invoke(const std::string& cmd, const json& args) { return fc::test::invoke_child(cmd, args); }

// The command reads only clips on drives: the temporary folder, which holds the clips and the
// tests' folders, stands in for the volumes root.
struct ClipsOnDrives {
  // The child inherits the variable, so an object of this type has to be alive when the command is
  // invoked.
  ScopedEnv vols{"FC_VOLUMES_ROOT", fs::temp_directory_path().string()};
};

json req(const std::string& path, const std::string& tree, const std::string& decoder = "native") {
  return {{"path", path}, {"treePath", tree}, {"decoder", decoder}};
}

}  // namespace

TEST(ProbeCommand, ClipsGiveTheirMetadataThroughFcInvoke) {
  TempDir dir;
  ClipsOnDrives drives;
  fs::path txt = dir / "notes.txt";
  test::write_file(txt, "hello");
  fs::path dji = dir / "DJI_0001.mp4";
  fs::copy_file(clip("sar2.mp4"), dji);
  fs::path srt = test::sample("dji-srt/air2s.srt");
  // The sample may be absent. When present it is copied beside the clip under the same stem, which
  // is how the subtitle file is tied to the video.
  bool samples = fs::exists(srt);
  if (samples) fs::copy_file(srt, dir / "DJI_0001.SRT");

  // The checks below go by position, so a new clip belongs at the end. The entry for prores.mov
  // uses the array form of path, tree path and decoder, which the command accepts alongside
  // objects.
  json clips = json::array({req(clip("sar43.mov"), "Card/a.mov"), req(clip("prores.mxf"), "Card/b.mxf"),
                            req(clip("hevc10.mp4"), "Card/c.mp4"), req(clip("audio2.mov"), "Card/d.mov"),
                            req(txt.string(), "Card/notes.txt"), req(dji.string(), "Card/DJI_0001.mp4"),
                            json::array({clip("prores.mov"), "Card/e.mov", ""}), req("relative.mov", "Card/f.mov"),
                            req(clip("h264.mxf"), "Card/g.mxf", "braw"), req(clip("still.png"), "Card/h.png"),
                            req(clip("still.jpg"), "Card/i.jpg")});
  auto r = invoke("probe_clip_meta", {{"clips", clips}, {"workers", 3}});
  ASSERT_TRUE(r.answer.contains("ok")) << r.answer.dump();
  const json& a = r.answer["ok"];
  ASSERT_EQ(a.size(), clips.size());
  // Three workers finish in no fixed order, yet the answers must line up with the requests,
  // including those whose metadata is null.
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i]["treePath"], clips[i].is_array() ? clips[i][1] : clips[i]["treePath"]);
  // The key order of the answer is kept as written; sorted keys would put "meta" first.
  EXPECT_EQ(a[0].begin().key(), "treePath");

  const json& mov = a[0]["meta"];
  EXPECT_EQ(mov["anamorphic"], "1.3333333333333333");
  EXPECT_NEAR(mov["fps"].get<double>(), 24000.0 / 1001.0, 1e-12);
  EXPECT_EQ(mov["frameCount"], 24);
  EXPECT_EQ(mov["timecode"], "01:02:03:04");  // from the MOV stream's tags
  EXPECT_EQ(mov["gps"], "48.8577, 2.295");
  EXPECT_EQ(mov["altitude"], 35.0);
  EXPECT_EQ(mov["camera"], "Apple iPhone 15 Pro");
  EXPECT_EQ(a[1]["meta"]["timecode"], "01:00:00:00");  // from the MXF format's tags
  EXPECT_EQ(a[1]["meta"]["bitDepth"], 10);
  EXPECT_EQ(a[6]["meta"]["bitDepth"], 10);
  EXPECT_EQ(a[6]["meta"]["codec"], "prores");
  EXPECT_EQ(a[2]["meta"]["bitDepth"], 10);
  EXPECT_EQ(a[3]["meta"]["audioChannels"], 4);
  // A file that is no clip, and the relative path below, each give null in their own place and do
  // not fail the whole command.
  EXPECT_TRUE(a[4]["meta"].is_null());
  EXPECT_TRUE(a[7]["meta"].is_null());
  // A camera-RAW decoder name starts from the vendor's text and fills in the container's facts.
  EXPECT_EQ(a[8]["meta"]["timecode"], "02:00:00:00");
  EXPECT_EQ(a[8]["meta"]["frameCount"], 25);
  // The container fill leaves the width out, so it stays null for this decoder name even though
  // the file has one.
  EXPECT_TRUE(a[8]["meta"]["width"].is_null());
  // Stills: the size from the header.
  EXPECT_EQ(a[9]["meta"]["width"], 96);
  EXPECT_EQ(a[9]["meta"]["height"], 64);
  EXPECT_EQ(a[10]["meta"]["width"], 80);
  EXPECT_EQ(a[10]["meta"]["height"], 60);
  if (samples) {
    // The expected place is read from the sample itself, so no coordinates are written here. A
    // point holds latitude, longitude and altitude in that order.
    auto points = gps::read_dji_srt((dir / "DJI_0001.SRT").string());
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(a[5]["meta"]["gps"],
              gps::format_point(metatext::round_to(points[0][0], 6), metatext::round_to(points[0][1], 6)));
    // Altitude is kept to one decimal: 123.46 * 10 rounds to 1235, which gives 123.5.
    EXPECT_EQ(a[5]["meta"]["altitude"], std::round(points[0][2] * 10) / 10);
  } else {
    // Prints a note instead of calling GTEST_SKIP, which would leave the test before the event
    // checks below.
    std::cout << "[  SKIPPED ] the DJI subtitle case: " << srt.parent_path() << " is absent\n";
  }

  // One event per finished clip, "done" 1 to n in any order, none when silent.
  ASSERT_EQ(r.events.size(), clips.size());
  std::vector<int> done;
  for (const auto& e : r.events) {
    EXPECT_EQ(e["event"], "clipmeta://progress");
    EXPECT_EQ(e["payload"]["total"], clips.size());
    done.push_back(e["payload"]["done"].get<int>());
  }
  std::sort(done.begin(), done.end());
  // Once sorted, place i must hold i + 1, so a repeated or missing number such as 1, 2, 2 fails.
  for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], int(i + 1));

  auto quiet = invoke("probe_clip_meta", {{"clips", json::array({clips[0], clips[4]})}, {"silent", true}});
  EXPECT_EQ(quiet.answer["ok"].size(), 2u);
  EXPECT_TRUE(quiet.events.empty());

  auto none = invoke("probe_clip_meta", {{"clips", json::array()}});
  EXPECT_EQ(none.answer, json({{"ok", json::array()}}));
  EXPECT_TRUE(none.events.empty());

  // The entry lacks treePath. Arguments of the wrong shape reject the whole command, unlike a clip
  // that cannot be read.
  auto bad = invoke("probe_clip_meta", {{"clips", json::array({{{"path", "/a"}}})}});
  ASSERT_TRUE(bad.answer.contains("err"));
  EXPECT_NE(bad.answer["err"].get<std::string>().find("invalid args `clips` for command `probe_clip_meta`"),
            std::string::npos)
      << bad.answer;
}

TEST(ProbeCommand, TiffStillsGiveTheirSizeInEitherByteOrder) {
  TempDir dir;
  ClipsOnDrives drives;
  // A big-endian TIFF whose first directory follows its (absent) strips: width as SHORT,
  // height as LONG.
  std::string mm("MM\0*\0\0\0\x10", 8);
  // Fills bytes 8 to 15, because the header above gives 16 (0x10) as the offset of the directory.
  // The lengths passed to std::string are needed since the literals contain zero bytes.
  mm += std::string(8, '\0');
  mm += std::string("\0\x02", 2);
  // The value field is four bytes wide and a big-endian SHORT sits in its first two: 0x012c = 300.
  // Read as a LONG, the same bytes would give 300 * 65536.
  mm += std::string("\x01\x00\0\x03\0\0\0\x01\x01\x2c\0\0", 12);  // 256 SHORT 300
  // A LONG fills the whole value field: 0x000000c8 = 200.
  mm += std::string("\x01\x01\0\x04\0\0\0\x01\0\0\x00\xc8", 12);  // 257 LONG 200
  // A next-directory offset of zero ends the chain.
  mm += std::string(4, '\0');
  test::write_file(dir / "big.tiff", mm);
  // Twenty bytes keep the header, the padding, the entry count and just the first two bytes of the
  // first entry.
  test::write_file(dir / "cut.tif", mm.substr(0, 20));
  json clips = json::array({req(clip("still.tif"), "Card/a.tif"), req((dir / "big.tiff").string(), "Card/b.tiff"),
                            req((dir / "cut.tif").string(), "Card/c.tif")});
  auto r = invoke("probe_clip_meta", {{"clips", clips}, {"silent", true}});
  ASSERT_TRUE(r.answer.contains("ok")) << r.answer.dump();
  const json& a = r.answer["ok"];
  EXPECT_EQ(a[0]["meta"]["width"], 64);
  EXPECT_EQ(a[0]["meta"]["height"], 48);
  EXPECT_EQ(a[1]["meta"]["width"], 300);
  EXPECT_EQ(a[1]["meta"]["height"], 200);
  EXPECT_EQ(a[2]["meta"]["width"], 0);  // a directory cut short is an unreadable header
  EXPECT_EQ(a[2]["meta"]["height"], 0);
}

TEST(ProbeCommand, CancelSetsBothFlagsAndIsAnsweredWithNull) {
  EXPECT_EQ(invoke("cancel_thumbnails", json::object()).answer, json({{"ok", nullptr}}));
  // Answers false because the cancel above was set in a child that has since ended. The flags
  // themselves can be seen only in process, as done next.
  EXPECT_EQ(invoke("thumbnails_cancelled", json::object()).answer, json({{"ok", false}}));
  // Cleared first, so that the true values below can come only from the command.
  CANCEL = false;
  META_CANCEL = false;
  auto r = test::invoke("cancel_thumbnails");
  ASSERT_TRUE(r.found && r.result.ok());
  EXPECT_TRUE(CANCEL);
  EXPECT_TRUE(META_CANCEL);
  auto asked = test::invoke("thumbnails_cancelled");
  ASSERT_TRUE(asked.result.ok());
  EXPECT_EQ(*asked.result, json(true));
  // A probe started after a cancel runs to the end.
  auto out = probe_clip_meta({{clip("sar2.mp4"), "a", ""}}, std::nullopt, true);
  EXPECT_TRUE(out[0].meta);
  EXPECT_FALSE(META_CANCEL);
  CANCEL = false;
}

TEST(ProbeCommand, WorkerCounts) {
  // Six workers by default, at least one even when zero is asked for, and no more than eight or
  // the number of clips, whichever is smaller.
  EXPECT_EQ(probe_workers(std::nullopt, 100), 6u);
  EXPECT_EQ(probe_workers(0, 100), 1u);
  EXPECT_EQ(probe_workers(20, 3), 3u);
  EXPECT_EQ(probe_workers(20, 50), 8u);
}

TEST(ProbeRun, ACancelLeavesNullForClipsNotTakenAndAProbeStartsAfreshAfterOne) {
  TempDir dir;
  const fs::path started = dir / "slow-started";
  // The script looks for "slow" in its seventh argument, where the reader puts the clip's path. If
  // the order of ffprobe's arguments changes, no clip is slow and the marker file never appears.
  // The marker is written before the sleep, so it shows that the probe is under way.
  test::write_script(dir / "ffprobe", "case \"$7\" in *slow*) : > '" + started.string() +
                                          "'; sleep 30;; esac\n"
                                          "printf '{\"format\":{\"duration\":\"1.5\"}}'");
  ScopedEnv probe("FC_FFPROBE", (dir / "ffprobe").string());
  probe_cache::clear();
  std::vector<MetaRequest> clips;
  for (int i = 0; i < 6; ++i) {
    fs::path p = dir / ((i == 2 ? "slow" : "fast") + std::to_string(i) + ".mov");
    test::write_file(p, std::to_string(i));
    clips.push_back({p.string(), "t" + std::to_string(i), ""});
  }
  std::mutex mu;
  int events = 0;
  events::set_sink([&](std::string_view, const json&) {
    // The sink can be called from a worker thread, so the count is guarded.
    std::lock_guard lk(mu);
    ++events;
  });
  // A cancel from before the run is cleared when the run starts.
  META_CANCEL = true;
  // Cancelled once the third clip's probe is running, the two before it done (one worker).
  std::thread stop([&] {
    // Waits at most 2000 * 10 ms = 20 seconds, so a probe that never starts cannot hang the test.
    for (int i = 0; i < 2000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The marker appears only after the run has begun and cleared the old flag, so this cancel
    // cannot be wiped out by that clearing.
    META_CANCEL = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto out = probe_clip_meta(clips, 1, false);
  stop.join();
  // The sink refers to `mu` and `events` on this stack, so it must be taken out before they go.
  events::set_sink(nullptr);
  // Less than the script's 30-second sleep, which shows that the running ffprobe was stopped and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(out[0].meta);
  EXPECT_TRUE(out[1].meta);
  EXPECT_FALSE(out[2].meta);  // its ffprobe was stopped
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(out[i].meta) << i;
  // Clips that were not taken keep their tree path and place in the answer.
  EXPECT_EQ(out[5].treePath, "t5");
  // Two finished clips and the stopped one; the three that were not taken report nothing.
  EXPECT_EQ(events, 3);
  META_CANCEL = false;
}

TEST(ProbeRun, GoProTelemetryIsCopiedThroughFfmpegUpTo64MiB) {
  fs::path raw = test::sample("gopro-gpmf/hero5.raw");
  if (!fs::exists(raw)) GTEST_SKIP() << raw.parent_path() << " is absent";
  TempDir dir;
  // ffprobe's answer as recorded from a GoPro clip: video, audio and the "gpmd" data stream.
  test::write_script(dir / "ffprobe", R"(cat <<'EOF'
{"streams":[{"index":0,"codec_name":"h264","codec_type":"video","width":1920,"height":1080,"r_frame_rate":"30000/1001","pix_fmt":"yuvj420p","bits_per_raw_sample":"8","nb_frames":"300","tags":{"handler_name":"\\tGoPro AVC  "}},
{"index":1,"codec_name":"aac","codec_type":"audio","channels":2},
{"index":2,"codec_type":"data","codec_tag_string":"tmcd"},
{"index":3,"codec_type":"data","codec_tag_string":"gpmd","tags":{"handler_name":"\\tGoPro MET"}}],
"format":{"duration":"10.010000","bit_rate":"45000000","tags":{"major_brand":"mp41","firmware":"HD5.02.02.60.00","location":"+40.0000-105.0000/"}}}
EOF)");
  // Saves its arguments for the check below, then writes the raw telemetry to standard output,
  // where the copy is read.
  test::write_script(dir / "ffmpeg-ok", "echo \"$@\" > '" + (dir / "args").string() + "'\ncat '" + raw.string() + "'");
  // 67108865 is one byte over 64 MiB. The sleep keeps the process alive after that, so the reader
  // has to stop at the limit and not at the end of the output.
  test::write_script(dir / "ffmpeg-flood", "head -c 67108865 /dev/zero\nsleep 30");
  ScopedEnv probe("FC_FFPROBE", (dir / "ffprobe").string());
  // The content does not matter, as both tools are scripts; the file only has to exist.
  fs::path mp4 = dir / "GOPR0001.MP4";
  test::write_file(mp4, "gopro");
  auto bytes = read_file(raw);
  auto points = gps::parse_gpmf(*bytes);
  ASSERT_FALSE(points.empty());
  {
    ScopedEnv ff("FC_FFMPEG", (dir / "ffmpeg-ok").string());
    probe_cache::clear();
    auto m = probe_clip_meta_one(mp4.string(), "");
    ASSERT_TRUE(m);
    char want[64];
    std::snprintf(want, sizeof want, "%.6f, %.6f", points[0][0], points[0][1]);
    EXPECT_EQ(m->gps, want);  // the telemetry replaces the container's location
    EXPECT_EQ(m->telemetryStream, 3u);
    // The 3 in 0:3 is the index that ffprobe gave for the gpmd stream, not its order among the
    // data streams, where it is the second.
    EXPECT_EQ(*read_file(dir / "args"),
              "-v error -nostdin -i file:" + mp4.string() + " -map 0:3 -codec copy -f rawvideo pipe:1\n");
  }
  {
    ScopedEnv ff("FC_FFMPEG", (dir / "ffmpeg-flood").string());
    // The clip has not changed since the first half, so its remembered ffprobe answer is dropped
    // to start afresh.
    probe_cache::clear();
    auto t0 = std::chrono::steady_clock::now();
    auto m = probe_clip_meta_one(mp4.string(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    ASSERT_TRUE(m);
    // An oversized copy costs only the telemetry: the rest of the metadata is kept, and the place
    // falls back to the container's +40.0000-105.0000.
    EXPECT_EQ(m->gps, "40, -105");
  }
}
