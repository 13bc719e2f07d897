// The video bridge over libav, on clips made by ffmpeg: facts, exact frames, the two caches
// and a file that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "bridges/av.hpp"
#include "camera/avframe.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "support/clips.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fc;
using fc::test::clip;

namespace {

std::optional<FCAvInfo> info_of(const std::string& p) {
  FCAvInfo i{};
  if (!fc_av_info(p.c_str(), &i)) return std::nullopt;
  return i;
}

double mean_diff(const std::vector<uint8_t>& a, const std::string& b) {
  double d = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d += std::abs(int(a[i]) - int(uint8_t(b[i])));
  return d / double(a.size());
}

}  // namespace

TEST(AvBridge, FactsFollowRotationAndPixelAspect) {
  auto plain = info_of(clip("h264.mp4"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 320);
  EXPECT_EQ(plain->height, 240);
  EXPECT_NEAR(plain->frame_rate, 24.0, 1e-9);
  EXPECT_NEAR(plain->duration, 2.0, 0.05);
  EXPECT_EQ(plain->aspect_h, 1);
  EXPECT_EQ(plain->aspect_v, 1);

  auto rot = info_of(clip("rot90.mp4"));
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->width, 240);
  EXPECT_EQ(rot->height, 320);

  auto sar = avframe::info(clip("sar2.mp4"));
  ASSERT_TRUE(sar);
  EXPECT_FLOAT_EQ(sar->pixel_aspect, 2.0f);
  auto sar43 = avframe::info(clip("sar43.mov"));
  ASSERT_TRUE(sar43);
  EXPECT_NEAR(sar43->pixel_aspect, 4.0f / 3.0f, 1e-6);
  EXPECT_NEAR(sar43->fps, 24000.0 / 1001.0, 1e-9);

  EXPECT_FALSE(info_of(clip("audio.m4a")));
  EXPECT_FALSE(avframe::info(clip("audio.m4a")));
  EXPECT_FALSE(avframe::info(clip("truncated.mp4")));
  EXPECT_FALSE(avframe::info(std::string("/no/such\0file.mp4", 17)));
  EXPECT_FALSE(avframe::info("/no/such/file.mp4"));
  FCAvInfo i{};
  EXPECT_EQ(fc_av_info(nullptr, &i), 0);
  EXPECT_EQ(fc_av_info(clip("h264.mp4").c_str(), nullptr), 0);
}

TEST(AvBridge, AnExactFrameMatchesFfmpegsFrameAtThatTime) {
  std::string p = clip("h264.mp4");
  auto f = avframe::frame_image(p, 0, 1.0, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 320u);
  EXPECT_EQ(f->height, 240u);
  EXPECT_NEAR(f->actual_time, 1.0, 1e-6);
  auto ff = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "1", "-i", p, "-frames:v",
                         "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  ASSERT_TRUE(ff.ok());
  ASSERT_EQ(ff->out.size(), f->rgb.size());
  EXPECT_LT(mean_diff(f->rgb, ff->out), 2.0);
  // A frame from another time differs plainly (testsrc2 moves), so the comparison means something.
  auto other = avframe::frame_image(p, 0, 0.5, 0);
  ASSERT_TRUE(other);
  EXPECT_GT(mean_diff(other->rgb, ff->out), 5.0);

  // Between frames: the first frame at or after the time. Past the end: the last frame.
  auto mid = avframe::frame_image(p, 0, 1.01, 0);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(mid->actual_time, 25.0 / 24.0, 1e-6);
  auto end = avframe::frame_image(p, 0, 60.0, 0);
  ASSERT_TRUE(end);
  EXPECT_NEAR(end->actual_time, 47.0 / 24.0, 1e-6);
  auto neg = avframe::frame_image(p, 0, -3.0, 0);
  ASSERT_TRUE(neg);
  EXPECT_NEAR(neg->actual_time, 0.0, 1e-9);
}

TEST(AvBridge, FramesAreUprightAndBoundedByTheMaximumEdge) {
  auto rot = avframe::frame_image(clip("rot90.mp4"), 0, 0.5, 0);
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->width, 240u);
  EXPECT_EQ(rot->height, 320u);
  // Turned the way ffmpeg turns it for display.
  auto ff = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0.5", "-i",
                         clip("rot90.mp4"), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  ASSERT_TRUE(ff.ok());
  ASSERT_EQ(ff->out.size(), rot->rgb.size());
  EXPECT_LT(mean_diff(rot->rgb, ff->out), 3.0);
  auto plain = avframe::frame_image(clip("h264.mp4"), 0, 0.5, 0);
  ASSERT_TRUE(plain);
  EXPECT_GT(mean_diff(std::vector<uint8_t>(plain->rgb.begin(), plain->rgb.begin() + 240 * 320 * 3), ff->out), 5.0);

  auto small = avframe::frame_image(clip("rot90.mp4"), 100, 0.5, 0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->height, 100u);
  EXPECT_EQ(small->width, 75u);
  EXPECT_EQ(small->rgb.size(), size_t(75) * 100 * 3);
  EXPECT_FALSE(avframe::frame_image(clip("audio.m4a"), 0, 0, 0));
}

