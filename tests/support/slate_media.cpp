/*
 * Makes the test media by running external programs and keeps each result under a name in one
 * temporary folder, so a later call with the same arguments returns the existing file. slate_clip
 * builds on the picture from slate_board_png. A failed program marks the running test as failed
 * and the caller gets "".
 */
#include "support/slate_media.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/process.hpp"
#include "support/tempdir.hpp"

namespace fc::test {
namespace {

// Recursive because slate_clip holds it while calling slate_board_png, which locks it again; a
// plain mutex would deadlock there.
std::recursive_mutex g_mu;

const std::string& dir() {
  static TempDir d;
  static const std::string s = d.str();
  return s;
}

// ADD_FAILURE does not stop the test, so callers must check the result.
bool run(const std::vector<std::string>& argv, const std::string& what) {
  ProcessOptions o;
  o.deadline = std::chrono::seconds(120);
  auto r = run_process(argv, o);
  if (!r.ok() || r->exit_code != 0) {
    ADD_FAILURE() << what << " failed: " << (r.ok() ? r->err : r.error());
    return false;
  }
  return true;
}

// Prints 2.0 as "2" and 2.5 as "2.5", which keeps file names short.
std::string fmt_num(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

}  // namespace

// The box drawn here must agree with kBoardBox: 120/960 is 0.125 and 340/540 is about 0.63.
std::string slate_board_png() {
  std::lock_guard lock(g_mu);
  const std::string out = dir() + "/board.png";
  if (std::filesystem::exists(out)) return out;
  const std::string qr = dir() + "/qr.png";
  if (!run({"qrencode", "-s", "6", "-m", "1", "-o", qr, "SCENE 12A TAKE 3 ROLL A001"}, "qrencode")) return "";
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::vector<std::pair<std::string, int>> rows = {{"PROD FENNEL", 115}, {"ROLL A001", 170},   {"SCENE 12A", 225},
                                                         {"TAKE 3", 280},      {"01:02:03:04", 335}, {"12/05/24", 390}};
  // Board: x 120..600, y 100..440.
  std::string filter = "[0:v]drawbox=x=120:y=100:w=480:h=340:color=black:t=fill";
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string tf = dir() + "/line" + std::to_string(i) + ".txt";
    // Passing the text in a file spares escaping the colons of the timecode for the filter. The
    // temporary stream closes at the end of the statement, before ffmpeg reads the file.
    std::ofstream(tf) << rows[i].first;
    filter += ",drawtext=fontfile=" + std::string(font) + ":textfile=" + tf +
              ":fontcolor=white:fontsize=34:x=150:y=" + std::to_string(rows[i].second);
  }
  filter += "[b];[b][1:v]overlay=780:170";
  if (!run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x808080:s=960x540",
            "-i", qr, "-filter_complex", filter, "-frames:v", "1", out},
           "ffmpeg board"))
    return "";
  return out;
}

std::string slate_clip(double seconds, double from, double to, bool fill, const std::string& ext) {
  std::lock_guard lock(g_mu);
  // The name holds all the arguments, as it is the key for reuse.
  const std::string name =
      "slate_" + fmt_num(seconds) + "_" + fmt_num(from) + "_" + fmt_num(to) + (fill ? "_fill" : "") + "." + ext;
  const std::string out = dir() + "/" + name;
  if (std::filesystem::exists(out)) return out;
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",
                                   "error",  "-y",           "-f",
                                   "lavfi",  "-i",           "testsrc2=s=960x540:r=10:d=" + fmt_num(seconds)};
  if (fill) {
    std::string board = slate_board_png();
    if (board.empty()) return "";
    // The crop repeats the board's box. The looped picture has no end of its own, so -t sets the
    // length.
    argv.insert(argv.end(), {"-loop", "1", "-i", board, "-filter_complex",
                             "[1:v]crop=480:340:120:100,scale=960:540,format=yuv420p[v]", "-map", "[v]", "-t",
                             fmt_num(seconds), "-r", "10"});
  } else if (to > from) {
    std::string board = slate_board_png();
    if (board.empty()) return "";
    // shortest=1 ends the clip with the test pattern, since the looped board would go on forever.
    argv.insert(argv.end(),
                {"-loop", "1", "-i", board, "-filter_complex",
                 "[0:v][1:v]overlay=0:0:shortest=1:enable='between(t," + fmt_num(from) + "," + fmt_num(to) + ")'[v]",
                 "-map", "[v]"});
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", out});
  if (!run(argv, "ffmpeg slate clip")) return "";
  return out;
}

}  // namespace fc::test
