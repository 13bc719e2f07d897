/*
 * Covers the life of a capture's index.json: parsing and writing its exact text, locking,
 * behaviour on a full disk, and merging new clips into it. An update is a read, a change and a
 * whole-file write, so writers must hold the index lock around all three steps. Readers tell an
 * absent index, which is a success without a value, from an unreadable one, which is an error.
 * Merging also touches the stills beside the index, because a clip whose key changed loses the
 * files of its old key.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "store_env.hpp"
#include "support/small_tmpfs.hpp"

using namespace fc;
using namespace fc::test;
namespace ts = fc::thumbstore;

class Index : public StoreTest {
 protected:
  // Path of the capture under test. capture_dir only computes it; it doesn't create the directory.
  fs::path folder;
  void SetUp() override {
    // The base fixture is set up first, since folder is built from its root().
    StoreTest::SetUp();
    folder = ts::capture_dir(root(), "drive-1", "cap/1");
  }
  std::string fixture() { return slurp(fs::path(FC_TEST_DIR) / "fixtures/thumbstore/index_v2.json"); }
};

// The comparison is on text, not on values, so key order, number format and explicit nulls all
// have to survive parsing and writing.
TEST_F(Index, StoredFormRoundTripsByteForByte) {
  std::string text = fixture();
  auto idx = ts::parse_capture_index(text);
  ASSERT_TRUE(idx.ok()) << idx.error();
  EXPECT_EQ(*ts::serialize_capture_index(*idx), text);
  ASSERT_TRUE(ts::write_capture_index(folder, *idx).ok());
  EXPECT_EQ(slurp(folder / "index.json"), text);
  auto back = ts::read_capture_index_strict(folder);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->clips[0].meta.dump(), idx->clips[0].meta.dump());
  // The score is held as a float, so it is compared with 0.8f and not with the double 0.8.
  EXPECT_FLOAT_EQ((*back)->clips[0].slate->score, 0.8f);
  EXPECT_EQ((*back)->clips[1].origin, std::optional<std::string>("neofinder"));
}

// The four top-level keys given here are required; what is left out falls back to empty, false or
// zero.
TEST_F(Index, DefaultsAndRequiredKeys) {
  auto min = ts::parse_capture_index(R"({"version":2,"driveId":"d","framesPerClip":1,"clips":[
      {"path":"p","key":"k","frames":0}]})");
  ASSERT_TRUE(min.ok()) << min.error();
  EXPECT_EQ(min->capture_id, "");
  EXPECT_FALSE(min->scan_id || min->captured_at || min->partial || min->slate_detected || min->started_by_replace);
  EXPECT_TRUE(min->luts.empty());
  EXPECT_EQ(min->clips[0].slate_detector, 0u);
  EXPECT_EQ(min->clips[0].fmt, 0u);
  // Missing values are written in two ways: origin is left out, while size, mtime and meta appear
  // as null.
  EXPECT_EQ(ts::serialize_capture_index(*min)->find("origin"), std::string::npos);
  EXPECT_NE(ts::serialize_capture_index(*min)->find(R"("size":null,"mtime":null,"meta":null)"), std::string::npos);

  // Each text breaks one rule. The first four lack a top-level key, then come a clip without
  // frames and a slate without its score, a repeated driveId, which many JSON parsers accept
  // silently, and a negative version.
  const char* bad[] = {
      R"({"driveId":"d","framesPerClip":1,"clips":[]})",
      R"({"version":2,"framesPerClip":1,"clips":[]})",
      R"({"version":2,"driveId":"d","clips":[]})",
      R"({"version":2,"driveId":"d","framesPerClip":1})",
      R"({"version":2,"driveId":"d","framesPerClip":1,"clips":[{"path":"p","key":"k"}]})",
      R"({"version":2,"driveId":"d","framesPerClip":1,"clips":[{"path":"p","key":"k","frames":1,
          "slate":{"fraction":0.1,"cropped":false}}]})",
      R"({"version":2,"driveId":"d","driveId":"e","framesPerClip":1,"clips":[]})",
      R"({"version":-2,"driveId":"d","framesPerClip":1,"clips":[]})",
  };
  for (const char* t : bad) {
    write_file(folder / "index.json", t);
    auto r = ts::read_capture_index_strict(folder);
    ASSERT_FALSE(r.ok()) << t;
    // rfind with position 0 matches only at the start, so the message must open with the path of
    // the bad file.
    EXPECT_EQ(r.error().rfind("couldn't parse " + (folder / "index.json").string() + ": ", 0), 0u) << r.error();
  }
  fs::remove(folder / "index.json");
  auto none = ts::read_capture_index_strict(folder);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// The clip entry lacks its required keys and stands before the fields wanted, so the head reader
// has to pass over it. The strict reader rejects the same file.
TEST_F(Index, HeadSkipsTheClips) {
  write_file(folder / "index.json",
             R"({"clips":[{"broken":true}],"capturedAt":"2025-01-01T00:00:00Z","partial":true,"version":2})");
  auto h = ts::read_capture_head(folder);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->partial);
  EXPECT_EQ(h->captured_at, std::optional<std::string>("2025-01-01T00:00:00Z"));
  EXPECT_FALSE(ts::read_capture_index_strict(folder).ok());
}

TEST_F(Index, ConcurrentWritersUnderTheLockLoseNoUpdate) {
  // The writers assert that an index exists, so an empty one is stored before they start.
  ASSERT_TRUE(ts::write_capture_index(folder, index_of("drive-1", "cap_1", {})).ok());
  constexpr int kPerThread = 40;
  auto writer = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // The lock spans both read and write. With the write alone locked, two threads could add to
      // the same old list and the later write would drop the other's clip, leaving fewer than 3 *
      // 40 = 120.
      ts::with_index_lock(folder, [&] {
        auto idx = ts::read_capture_index_strict(folder);
        ASSERT_TRUE(idx.ok() && idx->has_value());
        (*idx)->clips.push_back(clip("p" + std::to_string(t) + "-" + std::to_string(i), "k", 1));
        ASSERT_TRUE(ts::write_capture_index(folder, **idx).ok());
      });
    }
  };
  std::thread a(writer, 0), b(writer, 1), c(writer, 2);
  a.join();
  b.join();
  c.join();
  auto idx = ts::read_capture_index_strict(folder);
  ASSERT_TRUE(idx.ok() && idx->has_value());
  EXPECT_EQ((*idx)->clips.size(), 3u * kPerThread);
  // Finished writes leave no temporary file behind.
  for (auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), "index.json");
}

TEST_F(Index, FailedWritesKeepTheOldIndexAndFramesAndNoTemporaryFile) {
  fs::path mnt = tmp / "small";
  // A real 64 KiB file system makes writes run out of space. Where it can't be mounted, the test
  // is skipped.
  fc::test::SmallTmpfs small_fs(mnt, "64k");
  if (!small_fs.mounted()) GTEST_SKIP() << small_fs.why;
  fs::path f = mnt / "d" / "c";
  auto small = index_of("d", "c", {clip("a", "k", 1)});
  ASSERT_TRUE(ts::write_capture_index(f, small).ok());
  std::string good = slurp(f / "index.json");
  auto big = small;
  // 2000 paths of more than 40 characters come to over 80000 bytes, above the 65536 available even
  // before the other fields.
  for (int i = 0; i < 2000; ++i) big.clips.push_back(clip(std::string(40, 'x') + std::to_string(i), "k", 1));
  auto s = ts::write_capture_index(f, big);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("No space left"), std::string::npos) << s.error();
  // The old index must survive whole, so a failed write can't have cut it short first.
  EXPECT_EQ(slurp(f / "index.json"), good);
  for (auto& e : fs::directory_iterator(f)) EXPECT_EQ(e.path().filename(), "index.json");

  // A frame rewritten on the full disk keeps its earlier bytes.
  ASSERT_TRUE(ts::write_frame(f, "k", 0, "first frame").ok());
  EXPECT_FALSE(ts::write_frame(f, "k", 0, std::string(200 * 1024, 'x')).ok());
  EXPECT_EQ(slurp(f / "k_0.jpg"), "first frame");
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(f)) ++n;
  // The two files are index.json and k_0.jpg; the failed frame write leaves no partial file.
  EXPECT_EQ(n, 2u);
}

TEST_F(Index, MergeReplacesChangedClipsAndCarriesState) {
  // Existing: clip A (key a1, 2 frames, slate, probed by 2, poster) and clip B.
  auto a = clip("Card/A.mov", "a1", 2);
  a.slate = ts::SlateEntry{0.25, 0.9f, true};
  a.slate_probed = true;
  a.slate_detector = 2;
  a.poster_fraction = 0.4;
  auto b = clip("Card/B.mov", "b1", 1);
  ASSERT_TRUE(ts::write_capture_index(folder, index_of("drive-1", "cap_1", {a, b})).ok());
  // The set includes both high-res kinds and the slate of a1, a name that starts with a1 but fits
  // no still, and a file unrelated to the store.
  for (const char* n : {"a1_0.jpg", "a1_1.jpg", "a1_1_hi.heic", "a1_0_hi.jpg", "a1_slate.jpg", "b1_0.jpg",
                        "a1_1_extra.jpg", "notes.txt"})
    write_file(folder / n, "x");
  auto idx0 = **ts::read_capture_index_strict(folder);
  idx0.luts = {"a"};
  ASSERT_TRUE(ts::write_capture_index(folder, idx0).ok());

  // Same key: state is carried over, no file removed.
  auto same = ts::merge_into_capture(folder, {clip("Card/A.mov", "a1", 3)}, {"b", "a", "b"}, false);
  ASSERT_TRUE(same.ok()) << same.error();
  ASSERT_EQ(same->clips.size(), 2u);
  // The merged entry goes to the end, so B moves to position 0 and A is read at position 1 from
  // here on.
  EXPECT_EQ(same->clips[0].key, "b1");
  EXPECT_EQ(same->clips[1].slate->fraction, 0.25);
  EXPECT_TRUE(same->clips[1].slate_probed);
  EXPECT_EQ(same->clips[1].slate_detector, 2u);
  EXPECT_EQ(same->clips[1].poster_fraction, std::optional<double>(0.4));
  EXPECT_EQ(same->luts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(folder / "a1_1.jpg"));

  // Key only: the old entry stays beside the new one.
  auto ko = ts::merge_into_capture(folder, {clip("Card/A.mov", "a2", 1)}, {}, true);
  // The three entries are B, the old A under a1 and the new A under a2. With matching by key only,
  // a shared path replaces nothing, so the stills of a1 stay.
  ASSERT_TRUE(ko.ok());
  EXPECT_EQ(ko->clips.size(), 3u);
  EXPECT_TRUE(fs::exists(folder / "a1_0.jpg"));

  // Changed clip (same path, new key): every present still of the old key goes, whatever
  // "frames" said, and nothing of it is carried; other files stay.
  auto changed = ts::merge_into_capture(folder, {clip("Card/A.mov", "a2", 1)}, {}, false);
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->clips.size(), 2u);
  EXPECT_FALSE(changed->clips[1].slate);
  EXPECT_FALSE(changed->clips[1].poster_fraction);
  for (const char* n : {"a1_0.jpg", "a1_1.jpg", "a1_1_hi.heic", "a1_0_hi.jpg", "a1_slate.jpg"})
    EXPECT_FALSE(fs::exists(folder / n)) << n;
  for (const char* n : {"b1_0.jpg", "a1_1_extra.jpg", "notes.txt"}) EXPECT_TRUE(fs::exists(folder / n)) << n;
  ASSERT_TRUE(changed->head);

  // No index: the entries and looks as given.
  fs::path empty = ts::capture_dir(root(), "drive-1", "fresh");
  auto fresh = ts::merge_into_capture(empty, {clip("x", "k", 1)}, {"b", "b"}, false);
  ASSERT_TRUE(fresh.ok());
  // The head comes from an existing index, so here there is none. The repeated look also stays,
  // since duplicates are dropped only when joining a stored list.
  EXPECT_FALSE(fresh->head);
  EXPECT_EQ(fresh->luts, (std::vector<std::string>{"b", "b"}));

  // An unreadable index fails the merge and removes nothing.
  write_file(folder / "index.json", "{");
  // B's key changes here, which would normally remove b1's stills; the error has to come before
  // any deletion.
  EXPECT_FALSE(ts::merge_into_capture(folder, {clip("Card/B.mov", "b2", 1)}, {}, false).ok());
  EXPECT_TRUE(fs::exists(folder / "b1_0.jpg"));
}

TEST_F(Index, PostersContiguousFramesAndPosterCommand) {
  for (const char* n : {"k_0.jpg", "k_1.jpg", "k_3.jpg"}) write_file(folder / n, "x");
  // Counting stops at the first gap: 0 and 1 exist, 2 doesn't, so the result is 2 although k_3.jpg
  // is there.
  EXPECT_EQ(ts::contiguous_frames(folder, "k"), 2u);
  EXPECT_EQ(ts::contiguous_frames(folder, "other"), 0u);

  EXPECT_EQ(ts::set_clip_poster(folder, "k", 0.3).error(), "capture index missing");
  // Two clips share the key k. The poster below goes to the first of them and leaves the second
  // untouched.
  ASSERT_TRUE(ts::write_capture_index(folder, index_of("d", "c", {clip("a", "k", 1), clip("b", "k", 1)})).ok());
  EXPECT_EQ(ts::set_clip_poster(folder, "zz", 0.3).error(), "clip not in capture");
  // The fraction is stored as given: 1.7 isn't limited to 1.
  ASSERT_TRUE(ts::set_clip_poster(folder, "k", 1.7).ok());
  auto idx = *ts::read_capture_index_strict(folder);
  EXPECT_EQ((*idx).clips[0].poster_fraction, std::optional<double>(1.7));
  EXPECT_FALSE((*idx).clips[1].poster_fraction);

  std::vector<ts::ClipEntry> next{clip("a", "k", 1), clip("c", "j", 1)};
  // The clip known from the old index regains its poster in the new list; the new clip stays
  // without one.
  ts::carry_posters(&*idx, next);
  EXPECT_EQ(next[0].poster_fraction, std::optional<double>(1.7));
  EXPECT_FALSE(next[1].poster_fraction);
}
