/*
 * Scores how much the text in a picture looks like a film slate and works out where the board is.
 * The vision bridge's answers are parsed into text lines and rectangles; score rates each line
 * with line_points, gathers the lines around the strongest one and returns their total with their
 * common box. That box can then be matched to a detected rectangle with choose_board, enlarged
 * with refine_region or turned into a crop with board_crop_box. Boxes are fractions of the
 * picture, 0 to 1, with y growing downwards.
 */
#include "slate/slate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "bridges/vision.hpp"
#include "common/utf8.hpp"

namespace fc::slate {

namespace {

struct Keyword {
  std::string_view word;
  int points;
};
// Words must be in capitals, because line_points compares them with the upper-cased line.
constexpr std::array<Keyword, 17> kKeywords{{{"SCENE", 8},
                                             {"TAKE", 8},
                                             {"SLATE", 8},
                                             {"ROLL", 6},
                                             {"PROD", 6},
                                             {"DIRECTOR", 6},
                                             {"CINEMATOGRAPHER", 6},
                                             {"CAMROLL", 6},
                                             {"SNDROLL", 6},
                                             {"FPS", 6},
                                             {"MOS", 5},
                                             {"CAMERA", 4},
                                             {"DATE", 3},
                                             {"SOUND", 3},
                                             {"LENS", 3},
                                             {"EDITOR", 3},
                                             {"SYNC", 3}}};
// Compared as text, not as numbers: "24" matches and "24.0" does not.
constexpr std::array<std::string_view, 12> kFrameRates{"24",  "25",    "30",    "48",    "50",    "60",
                                                       "120", "23.98", "29.97", "47.95", "59.94", "23.976"};
// Characters that may stand in a misread row of digits; line_points tolerates one character from
// outside this set.
constexpr std::string_view kConfusion = "0123456789BEDOASHFCLIU";
constexpr std::string_view kTrim = "\"'(),.:;!#|[]{}*";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alnum(char c) { return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z'); }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The pieces are views into `s`, which must outlive them. Runs of white space give no empty
// pieces.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unlike split_ws this keeps empty pieces: "1::2" split at ":" gives "1", "" and "2". The pattern
// tests rely on that to refuse doubled separators.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Takes "1:02:03:04" and "01:02:03.04A". Only the digit counts are tested, not the ranges.
bool is_timecode(std::string_view w) {
  while (!w.empty() && std::string_view(" *AB").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  auto parts = split_any(w, ":.");
  if (parts.size() != 4) return false;
  if (parts[0].size() < 1 || parts[0].size() > 2 || !all_digits(parts[0])) return false;
  for (size_t i = 1; i < 4; ++i)
    if (parts[i].size() != 2 || !all_digits(parts[i])) return false;
  return true;
}

// "10203045" passes, as 20, 30 and 45 are below 60; "10206045" fails at 60. The first pair is not
// checked. The word must stand alone on its line, since eight digits beside other words say
// little.
bool is_run_together_timecode(std::string_view w, size_t nwords) {
  if (nwords != 1 || w.size() != 8 || !all_digits(w)) return false;
  for (size_t i = 2; i < 8; i += 2)
    if ((w[i] - '0') * 10 + (w[i + 1] - '0') >= 60) return false;
  return true;
}

// "A001C002" passes: a capital, a run of three digits, then letters or digits. The letter O counts
// in the run, but one real digit is required, so "MOO" fails.
bool is_roll(std::string_view w) {
  if (w.size() < 3 || w.size() > 8 || !is_upper(w[0])) return false;
  size_t i = 1;
  bool digit = false;
  while (i < w.size() && (is_digit(w[i]) || w[i] == 'O')) digit |= is_digit(w[i++]);
  size_t run = i - 1;
  if (run < 2 || run > 4 || !digit) return false;
  for (; i < w.size(); ++i)
    if (!is_alnum(w[i])) return false;
  return true;
}

// Takes "12-3-2024" by the length of its parts alone; "2024-03-12" fails because the first part
// may have two digits at most.
bool is_date(std::string_view w) {
  auto parts = split_any(w, "-./");
  if (parts.size() != 3) return false;
  for (const auto& p : parts)
    if (!all_digits(p)) return false;
  return parts[0].size() <= 2 && parts[1].size() <= 2 && parts[2].size() <= 4;
}

// Two or three digits and a letter from A to H, such as "12A" or "101B".
bool is_scene_number(std::string_view w) {
  if (w.size() < 3 || w.size() > 4) return false;
  char last = w.back();
  return last >= 'A' && last <= 'H' && all_digits(w.substr(0, w.size() - 1));
}

// Shared area divided by the area covered together: two boxes 2 wide and 1 high, shifted by 1,
// share 1 of 3, so 0.33. Empty boxes give 0 instead of a division by zero.
double iou(const Rect& a, const Rect& b) {
  double ix = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  double iy = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  double inter = ix * iy, uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0 ? inter / uni : 0;
}

Rect box_of(const TextLine& l) { return {l.x, l.y, l.w, l.h}; }

Rect union_of(const Rect& a, const Rect& b) {
  double l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  double r = std::max(a.x + a.w, b.x + b.w), bt = std::max(a.y + a.h, b.y + b.h);
  return {l, t, r - l, bt - t};
}

bool parse_double(std::string_view s, double& v) {
  s = trim_ascii(s);
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  v = std::strtod(t.c_str(), &end);
  // The whole text must be a number, so "1.5x" is refused, and so are "nan" and "inf", which
  // strtod() would accept.
  return end == t.c_str() + t.size() && std::isfinite(v);
}

}  // namespace

namespace ffi {

namespace {
// Takes ownership of `raw`: the text is copied out and the buffer goes back through the bridge's
// own free function.
std::optional<std::string> take(char* raw) {
  if (!raw) return std::nullopt;
  std::string out = utf8_lossy(raw);
  fc_vision_free(raw);
  return out;
}
}  // namespace

std::optional<std::string> vision_text(const std::string& path, int tiles, float min_height) {
  std::string p = utf8_lossy(path);
  // c_str() would end at the NUL and name a different file.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  return take(fc_vision_text(p.c_str(), tiles, min_height));
}

std::optional<std::string> vision_rects(const std::string& path) {
  std::string p = utf8_lossy(path);
  if (p.find('\0') != std::string::npos) return std::nullopt;
  return take(fc_vision_rects(p.c_str()));
}

}  // namespace ffi

std::vector<TextLine> parse_text_lines(const std::string& answer) {
  std::vector<TextLine> lines;
  for (std::string_view row : split_any(answer, "\n")) {
    std::vector<std::string_view> f;
    size_t start = 0;
    // Only the first five tabs separate fields (x, y, width, height, confidence); the text after
    // them may contain tabs itself.
    while (f.size() < 5) {
      size_t tab = row.find('\t', start);
      if (tab == std::string_view::npos) break;
      f.push_back(row.substr(start, tab - start));
      start = tab + 1;
    }
    if (f.size() < 5) continue;
    TextLine l;
    double c;
    if (!parse_double(f[0], l.x) || !parse_double(f[1], l.y) || !parse_double(f[2], l.w) || !parse_double(f[3], l.h) ||
        !parse_double(f[4], c))
      continue;
    l.confidence = static_cast<float>(c);
    l.text = std::string(trim_ascii(row.substr(start)));
    if (l.text.empty()) continue;
    lines.push_back(std::move(l));
  }
  // The surest reading comes first and is the one later duplicates are compared with; equal ones
  // keep the order of the answer.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TextLine& a, const TextLine& b) { return a.confidence > b.confidence; });
  std::vector<TextLine> kept;
  for (auto& l : lines) {
    std::string up = ascii_upper(l.text);
    bool matched = false;
    for (auto& k : kept) {
      std::string kup = ascii_upper(k.text);
      // "SCENE" and "SCENE 12" in overlapping boxes are taken as two readings of one line. The
      // longer replaces the shorter with its own box and confidence, so the result need not stay
      // sorted by confidence.
      bool prefix = up.starts_with(kup) || kup.starts_with(up);
      if (prefix && iou(box_of(l), box_of(k)) > 0.2) {
        if (l.text.size() > k.text.size()) k = l;
        matched = true;
        break;
      }
    }
    if (!matched) kept.push_back(std::move(l));
  }
  return kept;
}

// nullopt means the bridge gave no answer, while an empty list means it answered without a usable
// line.
std::optional<std::vector<TextLine>> text_lines(const std::string& path, int tiles) {
  auto answer = ffi::vision_text(path, tiles, 0.008f);
  if (!answer) return std::nullopt;
  return parse_text_lines(*answer);
}

std::vector<Rect> parse_rects(const std::string& answer) {
  std::vector<Rect> out;
  for (std::string_view row : split_any(answer, "\n")) {
    std::vector<double> nums;
    for (std::string_view f : split_any(row, "\t")) {
      double v;
      // Fields that are not numbers are skipped, and the first four numbers of the row make the
      // rectangle.
      if (parse_double(f, v)) nums.push_back(v);
    }
    if (nums.size() >= 4) out.push_back({nums[0], nums[1], nums[2], nums[3]});
  }
  return out;
}

std::vector<Rect> board_rects(const std::string& path) {
  auto answer = ffi::vision_rects(path);
  return answer ? parse_rects(*answer) : std::vector<Rect>{};
}

// `points` is the line's full worth; `pattern` is the share that comes from number patterns, which
// score wants to see before it gives its bonuses.
LinePoints line_points(const std::string& text, double aspect) {
  const std::string T = ascii_upper(trim_ascii(text));
  std::vector<std::string_view> W;
  for (std::string_view w : split_ws(T)) {
    while (!w.empty() && kTrim.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && kTrim.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    if (!w.empty()) W.push_back(w);
  }
  int k = 0;
  // A keyword counts once per line however often it occurs. "SCENE 12 TAKE 3" gets 16 points here
  // and none for its numbers.
  for (const auto& kw : kKeywords)
    if (std::find(W.begin(), W.end(), kw.word) != W.end()) k += kw.points;

  // A wide line may be a timecode or number read with mistakes. `S` keeps dots and colons; `C`
  // holds only the letters and digits.
  if (aspect >= 2.5) {
    std::string S, C;
    for (char c : T)
      if (is_alnum(c) || c == '.' || c == ':') {
        S += c;
        if (is_alnum(c)) C += c;
      }
    int outside = 0, digits = 0, digits_b = 0;
    bool non_digit = false;
    for (char c : C) {
      if (kConfusion.find(c) == std::string_view::npos) ++outside;
      if (is_digit(c)) ++digits;
      if (is_digit(c) || c == 'B') ++digits_b;
      if (!is_digit(c)) non_digit = true;
    }
    bool punct = S.find_first_of(".:") != std::string::npos;
    // "01:O2:B3:04" qualifies: eight characters, none foreign, six digits, seven with the B. Plain
    // digits without punctuation don't, so an ordinary long number earns nothing here.
    if (C.size() > 4 && outside < 2 && digits >= 2 && digits_b >= 4 && (non_digit || punct)) k += 8;
  }

  // A short line with a double quote and 2 to 12 letters in a row, such as a quoted title, gets 4
  // points. Lower-case letters count too, because T is upper-cased.
  if (T.size() >= 1 && T.size() <= 16 && T.find('"') != std::string::npos) {
    bool run_found = false;
    for (size_t i = 0; i < T.size();) {
      if (!is_upper(T[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < T.size() && is_upper(T[j])) ++j;
      if (j - i >= 2 && j - i <= 12) run_found = true;
      i = j;
    }
    if (run_found) k += 4;
  }

  int p = 0, q = 0;
  for (std::string_view w : W) {
    int pts = 0;
    bool pattern = true;
    // The first kind that matches decides the word's points, so the order of the tests matters.
    if (is_timecode(w)) pts = 14;
    else if (is_run_together_timecode(w, W.size())) pts = 10;
    else if (is_roll(w)) pts = 10;
    else if (is_date(w)) pts = 8;
    else if (std::find(kFrameRates.begin(), kFrameRates.end(), w) != kFrameRates.end()) pts = 10;
    else if (is_scene_number(w)) pts = 6;
    else if (W.size() == 1 && w.size() <= 3 && all_digits(w)) {
      // A lone short number is weak evidence, so it adds points but no pattern. "12" ends here,
      // while "24" was already taken as a frame rate.
      pts = 2;
      pattern = false;
    }
    p += pts;
    if (pattern) q += pts;
  }

  // Looks for a date written with spaces, only when no word scored by itself. "12 31 2019" gets 8
  // points; "25 13 2019" gets none, as neither 25 nor 13 can be a month.
  if (p == 0) {
    auto parts = split_ws(T);
    if (parts.size() == 3 && all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2]) &&
        parts[0].size() <= 2 && parts[1].size() <= 2 && (parts[2].size() == 2 || parts[2].size() == 4)) {
      int a = std::atoi(std::string(parts[0]).c_str()), b = std::atoi(std::string(parts[1]).c_str());
      if (a <= 31 && b <= 31 && (a <= 12 || b <= 12)) {
        p = 8;
        q += 8;
      }
    }
  }
  // Two timecodes make 28 but add only 24, so a page full of numbers can't outweigh everything
  // else. `pattern` is not capped.
  return {k + std::min(p, 24), q};
}

Score score(const std::vector<TextLine>& lines, double image_aspect) {
  const size_t n = lines.size();
  std::vector<LinePoints> pts(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const auto& l = lines[i];
    // Width and height are fractions of different sides, so the picture's aspect turns them into a
    // true ratio: 0.4 by 0.05 in a picture of aspect 1.5 gives 12. A line without height counts as
    // wide.
    double aspect = l.h > 0 ? l.w * image_aspect / l.h : 99;
    pts[i] = line_points(l.text, aspect);
    // An unsure reading keeps its points but can't help to unlock the bonuses below.
    if (l.confidence < 0.5f) pts[i].pattern = 0;
    if (pts[i].points >= 1) any = true;
  }
  // An empty list leaves here too, so the seed below is a valid index.
  if (!any) return {};
  size_t seed = 0;
  for (size_t i = 1; i < n; ++i)
    if (pts[i].points > pts[seed].points) seed = i;

  std::vector<size_t> cluster{seed};
  std::vector<bool> in(n, false);
  in[seed] = true;
  Rect box = box_of(lines[seed]);
  // Repeats until a pass adds nothing, because each new line enlarges the box and may bring lines
  // rejected earlier into reach. Lines without points join as well and stretch the box.
  for (bool added = true; added;) {
    added = false;
    double mean_h = 0;
    for (size_t i : cluster) mean_h += lines[i].h;
    mean_h /= static_cast<double>(cluster.size());
    // The reach follows the text size: a mean height of 0.03 gives 0.12, and 0.01 gives the floor
    // of 0.06.
    const double m = std::max(4 * mean_h, 0.06);
    for (size_t i = 0; i < n; ++i) {
      if (in[i]) continue;
      const auto& l = lines[i];
      if (l.x <= box.x + box.w + m && box.x <= l.x + l.w + m && l.y <= box.y + box.h + m && box.y <= l.y + l.h + m) {
        in[i] = true;
        cluster.push_back(i);
        box = union_of(box, box_of(l));
        added = true;
      }
    }
  }
  int64_t s = 0, t = 0;
  for (size_t i : cluster) {
    s += pts[i].points;
    t += pts[i].pattern;
  }
  // Counts separate short lines, as a board's fields are; boxes that overlap by more than half are
  // counted as one.
  std::vector<Rect> counted;
  for (size_t i : cluster) {
    if (trim_ascii(lines[i].text).size() >= 15) continue;
    Rect b = box_of(lines[i]);
    if (std::any_of(counted.begin(), counted.end(), [&](const Rect& c) { return iou(b, c) > 0.5; })) continue;
    counted.push_back(b);
  }
  const double area = box.w * box.h;
  // Many short fields in a small area are typical of a board. The bonuses add up: five lines in an
  // area of 0.12 give 18.
  if (t >= 6 && area > 0) {
    if (area < 0.25 && counted.size() >= 3) s += 10;
    if (area < 0.15 && counted.size() >= 5) s += 8;
  }
  return {static_cast<uint32_t>(std::max<int64_t>(s, 0)), box};
}

// Picks the smallest rectangle that covers at least 70% of the text box and is at most eight times
// its size. For a text area of 0.04 that means an overlap of 0.028 or more and an area up to 0.32.
std::optional<Rect> choose_board(const Rect& b, const std::vector<Rect>& rects) {
  const double ab = b.w * b.h;
  if (rects.empty() || ab <= 0) return std::nullopt;
  std::optional<Rect> best;
  for (const auto& r : rects) {
    double ow = std::min(r.x + r.w, b.x + b.w) - std::max(r.x, b.x);
    double oh = std::min(r.y + r.h, b.y + b.h) - std::max(r.y, b.y);
    // Tested before multiplying, since two negative overlaps would give a positive product.
    if (!(ow > 0 && oh > 0)) continue;
    if (ow * oh < 0.7 * ab) continue;
    double ar = r.w * r.h;
    if (ar > 8 * std::max(ab, 0.000001)) continue;
    if (!best || ar < best->w * best->h) best = r;
  }
  return best;
}

// Adds 60% of the size on each side: x 0.4 and width 0.1 become 0.34 and 0.22, limited to the
// picture.
Rect refine_region(const Rect& r) {
  double x = std::max(r.x - 0.6 * r.w, 0.0), w = std::min(r.w + 1.2 * r.w, 1 - x);
  double y = std::max(r.y - 0.6 * r.h, 0.0), h = std::min(r.h + 1.2 * r.h, 1 - y);
  // Keeps a narrow region at least 0.2 wide around its centre where the picture allows: x 0.47 and
  // width 0.11 become 0.425 and 0.2.
  if (w < 0.2) {
    x = std::max(x + w / 2 - 0.1, 0.0);
    w = std::min(1 - x, 0.2);
  }
  if (h < 0.2) {
    y = std::max(y + h / 2 - 0.1, 0.0);
    h = std::min(1 - y, 0.2);
  }
  double x2 = std::min(x, 1.0), right = std::min(std::max(x + w, 0.0), 1.0);
  double y2 = std::min(y, 1.0), bottom = std::min(std::max(y + h, 0.0), 1.0);
  return {x2, y2, right - x2, bottom - y2};
}

Rect board_crop_box(const Rect& text_box, const std::optional<Rect>& board) {
  Rect base = board ? union_of(text_box, *board) : text_box;
  // The margin above is larger than the one below. With a board, 0.3 of the height is added above
  // and 1.36 in total, leaving 0.06 below; from text alone it is 0.45 above and 0.15 below.
  const double pad = board ? 0.06 : 0.15, top_pad = board ? 0.3 : 0.45, hf = board ? 1.36 : 1.6;
  double left = base.x - pad * base.w, top = base.y - top_pad * base.h;
  double right = left + base.w * (1 + 2 * pad), bottom = top + hf * base.h;
  // std::clamp would pass NaN through, so a value that is not finite becomes 0. Clamping the edges
  // before subtracting keeps the crop inside the picture.
  auto c = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  left = c(left), top = c(top), right = c(right), bottom = c(bottom);
  return {left, top, right - left, bottom - top};
}

}  // namespace fc::slate
