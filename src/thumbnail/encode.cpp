/*
 * Grades, scales and encodes decoded pictures, and settles how far an anamorphic picture is
 * widened. encode_pair is the main path: it scales one picture to list size and, if asked, to
 * hi-res size, and each copy then has its look baked in, is compressed and is turned into base64.
 * Looks are put together beforehand from a LUT, a CDL and a colour mode. The squeeze helpers
 * combine the user's setting with what the clip's metadata declares. The only state kept here is
 * the sRGB profile, loaded once and embedded in each JPEG.
 */
#include "thumbnail/encode.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include "bridges/icc.hpp"
#include "bridges/imageio.hpp"
#include "camera/lut_store.hpp"
#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "thumbnail/cam_meta.hpp"
#include "thumbnail/ffprobe_meta.hpp"
#include "thumbnail/file_kinds.hpp"
#include "thumbnail/vendor.hpp"
#include "thumbnail/work_context.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbnail {

namespace icc::profile {
// The sRGB profile, filled on first use.
std::once_flag SRGB_ONCE;
// Stays empty if the profile could not be fetched; the once flag means there is no second try.
std::string SRGB;
}  // namespace icc::profile

namespace {

constexpr const char* kLog = "desktop_lib::thumbnail";

// Maps 0..1 to 0..255 with rounding and clamps the rest: 0.5 gives 128 and 1.2 gives 255. NaN
// needs its own test because lround has no defined result for it.
uint8_t to8(float v) {
  if (!(v == v)) return 0;  // NaN
  return static_cast<uint8_t>(std::clamp(std::lround(255.0f * v), 0L, 255L));
}

// Moves the 8-bit samples only, so a 16-bit picture has to go through to_rgb8 first.
imageio::Image into_image(Picture p) {
  imageio::Image img;
  img.width = p.width;
  img.height = p.height;
  img.channels = 3;
  img.px = std::move(p.rgb8);
  return img;
}

Picture from_image(imageio::Image img) {
  Picture p;
  p.width = img.width;
  p.height = img.height;
  p.rgb8 = std::move(img.px);
  return p;
}

bool parse_float(std::string_view s, float& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;  // the usual decimal form allows a plus sign
  auto r = std::from_chars(b, e, out);
  // The whole text must be a finite number, so "1.33x", "inf" and "nan" fail. out may already be
  // changed on failure, so callers must test the result first.
  return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

// to_chars writes the shortest text that reads back as the same float, such as 1.33, and does not
// depend on the locale.
std::string shortest_float(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

}  // namespace

const std::string& srgb_profile() {
  // call_once lets several threads ask at the same time; the later ones wait until the string is
  // filled, after which it is only read.
  std::call_once(icc::profile::SRGB_ONCE, [] {
    uint8_t* buf = nullptr;
    uint64_t n = fc_icc_data(FC_ICC_SRGB, &buf);
    if (n > 0 && buf) icc::profile::SRGB.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    fc_icc_free(buf);
  });
  return icc::profile::SRGB;
}

Picture to_rgb8(const Picture& pic) {
  if (!pic.sixteen_bit) return pic;
  Picture out;
  out.width = pic.width;
  out.height = pic.height;
  // Adding 32767 before the division rounds to the nearest value: 32768 becomes 128 and 65535
  // becomes 255. The largest intermediate value, about 16.7 million, fits in 32 bits.
  out.rgb8.resize(pic.rgb16.size());
  for (size_t i = 0; i < pic.rgb16.size(); ++i)
    out.rgb8[i] = static_cast<uint8_t>((static_cast<uint32_t>(pic.rgb16[i]) * 255 + 32767) / 65535);
  return out;
}

Picture resize_picture(const Picture& pic, uint32_t width, uint32_t height) {
  if (width == pic.width && height == pic.height) return pic;
  if (!pic.sixteen_bit) {
    // Resampled from the picture's own rows, not from a copy of them.
    return from_image(imageio::resize_lanczos3(
        imageio::Rows{pic.rgb8.data(), pic.width, pic.height, 3, size_t(pic.width) * 3}, width, height));
  }
  imageio::Image16 img{pic.width, pic.height, 3, pic.rgb16};
  auto r = imageio::resize_lanczos3(img, width, height);
  Picture out;
  out.width = r.width;
  out.height = r.height;
  out.sixteen_bit = true;
  out.rgb16 = std::move(r.px);
  return out;
}

Picture fit_picture(const Picture& pic, uint32_t edge) {
  auto [w, h] = imageio::fit_size(pic.width, pic.height, edge);
  return resize_picture(pic, w, h);
}

// For a picture the caller gives up: if it already fits, its buffer is moved on instead of copied
// as in the overload above.
Picture fit_picture(Picture&& pic, uint32_t edge) {
  auto [w, h] = imageio::fit_size(pic.width, pic.height, edge);
  if (w == pic.width && h == pic.height) return std::move(pic);
  return resize_picture(pic, w, h);
}

// Applies the CDL first and the LUT to its result; swapping them would change the colours. A
// 16-bit picture is graded at full depth and reduced at the end. The result is always 8-bit, even
// without a look, and the input is left untouched.
Picture bake_lut_to_rgb8(const Picture& pic, const Look& look) {
  Picture out;
  if (pic.sixteen_bit) {
    cdl::Rgb16Image img{pic.width, pic.height, pic.rgb16};
    if (look.cdl) img = cdl::apply_rgb16(img, *look.cdl);
    if (!look.lut) {
      Picture deep;
      deep.width = pic.width;
      deep.height = pic.height;
      deep.sixteen_bit = true;
      deep.rgb16 = std::move(img.data);
      return to_rgb8(deep);
    }
    out.width = pic.width;
    out.height = pic.height;
    out.rgb8.resize(img.data.size());
    // The bound skips an incomplete last triple instead of reading past the end.
    for (size_t i = 0; i + 2 < img.data.size(); i += 3) {
      lut::Rgb v =
          look.lut->apply({img.data[i] / 65535.0f, img.data[i + 1] / 65535.0f, img.data[i + 2] / 65535.0f}, look.mode);
      for (int c = 0; c < 3; ++c) out.rgb8[i + c] = to8(v[c]);
    }
    return out;
  }
  out = pic;
  if (look.cdl) {
    // The samples are moved into the CDL image, changed in place and moved back, so out.rgb8 must
    // not be used in between.
    cdl::Rgb8Image img{out.width, out.height, std::move(out.rgb8)};
    cdl::apply_rgb8(img, *look.cdl);
    out.rgb8 = std::move(img.data);
  }
  if (look.lut) {
    for (size_t i = 0; i + 2 < out.rgb8.size(); i += 3) {
      lut::Rgb v =
          look.lut->apply({out.rgb8[i] / 255.0f, out.rgb8[i + 1] / 255.0f, out.rgb8[i + 2] / 255.0f}, look.mode);
      for (int c = 0; c < 3; ++c) out.rgb8[i + c] = to8(v[c]);
    }
  }
  return out;
}

Result<std::string> encode_rgb8_jpeg(const Picture& rgb8, int quality) {
  // JPEG stores each side in 16 bits, so 65535 is the largest size it can describe.
  if (rgb8.width == 0 || rgb8.height == 0 || rgb8.width > 65535 || rgb8.height > 65535)
    return err("jpeg encode failed: the picture has no side or a side above 65535 pixels");
  imageio::JpegOptions o;
  o.full_chroma = true;
  o.icc = srgb_profile();
  // The encoder reads rows straight from this buffer, so a short one has to be refused here. The
  // product is formed in size_t to avoid 32-bit overflow.
  if (!rgb8.sixteen_bit && rgb8.rgb8.size() < size_t(rgb8.width) * rgb8.height * 3)
    return err("jpeg encode failed: the picture holds fewer samples than its size");
  int q = std::clamp(quality, 1, 100);
  // 8-bit rows are encoded where they lie.
  auto r = rgb8.sixteen_bit
               ? imageio::encode_jpeg(into_image(to_rgb8(rgb8)), q, o)
               : imageio::encode_jpeg(
                     imageio::Rows{rgb8.rgb8.data(), rgb8.width, rgb8.height, 3, size_t(rgb8.width) * 3}, q, o);
  if (!r.ok()) return err("jpeg encode failed: " + r.error());
  return r;
}

Result<std::string> encode_dynamic_jpeg_base64(const Picture& pic, const Look& look, int quality) {
  auto jpeg = encode_rgb8_jpeg(bake_lut_to_rgb8(pic, look), quality);
  if (!jpeg.ok()) return err(jpeg.error());
  return thumbstore::detail::b64_encode(*jpeg);
}

Result<std::string> encode_hires_store_bytes(const Picture& pic, const Look& look) {
  // An 8-bit picture without a look is encoded as it is, not through a copy.
  Picture graded;
  // graded is declared outside the expression so that the reference stays valid below. After this
  // line baked is 8-bit in either case, which the row length of width x 3 relies on.
  const Picture& baked = look.present() || pic.sixteen_bit ? (graded = bake_lut_to_rgb8(pic, look)) : pic;
  std::string_view px(reinterpret_cast<const char*>(baked.rgb8.data()), baked.rgb8.size());
  // HEIC is preferred, with JPEG as the fallback, so callers get bytes in either format and must
  // not assume one.
  if (auto heic =
          thumbstore::imageio_encode_pixels(px, baked.width, baked.height, baked.width * 3, 3, true, kHeicQuality))
    return std::move(*heic);
  return encode_rgb8_jpeg(baked, kHiresQuality);
}

Result<std::string> encode_hires_b64(const Picture& pic, const Look& look) {
  if (!HIRES_FOR_STORE) return encode_dynamic_jpeg_base64(pic, look, kHiresQuality);
  auto bytes = encode_hires_store_bytes(pic, look);
  if (!bytes.ok()) return err(bytes.error());
  return thumbstore::detail::b64_encode(*bytes);
}

Result<FramePair> encode_pair(const Picture& pic, const Look& look, bool hires, uint32_t hires_edge) {
  FramePair out;
  // Scaling comes before grading, so the LUT runs over the few pixels that are kept. Both sizes
  // start from the full picture, and a failure of either loses the whole pair.
  auto list = encode_dynamic_jpeg_base64(fit_picture(pic, kListEdge), look, kListQuality);
  if (!list.ok()) return err(list.error());
  out.list = std::move(*list);
  if (hires) {
    // A picture already within the hi-res edge is encoded as it is, not through a copy.
    auto [w, h] = imageio::fit_size(pic.width, pic.height, hires_edge);
    Picture scaled;
    const Picture& fitted = w == pic.width && h == pic.height ? pic : (scaled = resize_picture(pic, w, h));
    auto hi = encode_hires_b64(fitted, look);
    if (!hi.ok()) return err(hi.error());
    out.hires = std::move(*hi);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_pairs(std::vector<FramePair> pairs) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (auto& p : pairs) {
    out.first.push_back(std::move(p.list));
    // The second list gets entries only for pairs with a hi-res still. A clip's pairs are all made
    // with the same hires flag, so the lists either match index by index or the second is empty.
    if (p.hires) out.second.push_back(std::move(*p.hires));
  }
  return out;
}

// No path or a blank one means no LUT, without a message. A file that cannot be read or parsed is
// logged and also gives none, so the picture is made ungraded rather than refused.
std::optional<lut::Lut> load_lut(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::string p(metatext::trim(*path));
  if (p.empty()) return std::nullopt;
  auto text = read_regular_file(p, lut_store::kMaxLutBytes);
  if (!text.ok()) {
    log::warn(kLog, "still LUT: could not read " + p + ": " + text.error());
    return std::nullopt;
  }
  auto parsed = lut::parse_cube(*text);
  if (!parsed.ok()) {
    log::warn(kLog, "still LUT: could not parse " + p + ": " + parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

Look make_look(const std::optional<std::string>& lut_path, const std::optional<std::string>& cdl_path,
               const std::optional<std::string>& color_mode, const std::optional<std::string>& source_space) {
  Look look;
  // The table is held by a shared pointer to const, so copies of the look share it.
  if (auto l = load_lut(lut_path)) look.lut = std::make_shared<const lut::Lut>(std::move(*l));
  look.cdl = cdl::load(cdl_path);
  look.mode = lut::ColorMode::from_request(color_mode.value_or("direct"), source_space);
  return look;
}

// Takes a rectangle in fractions of the picture and needs both sides to be at least 1. The origin
// stays on the last pixel at most and the size is cut at the edge: with W = 1000, x = 0.9 and
// width = 0.5, the crop starts at 900 and is 100 wide. It is never narrower or lower than one
// pixel.
Picture crop_to_rect(const Picture& pic, const CropRect& r) {
  auto rnd = [](double v) { return v <= 0 ? 0.0 : std::round(v); };
  const double W = pic.width, H = pic.height;
  uint32_t x0 = static_cast<uint32_t>(std::min(rnd(r.x * W), W - 1));
  uint32_t y0 = static_cast<uint32_t>(std::min(rnd(r.y * H), H - 1));
  uint32_t cw = static_cast<uint32_t>(std::max(1.0, std::min(rnd(r.width * W), W - x0)));
  uint32_t ch = static_cast<uint32_t>(std::max(1.0, std::min(rnd(r.height * H), H - y0)));
  Picture out;
  out.width = cw;
  out.height = ch;
  out.sixteen_bit = pic.sixteen_bit;
  for (uint32_t y = y0; y < y0 + ch; ++y) {
    // Widened before multiplying, so the sample offset of a large picture does not wrap at 32
    // bits.
    size_t from = (static_cast<size_t>(y) * pic.width + x0) * 3;
    if (pic.sixteen_bit) out.rgb16.insert(out.rgb16.end(), pic.rgb16.begin() + from, pic.rgb16.begin() + from + cw * 3);
    else out.rgb8.insert(out.rgb8.end(), pic.rgb8.begin() + from, pic.rgb8.begin() + from + cw * 3);
  }
  return out;
}

// Reads the setting from text: "2" is a fixed factor, and "fill:1.33" a factor to use when the
// clip declares none. Both limits are exclusive, and a number outside 0.5 to 4 or unreadable text
// falls back to Auto.
AnamorphicSetting parse_anamorphic(const std::optional<std::string>& text) {
  if (!text || *text == "off") return {};
  if (*text == "auto") return {Anamorphic::Auto, 1};
  float f = 0;
  if (text->size() >= 5 && text->compare(0, 5, "fill:") == 0) {
    if (parse_float(std::string_view(*text).substr(5), f) && f > 0.5f && f < 4.0f) return {Anamorphic::Fill, f};
    return {Anamorphic::Auto, 1};
  }
  if (parse_float(*text, f) && f > 0.5f && f < 4.0f) return {Anamorphic::Factor, f};
  return {Anamorphic::Auto, 1};
}

// Writes the form parse_anamorphic reads, with no text standing for Off.
std::optional<std::string> anamorphic_text(const AnamorphicSetting& a) {
  switch (a.mode) {
    case Anamorphic::Off: return std::nullopt;
    case Anamorphic::Auto: return "auto";
    case Anamorphic::Factor: return shortest_float(a.factor);
    case Anamorphic::Fill: return "fill:" + shortest_float(a.factor);
  }
  return std::nullopt;
}

// Excludes square pixels and near misses as well as absurd values. The lower limit is stricter
// than the parser's, so a factor of 0.8 parses but counts as no squeeze for vendor frames.
bool valid_squeeze(float f) { return f > 1.01f && f < 4.0f; }

std::optional<float> vendor_squeeze_factor(const std::string& path, const std::string& decoder,
                                           const AnamorphicSetting& a) {
  // Kept in a lambda so that the metadata is fetched only for Auto and Fill; the other modes never
  // need it.
  auto declared = [&]() -> std::optional<float> {
    auto text = vendor_metadata_dump(path, decoder);
    if (!text) return std::nullopt;
    auto cam = parse_cam_meta(*text);
    float f = 0;
    if (!cam.anamorphic || !parse_float(*cam.anamorphic, f)) return std::nullopt;
    return f;
  };
  switch (a.mode) {
    case Anamorphic::Off: return std::nullopt;
    case Anamorphic::Factor: return valid_squeeze(a.factor) ? std::optional<float>(a.factor) : std::nullopt;
    case Anamorphic::Auto: {
      auto f = declared();
      return f && valid_squeeze(*f) ? f : std::nullopt;
    }
    case Anamorphic::Fill: {
      auto f = declared();
      // The declared squeeze wins over the user's factor: with Fill 1.33, a clip that declares 2
      // gets 2 and one that declares 1 gets 1.33.
      float v = f && valid_squeeze(*f) ? *f : a.factor;
      return valid_squeeze(v) ? std::optional<float>(v) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Settles Fill for videos that no vendor decoder reads: Auto if the probe reports a usable
// squeeze, otherwise the user's factor as a fixed one. For other files Fill passes through, and
// vendor_squeeze_factor settles it later for vendor clips.
AnamorphicSetting resolve_clip_desqueeze(const std::string& path, const std::string& decoder,
                                         const AnamorphicSetting& a) {
  if (a.mode != Anamorphic::Fill) return a;
  if (!is_video(path) || uses_vendor_decoder(path, decoder)) return a;
  auto meta = ffprobe_meta(path);
  float f = 0;
  if (meta && meta->anamorphic && parse_float(*meta->anamorphic, f) && valid_squeeze(f))
    return {Anamorphic::Auto, a.factor};
  return {Anamorphic::Factor, a.factor};
}

Status write_master_preview(const Picture& pic, const std::filesystem::path& out) {
  // The JPEG is complete before the file is touched, so a failed encode leaves an existing preview
  // as it was.
  auto jpeg = encode_rgb8_jpeg(to_rgb8(fit_picture(pic, kMasterPreviewEdge)), kHiresQuality);
  if (!jpeg.ok()) return err(jpeg.error());
  return write_file_atomic(out, *jpeg);
}

}  // namespace fc::thumbnail