TEST(AvBridge, CachesKeepFourEntriesLeastRecentlyUsedFirst) {
  fc_av_purge();
  test::TempDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "AB");
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    std::string p = (dir / (i < 3 ? "A" : "AB") / ("c" + std::to_string(i) + ".mp4")).string();
    fs::create_hard_link(clip("sar2.mp4"), p);
    paths.push_back(p);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(info_of(paths[i]));
  ASSERT_TRUE(info_of(paths[0]));  // a hit moves the entry to the end
  ASSERT_TRUE(info_of(paths[4]));  // the fifth evicts the least recently used (paths[1])
  EXPECT_EQ(av::cached_assets(), (std::vector<std::string>{paths[2], paths[3], paths[0], paths[4]}));

  // One asset, two generators for two edges.
  fc_av_purge();
  ASSERT_TRUE(avframe::frame_image(paths[0], 64, 0, 0));
  ASSERT_TRUE(avframe::frame_image(paths[0], 32, 0, 0));
  EXPECT_EQ(av::cached_assets(), (std::vector<std::string>{paths[0]}));
  EXPECT_EQ(av::cached_generators(), (std::vector<std::string>{paths[0] + "|64", paths[0] + "|32"}));

  // A file's path drops its asset and keeps its generators.
  fc_av_purge_prefix(paths[0].c_str());
  EXPECT_TRUE(av::cached_assets().empty());
  EXPECT_EQ(av::cached_generators().size(), 2u);
  // The generators still work after their asset was dropped.
  ASSERT_TRUE(avframe::frame_image(paths[0], 64, 0.2, 0));

  // A folder, with or without a final slash, drops both; a sibling sharing the name's start stays.
  for (std::string folder : {(dir / "A").string(), (dir / "A").string() + "/"}) {
    fc_av_purge();
    ASSERT_TRUE(avframe::frame_image(paths[1], 64, 0, 0));
    ASSERT_TRUE(avframe::frame_image(paths[3], 64, 0, 0));
    fc_av_purge_prefix(folder.c_str());
    EXPECT_EQ(av::cached_assets(), (std::vector<std::string>{paths[3]})) << folder;
    EXPECT_EQ(av::cached_generators(), (std::vector<std::string>{paths[3] + "|64"})) << folder;
  }
  fc_av_purge_prefix(nullptr);
  fc_av_purge_prefix("");
  EXPECT_EQ(av::cached_assets().size(), 1u);

  // Closing a file drops its asset and its generators of every edge, and nothing of a file
  // whose name only starts with the closed one's name and a "|".
  std::string piped = paths[0] + "|64";
  fs::create_hard_link(clip("sar2.mp4"), piped);
  fc_av_purge();
  ASSERT_TRUE(avframe::frame_image(paths[0], 64, 0, 0));
  ASSERT_TRUE(avframe::frame_image(paths[0], 32, 0, 0));
  ASSERT_TRUE(avframe::frame_image(piped, 16, 0, 0));
  fc_av_close(paths[0].c_str());
  EXPECT_EQ(av::cached_assets(), (std::vector<std::string>{piped}));
  EXPECT_EQ(av::cached_generators(), (std::vector<std::string>{piped + "|16"}));
  fc_av_close(nullptr);
  fc_av_close("");
  EXPECT_EQ(av::cached_assets().size(), 1u);
  ASSERT_TRUE(avframe::frame_image(paths[0], 64, 0, 0));  // opened afresh
  fc_av_purge();
  EXPECT_TRUE(av::cached_assets().empty());
  EXPECT_TRUE(av::cached_generators().empty());
}

TEST(AvBridge, AFileThatNeverAnswersTimesOutAndIsOpenedAfreshNextTime) {
  test::TempDir dir;
  log::set_stdout(false);
  log::install(dir / "logs");
  av::set_wait_limit(std::chrono::milliseconds(300));
  (void)fc_av_take_timeouts();
  std::string fifo = (dir / "dead.mov").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(avframe::info(fifo));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(fc_av_take_timeouts(), 1);
  EXPECT_EQ(fc_av_take_timeouts(), 0);
  for (const auto& k : av::cached_assets()) EXPECT_NE(k, fifo);
  auto logged = read_file(dir / "logs" / log::kFileName);
  ASSERT_TRUE(logged.ok());
  EXPECT_NE(logged->find("[fennelcrag] fc_av_info: asset not loaded after 0s, abandoned (1 this run): " + fifo),
            std::string::npos)
      << *logged;

  // The stuck worker finishes late once the other end opens and closes; it frees what it
  // holds on its own.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  ::close(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The next request opens the path anew: now a real clip stands there.
  fs::remove(fifo);
  fs::copy_file(clip("sar2.mp4"), fifo);
  av::set_wait_limit(std::chrono::seconds(20));
  EXPECT_TRUE(avframe::info(fifo));
  EXPECT_EQ(fc_av_take_timeouts(), 0);

  // A frame request on a dead file counts too.
  av::set_wait_limit(std::chrono::milliseconds(300));
  std::string fifo2 = (dir / "dead2.mov").string();
  ASSERT_EQ(::mkfifo(fifo2.c_str(), 0600), 0);
  EXPECT_FALSE(avframe::frame_image(fifo2, 64, 0, 0));
  EXPECT_EQ(fc_av_take_timeouts(), 1);
  for (const auto& k : av::cached_generators()) EXPECT_NE(k, fifo2 + "|64");
  int w2 = ::open(fifo2.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w2, 0);
  ::close(w2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  av::set_wait_limit(std::chrono::seconds(20));
  log::install(std::nullopt);
  log::set_stdout(true);
}

TEST(AvFrame, IdlePurgeIsDueTwoMinutesAfterTheLastUse) {
  EXPECT_FALSE(avframe::idle_purge_due(1000, 0));
  EXPECT_FALSE(avframe::idle_purge_due(100, 1 + 100 - 119 + 118));
  EXPECT_TRUE(avframe::idle_purge_due(220, 101));  // last use at 100 s, now 220 s
  EXPECT_FALSE(avframe::idle_purge_due(219, 101));
  EXPECT_FALSE(avframe::idle_purge_due(5, 101));  // clock behind the touch: not idle
}
