// The capture batch: through a real fc-invoke child on generated clips, and in process for the
// checkpoints and cancellation of a long batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

#include "bridges/av.hpp"
#include "common/events.hpp"
#include "stills/stills_env.hpp"
#include "support/slate_media.hpp"
#include "support/small_tmpfs.hpp"
#include "support/tempdir.hpp"
#include "thumbnail/batch.hpp"
#include "thumbnail/work_context.hpp"

using namespace fc;
using namespace fc::thumbnail;
namespace fs = std::filesystem;
using fc::test::invoke_child;
using fc::test::jpeg_facts;
using fc::test::still_clip;

namespace {

json clip_req(const std::string& path, const std::string& tree) {
  return {{"path", path}, {"decoder", "native"}, {"treePath", tree}, {"size", 10}, {"mtime", 123.9}};
}

class BatchTest : public fc::test::StillsTest {
 protected:
  // `n` clips in `dir`, each a hard link to one still, read by the native decoder.
  std::vector<ClipRequest> linked_clips(const fs::path& dir, const std::string& still, int n) {
    fs::create_directories(dir);
    std::vector<ClipRequest> clips;
    for (int i = 0; i < n; ++i) {
      fs::path p = dir / ("c" + std::to_string(i) + ".png");
      fs::create_hard_link(still_clip(still), p);
      ClipRequest r;
      r.path = p.string();
      r.decoder = "native";
      r.treePath = "Card/" + p.filename().string();
      clips.push_back(r);
    }
    return clips;
  }
};

// A batch with slate detection, one frame per clip, persisted; answers its last
// "thumbnails://slates" payload (null when none was sent).
json slate_batch(const json& clips, const json& persist) {
  auto r = invoke_child("generate_thumbnails",
                        {{"clips", clips}, {"persist", persist}, {"framesPerClip", 1}, {"detectSlate", true}});
  EXPECT_TRUE(r.answer.contains("ok")) << r.answer.dump();
  json payload;
  for (const auto& e : r.events)
    if (e["event"] == "thumbnails://slates") payload = e["payload"];
  return payload;
}

}  // namespace

