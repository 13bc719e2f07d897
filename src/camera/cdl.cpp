/*
 * Reads a colour decision from a CDL text, applies it to RGB samples and looks for CDL files near
 * a clip. load reads the file and passes its text to parse, which cuts out elements with tag_text
 * and starts from the identity, so whatever the text leaves out changes nothing. Both image
 * functions share one template that differs only in sample type and full-scale value. The command
 * at the end checks the path policy before it searches.
 */
#include "camera/cdl.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "commands/command.hpp"
#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "common/log.hpp"
#include "pathpolicy/path_policy.hpp"

namespace fc::cdl {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoValues = "no SOPNode or SatNode values found \xE2\x80\x94 is this an ASC CDL file?";
constexpr const char* kBadPower = "power must be greater than zero (ASC CDL v1.2)";

// Works on samples scaled to 0..1 by d, in the order slope, offset, power, saturation. With slope
// 1.2, offset 0.1 and the rest at identity, an 8-bit 128 becomes 0.502, then 0.702, and is stored
// as 179. The clamp to 0 before pow matters because a negative base with a fractional power gives
// NaN.
template <class T>
void apply(T* px, size_t count, const Cdl& c, float d) {
  const bool sat = std::fabs(c.saturation - 1.0f) > 1.1920929e-7f;
  for (size_t i = 0; i + 3 <= count; i += 3) {
    float v[3];
    for (int k = 0; k < 3; ++k)
      v[k] = std::pow(std::max(static_cast<float>(px[i + k]) / d * c.slope[k] + c.offset[k], 0.0f), c.power[k]);
    if (sat) {
      // The weights add up to 1, so greys keep their value at any saturation. Pure red at
      // saturation 0.5 has luma 0.2126 and becomes about 0.606, 0.106, 0.106.
      float luma = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
      for (float& x : v) x = luma + c.saturation * (x - luma);
    }
    // Clamping has to come before the cast, since converting a float outside the range of T is
    // undefined.
    for (int k = 0; k < 3; ++k) {
      float x = v[k];
      if (!(x >= 0.0f)) x = 0.0f;  // also NaN
      if (x > 1.0f) x = 1.0f;
      px[i + k] = static_cast<T>(std::round(x * d));
    }
  }
}

// Looks only at the part after the last dot, in any case, so "grade.v2.CDL" matches; a name whose
// only dot is its first character does not.
bool has_cdl_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!fc::valid_utf8(ext)) return false;
  ext = fc::ascii_lower(ext);
  return ext == "cdl" || ext == "ccc";
}

}  // namespace

// The opening tag is searched without its closing bracket so that attributes are allowed. The
// result is a view into the given text and lives no longer than that text.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view element) {
  std::string open = "<" + std::string(element);
  size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  size_t gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  size_t start = gt + 1;
  std::string close = "</" + std::string(element) + ">";
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<Cdl> parse(std::string_view text, std::string* problem) {
  Cdl c;
  bool found = false;
  if (auto sop = tag_text(text, "SOPNode")) {
    struct Part {
      const char* name;
      std::array<float, 3>* dst;
    } parts[] = {{"Slope", &c.slope}, {"Offset", &c.offset}, {"Power", &c.power}};
    for (auto& p : parts) {
      auto t = tag_text(*sop, p.name);
      if (!t) continue;
      std::vector<float> nums;
      for (auto tok : metatext::split_ws(*t))
        if (auto f = metatext::parse_f32(tok)) nums.push_back(*f);
      // A part without exactly three readable numbers keeps its identity values; one usable part
      // or a saturation is enough for success.
      if (nums.size() == 3) {
        *p.dst = {nums[0], nums[1], nums[2]};
        found = true;
      }
    }
  }
  if (auto sat = tag_text(text, "SatNode")) {
    if (auto s = tag_text(*sat, "Saturation")) {
      if (auto f = metatext::parse_f32(metatext::trim(*s))) {
        c.saturation = *f;
        found = true;
      }
    }
  }
  if (!found) {
    if (problem) *problem = kNoValues;
    return std::nullopt;
  }
  for (float p : c.power) {
    // Written as a negation so that a NaN power is refused too.
    if (!(p > 0)) {
      if (problem) *problem = kBadPower;
      return std::nullopt;
    }
  }
  return c;
}

std::optional<Cdl> load(const std::optional<std::string>& path) {
  if (!path || metatext::trim(*path).empty()) return std::nullopt;
  auto text = fc::read_regular_file(*path, kMaxCdlBytes);
  if (!text || !fc::valid_utf8(*text)) return std::nullopt;
  std::string problem;
  auto c = parse(*text, &problem);
  if (!c) log::warn("desktop_lib::cdl", "[cdl] " + *path + ": " + problem);
  return c;
}

void apply_rgb8(Rgb8Image& img, const Cdl& cdl) {
  if (cdl == Cdl{}) return;
  apply(img.data.data(), img.data.size(), cdl, 255.0f);
}

Rgb16Image apply_rgb16(const Rgb16Image& img, const Cdl& cdl) {
  Rgb16Image out = img;
  if (cdl == Cdl{}) return out;
  apply(out.data.data(), out.data.size(), cdl, 65535.0f);
  return out;
}

std::vector<std::string> find_cdl_files(const std::string& clip_path) {
  std::vector<std::string> out;
  fs::path clip(clip_path);
  std::vector<fs::path> folders;
  if (clip.has_parent_path() && clip.parent_path() != clip) {
    fs::path dir = clip.parent_path();
    folders.push_back(dir);
    // The parent of the root is the root itself, so the comparison keeps it from being listed
    // twice.
    if (dir.has_parent_path() && dir.parent_path() != dir) folders.push_back(dir.parent_path());
  }
  for (const auto& dir : folders) {
    // Checked between folders only: 25 matches beside the clip are all returned, and the parent is
    // then skipped.
    if (out.size() >= 20) break;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Names starting with "._" are macOS side files that repeat the real file's extension
      // without its content.
      if (name.rfind("._", 0) == 0 || !has_cdl_extension(name)) continue;
      out.push_back(fc::utf8_lossy((dir / name).string()));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

app::CommandResult find_cdl_files_cmd(const app::Call& c) {
  std::string clip = c.arg<std::string>("clipPath");
  json arr = json::array();
  // Only clips on a mounted volume or in the home folder are looked beside; any other path
  // lists nothing.
  if (!pathpolicy::assert_allowed(clip, true)) return arr;
  for (auto& p : find_cdl_files(clip)) arr.push_back(p);
  return arr;
}

}  // namespace

FC_COMMANDS({{"find_cdl_files", find_cdl_files_cmd, app::kBackground}});

}  // namespace fc::cdl
