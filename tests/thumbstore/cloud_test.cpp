/*
 * Drives a worker pool that shares permits between calls, a WebP encoder, a batch reader that
 * turns stored stills into WebP, and an import that turns base64 WebP frames into JPEGs plus index
 * entries. Test images come from generated gradients, which webp_of encodes and frame wraps as
 * import input. The import writes stills first and updates index.json afterwards, so the tests
 * check the returned tally, the files on disk and the index separately. Threads appear where the
 * shared state matters: the permits in one test, a single capture's index in another.
 */
#include <webp/decode.h>

#include <atomic>
#include <thread>

#include "store_env.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

namespace {

// The encoder's result is dereferenced unchecked, so callers must pass a size and channel count
// that it accepts; two channels or a zero width give no value.
std::string webp_of(uint32_t w, uint32_t h, uint32_t ch = 3) {
  auto img = gradient(w, h, ch);
  return *ts::cloud_webp(img.px.data(), w, h, ch);
}

// Nothing is validated here, so a test can pass broken base64, an absolute path or a negative
// frame number. Left out, meta is JSON null.
ts::CloudFrameIn frame(std::string tree, std::string key, int64_t n, std::string b64, ojson meta = ojson()) {
  ts::CloudFrameIn f;
  f.tree_path = std::move(tree);
  f.key = std::move(key);
  f.frame = n;
  f.webp_base64 = std::move(b64);
  f.meta = std::move(meta);
  return f;
}

}  // namespace

class Cloud : public StoreTest {};

// Two calls run at once over the same 40 items, which shows that the six permits are shared by the
// process and not handed out per call.
TEST(Permits, BoundedWorkersShareSixPermits) {
  EXPECT_EQ(ts::free_permits(), 6u);
  std::atomic<int> running{0}, peak{0};
  std::vector<int> items(40);
  for (int i = 0; i < 40; ++i) items[i] = i;
  std::function<int(const int&)> work = [&](const int& v) {
    int now = ++running;
    int p = peak.load();
    // A failed exchange reloads p with the current peak. With now at 4 and p at 3, if another
    // thread has just stored 5, p becomes 5 and the loop ends without lowering the peak.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // The pause makes workers overlap; without it they could finish one by one and the peak would
    // prove nothing about the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    return v * 2;
  };
  std::vector<int> r1, r2;
  std::thread a([&] { r1 = ts::run_bounded<int, int>(items, work); });
  std::thread b([&] { r2 = ts::run_bounded<int, int>(items, work); });
  a.join();
  b.join();
  EXPECT_LE(peak.load(), 6);
  // Results stand in input order, whichever worker finishes first: item 7 gives 14 at position 7.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r1[i], i * 2);
  EXPECT_EQ(r2, r1);
  EXPECT_EQ(ts::free_permits(), 6u);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((ts::run_bounded<int, int>({}, work)).empty());

  // One failing item makes the whole call throw in the caller's thread. The permit count is
  // checked again afterwards, because a permit lost on this path would leave fewer workers for
  // later calls.
  std::function<int(const int&)> boom = [](const int& v) -> int {
    if (v == 7) throw std::runtime_error("worker failed");
    return v;
  };
  EXPECT_THROW((ts::run_bounded<int, int>(items, boom)), std::runtime_error);
  EXPECT_EQ(ts::free_permits(), 6u);
}

TEST(CloudWebp, EncodesAndDecodesBack) {
  auto img = gradient(97, 61, 3);
  auto w = ts::cloud_webp(img.px.data(), 97, 61, 3);
  ASSERT_TRUE(w);
  int ww = 0, hh = 0;
  ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(w->data()), w->size(), &ww, &hh));
  EXPECT_EQ(ww, 97);
  EXPECT_EQ(hh, 61);
  auto back = imageio::decode(*w);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->channels, 3u);
  // Lossy, but close to the source everywhere.
  double diff = 0;
  // The bound is on the mean over 97 * 61 * 3 = 17751 channel values, so single values may differ
  // by more than 6.
  for (size_t i = 0; i < img.px.size(); ++i) diff += std::abs(int(img.px[i]) - int(back->px[i]));
  EXPECT_LT(diff / img.px.size(), 6.0);
  auto rgba = gradient(10, 10, 4);
  EXPECT_TRUE(ts::cloud_webp(rgba.px.data(), 10, 10, 4));
  EXPECT_FALSE(ts::cloud_webp(rgba.px.data(), 10, 10, 2));
  EXPECT_FALSE(ts::cloud_webp(rgba.px.data(), 0, 10, 3));
}