TEST_F(BatchTest, MixedClipsArePersistedAndReadBack) {
  std::vector<std::string> names = {"hd.png", "small.png", "h264.mp4", "pic.heic", "bad.tif", "notes.txt", "sar2.mp4"};
  json clips = json::array();
  for (const auto& n : names) clips.push_back(clip_req(still_clip(n), "Card/" + n));
  clips[6]["anamorphic"] = "2";
  clips[2]["anamorphic"] = "fill:1.5";
  clips[1]["anamorphic"] = "auto";
  json persist = {{"driveId", "drive-1"}, {"captureId", "cap-1"}, {"scanId", "s1"}};
  auto r = invoke_child("generate_thumbnails", {{"clips", clips},
                                                {"persist", persist},
                                                {"hiresLongEdge", 10000},
                                                {"framesPerClip", 9},
                                                {"concurrency", 50},
                                                {"returnFrames", true}});
  ASSERT_TRUE(r.answer.contains("ok")) << r.answer.dump();
  const json& a = r.answer["ok"];
  ASSERT_EQ(a.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(a[i]["path"], clips[i]["path"]);
  auto list = [&](size_t i, size_t k) {
    return jpeg_facts(*thumbstore::detail::b64_decode(a[i]["frames"][k].get<std::string>()));
  };
  auto hd = list(0, 0);
  EXPECT_TRUE(hd.full_chroma && hd.icc);
  EXPECT_EQ(hd.width, 512u);
  EXPECT_EQ(hd.height, 288u);
  EXPECT_EQ(list(1, 0).width, 400u);
  EXPECT_EQ(a[2]["frames"].size(), 5u);  // framesPerClip 9 is 5
  EXPECT_EQ(a[2]["hiresFrames"].size(), 5u);
  EXPECT_TRUE(a[4]["error"].is_string());
  EXPECT_TRUE(a[5]["error"].is_string());
  EXPECT_TRUE(a[0]["error"].is_null());

  // Events carry the cost table's weights: stills 2, videos 12 x 5 + 10, other files 40.
  uint64_t total = 2 + 2 + 70 + 40 + 2 + 40 + 70;
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front()["payload"]["weightTotal"], total);
  EXPECT_EQ(r.events.back()["payload"]["weightDone"], total);

  // The index lists the decoded clips; every entry reads back.
  auto caps = invoke_child("list_drive_captures", {{"driveId", "drive-1"}});
  ASSERT_TRUE(caps.answer.contains("ok")) << caps.answer.dump();
  const json& idx = caps.answer["ok"][0];
  EXPECT_EQ(idx["partial"], false);
  EXPECT_EQ(idx["framesPerClip"], 5);
  std::map<std::string, json> by_path;
  for (const auto& c : idx["clips"]) by_path[c["path"]] = c;
  EXPECT_EQ(by_path.size(), 5u);
  EXPECT_FALSE(by_path.count("Card/bad.tif"));
  EXPECT_EQ(by_path["Card/sar2.mp4"]["anamorphic"], "2");
  EXPECT_EQ(by_path["Card/h264.mp4"]["anamorphic"], "fill:1.5");
  EXPECT_EQ(by_path["Card/small.png"]["anamorphic"], "auto");
  EXPECT_TRUE(by_path["Card/hd.png"]["anamorphic"].is_null());
  EXPECT_EQ(by_path["Card/h264.mp4"]["key"], thumbstore::clip_key("drive-1", "Card/h264.mp4", 10, 123));
  EXPECT_EQ(by_path["Card/h264.mp4"]["mtime"], 123.9);
  for (const auto& [path, c] : by_path) {
    EXPECT_EQ(c["hires"], true) << path;
    for (uint64_t k = 0; k < c["frames"].get<uint64_t>(); ++k) {
      auto t =
          invoke_child("read_thumb", {{"driveId", "drive-1"}, {"captureId", "cap-1"}, {"key", c["key"]}, {"frame", k}});
      EXPECT_TRUE(t.answer.contains("ok")) << path << " " << t.answer.dump();
    }
  }
  // Hi-res stills go into the store as HEIC (8192 at most).
  fs::path folder = thumbstore::capture_dir(root(), "drive-1", "cap-1");
  EXPECT_TRUE(thumbstore::hires_file(folder, by_path["Card/hd.png"]["key"].get<std::string>(), 0).has_value());
}

TEST_F(BatchTest, ArgumentsClampAndPreviewsSendNothing) {
  EXPECT_EQ(clamp_frames_per_clip(0), 1u);
  EXPECT_EQ(clamp_frames_per_clip(9), 5u);
  EXPECT_EQ(clamp_frames_per_clip(std::nullopt), 3u);
  EXPECT_EQ(clamp_hires_edge(512), std::nullopt);
  EXPECT_EQ(clamp_hires_edge(513), 513u);
  EXPECT_EQ(clamp_hires_edge(10000), 8192u);
  EXPECT_EQ(clamp_concurrency(0, 8), 1u);
  EXPECT_EQ(clamp_concurrency(50, 8), 12u);
  EXPECT_EQ(clamp_concurrency(std::nullopt, 2), 3u);
  EXPECT_EQ(clamp_concurrency(std::nullopt, 32), 12u);

  auto none = invoke_child("generate_thumbnails",
                           {{"clips", json::array()}, {"persist", {{"driveId", "d"}, {"captureId", "c"}}}});
  EXPECT_EQ(none.answer["ok"], json::array());
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.events[0]["payload"], (json{{"done", 0}, {"total", 0}, {"weightDone", 0}, {"weightTotal", 0}}));
  EXPECT_FALSE(fs::exists(thumbstore::capture_dir(root(), "d", "c") / "index.json"));

  auto preview = invoke_child("generate_thumbnails",
                              {{"clips", json::array({clip_req(still_clip("small.png"), "a")})}, {"preview", true}});
  EXPECT_EQ(preview.answer["ok"].size(), 1u);
  EXPECT_TRUE(preview.events.empty());
}

