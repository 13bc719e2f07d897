/*
 * Gets one still picture out of a media file by letting an outside program write an image into a
 * private scratch folder and decoding that image. ffmpeg_still_image seeks to a fraction of the
 * clip and runs ffmpeg; quicklook_still_image finds the desktop thumbnailer registered for the
 * file's MIME type and runs that. Both refuse a missing source, create the folder, spawn, wait
 * under a time limit and finish in decode_picture_file. The ScratchDir object owns the folder and
 * its destructor deletes it, so it has to live until decoding is done.
 */
#include "thumbnail/grab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "bridges/imageio.hpp"
#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "thumbnail/ffprobe_meta.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/tools.hpp"

namespace fc::thumbnail {
namespace fs = std::filesystem;

namespace scratch {
// One counter for the process: concurrent grabs never share a folder.
std::atomic<uint64_t> SEQ{0};
}  // namespace scratch

namespace {

// Limits both the frame grab and the bit-depth probe, each run on its own.
constexpr double kFfmpegSeconds = 20;
constexpr double kPreviewSeconds = 8;
constexpr const char* kNoPreview = "QuickLook produced no preview for this format";

bool path_exists(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  return ::stat(p.c_str(), &st) == 0;
}

// A clip path that is not absolute counts as missing.
bool source_missing(const std::string& path) { return path.empty() || path.front() != '/' || !path_exists(path); }

std::string three_decimals(double v) { return metatext::fixed(v, 3); }

std::string shortest_float(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the defaults in data_dirs apply to it too.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// $XDG_DATA_HOME, then $XDG_DATA_DIRS (defaults as the base-directory rules give them).
std::vector<fs::path> data_dirs() {
  // The order matters: mime_type_of and thumbnailer_for stop at the first folder that answers, so
  // a user's own entries override the system's.
  std::vector<fs::path> out;
  if (auto h = env("XDG_DATA_HOME")) out.emplace_back(*h);
  else if (auto home = env("HOME")) out.push_back(fs::path(*home) / ".local/share");
  for (const auto& d : split_search_list(env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share")))
    out.emplace_back(d);
  return out;
}

// The sixteen-bit probe: more than 8 bits per sample in the first video stream.
bool wants_sixteen(const std::string& path) {
  auto probe = find_tool("ffprobe");
  if (!probe) return false;
  auto r = output_with_timeout_why({*probe, "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                    "stream=bits_per_raw_sample,pix_fmt", "-of", "json", "file:" + path},
                                   kFfmpegSeconds, "ffprobe bit-depth");
  if (!r.ok) return false;
  auto doc = parse_json(r.out);
  if (!doc || !doc->is_object() || !doc->contains("streams")) return false;
  const json& streams = (*doc)["streams"];
  if (!streams.is_array() || streams.empty()) return false;
  const json& st = streams[0];
  if (st.contains("bits_per_raw_sample") && st["bits_per_raw_sample"].is_string()) {
    auto n = metatext::parse_uint<uint8_t>(st["bits_per_raw_sample"].get<std::string>());
    // A usable sample depth settles it, so "8" returns false without a look at the pixel format;
    // "0" or unreadable text falls through to the format name.
    if (n && *n >= 1) return *n > 8;
  }
  if (st.contains("pix_fmt") && st["pix_fmt"].is_string()) {
    const std::string pf = st["pix_fmt"].get<std::string>();
    for (const char* d : {"p16", "p14", "p12", "p10"})
      if (pf.find(d) != std::string::npos) return true;
  }
  return false;
}

// The last two lines of the trimmed text, joined by " | ".
std::string last_two_lines(const std::string& text) {
  std::string_view t = metatext::trim(text);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    lines.push_back(t.substr(start, end - start));
    start = end + 1;
  }
  // The loop stores one empty line even for empty text, so emptiness is tested on the text itself.
  // For "a\nb\nc" the result is "b | c".
  if (t.empty()) return "";
  size_t from = lines.size() > 2 ? lines.size() - 2 : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type keeps c >> 4 within 0..15 for bytes above 127. A space becomes %20, and
  // slashes stay so the path keeps its shape.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Splits a desktop-entry Exec value into arguments (double quotes group, backslash escapes).
std::vector<std::string> split_exec(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // A backslash escapes only inside quotes; outside them it is an ordinary character.
      if (c == '\\' && i + 1 < line.size()) cur += line[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      // Marking the argument as begun at the opening quote lets an empty pair of quotes yield an
      // empty argument instead of vanishing.
      quoted = in_arg = true;
    } else if (c == ' ' || c == '\t') {
      if (in_arg) out.push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(cur);
  return out;
}

}  // namespace

// ---- scratch folders ----

Result<ScratchDir> ScratchDir::make() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The error is ignored here because the mkdir below reports a folder that cannot be used.
  fs::create_directories(tmp, ec);
  for (int tries = 0; tries < 10000; ++tries) {
    uint64_t n = scratch::SEQ.fetch_add(1);
    fs::path p = tmp / ("fc_thumb_" + std::to_string(::getpid()) + "_" + std::to_string(n));
    // mkdir both tests and claims the name in one step. A folder left by an earlier process with
    // the same id gives EEXIST and the next number is tried; any other error ends the search at
    // once.
    if (::mkdir(p.c_str(), 0700) == 0) return ScratchDir(p);
    if (errno != EEXIST) return err("scratch dir: " + os_error_text(errno));
  }
  return err("scratch dir: " + os_error_text(EEXIST));
}

ScratchDir::~ScratchDir() {
  // An empty path means this object owns no folder and has nothing to delete.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failed removal instead of throwing, which would end the program
  // from a destructor.
  fs::remove_all(path_, ec);
}

Result<ScratchDir> scratch_dir() { return ScratchDir::make(); }

std::optional<fs::path> first_file_in(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<fs::path> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    fs::path p = folder / name;
    // lstat does not follow links, so a symbolic link is passed over just like a subfolder.
    // readdir promises no order, so with several files it is not fixed which one is returned.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      found = p;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// ---- ffmpeg ----

std::string video_filter(uint32_t long_edge, Anamorphic mode, const GrabOptions& options, float factor) {
  // The quotes keep the comma inside min() from ending the filter. The de-squeeze goes in front of
  // this step, so the cap acts on the widened picture. With 512, the tag and Auto the whole text
  // is setparams=colorspace=bt709,scale=iw*sar:ih,scale='min(iw,512)':-1.
  std::string base = "scale='min(iw," + std::to_string(long_edge) + ")':-1";
  std::string out;
  if (options.bt709_tag) out += "setparams=colorspace=bt709,";
  if (mode == Anamorphic::Auto) out += "scale=iw*sar:ih,";
  else if (mode == Anamorphic::Factor || mode == Anamorphic::Fill) out += "scale=iw*" + shortest_float(factor) + ":ih,";
  return out + base;
}

Result<Picture> decode_picture_file(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes.ok()) return err("decode failed: " + bytes.error());
  std::string ext = extension_of(file.string());
  // Sixteen-bit PNG has its own route because the general one below ends in 8-bit samples.
  if (ext == "png" && imageio::png_bit_depth(*bytes) == 16) {
    auto deep = imageio::decode_png16(*bytes);
    if (!deep.ok()) return err("decode failed: " + deep.error());
    Picture p;
    p.width = deep->width;
    p.height = deep->height;
    p.sixteen_bit = true;
    p.rgb16 = std::move(deep->px);
    return p;
  }
  // The extension picks the decoder's format; one not listed is passed on as Unknown.
  imageio::Format as = imageio::Format::Unknown;
  if (ext == "png") as = imageio::Format::Png;
  else if (ext == "jpg" || ext == "jpeg") as = imageio::Format::Jpeg;
  else if (ext == "tif" || ext == "tiff") as = imageio::Format::Tiff;
  else if (ext == "webp") as = imageio::Format::Webp;
  else if (ext == "gif") as = imageio::Format::Gif;
  else if (ext == "bmp") as = imageio::Format::Bmp;
  else if (ext == "heic" || ext == "heif") as = imageio::Format::Heif;
  auto img = imageio::decode(*bytes, as);
  if (!img.ok()) return err("decode failed: " + img.error());
  imageio::Image rgb = imageio::to_rgb(*img);
  Picture p;
  p.width = rgb.width;
  p.height = rgb.height;
  p.rgb8 = std::move(rgb.px);
  return p;
}

Result<Picture> ffmpeg_still_image(const std::string& path, uint32_t long_edge, bool sixteen_bit, Anamorphic mode,
                                   double fraction, float factor) {
  if (source_missing(path)) return err("file not found");
  auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return err("ffmpeg not available");
  // The extra ffprobe run happens only when the caller asked for sixteen bits; an 8-bit source, or
  // a failed probe, then still gives an 8-bit still.
  bool deep = sixteen_bit && wants_sixteen(path);

  GrabOptions opts;
  double seek = 0;
  if (auto meta = ffprobe_meta(path)) {
    // Untagged clips of 720 lines or more are labelled BT.709 ahead of the scaling; a clip that
    // names its colour space is left alone.
    opts.bt709_tag = !meta->colorSpace && meta->height && *meta->height > 719;
    // A fraction of 0.5 in a 12 s clip seeks to 6 s. Without a known duration the grab starts at
    // 0.
    if (meta->durationS) seek = std::max(fraction * *meta->durationS, 0.0);
  }
  // std::max hands a NaN in its first argument straight through, so NaN and infinity are caught
  // here before they reach the command line.
  if (!std::isfinite(seek)) seek = 0;

  auto dir = scratch_dir();
  if (!dir.ok()) return err(dir.error());
  fs::path out = dir->path() / "still.png";
  fs::path err_file = dir->path() / "ff.stderr";
  // Error text goes to a file, so there is no pipe to drain while waiting and the text can be read
  // once the child is done.
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);

  // -ss stands before -i so that ffmpeg seeks in the input rather than decoding and discarding
  // everything up to that point. -update 1 lets it write a single image to a name without a
  // sequence pattern.
  std::vector<std::string> argv = {*ffmpeg,
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-ss",
                                   three_decimals(seek),
                                   "-i",
                                   "file:" + path,
                                   "-frames:v",
                                   "1",
                                   "-update",
                                   "1",
                                   "-vf",
                                   video_filter(long_edge, mode, opts, factor),
                                   "-pix_fmt",
                                   deep ? "rgb48le" : "rgb24",
                                   out.string()};
  SpawnOptions so;
  so.err_fd = err_fd;
  auto child = spawn_child(argv, so);
  if (err_fd >= 0) ::close(err_fd);
  if (!child.ok()) return err("ffmpeg failed to run: " + child.error());
  Status waited = wait_with_timeout(*child, kFfmpegSeconds, "ffmpeg");
  if (!waited.ok()) return err(waited.error());
  // The presence of the picture decides success here; without it the last lines of ffmpeg's error
  // text become the message.
  if (!path_exists(out)) {
    auto text = read_file(err_file);
    std::string tail = text.ok() ? last_two_lines(utf8_lossy(*text)) : "";
    if (tail.empty()) return err("ffmpeg produced no frame");
    return err("ffmpeg produced no frame: " + tail);
  }
  return decode_picture_file(out);
}

// ---- desktop previews ----

std::optional<std::string> mime_type_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string lname = ascii_lower(name);
  int best_weight = -1;
  size_t best_len = 0;
  std::optional<std::string> best;
  for (const auto& dir : data_dirs()) {
    std::ifstream in(dir / "mime" / "globs2");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line reads weight:type:glob with optional flags after a third colon.
      // "50:video/mp4:*.mp4" gives weight 50, type video/mp4 and glob *.mp4; lines with fewer than
      // two colons are skipped.
      auto c1 = line.find(':');
      auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      auto c3 = line.find(':', c2 + 1);
      std::string glob = line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
      bool case_sensitive = c3 != std::string::npos && line.find("cs", c3) != std::string::npos;
      int weight = std::atoi(line.substr(0, c1).c_str());
      bool match = case_sensitive ? ::fnmatch(glob.c_str(), name.c_str(), 0) == 0
                                  : ::fnmatch(ascii_lower(glob).c_str(), lname.c_str(), 0) == 0;
      if (!match) continue;
      // The highest weight wins and a tie goes to the longer glob, so at equal weight "*.tar.gz"
      // beats "*.gz". On a full tie the earlier line stays.
      if (weight > best_weight || (weight == best_weight && glob.size() > best_len)) {
        best_weight = weight;
        best_len = glob.size();
        best = line.substr(c1 + 1, c2 - c1 - 1);
      }
    }
    if (best) break;  // the first folder that knows the name decides
  }
  return best;
}

std::optional<std::vector<std::string>> thumbnailer_for(const std::string& mime) {
  for (const auto& dir : data_dirs()) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "thumbnailers", ec))
      if (e.path().extension() == ".thumbnailer") entries.push_back(e.path());
    // Directory order is unspecified; sorting makes the choice between two thumbnailers for one
    // type repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& file : entries) {
      std::ifstream in(file);
      std::string line, exec, try_exec, types;
      bool section = false;
      while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
          // Keys count only inside this group, so an Exec line under another heading is ignored.
          section = line == "[Thumbnailer Entry]";
          continue;
        }
        if (!section) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // trim returns a view into a temporary, so the text is copied into a string before that
        // temporary goes away.
        std::string key(metatext::trim(line.substr(0, eq))), value(metatext::trim(line.substr(eq + 1)));
        if (key == "Exec") exec = value;
        else if (key == "TryExec") try_exec = value;
        else if (key == "MimeType") types = value;
      }
      bool listed = false;
      size_t start = 0;
      while (start < types.size()) {
        size_t end = types.find(';', start);
        if (end == std::string::npos) end = types.size();
        // Whole entries are compared: "video/mp4" does not match a listed "video/mp4v-es".
        if (types.compare(start, end - start, mime) == 0 && end - start == mime.size()) listed = true;
        start = end + 1;
      }
      if (!listed || exec.empty()) continue;
      // An entry whose TryExec program is not installed is passed over, and the search goes on to
      // the next file or folder.
      if (!try_exec.empty() && !find_on_path(try_exec)) continue;
      auto argv = split_exec(exec);
      if (!argv.empty()) return argv;
    }
  }
  return std::nullopt;
}