// Answers keep the order of the requests, and a still that can't be served leaves an empty value
// in its place without failing the batch.
TEST_F(Cloud, WebpBatchPicksTheBestSource) {
  fs::path f = ts::capture_dir(marked_root(), "d", "c");
  const std::string k = "0123456789abcdef";
  ASSERT_TRUE(ts::write_frame(f, k, 0, jpeg_of(512, 288)).ok());
  ASSERT_TRUE(ts::write_frame(f, k, 1, jpeg_of(512, 288)).ok());
  ASSERT_TRUE(ts::write_frame_hires_encoded(f, k, 1, jpeg_of(2000, 1000)).ok());
  ASSERT_TRUE(ts::write_frame(f, k, 2, jpeg_of(64, 64, 1)).ok());  // greyscale
  ASSERT_TRUE(ts::write_frame_slate(f, k, jpeg_of(300, 200)).ok());
  // Frame -1 asks for the clip's slate. Frame 3 and the last key have nothing on disk.
  std::vector<ts::ThumbFrameRef> refs{{k, 0}, {k, 1}, {k, 2}, {k, 3}, {k, -1}, {"ffffffffffffffff", -1}};
  auto r = ts::read_thumbs_webp_batch(nullptr, "d", "c", refs);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 6u);
  // Dereferences the optional at once, so each use below comes after an ASSERT_TRUE on the same
  // element.
  auto dims = [](const std::optional<std::string>& b64) {
    auto bytes = *ts::detail::b64_decode(*b64);
    int w = 0, h = 0;
    WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    return std::make_pair(w, h);
  };
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ(dims((*r)[0]), std::make_pair(512, 288));
  ASSERT_TRUE((*r)[1]);
  // The high-res still wins over the 512 x 288 one and is scaled to a long edge of 1280: 2000 *
  // 0.64 = 1280 and 1000 * 0.64 = 640. Smaller stills keep their size.
  EXPECT_EQ(dims((*r)[1]), std::make_pair(1280, 640));
  // The file of frame 2 exists, but its single channel gives no WebP.
  EXPECT_FALSE((*r)[2]);
  EXPECT_FALSE((*r)[3]);
  ASSERT_TRUE((*r)[4]);
  EXPECT_EQ(dims((*r)[4]), std::make_pair(300, 200));
  EXPECT_FALSE((*r)[5]);
  EXPECT_TRUE(ts::read_thumbs_webp_batch(nullptr, "d", "c", {})->empty());
}

