/*
 * Parses .cube text into a table and maps colours through it. parse_cube collects keywords and
 * rows in one pass and checks the row count against the declared size only at the end, which gives
 * Lut::apply the table shape it indexes by. ColorMode::from_request picks the mode and source
 * encoding; apply then linearizes the input if asked, may convert primaries, scales it to the
 * domain and interpolates. The functions share no mutable state.
 */
#include "camera/lut.hpp"

#include <algorithm>
#include <cmath>

#include "common/meta_text.hpp"
#include "common/utf8.hpp"

namespace fc::lut {
namespace {

// The decimal text of a * b * c, exact for any 64-bit factors.
std::string product_text(uint64_t a, uint64_t b, uint64_t c) {
  // Starts at 1 and is multiplied by one factor at a time. It serves the row-count error message,
  // where the cube of a declared size may not fit in 64 bits.
  std::vector<uint32_t> digits{1};  // base 1e9, little end first
  for (uint64_t f : {a, b, c}) {
    // Multiply by f split into two base-1e9 limbs.
    uint64_t lo = f % 1'000'000'000ull, hi = f / 1'000'000'000ull;
    std::vector<uint64_t> acc(digits.size() + 3, 0);
    for (size_t i = 0; i < digits.size(); ++i) {
      acc[i] += digits[i] * lo;
      // hi can reach 18446744073, more than one base-1e9 limb holds, so it is split again here and
      // below.
      acc[i + 1] += digits[i] * (hi % 1'000'000'000ull);
      acc[i + 2] += digits[i] * (hi / 1'000'000'000ull);
      // Carrying after each digit brings the cells back under 1e9, so the next products, each
      // below 1e18, can be added without overflowing 64 bits.
      for (size_t k = i; k < acc.size() - 1; ++k) {
        acc[k + 1] += acc[k] / 1'000'000'000ull;
        acc[k] %= 1'000'000'000ull;
      }
    }
    while (acc.size() > 1 && acc.back() == 0) acc.pop_back();
    digits.assign(acc.begin(), acc.end());
  }
  std::string s = std::to_string(digits.back());
  for (size_t i = digits.size() - 1; i-- > 0;) {
    std::string part = std::to_string(digits[i]);
    // Lower limbs need their leading zeros: 2000 cubed is stored as {0, 8} and must print as
    // 8000000000.
    s += std::string(9 - part.size(), '0') + part;
  }
  return s;
}

std::optional<Rgb> parse_triple(const std::vector<std::string_view>& t, size_t from) {
  if (t.size() < from + 3) return std::nullopt;
  Rgb v{};
  for (size_t k = 0; k < 3; ++k) {
    auto f = metatext::parse_f32(t[from + k]);
    if (!f) return std::nullopt;
    v[k] = *f;
  }
  return v;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Lower-cases ASCII letters and drops everything but letters and digits, so "S-Log3 /
// S-Gamut3.Cine" becomes "slog3sgamut3cine" and matches. Names added to the lists below must
// already be in that reduced form.
SourceSpace source_space_from_str(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') n.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) n.push_back(c);
  }
  auto any = [&](std::initializer_list<const char*> names) {
    for (const char* x : names)
      if (n == x) return true;
    return false;
  };
  if (any({"srgb"})) return SourceSpace::Srgb;
  if (any({"rec709", "bt709", "gamma24", "rec70924"})) return SourceSpace::Rec709;
  if (any({"cineon", "cineonlog"})) return SourceSpace::Cineon;
  if (any({"slog3", "slog3sgamut3", "slog3sgamut3cine"})) return SourceSpace::SLog3;
  if (any({"logc", "logc3", "arrilogc", "arrilogc3", "logcei800"})) return SourceSpace::LogC3;
  if (any({"logc4", "arrilogc4", "logc4awg4"})) return SourceSpace::LogC4;
  if (any({"vlog", "panasonicvlog", "vloglgamut"})) return SourceSpace::VLog;
  if (any({"clog3", "canonlog3", "canonclog3"})) return SourceSpace::CanonLog3;
  if (any({"log3g10", "redlog3g10", "redwidegamutrgb"})) return SourceSpace::Log3G10;
  return SourceSpace::Linear;
}

// The piecewise curves use a straight line, or a mirrored logarithm for CanonLog3, near and below
// black, so their results can be negative. Lut::apply does not clamp until it scales to the
// domain.
float linearize_channel(SourceSpace space, float x) {
  switch (space) {
    case SourceSpace::Linear: return x;
    case SourceSpace::Srgb: return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
    // A negative base with a fractional exponent would give NaN, hence the floor at zero.
    case SourceSpace::Rec709: return std::pow(std::max(x, 0.0f), 2.4f);
    case SourceSpace::Cineon:
      // Code value 685 of 1023 maps to about 1 and code value 95 to about 0; anything darker is
      // held at 0.
      return std::max(std::pow(10.0f, (1023.0f * x - 685.0f) / 300.0f) - 0.010797751f, 0.0f) / 0.98920226f;
    case SourceSpace::SLog3:
      // Code value 420 of 1023 gives 0.18. The two branches meet at about 0.01125, so the
      // constants must be changed together.
      if (x >= 171.2102946929f / 1023.0f) return std::pow(10.0f, (1023.0f * x - 420.0f) / 261.5f) * 0.19000001f - 0.01f;
      return (1023.0f * x - 95.0f) * 0.01125f / 76.2102946929f;
    case SourceSpace::LogC3:
      if (x > 0.14965783f) return (std::pow(10.0f, (x - 0.385537f) / 0.24719f) - 0.052272f) / 5.555556f;
      return (x - 0.092809f) / 5.367655f;
    case SourceSpace::LogC4:
      if (x >= 0.0f) return (std::exp2((x - 0.092864126f) * 14.0f / 0.9071359f + 6.0f) - 64.0f) / 2231.8264f;
      return x * 0.11359722f - 0.018056994f;
    case SourceSpace::VLog:
      if (x >= 0.181f) return std::pow(10.0f, (x - 0.598206f) / 0.241514f) - 0.00873f;
      return (x - 0.125f) / 5.6f;
    case SourceSpace::CanonLog3:
      if (x < 0.097465473f) return -(std::pow(10.0f, (0.12783901f - x) / 0.36726845f) - 1.0f) / 14.98325f;
      if (x <= 0.15277891f) return (x - 0.12512219f) / 1.9754798f;
      return (std::pow(10.0f, (x - 0.12240537f) / 0.36726845f) - 1.0f) / 14.98325f;
    case SourceSpace::Log3G10:
      // An input of one third gives about 0.18, and both branches give -0.01 at zero.
      if (x >= 0.0f) return (std::pow(10.0f, x / 0.224282f) - 1.0f) / 155.975327f - 0.01f;
      return x / 15.1927f - 0.01f;
  }
  return x;
}

ColorMode ColorMode::from_request(std::string_view mode, const std::optional<std::string>& source_space) {
  std::string m = fc::ascii_lower(mode);
  ColorMode out;
  // An unrecognized mode returns Direct with its default Linear space, so source_space is ignored
  // in that case.
  if (m == "input-aware" || m == "input_aware") out.kind = Kind::InputAware;
  else if (m == "input-aware-rec709" || m == "input_aware_rec709") out.kind = Kind::InputAwareRec709;
  else return out;
  out.space = source_space ? source_space_from_str(*source_space) : SourceSpace::Linear;
  return out;
}

// The order matters: decoding comes first because the matrix expects linear values, and the domain
// is applied to the result of both. rows must hold size entries for 1D or size cubed for 3D, as
// parse_cube ensures; a Lut built by hand has to keep the same rule.
Rgb Lut::apply(Rgb in, const ColorMode& mode) const {
  Rgb v = in;
  if (mode.kind != ColorMode::Kind::Direct)
    for (auto& c : v) c = linearize_channel(mode.space, c);
  if (mode.kind == ColorMode::Kind::InputAwareRec709 &&
      (mode.space == SourceSpace::LogC3 || mode.space == SourceSpace::LogC4)) {
    // The copy is needed because each output channel mixes all three old values. Each matrix row
    // sums to about 1, so neutral greys keep their level. For other source spaces this mode acts
    // like InputAware.
    Rgb w = v;
    v[0] = 1.617523f * w[0] - 0.537287f * w[1] - 0.080237f * w[2];
    v[1] = -0.070573f * w[0] + 1.334613f * w[1] - 0.264040f * w[2];
    v[2] = -0.021102f * w[0] - 0.226954f * w[1] + 1.248056f * w[2];
  }
  // Without a usable table the colour is only clamped, after any decoding above has been applied.
  if (rows.empty() || size < 2)
    return {std::clamp(v[0], 0.f, 1.f), std::clamp(v[1], 0.f, 1.f), std::clamp(v[2], 0.f, 1.f)};
  const float nm1 = static_cast<float>(size - 1);
  size_t i0[3], i1[3];
  float f[3];
  for (int c = 0; c < 3; ++c) {
    float t = 0.0f;
    // An empty or inverted domain leaves t at 0, which selects the first entry and avoids a
    // division by zero.
    if (domain_max[c] > domain_min[c]) t = (v[c] - domain_min[c]) / (domain_max[c] - domain_min[c]);
    if (!(t >= 0.0f)) t = 0.0f;  // also NaN
    if (t > 1.0f) t = 1.0f;
    float p = t * nm1;
    float fl = std::floor(p);
    size_t k = static_cast<size_t>(fl);
    // Both neighbours are held to the last index. With size 33, t = 0.51 gives p = 16.32, so
    // entries 16 and 17 are mixed with f = 0.32; t = 1 gives entry 32 twice.
    if (k > size - 1) k = size - 1;
    i0[c] = k;
    i1[c] = std::min<size_t>(k + 1, size - 1);
    f[c] = p - fl;
  }
  Rgb out{};
  if (dimension == 1) {
    // Each channel is looked up in its own column, so a 1D table never mixes channels.
    for (int c = 0; c < 3; ++c) out[c] = (1 - f[c]) * rows[i0[c]][c] + f[c] * rows[i1[c]][c];
  } else {
    const size_t n = size;
    auto C = [&](int x, int y, int z) -> const Rgb& {
      size_t r = x ? i1[0] : i0[0], g = y ? i1[1] : i0[1], b = z ? i1[2] : i0[2];
      // Red varies fastest: with size 33, the entry r = 1, g = 2, b = 3 is at 1 + 66 + 3267 =
      // 3334.
      return rows[r + g * n + b * n * n];
    };
    const float fr = f[0], fg = f[1], fb = f[2];
    auto mix = [&](float w0, const Rgb& a, float w1, const Rgb& b, float w2, const Rgb& c, float w3, const Rgb& d) {
      for (int k = 0; k < 3; ++k) out[k] = w0 * a[k] + w1 * b[k] + w2 * c[k] + w3 * d[k];
    };
    // Tetrahedral interpolation: the order of the fractions picks one of six tetrahedra, and the
    // path runs from corner 000 to 111, stepping along the largest fraction first. With fr = 0.7,
    // fg = 0.4 and fb = 0.1, the corners 000, 100, 110 and 111 get weights 0.3, 0.3, 0.3 and 0.1.
    // The weights sum to 1, and equal fractions use only 000 and 111, so input greys depend only
    // on the table's diagonal entries within a cell.
    if (fr > fg) {
      if (fg > fb) mix(1 - fr, C(0, 0, 0), fr - fg, C(1, 0, 0), fg - fb, C(1, 1, 0), fb, C(1, 1, 1));
      else if (fr > fb) mix(1 - fr, C(0, 0, 0), fr - fb, C(1, 0, 0), fb - fg, C(1, 0, 1), fg, C(1, 1, 1));
      else mix(1 - fb, C(0, 0, 0), fb - fr, C(0, 0, 1), fr - fg, C(1, 0, 1), fg, C(1, 1, 1));
    } else {
      if (fg > fb) {
        if (fr > fb) mix(1 - fg, C(0, 0, 0), fg - fr, C(0, 1, 0), fr - fb, C(1, 1, 0), fb, C(1, 1, 1));
        else mix(1 - fg, C(0, 0, 0), fg - fb, C(0, 1, 0), fb - fr, C(0, 1, 1), fr, C(1, 1, 1));
      } else {
        mix(1 - fb, C(0, 0, 0), fb - fg, C(0, 0, 1), fg - fr, C(0, 1, 1), fr, C(1, 1, 1));
      }
    }
  }
  for (auto& c : out) {
    // Table values may lie outside 0 to 1. The negated comparison also turns NaN into 0.
    if (!(c >= 0.0f)) c = 0.0f;
    if (c > 1.0f) c = 1.0f;
  }
  return out;
}

Result<Lut> parse_cube(std::string_view text) {
  Lut lut;
  bool have_size = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The cut applies anywhere in a line, so a '#' inside a title ends the title there.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = metatext::trim(line);
    if (line.empty()) continue;
    auto t = metatext::split_ws(line);
    if (t.empty()) continue;
    std::string kw = fc::ascii_upper(t[0]);
    if (kw == "LUT_3D_SIZE" || kw == "LUT_1D_SIZE") {
      // A repeated size line replaces the earlier one. Only the final size and dimension are
      // compared with the rows, so rows may also come before it.
      lut.dimension = kw == "LUT_3D_SIZE" ? 3 : 1;
      std::optional<uint64_t> n;
      if (t.size() >= 2) n = metatext::parse_uint<uint64_t>(t[1]);
      if (!n) return err(kw + ": missing/invalid size");
      lut.size = *n;
      have_size = true;
    } else if (kw == "DOMAIN_MIN" || kw == "DOMAIN_MAX") {
      auto v = parse_triple(t, 1);
      if (!v) return err("bad " + kw);
      (kw == "DOMAIN_MIN" ? lut.domain_min : lut.domain_max) = *v;
    } else if (kw == "TITLE") {
      // The title is taken from the line rather than the split words, which keeps its inner
      // spacing; 5 is the length of the keyword.
      std::string_view rest = line.size() > 5 ? line.substr(5) : std::string_view();
      rest = metatext::trim(rest);
      while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
      lut.title = std::string(rest);
    } else if (ascii_letter(t[0][0])) {
      continue;
    } else {
      auto r = metatext::parse_f32(t[0]);
      if (!r) return err("bad LUT value: " + std::string(t[0]));
      std::optional<float> g, b;
      if (t.size() >= 2) g = metatext::parse_f32(t[1]);
      if (!g) return err("LUT row: missing G");
      if (t.size() >= 3) b = metatext::parse_f32(t[2]);
      if (!b) return err("LUT row: missing B");
      lut.rows.push_back({*r, *g, *b});
    }
  }
  if (!have_size || lut.size < 2) return err("no LUT_1D_SIZE / LUT_3D_SIZE (>=2) found");
  const uint64_t n = lut.size;
  uint64_t expected = n;
  bool fits = true;
  if (lut.dimension == 3) {
    // The cube is checked for overflow because a wrapped product could match the row count by
    // chance; a size of 3000000 already exceeds 64 bits.
    fits = !__builtin_mul_overflow(n, n, &expected) && !__builtin_mul_overflow(expected, n, &expected);
  }
  if (!fits || expected != lut.rows.size()) {
    std::string e = lut.dimension == 3 ? product_text(n, n, n) : std::to_string(n);
    return err("LUT data rows = " + std::to_string(lut.rows.size()) + ", expected " + e + " for " +
               std::to_string(lut.dimension) + "D size " + std::to_string(n));
  }
  return lut;
}

}  // namespace fc::lut
