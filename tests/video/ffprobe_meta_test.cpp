// The container reader: the mapping of ffprobe's JSON, and the cache of results per file
// version, with ffprobe stood in for by scripts that count their runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/atomic_file.hpp"
#include "support/clips.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/ffprobe_meta.hpp"

namespace fs = std::filesystem;
using namespace fc;
using namespace fc::thumbnail;
using fc::test::ScopedEnv;
using fc::test::TempDir;

namespace {

// Runs the pure mapping on a literal, with no file, process or cache involved. A malformed literal
// makes the parser throw, so a typing slip in a case shows up as an exception and not as missing
// facts.
ClipMeta map(const std::string& text) { return meta_from_ffprobe(json::parse(text)); }

// Builds one video stream and no format object, so whatever the mapping finds can come only from
// the stream. `members` must not be empty: a comma is already written after codec_type, and a
// trailing one is not valid JSON.
std::string video(const std::string& members) { return R"({"streams":[{"codec_type":"video",)" + members + "}]}"; }

}  // namespace

TEST(FfprobeMapping, ContainerFactsFollowTheRules) {
  // Duration: the format's N/A falls back to the stream's.
  auto m = map(R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","duration":"12.5"}]})");
  EXPECT_EQ(m.durationS, 12.5);

  // A rate of 0/0 has no value to divide out, so fps stays empty instead of becoming NaN or zero.
  m = map(video(R"("r_frame_rate":"0/0")"));
  EXPECT_FALSE(m.fps);
  // Without nb_frames the count is worked out as duration times rate: 10.01 * 24000 / 1001 = 240.
  // The next two cases show that a count of "0" or "-5" is treated as absent and leads to the same
  // 240.
  m = map(R"({"format":{"duration":"10.01"},"streams":[{"codec_type":"video","r_frame_rate":"24000/1001"}]})");
  EXPECT_NEAR(*m.fps, 23.976, 1e-3);
  EXPECT_EQ(m.frameCount, 240u);
  m = map(
      R"({"format":{"duration":"10.01"},"streams":[{"codec_type":"video","r_frame_rate":"24000/1001","nb_frames":"0"}]})");
  EXPECT_EQ(m.frameCount, 240u);
  m = map(
      R"({"format":{"duration":"10.01"},"streams":[{"codec_type":"video","r_frame_rate":"24000/1001","nb_frames":"-5"}]})");
  EXPECT_EQ(m.frameCount, 240u);
  // A leading plus is accepted. There is no duration or rate here, so 17 can come only from
  // nb_frames itself.
  m = map(video(R"("nb_frames":"+17")"));
  EXPECT_EQ(m.frameCount, 17u);

  // `want` is the stretch factor as text; empty means that no de-squeeze is recorded.
  struct Sar {
    const char* text;
    std::optional<std::string> want;
  };
  // The factor is the first number divided by the second, printed without needless decimals: 2:1
  // gives "2", 4:3 gives the full double. Square pixels give nothing, and neither do a zero on
  // either side, a lone number or a ratio as large as 4:1. Spaces around the numbers are ignored.
  for (auto [text, want] : std::vector<Sar>{{"1:1", std::nullopt},
                                            {"2:1", "2"},
                                            {"4:3", "1.3333333333333333"},
                                            {"4:1", std::nullopt},
                                            {"0:1", std::nullopt},
                                            {" 2 : 1 ", "2"},
                                            {"2:0", std::nullopt},
                                            {"2", std::nullopt}})
    EXPECT_EQ(map(video(std::string(R"("sample_aspect_ratio":")") + text + "\"")).anamorphic, want) << text;

  struct Depth {
    const char* members;
    std::optional<uint8_t> want;
  };
  // A usable bits_per_raw_sample wins over the pixel format, so "8" beats yuv422p10le. "0" and
  // "300", which does not fit in uint8_t, fall through to the format's name: yuv422p12le gives 12,
  // and yuv420p, which names no depth, gives 8. With neither source usable the depth stays empty.
  for (auto [members, want] : std::vector<Depth>{{R"("pix_fmt":"yuv422p10le")", 10},
                                                 {R"("pix_fmt":"yuv420p16le")", 16},
                                                 {R"("pix_fmt":"rgb48be")", 8},
                                                 {R"("bits_per_raw_sample":"0","pix_fmt":"yuv422p12le")", 12},
                                                 {R"("bits_per_raw_sample":"8","pix_fmt":"yuv422p10le")", 8},
                                                 {R"("bits_per_raw_sample":"N/A")", std::nullopt},
                                                 {R"("bits_per_raw_sample":"300","pix_fmt":"yuv420p")", 8}})
    EXPECT_EQ(map(video(members)).bitDepth, want) << members;

  struct Intra {
    const char* members;
    bool want;
  };
  // ProRes counts as intra-only by its codec name alone, while h264 needs a profile that says so,
  // either in words or as the bare number "2048". The word Intra on another codec is not enough,
  // as the hevc row shows.
  for (auto [members, want] : std::vector<Intra>{{R"("codec_name":"h264","profile":"High 4:2:2 Intra")", true},
                                                 {R"("codec_name":"h264","profile":"High")", false},
                                                 {R"("codec_name":"h264","profile":"2048")", true},
                                                 {R"("codec_name":"h264")", false},
                                                 {R"("codec_name":"prores")", true},
                                                 {R"("codec_name":"hevc","profile":"Intra")", false}})
    EXPECT_EQ(map(video(members)).intraOnly, want) << members;

  // Several rules meet in one document. "12x" is rejected whole, not read as 12, so the stream's
  // 900 is used. The height of -1 is dropped, and the second video stream's width and codec do not
  // fill gaps left by the first.
  m = map(R"({"format":{"bit_rate":"12x"},"streams":[{"codec_type":"video","bit_rate":"900","width":1920,"height":-1},
             {"codec_type":"video","width":640,"codec_name":"second"},
             {"codec_type":"audio","channels":2},{"codec_type":"audio","channels":2},{"codec_type":"audio","channels":"6"},
             {"codec_type":"data","codec_tag_string":"gpmd","index":3},{"codec_type":"data","codec_tag_string":"gpmd","index":4}]})");
  EXPECT_EQ(m.bitrate, 900u);
  EXPECT_EQ(m.width, 1920u);
  EXPECT_FALSE(m.height);
  EXPECT_FALSE(m.codec);  // the second video stream is skipped
  // The two numeric channel counts are added, 2 + 2; the third stream's "6" is a string and adds
  // nothing.
  EXPECT_EQ(m.audioChannels, 4u);
  // The first gpmd stream wins over the second, and the value is its "index" member, not its place
  // in the array, which would be 5.
  EXPECT_EQ(m.telemetryStream, 3u);
  // No audio stream leaves the count empty, which keeps "none seen" apart from a count of zero.
  EXPECT_FALSE(map(video(R"("width":10)")).audioChannels);

  // Timecode: the format's tag wins over the stream's; the name is case-sensitive.
  m = map(
      R"({"format":{"tags":{"timecode":"01:00:00:00"}},"streams":[{"codec_type":"video","tags":{"timecode":"02:00:00:00"}}]})");
  EXPECT_EQ(m.timecode, "01:00:00:00");
  m = map(
      R"({"format":{"tags":{"TIMECODE":"01:00:00:00"}},"streams":[{"codec_type":"video","tags":{"timecode":"02:00:00:00"}}]})");
  EXPECT_EQ(m.timecode, "02:00:00:00");
  // Valid JSON whose root is not an object yields empty facts and does not throw.
  EXPECT_EQ(map("[1,2]").width, std::nullopt);
}