TEST_F(BatchTest, FinishedVideosLeaveNoDecoderOpen) {
  // Three positions of one clip and the poster of another: every frame is made, and no file's
  // decoder stays in the bridge's caches once its clip is done.
  fc_av_purge();
  fs::path other = tmp / "poster.mp4";
  fs::create_hard_link(still_clip("h264.mp4"), other);
  ClipRequest plain;
  plain.path = still_clip("h264.mp4");
  plain.decoder = "native";
  ClipRequest posted = plain;
  posted.path = other.string();
  posted.posterFraction = 0.5;
  BatchOptions o;
  o.frames_per_clip = 3;
  o.hires_edge = 1024;
  o.preview = true;
  auto out = run_thumbnail_batch({plain, posted}, o, std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& r : out) {
    EXPECT_FALSE(r.error) << r.path << ": " << r.error.value_or("");
    EXPECT_EQ(r.frames.size(), 3u) << r.path;
    EXPECT_EQ(r.hiresFrames.size(), 3u) << r.path;
  }
  EXPECT_TRUE(av::cached_generators().empty());
  EXPECT_TRUE(av::cached_assets().empty());
}

TEST_F(BatchTest, LongBatchesCheckpointAndCancelKeepsWhatWasMade) {
  // 450 tiny clips, one worker, so that the clip count at each event is exact.
  auto clips = linked_clips(tmp / "card", "still.png", 450);
  auto ctx = make_persist_ctx({"drive", "cap", std::nullopt, std::nullopt, false, false});
  ASSERT_TRUE(ctx);
  BatchOptions o;
  o.frames_per_clip = 1;
  o.concurrency = 1;
  o.return_frames = false;

  std::mutex mu;
  std::map<uint64_t, size_t> listed;  // done -> clips in the index at that moment
  uint64_t cancel_at = 0;
  events::set_sink([&](std::string_view name, const json& p) {
    if (name != "thumbnails://item") return;
    uint64_t d = p["done"];
    std::lock_guard g(mu);
    if (d == 199 || d == 200 || d == 399 || d == 400) {
      auto idx = thumbstore::read_capture_index_strict(ctx->folder);
      listed[d] = idx.ok() && *idx ? (*idx)->clips.size() : 0;
    }
    if (cancel_at && d == cancel_at) CANCEL.store(true);
  });
  auto all = run_thumbnail_batch(clips, o, ctx);
  EXPECT_EQ(all.size(), 450u);
  EXPECT_EQ(listed[199], 0u);
  EXPECT_EQ(listed[200], 200u);
  EXPECT_EQ(listed[399], 200u);
  EXPECT_EQ(listed[400], 400u);
  auto idx = thumbstore::read_capture_index_strict(ctx->folder);
  ASSERT_TRUE(idx.ok() && *idx);
  EXPECT_EQ((*idx)->clips.size(), 450u);
  EXPECT_FALSE((*idx)->partial);

  // Cancelled after 250: those clips, partial; the flag stays set until the next batch.
  cancel_at = 250;
  auto ctx2 = make_persist_ctx({"drive", "cap2", std::nullopt, std::nullopt, false, false});
  auto some = run_thumbnail_batch(clips, o, ctx2);
  EXPECT_EQ(some.size(), 250u);
  auto idx2 = thumbstore::read_capture_index_strict(ctx2->folder);
  ASSERT_TRUE(idx2.ok() && *idx2);
  EXPECT_EQ((*idx2)->clips.size(), 250u);
  EXPECT_TRUE((*idx2)->partial);
  EXPECT_TRUE(CANCEL.load());

  // A preview batch ignores the flag and leaves it set.
  BatchOptions pv = o;
  pv.preview = true;
  EXPECT_EQ(run_thumbnail_batch({clips[0], clips[1]}, pv, std::nullopt).size(), 2u);
  EXPECT_TRUE(CANCEL.load());

  // Merging into the finished capture and cancelling keeps it finished.
  cancel_at = 20;
  auto merge = make_persist_ctx({"drive", "cap", std::nullopt, std::nullopt, true, false});
  auto merged = run_thumbnail_batch(clips, o, merge);
  EXPECT_EQ(merged.size(), 20u);
  auto idx3 = thumbstore::read_capture_index_strict(ctx->folder);
  ASSERT_TRUE(idx3.ok() && *idx3);
  EXPECT_FALSE((*idx3)->partial);
  EXPECT_EQ((*idx3)->clips.size(), 450u);
  events::set_sink(nullptr);
  CANCEL.store(false);
}

