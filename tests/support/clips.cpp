/*
 * Makes small media files from ffmpeg recipes and keeps them in one temporary folder, where an
 * existing file serves as the cache entry. clip() looks a name up, builds the command line, runs
 * ffmpeg and answers the path; a recipe may build on another clip, which is then made first. A
 * failed run must leave no file behind, or later calls would take it for a finished clip. The
 * small file helpers are shared with other tests.
 */
#include "support/clips.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/process.hpp"
#include "support/tempdir.hpp"

namespace fc::test {
namespace {

// ffmpeg arguments after "-y" for each clip; "<h264>" stands for h264.mp4's path.
const std::map<std::string, std::vector<std::string>>& recipes() {
  // Built on the first call and kept, so the reference and iterators into it stay valid.
  static const std::map<std::string, std::vector<std::string>> r = {
      {"h264.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=24:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "12"}},
      {"rot90.mp4", {"-i", "<h264>", "-c", "copy", "-metadata:s:v:0", "rotate=90"}},
      {"sar2.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-vf", "setsar=2", "-c:v", "libx264", "-pix_fmt",
        "yuv420p"}},
      {"sar43.mov",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=24000/1001:d=1", "-vf", "setsar=4/3", "-c:v", "libx264", "-pix_fmt",
        "yuv420p", "-timecode", "01:02:03:04", "-metadata", "location=+48.8577+002.2950+035.000/", "-metadata",
        "make=Apple", "-metadata", "model=iPhone 15 Pro"}},
      {"prores.mov",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "prores", "-profile:v", "2", "-timecode",
        "10:00:00:00"}},
      {"prores.mxf",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "prores", "-profile:v", "2", "-timecode",
        "01:00:00:00"}},
      {"h264.mxf",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-timecode",
        "02:00:00:00"}},
      {"hevc8.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
        "log-level=error"}},
      {"hevc10.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libx265", "-pix_fmt", "yuv420p10le",
        "-x265-params", "log-level=error"}},
      {"audio2.mov", {"-f",       "lavfi",   "-i",   "testsrc2=s=160x120:r=25:d=1",
                      "-f",       "lavfi",   "-i",   "sine=f=440:d=1,aformat=channel_layouts=stereo",
                      "-f",       "lavfi",   "-i",   "sine=f=880:d=1,aformat=channel_layouts=stereo",
                      "-map",     "0:v",     "-map", "1:a",
                      "-map",     "2:a",     "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"still.png", {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"}},
      {"still.jpg", {"-f", "lavfi", "-i", "testsrc2=s=80x60", "-frames:v", "1"}},
      {"still.tif", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"}},
      {"audio.m4a", {"-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "aac"}},
      {"short03.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
  };
  return r;
}

// Recursive because clip() calls itself for h264.mp4 while it already holds the lock.
std::recursive_mutex g_mu;

}  // namespace

std::string clips_dir() {
  // Created at the first call and kept until the program ends, so paths handed out earlier stay
  // good for every test.
  static TempDir dir;
  return dir.str();
}

std::string slurp_file(const std::string& path) {
  // A file that can't be opened puts nothing into the string stream, which gives "".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // The owner's execute right is what lets the script be started by its path.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string clip(const std::string& name) {
  std::lock_guard lk(g_mu);
  std::string out = clips_dir() + "/" + name;
  if (std::filesystem::exists(out)) return out;
  if (name == "truncated.mp4") {
    // The whole clip is made first if need be. The unnamed stream closes at the end of its
    // statement, so the 4096 bytes are written out before the path is answered.
    std::string full = clip("h264.mp4");
    std::string bytes = slurp_file(full);
    std::ofstream(out, std::ios::binary) << bytes.substr(0, 4096);
    return out;
  }
  auto it = recipes().find(name);
  if (it == recipes().end()) {
    // ADD_FAILURE, unlike ASSERT, can be used in a function that returns a value; the test goes on
    // with "".
    ADD_FAILURE() << "no recipe for clip " << name;
    return "";
  }
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  for (const auto& a : it->second) {
    // Only an argument that is exactly the placeholder is replaced: rot90.mp4 thus gets "-i"
    // followed by the path of h264.mp4.
    if (a == "<h264>") {
      argv.push_back(clip("h264.mp4"));
    } else {
      argv.push_back(a);
    }
  }
  // ffmpeg applies options to the file named after them, so the output comes last.
  argv.push_back(out);
  ProcessOptions o;
  // Bounds a hung ffmpeg, which would otherwise hold the lock and block the other callers.
  o.deadline = std::chrono::seconds(60);
  auto r = run_process(argv, o);
  if (!r.ok() || r->exit_code != 0) {
    ADD_FAILURE() << "ffmpeg could not make " << name << ": " << (r.ok() ? r->err : r.error());
    // ffmpeg may have written part of the file before it failed.
    std::filesystem::remove(out);
    return "";
  }
  return out;
}

}  // namespace fc::test