TEST_F(Cloud, StoreCloudFramesWritesAndIndexes) {
  const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb", c = "cccccccccccccccc";
  std::string w = ts::detail::b64_encode(webp_of(1280, 720));
  std::string small = ts::detail::b64_encode(webp_of(64, 36, 4));
  std::vector<ts::CloudFrameIn> frames{
      frame("Card/A.mov", a, 0, w, ojson::parse(R"({"z":1,"a":2})")),
      frame("Card/A.mov", a, 2, small),
      frame("/abs/A.mov", a, 1, small),
      frame("Card/A.mov", a, -1, small),
      frame("Card/B.mov", b, 1, small),  // frame 0 missing: no entry
      frame("Card/C.mov", c, 0, "!!notbase64"),
      frame("Card/C.mov", c, 1, ts::detail::b64_encode("RIFF\x10\0\0\0WEBPVP8 garbage")),
  };
  testing::internal::CaptureStdout();
  auto r = ts::store_cloud_frames(nullptr, "drive-1", "cap-1", std::string("2025-03-01T00:00:00Z"),
                                  std::string("scan-1"), frames);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // Written are A frames 0 and 2 and B frame 1; skipped are the absolute path and frame -1; failed
  // are the two undecodable C frames.
  EXPECT_EQ(json(*r).dump(), R"({"written":3,"skipped":2,"failed":2})");
  EXPECT_NE(log.find("[thumbstore] dropped 1 cloud frame(s) whose tree_path is absolute (e.g. /abs/A.mov)"),
            std::string::npos)
      << log;
  fs::path f = ts::capture_dir(root(), "drive-1", "cap-1");
  auto jpg = imageio::decode(slurp(f / (a + "_0.jpg")));
  ASSERT_TRUE(jpg.ok());
  EXPECT_EQ(jpg->width, 1280u);
  auto idx = **ts::read_capture_index_strict(f);
  EXPECT_EQ(idx.version, 2u);
  EXPECT_EQ(idx.scan_id, std::optional<std::string>("scan-1"));
  // Frames count without a gap from 0. A has frames 0 and 2 on disk, so its count stops at 1.
  EXPECT_EQ(idx.frames_per_clip, 1u);
  ASSERT_EQ(idx.clips.size(), 1u);
  EXPECT_EQ(idx.clips[0].key, a);
  EXPECT_EQ(idx.clips[0].frames, 1u);
  EXPECT_EQ(idx.clips[0].meta.dump(), R"({"z":1,"a":2})");

  // Again with the missing frame: present frames are skipped but still indexed; the
  // capture's own fields stay; frames never go down and metadata is kept.
  std::vector<ts::CloudFrameIn> more{frame("Card/A.mov", a, 0, w, ojson::parse(R"({"other":true})")),
                                     frame("Card/A.mov", a, 1, small), frame("Card/B.mov", b, 0, small)};
  auto r2 = ts::store_cloud_frames(nullptr, "drive-1", "cap-1", std::nullopt, std::nullopt, more);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(json(*r2).dump(), R"({"written":2,"skipped":1,"failed":0})");
  idx = **ts::read_capture_index_strict(f);
  EXPECT_EQ(idx.scan_id, std::optional<std::string>("scan-1"));
  EXPECT_EQ(idx.captured_at, std::optional<std::string>("2025-03-01T00:00:00Z"));
  // Frame 1 closes A's gap, so 0, 1 and 2 count as 3, while B now has 0 and 1. The capture takes
  // the larger count.
  EXPECT_EQ(idx.frames_per_clip, 3u);
  ASSERT_EQ(idx.clips.size(), 2u);
  EXPECT_EQ(idx.clips[0].frames, 3u);
  EXPECT_EQ(idx.clips[0].meta.dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(idx.clips[1].frames, 2u);
}

TEST_F(Cloud, OversizedDownloadsAreRefusedBeforeDecoding) {
  // The four extra characters are one base64 group, and A belongs to the alphabet, so no bad
  // character is involved.
  std::string huge(ts::kMaxCloudBase64 + 4, 'A');
  // A WebP wider than the cap.
  std::string wide = ts::detail::b64_encode(webp_of(ts::kMaxCloudEdge + 8, 4));
  auto r = ts::store_cloud_frames(nullptr, "d", "c", std::nullopt, std::nullopt,
                                  {frame("p", "aaaaaaaaaaaaaaaa", 0, huge), frame("p", "aaaaaaaaaaaaaaaa", 0, wide)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failed, 2u);
  // Both inputs use the same key and frame, so one path covers them both.
  EXPECT_FALSE(fs::exists(ts::capture_dir(root(), "d", "c") / "aaaaaaaaaaaaaaaa_0.jpg"));
}

// Stills reach the disk before the index is read. When the index can't be parsed, the JPEG stays,
// but its frame is reported as failed because no entry points to it.
TEST_F(Cloud, AnUnreadableIndexCountsWrittenFramesAsFailed) {
  fs::path f = ts::capture_dir(marked_root(), "d", "c");
  write_file(f / "index.json", "{broken");
  auto r = ts::store_cloud_frames(nullptr, "d", "c", std::nullopt, std::nullopt,
                                  {frame("p", "aaaaaaaaaaaaaaaa", 0, ts::detail::b64_encode(webp_of(8, 8)))});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json(*r).dump(), R"({"written":0,"skipped":0,"failed":1})");
  EXPECT_TRUE(fs::exists(f / "aaaaaaaaaaaaaaaa_0.jpg"));
  // The broken index is left as it was, not replaced by one that lists just the new clip.
  EXPECT_EQ(slurp(f / "index.json"), "{broken");
}

// Each thread adds six clips with keys of its own, such as fifteen letters a and a digit. If two
// imports read the same index and wrote in turn, the later one would drop the other's clips and
// the total would fall below 18.
TEST_F(Cloud, ConcurrentImportsIntoOneCaptureLoseNoClip) {
  std::string w = ts::detail::b64_encode(webp_of(32, 18));
  auto import = [&](char c) {
    std::vector<ts::CloudFrameIn> frames;
    for (int i = 0; i < 6; ++i) {
      std::string key = std::string(15, c) + static_cast<char>('0' + i);
      frames.push_back(frame("Card/" + key + ".mov", key, 0, w));
    }
    auto r = ts::store_cloud_frames(nullptr, "d", "c", std::nullopt, std::nullopt, frames);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->written, 6u);
  };
  std::thread a(import, 'a'), b(import, 'b'), c(import, 'c');
  a.join();
  b.join();
  c.join();
  auto idx = **ts::read_capture_index_strict(ts::capture_dir(root(), "d", "c"));
  EXPECT_EQ(idx.clips.size(), 18u);
}
