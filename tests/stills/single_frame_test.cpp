// The single-frame commands through a real fc-invoke child: preview, timeline, poster frame,
// still export with master stills, and master lookup.
#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "stills/stills_env.hpp"

using namespace fc;
using fc::test::centre_rgb;
using fc::test::invoke_child;
using fc::test::jpeg_facts;
using fc::test::still_clip;
using fc::test::tiff_facts;
namespace fs = std::filesystem;

namespace {

// The base SetUp runs before each test, so the home folder, data folder and volumes root are
// already in the environment when the first child starts.
class SingleFrameTest : public fc::test::StillsTest {};

// The check does not stop the test: an err answer is recorded and comes back as "", as does text
// that is not base64. jpeg_facts then reports zero sizes, so the caller's own checks fail too.
std::string jpeg_of(const json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  if (!answer.contains("ok")) return "";
  return thumbstore::detail::b64_decode(answer["ok"].get<std::string>()).value_or("");
}

}  // namespace

TEST_F(SingleFrameTest, PreviewsShowThePositionTakenUngradedWhenTheLutIsMissing) {
  // Fractions outside 0 to 1 are taken as the nearest end. Of the 3 s clip, -0.5 shows the red
  // start, 0.5 lands at 1.5 s in the green second, and 7 shows the blue end.
  struct Case {
    double fraction;
    int channel;  // the one that is bright
  } cases[] = {{-0.5, 0}, {0.5, 1}, {7, 2}};
  for (const auto& c : cases) {
    auto r = invoke_child("decode_frame_preview", {{"path", still_clip("rgb.mp4")},
                                                   {"decoder", "native"},
                                                   {"fraction", c.fraction},
                                                   {"lutPath", "/no/such.cube"}});
    std::string jpeg = jpeg_of(r.answer);
    auto f = jpeg_facts(jpeg);
    EXPECT_EQ(f.width, 640u);  // not enlarged to 1024
    EXPECT_EQ(f.height, 360u);
    auto rgb = centre_rgb(jpeg);
    // Limits of 200 and 60 rather than 255 and 0 leave room for the losses of H.264 and JPEG.
    for (int ch = 0; ch < 3; ++ch) {
      if (ch == c.channel) EXPECT_GT(rgb[ch], 200) << c.fraction;
      else EXPECT_LT(rgb[ch], 60) << c.fraction;
    }
  }
}

TEST_F(SingleFrameTest, TimelinesCountFramesAndGiveZerosForUnreadableFiles) {
  auto ten = invoke_child("clip_timeline", {{"path", still_clip("ten.mp4")}, {"decoder", "native"}});
  // 10 s at 25 fps make 250 frames; the timecode is the one written into the file when it was
  // made.
  EXPECT_EQ(ten.answer["ok"],
            (json{{"frameCount", 250}, {"fps", 25.0}, {"durationS", 10.0}, {"timecode", "01:00:00:00"}}));
  auto blip = invoke_child("clip_timeline", {{"path", still_clip("blip.mp4")}, {"decoder", "native"}});
  EXPECT_EQ(blip.answer["ok"]["frameCount"], 1);
  // A file that is no video is still answered under "ok", with a null timecode, so callers can't
  // tell it by an err.
  auto none = invoke_child("clip_timeline", {{"path", still_clip("notes.txt")}, {"decoder", "native"}});
  EXPECT_EQ(none.answer["ok"], (json{{"frameCount", 0}, {"fps", 0.0}, {"durationS", 0.0}, {"timecode", nullptr}}));
}

TEST_F(SingleFrameTest, PosterFrameReplacesFrameZeroAndRefusesForeignKeys) {
  json clip = {{"path", still_clip("rgb.mp4")}, {"decoder", "native"}, {"treePath", "Card/rgb.mp4"}};
  // A stored set must exist first: set_poster_frame is then asked to replace frame 0 of the clip
  // this call put into capture c1.
  auto made = invoke_child(
      "generate_thumbnails",
      {{"clips", json::array({clip})}, {"persist", {{"driveId", "d1"}, {"captureId", "c1"}}}, {"framesPerClip", 1}});
  ASSERT_TRUE(made.answer.contains("ok"));
  // This has to come out equal to the key the thumbnails were stored under, since both the command
  // and the file lookups below go by it.
  std::string key = thumbstore::clip_key("d1", "Card/rgb.mp4", 0, 0);
  fs::path folder = thumbstore::capture_dir(root(), "d1", "c1");
  json args = {{"driveId", "d1"},     {"captureId", "c1"}, {"key", key},          {"path", still_clip("rgb.mp4")},
               {"decoder", "native"}, {"fraction", 0.0},   {"hiresLongEdge", 512}};
  auto r = invoke_child("set_poster_frame", args);
  ASSERT_EQ(r.answer, (json{{"ok", nullptr}})) << r.answer.dump();
  auto frame0 = read_file(folder / thumbstore::frame_name(key, 0));
  ASSERT_TRUE(frame0.ok());
  EXPECT_GT(centre_rgb(*frame0)[0], 200);  // red: the start of the clip
  // At a hiresLongEdge of 512 no hires file is expected; the second call, with 20000 on the same
  // 640-pixel clip, must leave one.
  EXPECT_FALSE(thumbstore::hires_file(folder, key, 0));
  auto idx = thumbstore::read_capture_index_strict(folder);
  // Two layers are checked before the index is used: the read succeeded, and it found an index.
  ASSERT_TRUE(idx.ok() && *idx);
  EXPECT_EQ((*idx)->clips[0].poster_fraction, 0.0);

  args["hiresLongEdge"] = 20000;
  // 1.0 is the very end of the clip, and a picture must still come from it.
  args["fraction"] = 1.0;
  ASSERT_EQ(invoke_child("set_poster_frame", args).answer, (json{{"ok", nullptr}}));
  EXPECT_TRUE(thumbstore::hires_file(folder, key, 0));

  // A key that is no clip key never reaches the store.
  fs::create_directories(home / "outside");
  // The folder is created beforehand so that a file written there would have a place to land, and
  // so that is_empty has something to look at; it throws on a missing path.
  args["key"] = "../../../../outside/x";
  auto bad = invoke_child("set_poster_frame", args);
  EXPECT_TRUE(bad.answer.contains("err"));
  EXPECT_TRUE(fs::is_empty(home / "outside"));
}