Result<Picture> quicklook_still_image(const std::string& path, uint32_t size) {
  if (source_missing(path)) return err("file not found");
  auto dir = scratch_dir();
  if (!dir.ok()) return err(dir.error());
  auto mime = mime_type_of(path);
  auto cmd = mime ? thumbnailer_for(*mime) : std::nullopt;
  if (!cmd) return err(kNoPreview);
  fs::path out = dir->path() / "preview.png";
  std::vector<std::string> argv;
  // Codes are replaced after the line was split, so a path with spaces stays one argument. "%s"
  // with size 512 becomes "512", "%%" a single percent sign, an unknown code disappears, and a
  // lone percent at the end is kept.
  for (const auto& a : *cmd) {
    std::string arg;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '%' || i + 1 >= a.size()) {
        arg += a[i];
        continue;
      }
      char f = a[++i];
      if (f == 'i') arg += path;
      else if (f == 'u') arg += file_uri(path);
      else if (f == 'o') arg += out.string();
      else if (f == 's') arg += std::to_string(size);
      else if (f == '%') arg += '%';
    }
    argv.push_back(arg);
  }
  auto child = spawn_child(argv);
  if (!child.ok()) return err("qlmanage failed to run: " + child.error());
  Status waited = wait_with_timeout(*child, kPreviewSeconds, "QuickLook");
  if (!waited.ok()) return err(waited.error());
  // Takes whichever regular file the thumbnailer left in the folder, so a name other than
  // preview.png also works; its extension then selects the decoder.
  auto file = first_file_in(dir->path());
  if (!file) return err(kNoPreview);
  return decode_picture_file(*file);
}

}  // namespace fc::thumbnail