TEST(FfprobeMapping, TagsNameTheCameraLensAndPlace) {
  struct Case {
    const char* tags;
    std::optional<std::string> camera;
  };
  // Make and model are joined unless the model already begins with the make, compared without
  // regard to case; otherwise the third row would read "Canon canon eos r5". A blank or non-string
  // value counts as absent, so the search moves on to the next name.
  for (auto [tags, camera] : std::vector<Case>{{R"({"make":"Apple","model":"iPhone 15 Pro"})", "Apple iPhone 15 Pro"},
                                               {R"({"make":"Canon","model":"Canon EOS R5 C"})", "Canon EOS R5 C"},
                                               {R"({"make":"Canon","model":"canon eos r5"})", "canon eos r5"},
                                               {R"({"make":"DJI"})", "DJI"},
                                               {R"({"com.apple.quicktime.model":"X","model":"Y"})", "X"},
                                               {R"({"Make":"   ","make":"Sony"})", "Sony"},
                                               {R"({"Make":"Nikon","make":"Sony"})", "Nikon"},
                                               {R"({"make":7})", std::nullopt}})
    EXPECT_EQ(map(std::string(R"({"format":{"tags":)") + tags + "}}").camera, camera) << tags;

  // The format's lens wins over both lens tags of the stream. The location packs latitude,
  // longitude and altitude into signed, zero-padded numbers; the padding is lost on output, so
  // +002.2950 becomes 2.295.
  auto m = map(R"({"format":{"tags":{"lens":"35mm","iso":"800","white_balance":"5600K",
      "location":"+48.8577+002.2950+035.000/"}},"streams":[{"codec_type":"video","tags":{"lens":"stream lens","LensModel":"L"}}]})");
  EXPECT_EQ(m.lens, "35mm");
  EXPECT_EQ(m.iso, "800");
  EXPECT_EQ(m.whiteBalance, "5600K");
  EXPECT_EQ(m.gps, "48.8577, 2.295");
  EXPECT_EQ(m.altitude, 35.0);
  // With no third number the altitude stays empty instead of becoming sea level.
  m = map(R"({"format":{"tags":{"location":"+48.8577+002.2950/"}}})");
  EXPECT_EQ(m.gps, "48.8577, 2.295");
  EXPECT_FALSE(m.altitude);

  // A null pointer and a value that is not an object both leave the map as it was, so the result
  // of a lookup can be passed on unchecked.
  TagMap tags;
  collect_tags(nullptr, tags);
  json not_obj = json::array();
  collect_tags(&not_obj, tags);
  EXPECT_TRUE(tags.empty());
  // "a" is not in the map, so "b" answers and "c" is not reached.
  EXPECT_EQ(first_tag({{"b", "2"}, {"c", "3"}}, {"a", "b", "c", "d"}), "2");
  EXPECT_EQ(first_tag({}, {"a", "b", "c", "d"}), std::nullopt);
}