TEST_F(SingleFrameTest, ExportsWriteTheAskedFormatAndKeepMasters) {
  // fc-invoke answers no save dialog: the exports go to a drive.
  fs::path out = vols / "Drive" / "Stills";
  fs::create_directories(out);
  // Keys in `extra` replace the defaults or add to them, so each export names only what differs.
  // bit16 stays true unless overridden.
  auto exp = [&](json extra) {
    json a = {{"path", still_clip("prores.mov")}, {"decoder", "native"}, {"bit16", true}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return invoke_child("export_still", a).answer;
  };
  // JPEG comes out at 8 bits although bit16 is asked for.
  auto jpg = exp({{"format", "jpeg"}, {"outPath", (out / "a.jpg").string()}});
  EXPECT_EQ(jpg["ok"]["bitDepth"], 8);
  auto jf = jpeg_facts(*read_file(out / "a.jpg"));
  EXPECT_TRUE(jf.ok && jf.icc && jf.full_chroma);

  // The upper-case name does not select JPEG: the answer is 16 bits and the file reads back as a
  // TIFF.
  auto upper = exp({{"format", "JPG"}, {"outPath", (out / "b.tif").string()}});
  EXPECT_EQ(upper["ok"]["bitDepth"], 16);
  auto deep = tiff_facts((out / "b.tif").string());
  EXPECT_TRUE(deep.ok && deep.icc);
  EXPECT_EQ(deep.bits, 16);

  // A log still stays at 16 bits but carries no ICC profile, unlike the TIFF above.
  auto log = exp({{"format", "tiff"}, {"log", true}, {"outPath", (out / "c.tif").string()}});
  EXPECT_EQ(log["ok"]["bitDepth"], 16);
  EXPECT_FALSE(tiff_facts((out / "c.tif").string()).icc);

  // Outside every volume, the app's folders and what the user picked: refused before anything
  // is decoded, the home folder included.
  for (fs::path outside : {tmp / "elsewhere.tif", home / "Stills.tif"}) {
    auto refused = exp({{"outPath", outside.string()}});
    EXPECT_EQ(refused["err"], "Refusing to write outside a mounted volume, the app's folders or a place you chose.");
    EXPECT_FALSE(fs::exists(outside));
  }

  // A failed export leaves the earlier file as it was.
  auto before = read_file(out / "a.jpg");
  json broken = {{"path", still_clip("bad.tif")},
                 {"decoder", "native"},
                 {"bit16", false},
                 {"format", "jpeg"},
                 {"outPath", (out / "a.jpg").string()}};
  EXPECT_TRUE(invoke_child("export_still", broken).answer.contains("err"));
  EXPECT_EQ(*read_file(out / "a.jpg"), *before);

  // Masters at 0.7, 0.2 and 0.2 come back as 0.2, 0.2, 0.7 in listed order.
  json who = {{"driveId", "d1"}, {"treePath", "Card/p.mov"}, {"size", 5}, {"mtimeMs", 7}};
  // n runs from 1 to 3 and gives each export a later savedAt and its own output file, so the two
  // 0.2 stills can coincide only in the master store.
  int n = 0;
  for (double f : {0.7, 0.2, 0.2}) {
    json keep = who;
    keep["savedAt"] = "2026-01-0" + std::to_string(++n) + "T00:00:00Z";
    auto r = exp({{"format", "jpeg"},
                  {"fraction", f},
                  {"keepMaster", keep},
                  {"outPath", (out / ("m" + std::to_string(n) + ".jpg")).string()}});
    EXPECT_TRUE(r["ok"].contains("master")) << r.dump();
  }
  auto found = invoke_child("find_master_still", who).answer["ok"];
  ASSERT_EQ(found.size(), 2u);  // the two 0.2 stills share one master name; the later one stays
  EXPECT_EQ(found[0]["fraction"], 0.2);
  EXPECT_EQ(found[1]["fraction"], 0.7);
  json other = who;
  // One differing field is enough for no match, and no match is an empty list, not an err.
  other["size"] = 6;
  EXPECT_EQ(invoke_child("find_master_still", other).answer["ok"], json::array());
}