// A library on a file system that fills up during the batch: a clip whose frame could not be
// written is an error of that clip, and stills the library could not index are no capture.
TEST_F(BatchTest, FullLibraryMakesClipErrorsNotStills) {
  fs::path lib = tmp / "small-lib";
  fc::test::SmallTmpfs small_fs(lib, "96k");
  if (!small_fs.mounted()) GTEST_SKIP() << small_fs.why;
  auto clips = linked_clips(tmp / "card", "hd.png", 60);
  PersistCtx ctx{lib / "drive" / "cap", {"drive", "cap", std::nullopt, std::nullopt, false, false}};
  BatchOptions o;
  o.frames_per_clip = 1;
  o.concurrency = 2;
  o.return_frames = false;
  std::string store_error;
  auto out = run_thumbnail_batch(clips, o, ctx, &store_error);
  ASSERT_EQ(out.size(), 60u);
  size_t full = 0, stored = 0;
  for (const auto& r : out) {
    if (!r.error) {
      ++stored;
      continue;
    }
    if (r.error->find("No space left on device") != std::string::npos) ++full;
  }
  EXPECT_GT(full, 0u);
  auto idx = thumbstore::read_capture_index_strict(ctx.folder);
  if (idx.ok() && *idx) {
    // Every clip the answer counts as stored is in the index, with its frame on disk.
    EXPECT_EQ((*idx)->clips.size(), stored);
    EXPECT_TRUE(store_error.empty());
  } else {
    EXPECT_NE(store_error.find("No space left on device"), std::string::npos) << store_error;
  }
}

TEST_F(BatchTest, DetectedSlateIsStoredAndCounted) {
  std::string clip = fc::test::on_drive(fc::test::slate_clip(30, 1, 2));
  ASSERT_FALSE(clip.empty());
  json persist = {{"driveId", "drive-s"}, {"captureId", "cap-s"}, {"scanId", "s1"}};
  json slates = slate_batch(json::array({clip_req(clip, "Card/slate.mp4")}), persist);
  ASSERT_TRUE(slates.is_object());
  EXPECT_EQ(slates["found"], 1);
  EXPECT_EQ(slates["gaveUp"], false);

  auto caps = invoke_child("list_drive_captures", {{"driveId", "drive-s"}});
  ASSERT_TRUE(caps.answer.contains("ok")) << caps.answer.dump();
  const json& c = caps.answer["ok"][0]["clips"][0];
  ASSERT_TRUE(c["slate"].is_object()) << c.dump();
  EXPECT_EQ(c["slate"]["cropped"], true);
  auto crop = invoke_child("read_thumb_slate", {{"driveId", "drive-s"}, {"captureId", "cap-s"}, {"key", c["key"]}});
  ASSERT_TRUE(crop.answer.contains("ok")) << crop.answer.dump();
}

TEST_F(BatchTest, TwelveBoardlessClipsGiveUpTheSlateSearch) {
  // Clips too short to sample (0.3 s): each probe answers no slate, as a boardless clip does,
  // without reading text (the slate capture tests read real boardless samples).
  std::string plain = fc::test::slate_clip(0.3, 0, 0);
  ASSERT_FALSE(plain.empty());
  fs::path dir = vols / "Card";  // the clips lie on a drive
  fs::create_directories(dir);
  for (auto [count, gave_up] : {std::pair{11, false}, std::pair{12, true}}) {
    json clips = json::array();
    for (int i = 0; i < count; ++i) {
      std::string name = "plain" + std::to_string(count) + "_" + std::to_string(i) + ".mp4";
      std::filesystem::copy_file(plain, dir / name);
      clips.push_back(clip_req((dir / name).string(), "Card/" + name));
    }
    json slates = slate_batch(clips, {{"driveId", "drive-g"}, {"captureId", "cap-" + std::to_string(count)}});
    ASSERT_TRUE(slates.is_object());
    EXPECT_EQ(slates["found"], 0);
    EXPECT_EQ(slates["gaveUp"], gave_up) << count << " clips: " << slates.dump();
  }
}