namespace {

// An ffprobe stand-in that appends a line to a count file, then does `body`.
struct CountingProbe {
  // The run is recorded before `body` starts, so runs that fail or are stopped by the time limit
  // are counted as well.
  explicit CountingProbe(const std::string& body) {
    test::write_script(dir / "ffprobe", "echo run >> '" + (dir / "count").string() + "'\n" + body);
  }
  // A count file that does not exist yet means that the script has not run.
  int runs() const {
    auto t = read_file(dir / "count");
    return t.ok() ? int(std::count(t->begin(), t->end(), '\n')) : 0;
  }
  // Must stay declared before `var`, whose initialiser builds its path from it. Destruction goes
  // the other way, so the variable is dealt with before the folder is deleted.
  TempDir dir;
  ScopedEnv var{"FC_FFPROBE", (dir / "ffprobe").string()};
};

}  // namespace

TEST(FfprobeCache, AnUnchangedFileStartsFfprobeOnce) {
  // The cache is shared by the whole process; entries left by other tests could change the counts
  // below.
  probe_cache::clear();
  TempDir files;
  fs::path clip = files / "a.mov";
  test::write_file(clip, "x");
  {
    // The answer is used as printf's format string, so a percent sign in it would need doubling.
    CountingProbe probe(R"(printf '{"format":{"duration":"3.5"}}')");
    EXPECT_EQ(ffprobe_meta(clip.string())->durationS, 3.5);
    EXPECT_EQ(ffprobe_meta(clip.string())->durationS, 3.5);
    EXPECT_EQ(probe.runs(), 1);
    // A new modification time is a new file version.
    fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
    EXPECT_TRUE(ffprobe_meta(clip.string()));
    EXPECT_EQ(probe.runs(), 2);
  }
  {
    // An unsuccessful exit is remembered too, and so is output that is not JSON.
    CountingProbe probe("exit 1");
    // A fresh name, because an entry for a.mov is already cached.
    fs::path b = files / "b.mov";
    test::write_file(b, "y");
    EXPECT_FALSE(ffprobe_meta(b.string()));
    EXPECT_FALSE(ffprobe_meta(b.string()));
    EXPECT_EQ(probe.runs(), 1);
  }
  {
    // A time-out is not remembered: the next call runs ffprobe again.
    CountingProbe probe("sleep 30");
    set_probe_timeout(0.3);
    fs::path c = files / "c.mov";
    test::write_file(c, "z");
    EXPECT_FALSE(ffprobe_meta(c.string()));
    EXPECT_FALSE(ffprobe_meta(c.string()));
    EXPECT_EQ(probe.runs(), 2);
    // The limit is process-wide, so later probes would otherwise be held to 0.3 seconds.
    set_probe_timeout(20);
  }
  {
    // A relative path is missing: ffprobe never sees it.
    CountingProbe probe("exit 0");
    EXPECT_FALSE(ffprobe_meta("a.mov"));
    EXPECT_EQ(probe.runs(), 0);
  }
}

TEST(FfprobeCache, The32769thFileEmptiesTheCacheFirst) {
  probe_cache::clear();
  // Fills the cache exactly to its limit with made-up keys, which is far quicker than probing that
  // many files.
  for (size_t i = 0; i < probe_cache::kCapacity; ++i) probe_cache::insert("k" + std::to_string(i), std::nullopt);
  EXPECT_EQ(probe_cache::size(), probe_cache::kCapacity);
  EXPECT_TRUE(ffprobe_meta(test::clip("sar2.mp4")));
  // One, not kCapacity: the old entries go all at once and the new result is then stored.
  EXPECT_EQ(probe_cache::size(), 1u);
}

TEST(FfprobeReader, RealClipsGiveTheirFacts) {
  auto mov = ffprobe_meta(test::clip("sar43.mov"));
  ASSERT_TRUE(mov);
  EXPECT_EQ(mov->anamorphic, "1.3333333333333333");
  EXPECT_NEAR(*mov->fps, 24000.0 / 1001.0, 1e-12);
  EXPECT_EQ(mov->frameCount, 24u);
  EXPECT_EQ(mov->timecode, "01:02:03:04");
  EXPECT_EQ(mov->camera, "Apple iPhone 15 Pro");
  EXPECT_EQ(mov->gps, "48.8577, 2.295");
  EXPECT_EQ(mov->altitude, 35.0);
  auto mxf = ffprobe_meta(test::clip("prores.mxf"));
  ASSERT_TRUE(mxf);
  EXPECT_EQ(mxf->timecode, "01:00:00:00");
  EXPECT_EQ(mxf->bitDepth, 10);
  EXPECT_TRUE(mxf->intraOnly);
  EXPECT_EQ(ffprobe_meta(test::clip("hevc10.mp4"))->bitDepth, 10);
  EXPECT_EQ(ffprobe_meta(test::clip("hevc8.mp4"))->bitDepth, 8);
  EXPECT_EQ(ffprobe_meta(test::clip("audio2.mov"))->audioChannels, 4u);
  // A file that ffprobe cannot open gives no result at all, not a partly filled one.
  EXPECT_FALSE(ffprobe_meta(test::clip("truncated.mp4")));

  // Values already set must survive the fill, while the empty duration and frame count are taken
  // from the clip.
  ClipMeta vendor;
  vendor.timecode = "05:00:00:00";
  vendor.codec = "vendor";
  fill_from_container(vendor, test::clip("h264.mxf"));
  EXPECT_EQ(vendor.timecode, "05:00:00:00");
  EXPECT_EQ(vendor.codec, "vendor");
  EXPECT_NEAR(*vendor.durationS, 1.0, 0.05);
  EXPECT_EQ(vendor.frameCount, 25u);
  EXPECT_FALSE(vendor.width);  // only the six container facts are copied
}
