/*
 * Turns image bytes of seven formats into packed 8-bit pictures, resizes and turns them, and
 * writes JPEG or HEIC. The format is recognised from the leading bytes, one decoder per format
 * fills an Image, and the later steps take that Image or borrowed Rows. Inside the namespace
 * failures travel as Result values; the extern "C" functions at the end turn these, and any
 * exception, into a returned 0. Decoders do not apply a JPEG's EXIF orientation, so the entry
 * points do that between decoding and resizing or encoding. Buffers handed out come from malloc
 * and belong to the caller.
 */
#include "bridges/imageio.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <jpeglib.h>
#include <csetjmp>
#include <webp/decode.h>

#include <lcms2.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "common/atomic_file.hpp"

namespace fc::imageio {

namespace {

// Pictures beyond this many pixels are refused before any buffer is made for them.
constexpr uint64_t kMaxPixels = 1ull << 28;

// A zero side counts as too large, so one test covers both ends. The limit itself passes: 16384 x
// 16384 is exactly 2^28 pixels. Callers widen to 64 bits first, which keeps the product of two
// 32-bit sides from wrapping.
bool too_large(uint64_t w, uint64_t h) { return w == 0 || h == 0 || w * h > kMaxPixels; }

// The samples start at 0, which decode_gif relies on: pixels its frame does not cover stay
// transparent black. The first factor is widened to size_t so that the byte count is not computed
// in 32 bits.
Image make(uint32_t w, uint32_t h, uint32_t c) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = c;
  img.px.assign(static_cast<size_t>(w) * h * c, 0);
  return img;
}

// Maps 0.0 to 1.0 onto the encoders' whole-number scale: 0.85 gives 85, 1.7 gives 100, and 0 or a
// negative value gives 1. NaN is replaced first because it would pass through std::clamp and leave
// lround without a defined result.
int to_quality(float q) {
  if (!(q == q)) q = 0;  // NaN
  int v = static_cast<int>(std::lround(std::clamp(q, 0.0f, 1.0f) * 100.0f));
  return std::clamp(v, 1, 100);
}

// ---- colour ----

// Converts RGB or RGBA samples tagged with an ICC profile to sRGB in place. Pictures without a
// profile, or with one that is not an RGB profile lcms2 can read, are taken as sRGB already.
void to_srgb(Image& img, std::string_view icc) {
  // Grey pictures, with 1 or 2 channels, return here because the transform below is built for RGB
  // layouts alone.
  if (icc.empty() || (img.channels != 3 && img.channels != 4)) return;
  cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!src) return;
  if (cmsGetColorSpace(src) == cmsSigRgbData) {
    cmsHPROFILE dst = cmsCreate_sRGBProfile();
    cmsUInt32Number fmt = img.channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
    // Source and destination use the same pixel layout, which is what allows the transform to run
    // in place. cmsFLAGS_COPY_ALPHA has lcms2 carry the fourth channel over as it is, without
    // colour conversion.
    cmsHTRANSFORM t = dst ? cmsCreateTransform(src, fmt, dst, fmt, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA) : nullptr;
    if (t) {
      // The pixel count is a 32-bit product; it fits because the decoders that call this refuse
      // pictures above 2^28 pixels.
      cmsDoTransform(t, img.px.data(), img.px.data(), img.width * img.height);
      cmsDeleteTransform(t);
    }
    if (dst) cmsCloseProfile(dst);
  }
  cmsCloseProfile(src);
}

// The ICC profile carried in a JPEG's APP2 "ICC_PROFILE" segments, joined in sequence order.
std::string jpeg_icc(std::string_view b) {
  std::vector<std::pair<int, std::string_view>> parts;
  // The walk starts behind the two-byte start-of-image marker. It ends at the first byte that is
  // not 0xFF, at the end-of-image or start-of-scan marker, or at a segment that would run past the
  // data, and keeps the parts found so far.
  size_t i = 2;
  while (i + 4 <= b.size() && static_cast<uint8_t>(b[i]) == 0xFF) {
    uint8_t marker = static_cast<uint8_t>(b[i + 1]);
    if (marker == 0xD9 || marker == 0xDA) break;
    size_t len = (static_cast<size_t>(static_cast<uint8_t>(b[i + 2])) << 8) | static_cast<uint8_t>(b[i + 3]);
    if (len < 2 || i + 2 + len > b.size()) break;
    // The segment length counts its own 2 bytes, the 12-byte identifier, and one byte each for
    // sequence number and part count: 16 in all. A length of 20 therefore carries 4 profile bytes,
    // starting at i + 18. The identifier's view has an explicit length because it ends in a NUL.
    if (marker == 0xE2 && len > 16 && b.substr(i + 4, 12) == std::string_view("ICC_PROFILE\0", 12))
      parts.emplace_back(static_cast<uint8_t>(b[i + 16]), b.substr(i + 18, len - 16));
    i += 2 + len;
  }
  // A profile larger than one segment is split, and the file order of the parts need not be their
  // sequence order. Each part is a view into b, so nothing is copied until the append below.
  std::sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out;
  for (const auto& p : parts) out.append(p.second);
  return out;
}

// ---- JPEG ----

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle x) : h(x) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// ---- TIFF from memory ----

struct MemFile {
  const uint8_t* data;
  tsize_t size;
  toff_t pos;
};

// Gives fewer bytes than asked near the end and 0 at or beyond it. The position test comes first
// because mem_seek accepts positions past the end, for which the remaining length would be
// negative.
tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  if (m->pos >= static_cast<toff_t>(m->size)) return 0;
  tsize_t left = m->size - static_cast<tsize_t>(m->pos);
  if (n > left) n = left;
  std::memcpy(buf, m->data + m->pos, static_cast<size_t>(n));
  m->pos += static_cast<toff_t>(n);
  return n;
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return 0; }
// Works in signed 64 bits so that a backward seek, which arrives as a huge unsigned offset,
// becomes negative again. A target before the start is refused and leaves the position unchanged.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(m->pos) : whence == SEEK_END ? m->size : 0;
  int64_t p = base + static_cast<int64_t>(off);
  if (p < 0) return static_cast<toff_t>(-1);
  m->pos = static_cast<toff_t>(p);
  return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<toff_t>(static_cast<MemFile*>(h)->size); }
// Answering 0 says that no mapping is available, so libtiff reads through mem_read. The "m" in the
// open mode also turns mapping off.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

void tiff_quiet(const char*, const char*, va_list) {}

Result<Image> decode_tiff(std::string_view bytes) {
  // libtiff's handlers are global to the process, so the static installs them once, on the first
  // TIFF, and they stay silent for every later use of the library.
  static const bool quiet = [] {
    TIFFSetWarningHandler(tiff_quiet);
    TIFFSetErrorHandler(tiff_quiet);
    return true;
  }();
  (void)quiet;
  MemFile m{reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<tsize_t>(bytes.size()), 0};
  TIFF* tif =
      TIFFClientOpen("memory", "rm", &m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap);
  if (!tif) return err("not a readable TIFF image");
  // The guard is declared after m and so is destroyed first: TIFFClose may still call back into m.
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (too_large(w, h)) return err("TIFF image has no usable size");
  uint16_t extra = 0;
  uint16_t* extra_types = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  // libtiff converts whatever sample layout the file has into packed 32-bit RGBA, top row first as
  // requested. The final 0 asks it to carry on past read errors where it can instead of stopping.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return err("TIFF image could not be decoded");
  // Without extra samples the alpha that libtiff fills in says nothing, so it is dropped and the
  // picture stays at three channels.
  uint32_t ch = extra > 0 ? 4 : 3;
  Image img = make(w, h, ch);
  for (size_t i = 0; i < raster.size(); ++i) {
    uint32_t p = raster[i];
    uint8_t* o = &img.px[i * ch];
    o[0] = static_cast<uint8_t>(TIFFGetR(p));
    o[1] = static_cast<uint8_t>(TIFFGetG(p));
    o[2] = static_cast<uint8_t>(TIFFGetB(p));
    if (ch == 4) o[3] = static_cast<uint8_t>(TIFFGetA(p));
  }
  return img;
}

// ---- PNG ----

Result<Image> decode_png(std::string_view bytes) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, bytes.data(), bytes.size())) return err(std::string("PNG: ") + im.message);
  bool alpha = (im.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  bool colour = (im.format & PNG_FORMAT_FLAG_COLOR) != 0;
  uint32_t ch;
  if (colour) {
    im.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    ch = alpha ? 4 : 3;
  } else {
    im.format = alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
    ch = alpha ? 2 : 1;
  }
  if (too_large(im.width, im.height)) {
    // Between begin and finish libpng holds memory behind im, so leaving at this point has to
    // release it.
    png_image_free(&im);
    return err("PNG image has no usable size");
  }
  Image img = make(im.width, im.height, ch);
  // The null background is allowed because alpha is not being removed, and the stride of 0 means
  // tightly packed rows, which is how make lays them out.
  if (!png_image_finish_read(&im, nullptr, img.px.data(), 0, nullptr)) {
    std::string msg = im.message;
    png_image_free(&im);
    return err("PNG: " + msg);
  }
  return img;
}

// ---- WebP ----

Result<Image> decode_webp(std::string_view bytes) {
  WebPBitstreamFeatures f;
  auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return err("not a readable WebP image");
  // The one-shot decoding functions below handle a single still picture, so animations are turned
  // away while only the header has been read.
  if (f.has_animation) return err("animated WebP images are not supported");
  if (too_large(static_cast<uint64_t>(f.width), static_cast<uint64_t>(f.height)))
    return err("WebP image has no usable size");
  uint32_t ch = f.has_alpha ? 4 : 3;
  Image img = make(static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height), ch);
  size_t stride = static_cast<size_t>(img.width) * ch;
  uint8_t* ok = f.has_alpha
                    ? WebPDecodeRGBAInto(data, bytes.size(), img.px.data(), img.px.size(), static_cast<int>(stride))
                    : WebPDecodeRGBInto(data, bytes.size(), img.px.data(), img.px.size(), static_cast<int>(stride));
  if (!ok) return err("WebP image could not be decoded");
  return img;
}

// ---- GIF ----

struct GifMem {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Copies what is left when fewer than n bytes remain; giflib treats the short count as a read
// error. A negative n is taken as 0, since converting it to size_t would ask for a huge copy.
int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* m = static_cast<GifMem*>(g->UserData);
  size_t left = m->size - m->pos;
  size_t k = std::min(left, static_cast<size_t>(std::max(n, 0)));
  std::memcpy(buf, m->data + m->pos, k);
  m->pos += k;
  return static_cast<int>(k);
}

// The first frame of a GIF, composed onto its logical screen, as RGBA.
Result<Image> decode_gif(std::string_view bytes) {
  GifMem m{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  int e = 0;
  GifFileType* g = DGifOpen(&m, gif_read, &e);
  if (!g) return err(std::string("GIF: ") + GifErrorString(e));
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(g, [](GifFileType* x) {
    int ec = 0;
    DGifCloseFile(x, &ec);
  });
  if (too_large(static_cast<uint64_t>(std::max(g->SWidth, 0)), static_cast<uint64_t>(std::max(g->SHeight, 0))))
    return err("GIF image has no usable size");
  // Read records up to the first image only.
  GifRecordType rec;
  // -1 matches no palette index, so without a graphics control extension no pixel is skipped as
  // transparent.
  int transparent = -1;
  do {
    if (DGifGetRecordType(g, &rec) == GIF_ERROR) return err("GIF image could not be decoded");
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return err("GIF image could not be decoded");
      // ext[0] is the length of the block and its bytes follow: flags, two bytes of delay, then
      // the transparent index at ext[4]. Bit 0 of the flags says whether that index is in use.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // An extension is a chain of blocks ended by a null pointer. All of them must be read, or
      // the next record type would be taken from the middle of the chain.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return err("GIF image could not be decoded");
      }
    }
  } while (rec != IMAGE_DESC_RECORD_TYPE && rec != TERMINATE_RECORD_TYPE);
  if (rec != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(g) == GIF_ERROR) return err("GIF holds no image");
  const GifImageDesc& d = g->Image;
  // A frame's own colour table takes precedence over the one shared by the whole file.
  const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!cmap || d.Width <= 0 || d.Height <= 0) return err("GIF image could not be decoded");
  // The picture has the size of the logical screen, not of the frame, which may be smaller and
  // offset within it.
  Image img = make(static_cast<uint32_t>(g->SWidth), static_cast<uint32_t>(g->SHeight), 4);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  // Places one decoded frame row on the screen. Parts outside the screen are clipped, and
  // transparent or out-of-palette indices leave the pixel at zero. Rows that fall outside are
  // still decoded by the loops below, because the compressed data can only be read in sequence.
  auto put_row = [&](int y) {
    int sy = d.Top + y;
    if (sy < 0 || sy >= g->SHeight) return;
    for (int x = 0; x < d.Width; ++x) {
      int sx = d.Left + x;
      int idx = line[static_cast<size_t>(x)];
      if (sx < 0 || sx >= g->SWidth || idx == transparent || idx >= cmap->ColorCount) continue;
      uint8_t* o = &img.px[(static_cast<size_t>(sy) * img.width + static_cast<size_t>(sx)) * 4];
      o[0] = cmap->Colors[idx].Red;
      o[1] = cmap->Colors[idx].Green;
      o[2] = cmap->Colors[idx].Blue;
      o[3] = 255;
    }
  };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < d.Height; y += step[pass]) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return err("GIF image could not be decoded");
        put_row(y);
      }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return err("GIF image could not be decoded");
      put_row(y);
    }
  }
  return img;
}

// ---- BMP ----

// Uncompressed BMP (BI_RGB, or BI_BITFIELDS with the usual masks) of 8 (palette), 24 or 32 bits.
Result<Image> decode_bmp(std::string_view b) {
  // Little-endian reads that answer 0 past the end of the data, so the header fields can be
  // fetched without a test at each one.
  auto u16 = [&](size_t o) -> uint32_t {
    return o + 2 <= b.size() ? static_cast<uint8_t>(b[o]) | (static_cast<uint8_t>(b[o + 1]) << 8) : 0;
  };
  auto u32 = [&](size_t o) -> uint32_t { return o + 4 <= b.size() ? u16(o) | (u16(o + 2) << 16) : 0; };
  if (b.size() < 54) return err("BMP: file too short");
  uint32_t off = u32(10), hdr = u32(14);
  if (hdr < 40) return err("BMP: unsupported header");
  int32_t w = static_cast<int32_t>(u32(18)), h = static_cast<int32_t>(u32(22));
  uint32_t bpp = u16(28), comp = u32(30), colours = u32(46);
  bool top_down = h < 0;
  // A negative height marks rows stored top first. It is widened before the sign change because
  // the lowest 32-bit value has no positive counterpart in 32 bits.
  uint64_t ah = top_down ? static_cast<uint64_t>(-static_cast<int64_t>(h)) : static_cast<uint64_t>(h);
  if (w <= 0 || too_large(static_cast<uint64_t>(w), ah)) return err("BMP image has no usable size");
  if (!(comp == 0 || (comp == 3 && (bpp == 32 || bpp == 16))) || (bpp != 8 && bpp != 24 && bpp != 32))
    return err("BMP: unsupported encoding");
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 words, so 16 bytes.
  size_t stride = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  // The offset is tested first so that the subtraction cannot wrap. Passing this line is what lets
  // the row pointers below go without further checks.
  if (off > b.size() || stride * ah > b.size() - off) return err("BMP: file too short");
  size_t pal = 14 + hdr;
  // A colour count of 0 in the header stands for the full palette of 256 entries.
  if (bpp == 8 && colours == 0) colours = 256;
  Image img = make(static_cast<uint32_t>(w), static_cast<uint32_t>(ah), 3);
  for (uint64_t y = 0; y < ah; ++y) {
    // Bottom-up files store the last row first, so output row 0 comes from stored row ah - 1.
    const auto* row = reinterpret_cast<const uint8_t*>(b.data()) + off + stride * (top_down ? y : ah - 1 - y);
    uint8_t* o = &img.px[static_cast<size_t>(y) * img.width * 3];
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p;
      if (bpp == 8) {
        uint32_t idx = row[x];
        if (idx >= colours || pal + idx * 4 + 3 > b.size()) return err("BMP: bad palette index");
        p = reinterpret_cast<const uint8_t*>(b.data()) + pal + idx * 4;
      } else {
        p = row + static_cast<size_t>(x) * (bpp / 8);
      }
      // Both palette entries and pixels are stored blue first, hence the reversed indices. The
      // fourth byte of a 32-bit pixel is not read, and the result has three channels.
      o[x * 3] = p[2];
      o[x * 3 + 1] = p[1];
      o[x * 3 + 2] = p[0];
    }
  }
  return img;
}

// ---- HEIF ----

struct HeifCtx {
  heif_context* c = heif_context_alloc();
  ~HeifCtx() {
    if (c) heif_context_free(c);
  }
};

// The context reads straight from bytes, which must stay valid until this returns. The guards are
// declared in the order context, handle, image, so they are released in the reverse order. No EXIF
// turn follows for HEIF, because libheif by default applies the rotation and mirroring stored in
// the file while decoding.
Result<Image> decode_heif(std::string_view bytes) {
  HeifCtx ctx;
  if (!ctx.c) return err("HEIF: out of memory");
  heif_error e = heif_context_read_from_memory_without_copy(ctx.c, bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return err(std::string("HEIF: ") + e.message);
  heif_image_handle* hd = nullptr;
  e = heif_context_get_primary_image_handle(ctx.c, &hd);
  if (e.code != heif_error_Ok) return err(std::string("HEIF: ") + e.message);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> hguard(hd, heif_image_handle_release);
  bool alpha = heif_image_handle_has_alpha_channel(hd) != 0;
  heif_image* im = nullptr;
  e = heif_decode_image(hd, &im, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (e.code != heif_error_Ok) return err(std::string("HEIF: ") + e.message);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> iguard(im, heif_image_release);
  int w = heif_image_get_width(im, heif_channel_interleaved);
  int h = heif_image_get_height(im, heif_channel_interleaved);
  if (w <= 0 || h <= 0 || too_large(static_cast<uint64_t>(w), static_cast<uint64_t>(h)))
    return err("HEIF image has no usable size");
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(im, heif_channel_interleaved, &stride);
  if (!plane) return err("HEIF image could not be decoded");
  uint32_t ch = alpha ? 4 : 3;
  Image img = make(static_cast<uint32_t>(w), static_cast<uint32_t>(h), ch);
  size_t row = static_cast<size_t>(w) * ch;
  // libheif may pad its rows, so stride can exceed the row length and the picture is copied row by
  // row.
  for (int y = 0; y < h; ++y)
    std::memcpy(&img.px[static_cast<size_t>(y) * row], plane + static_cast<size_t>(y) * static_cast<size_t>(stride),
                row);
  // Both names denote an embedded ICC profile. Other ways of describing colour are not converted
  // here, and a profile that cannot be fetched leaves the samples as decoded.
  if (heif_image_handle_get_color_profile_type(hd) == heif_color_profile_type_prof ||
      heif_image_handle_get_color_profile_type(hd) == heif_color_profile_type_rICC) {
    std::string icc(heif_image_handle_get_raw_color_profile_size(hd), '\0');
    if (!icc.empty() && heif_image_handle_get_raw_color_profile(hd, icc.data()).code == heif_error_Ok)
      to_srgb(img, icc);
  }
  return img;
}

struct Sink {
  std::string out;
};

// libheif may deliver the file in several pieces, so each call appends to the Sink passed as
// userdata.
heif_error heif_write_cb(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<Sink*>(userdata)->out.append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// ---- resampling ----

double sinc(double x) {
  if (x == 0) return 1;
  x *= M_PI;
  return std::sin(x) / x;
}

// The window falls to 0 at a distance of 3 and everything beyond contributes nothing. The value is
// 1 at the centre and negative between distances 1 and 2, which is why resampled sums can leave
// the sample range.
double lanczos3(double x) {
  if (x <= -3 || x >= 3) return 0;
  return sinc(x) * sinc(x / 3);
}

// For each output sample along one axis: the first input sample it reads, how many, and their
// weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights per output sample, at i * stride
  int stride = 0;
};

// When shrinking, the filter is widened by the scale so that every input sample counts. From 100
// to 50 the scale is 2, the support 6 and the stride 14; output 10 has its centre at 21 and reads
// inputs 15 to 26. When enlarging, the support stays at 3 input samples.
Taps make_taps(uint32_t in, uint32_t out) {
  Taps t;
  double scale = static_cast<double>(in) / out;
  double support = 3.0 * std::max(scale, 1.0);
  double fscale = std::max(scale, 1.0);
  t.stride = static_cast<int>(std::ceil(support * 2)) + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<size_t>(out) * t.stride, 0.0f);
  for (uint32_t i = 0; i < out; ++i) {
    // The halves place samples at pixel centres, here and in the distance below; without them the
    // result would be shifted against the source.
    double centre = (i + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    int hi = std::min(static_cast<int>(in), static_cast<int>(std::ceil(centre + support)));
    if (hi - lo > t.stride) hi = lo + t.stride;
    double sum = 0;
    std::vector<double> w(static_cast<size_t>(hi - lo));
    for (int j = lo; j < hi; ++j) {
      double v = lanczos3((j + 0.5 - centre) / fscale);
      w[static_cast<size_t>(j - lo)] = v;
      sum += v;
    }
    if (sum == 0) sum = 1;
    t.first[i] = lo;
    t.count[i] = hi - lo;
    for (int j = 0; j < hi - lo; ++j)
      t.weights[static_cast<size_t>(i) * t.stride + j] = static_cast<float>(w[static_cast<size_t>(j)] / sum);
  }
  return t;
}

}  // namespace

// Compares leading bytes and decodes nothing. Signatures with a NUL inside need a view with
// explicit length, since a plain literal would end at the NUL. "BM" is short enough to occur by
// chance, so the 54 bytes that decode_bmp needs are required too. For HEIF only the major brand at
// offset 8 is looked at.
Format sniff(std::string_view b) {
  auto at = [&](size_t i, std::string_view s) { return b.size() >= i + s.size() && b.substr(i, s.size()) == s; };
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return Format::Jpeg;
  if (at(0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return Format::Tiff;
  if (at(0, "RIFF") && at(8, "WEBP")) return Format::Webp;
  if (at(0, "GIF87a") || at(0, "GIF89a")) return Format::Gif;
  if (at(0, "BM") && b.size() >= 54) return Format::Bmp;
  if (at(4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"})
      if (at(8, brand)) return Format::Heif;
  }
  return Format::Unknown;
}

// With min_long_edge above 0 the picture may come back reduced, but with its long edge no shorter
// than that; 0 gives full size. The EXIF orientation is not applied: callers combine this with
// jpeg_orientation and apply_orientation.
Result<Image> decode_jpeg(std::string_view bytes, uint32_t min_long_edge) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return err("JPEG: decoder unavailable");
  int w = 0, h = 0, sub = 0, cs = 0;
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  auto len = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(tj.h, data, len, &w, &h, &sub, &cs) != 0)
    return err(std::string("JPEG: ") + tjGetErrorStr2(tj.h));
  if (w <= 0 || h <= 0 || too_large(static_cast<uint64_t>(w), static_cast<uint64_t>(h)))
    return err("JPEG image has no usable size");
  int sw = w, sh = h;
  if (min_long_edge > 0) {
    // The strongest reduction is tried first. For 4000 x 3000 and an edge of 600, 1/8 gives 500
    // and is too small, 1/4 gives 1000 x 750 and is taken. Rounding up matches TurboJPEG's own
    // scaled sizes, which it needs to recognise the factor from the size passed to it.
    for (int denom : {8, 4, 2}) {
      int cw = (w + denom - 1) / denom, chh = (h + denom - 1) / denom;
      if (static_cast<uint32_t>(std::max(cw, chh)) >= min_long_edge) {
        sw = cw;
        sh = chh;
        break;
      }
    }
  }
  int pf = TJPF_RGB;
  uint32_t ch = 3;
  if (cs == TJCS_GRAY) {
    pf = TJPF_GRAY;
    ch = 1;
  } else if (cs == TJCS_CMYK || cs == TJCS_YCCK) {
    pf = TJPF_CMYK;
    ch = 4;
  }
  Image img = make(static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), ch);
  // Warnings, such as a file that ends early, also give a non-zero result. Only fatal errors are
  // refused, so a partly damaged photo still yields the picture decoded so far.
  if (tjDecompress2(tj.h, data, len, img.px.data(), sw, 0, sh, pf, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL)
    return err(std::string("JPEG: ") + tjGetErrorStr2(tj.h));
  if (pf == TJPF_CMYK) {
    // Adobe writes inverted CMYK; take it as such, which is what cameras and editors write.
    Image rgb = make(img.width, img.height, 3);
    size_t n = static_cast<size_t>(img.width) * img.height;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = &img.px[i * 4];
      // In inverted CMYK 255 means no ink, so colour times key is the light left over; 127 rounds
      // the division. A value of 200 with a key of 128 gives (25600 + 127) / 255 = 100.
      for (int c = 0; c < 3; ++c) rgb.px[i * 3 + c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
    }
    return rgb;
  }
  to_srgb(img, jpeg_icc(bytes));
  return img;
}

// A given format is trusted over the bytes; Unknown asks sniff to decide.
Result<Image> decode(std::string_view bytes, Format as) {
  if (bytes.empty()) return err("no image data");
  Format f = as == Format::Unknown ? sniff(bytes) : as;
  switch (f) {
    case Format::Jpeg: return decode_jpeg(bytes);
    case Format::Png: return decode_png(bytes);
    case Format::Tiff: return decode_tiff(bytes);
    case Format::Webp: return decode_webp(bytes);
    case Format::Heif: return decode_heif(bytes);
    case Format::Gif: return decode_gif(bytes);
    case Format::Bmp: return decode_bmp(bytes);
    case Format::Unknown: break;
  }
  return err("the data is not an image in a known format");
}

// Walks the segments as jpeg_icc does until the first Exif block and looks for tag 0x0112 in its
// first directory. Whatever is missing, cut short or outside 1 to 8 answers 1, meaning no turn.
int jpeg_orientation(std::string_view b) {
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  size_t i = 2;
  while (i + 4 <= b.size() && u8(i) == 0xFF) {
    uint8_t marker = u8(i + 1);
    if (marker == 0xD9 || marker == 0xDA) break;
    size_t len = (static_cast<size_t>(u8(i + 2)) << 8) | u8(i + 3);
    if (len < 2 || i + 2 + len > b.size()) break;
    // The minimum of 16 leaves 16 - 8 = 8 bytes behind the "Exif" identifier, a whole TIFF header,
    // so the directory offset at byte 4 can be read.
    if (marker == 0xE1 && len >= 16 && b.substr(i + 4, 6) == std::string_view("Exif\0\0", 6)) {
      std::string_view t = b.substr(i + 10, len - 8);
      bool le;
      if (t.substr(0, 2) == "II") le = true;
      else if (t.substr(0, 2) == "MM") le = false;
      else return 1;
      auto r16 = [&](size_t o) -> uint32_t {
        if (o + 2 > t.size()) return 0;
        auto a = static_cast<uint8_t>(t[o]), c = static_cast<uint8_t>(t[o + 1]);
        return le ? (a | (c << 8)) : ((a << 8) | c);
      };
      auto r32 = [&](size_t o) -> uint64_t {
        if (o + 4 > t.size()) return std::numeric_limits<uint64_t>::max();
        return le ? (r16(o) | (static_cast<uint64_t>(r16(o + 2)) << 16))
                  : ((static_cast<uint64_t>(r16(o)) << 16) | r16(o + 2));
      };
      uint64_t ifd = r32(4);
      if (ifd + 2 > t.size()) return 1;
      uint32_t n = r16(static_cast<size_t>(ifd));
      for (uint32_t k = 0; k < n; ++k) {
        // A directory is a 2-byte count followed by 12-byte entries: tag, type, 4-byte count,
        // value. Type 3 is a 16-bit number, which sits in the first two bytes of the value field
        // in either byte order.
        size_t e = static_cast<size_t>(ifd) + 2 + k * 12;
        if (e + 12 > t.size()) break;
        if (r16(e) == 0x0112 && r16(e + 2) == 3) {
          uint32_t v = r16(e + 8);
          return (v >= 1 && v <= 8) ? static_cast<int>(v) : 1;
        }
      }
      return 1;
    }
    i += 2 + len;
  }
  return 1;
}

// Moves each source pixel to its upright place. Values 5 to 8 exchange the axes, so the output
// takes the source's height as its width. With 6 and a 4 x 3 source, the pixel at (0, 0) goes to
// (2, 0) in a 3 x 4 picture, a quarter turn clockwise. Values outside 2 to 8 return an unchanged
// copy.
Image apply_orientation(const Image& img, int o) {
  if (o <= 1 || o > 8 || img.empty()) return img;
  bool swap = o >= 5;
  uint32_t W = img.width, H = img.height, C = img.channels;
  Image out = make(swap ? H : W, swap ? W : H, C);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint32_t dx = 0, dy = 0;
      switch (o) {
        case 2:
          dx = W - 1 - x;
          dy = y;
          break;
        case 3:
          dx = W - 1 - x;
          dy = H - 1 - y;
          break;
        case 4:
          dx = x;
          dy = H - 1 - y;
          break;
        case 5:
          dx = y;
          dy = x;
          break;
        case 6:
          dx = H - 1 - y;
          dy = x;
          break;
        case 7:
          dx = H - 1 - y;
          dy = W - 1 - x;
          break;
        case 8:
          dx = y;
          dy = W - 1 - x;
          break;
      }
      std::memcpy(&out.px[(static_cast<size_t>(dy) * out.width + dx) * C],
                  &img.px[(static_cast<size_t>(y) * W + x) * C], C);
    }
  }
  return out;
}

// Grey is repeated into all three channels. Alpha is dropped without blending, so a transparent
// pixel shows whatever colour is stored beneath it.
Image to_rgb(const Image& img) {
  if (img.channels == 3) return img;
  Image out = make(img.width, img.height, 3);
  size_t n = static_cast<size_t>(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &img.px[i * img.channels];
    uint8_t* o = &out.px[i * 3];
    if (img.channels <= 2) o[0] = o[1] = o[2] = p[0];
    else std::memcpy(o, p, 3);
  }
  return out;
}

// Grey is spread as in to_rgb; its alpha is kept when there are two channels, and pictures without
// alpha become opaque.
Image to_rgba(const Image& img) {
  if (img.channels == 4) return img;
  Image out = make(img.width, img.height, 4);
  size_t n = static_cast<size_t>(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &img.px[i * img.channels];
    uint8_t* o = &out.px[i * 4];
    if (img.channels <= 2) {
      o[0] = o[1] = o[2] = p[0];
      o[3] = img.channels == 2 ? p[1] : 255;
    } else {
      std::memcpy(o, p, 3);
      o[3] = 255;
    }
  }
  return out;
}

namespace {

// Both passes of the Lanczos3 resampler over samples of type T (8 or 16 bits) to exactly ow x oh.
template <class T>
std::vector<T> resample(const T* px, uint32_t w, uint32_t h, uint32_t C, uint32_t ow, uint32_t oh) {
  constexpr long kMax = static_cast<long>(std::numeric_limits<T>::max());
  Taps tx = make_taps(w, ow), ty = make_taps(h, oh);
  // Horizontal pass into floats, then vertical pass into samples.
  std::vector<float> mid(static_cast<size_t>(ow) * h * C);
  // Each row is first narrowed or widened on its own, for all h input rows, since the second pass
  // reads across them. Going from 4000 x 3000 to 400 x 300, mid holds 400 x 3000 pixels. The
  // values stay unrounded floats so that over- and undershoot can still cancel out in the second
  // pass.
  for (uint32_t y = 0; y < h; ++y) {
    const T* row = &px[static_cast<size_t>(y) * w * C];
    float* orow = &mid[static_cast<size_t>(y) * ow * C];
    for (uint32_t x = 0; x < ow; ++x) {
      const float* wt = &tx.weights[static_cast<size_t>(x) * tx.stride];
      const T* src = row + static_cast<size_t>(tx.first[x]) * C;
      for (uint32_t c = 0; c < C; ++c) {
        float s = 0;
        for (int k = 0; k < tx.count[x]; ++k) s += wt[k] * src[static_cast<size_t>(k) * C + c];
        orow[static_cast<size_t>(x) * C + c] = s;
      }
    }
  }
  std::vector<T> out(static_cast<size_t>(ow) * oh * C);
  const size_t rowlen = static_cast<size_t>(ow) * C;
  std::vector<float> acc(rowlen);
  for (uint32_t y = 0; y < oh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = &ty.weights[static_cast<size_t>(y) * ty.stride];
    // Adds whole weighted rows into acc rather than finishing one column at a time, which reads
    // mid in memory order.
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* src = &mid[static_cast<size_t>(ty.first[y] + k) * rowlen];
      float wk = wt[k];
      for (size_t i = 0; i < rowlen; ++i) acc[i] += wk * src[i];
    }
    T* o = &out[static_cast<size_t>(y) * rowlen];
    // Rounds and limits once, at the end: for 8 bits a sum of -3.2 becomes 0 and 260.4 becomes
    // 255.
    for (size_t i = 0; i < rowlen; ++i) o[i] = static_cast<T>(std::clamp(std::lround(acc[i]), 0L, kMax));
  }
  return out;
}

}  // namespace

// Keeps the aspect ratio and does not enlarge: 4000 x 3000 with an edge of 1024 gives 1024 x 768.
// An edge of 0 means no limit. A side is at least 1, so 5000 x 2 with an edge of 100 gives 100 x
// 1, where rounding alone would give 0.
std::pair<uint32_t, uint32_t> fit_size(uint32_t width, uint32_t height, uint32_t max_edge) {
  if (width == 0 || height == 0 || max_edge == 0 || (width <= max_edge && height <= max_edge)) return {width, height};
  double scale = std::min(static_cast<double>(max_edge) / width, static_cast<double>(max_edge) / height);
  auto side = [&](uint32_t v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(static_cast<double>(v) * scale)));
  };
  return {side(width), side(height)};
}

Image resize_lanczos3(const Image& img, uint32_t width, uint32_t height) {
  if (img.empty() || width == 0 || height == 0 || (width == img.width && height == img.height)) return img;
  Image out;
  out.width = width;
  out.height = height;
  out.channels = img.channels;
  out.px = resample(img.px.data(), img.width, img.height, img.channels, width, height);
  return out;
}

// resample assumes tightly packed rows, so rows with padding are refused, like empty input, by
// returning an Image with no size set. The pixels are read where the caller holds them.
Image resize_lanczos3(const Rows& rows, uint32_t width, uint32_t height) {
  Image out;
  if (!rows.px || rows.width == 0 || rows.height == 0 || width == 0 || height == 0 || rows.channels == 0 ||
      rows.stride != static_cast<size_t>(rows.width) * rows.channels)
    return out;
  out.width = width;
  out.height = height;
  out.channels = rows.channels;
  if (width == rows.width && height == rows.height) out.px.assign(rows.px, rows.px + rows.stride * rows.height);
  else out.px = resample(rows.px, rows.width, rows.height, rows.channels, width, height);
  return out;
}

Image16 resize_lanczos3(const Image16& img, uint32_t width, uint32_t height) {
  if (img.width == 0 || img.height == 0 || width == 0 || height == 0 || (width == img.width && height == img.height))
    return img;
  Image16 out;
  out.width = width;
  out.height = height;
  out.channels = img.channels;
  out.px = resample(img.px.data(), img.width, img.height, img.channels, width, height);
  return out;
}

Image fit_lanczos3(const Image& img, uint32_t max_edge) {
  auto [w, h] = fit_size(img.width, img.height, max_edge);
  return resize_lanczos3(img, w, h);
}

Image16 fit_lanczos3(const Image16& img, uint32_t max_edge) {
  auto [w, h] = fit_size(img.width, img.height, max_edge);
  return resize_lanczos3(img, w, h);
}

namespace {

// mgr must stay the first member: libjpeg knows only its address, and jpeg_error_exit casts that
// back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {0};
};

// libjpeg requires that this does not return; its stock handler would end the process. The text is
// formatted before the jump, while the codec state is still in place.
void jpeg_error_exit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

}  // namespace

Result<std::string> encode_jpeg(const Image& src, int quality) { return encode_jpeg(src, quality, JpegOptions{}); }

namespace {
// The Rows borrow img's samples, so img must outlive them.
Rows rows_of(const Image& img) {
  return Rows{img.px.data(), img.width, img.height, img.channels, static_cast<size_t>(img.width) * img.channels};
}
}  // namespace

Result<std::string> encode_jpeg(const Image& src, int quality, const JpegOptions& opts) {
  if (src.empty()) return err("JPEG: empty picture");
  Image converted;
  // Both branches refer to an existing object, so a picture that already fits is not copied, and
  // converted lives until the rows have been encoded.
  const Image& img = (src.channels == 1 || src.channels == 3) ? src : (converted = to_rgb(src));
  return encode_jpeg(rows_of(img), quality, opts);
}

Result<std::string> encode_jpeg(const Rows& img, int quality, const JpegOptions& opts) {
  if (!img.px || img.width == 0 || img.height == 0) return err("JPEG: empty picture");
  if (img.width > 65535 || img.height > 65535) return err("JPEG: picture larger than 65535 pixels on a side");
  if (img.channels != 1 && img.channels != 3) return err("JPEG: rows of 1 or 3 channels only");
  jpeg_compress_struct c{};
  JpegError e{};
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_error_exit;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg errors come back here through longjmp, which runs no destructors. Keep C++ objects
  // that own memory out of the stretch from here to jpeg_destroy_compress. As c starts zeroed,
  // destroying it also works when the error came during its creation.
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    return err(std::string("JPEG: ") + e.message);
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = static_cast<int>(img.channels);
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the colour space set just above and overwrite the other settings, so
  // quality, density and sampling have to follow this call.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, std::clamp(quality, 1, 100), TRUE);
  c.dct_method = JDCT_ISLOW;
  // JFIF header with a pixel aspect of 1:1 and no density unit.
  c.write_JFIF_header = TRUE;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  if (img.channels == 3) {
    // A luma factor of 2 against 1 for both chroma channels stores colour at half resolution each
    // way (4:2:0); 1 against 1 keeps it whole (4:4:4).
    int f = opts.full_chroma ? 1 : 2;
    c.comp_info[0].h_samp_factor = f;
    c.comp_info[0].v_samp_factor = f;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  // The profile goes into marker segments, which libjpeg accepts only between the start of
  // compression and the first row.
  if (!opts.icc.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(opts.icc.data()),
                           static_cast<unsigned>(opts.icc.size()));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.px + static_cast<size_t>(c.next_scanline) * img.stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // buf and size are final only once jpeg_finish_compress has flushed the output, so the copy is
  // made after it.
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

// Asks libheif once and keeps the answer for the process. Room for one descriptor is enough to
// learn whether there is any. Without the library the count is 0 and the answer is false.
bool heic_encoder_available() {
  static const bool have = [] {
    const heif_encoder_descriptor* d = nullptr;
    return heif_context_get_encoder_descriptors(nullptr, heif_compression_HEVC, nullptr, &d, 1) > 0;
  }();
  return have;
}

Result<std::string> encode_heic(const Image& src, int quality) {
  if (src.empty()) return err("HEIC: empty picture");
  // Tested before the conversion so that no picture is copied for an encoder that does not exist.
  if (!heic_encoder_available()) return err("HEIC: no HEVC encoder is available");
  Image converted;
  const Image& img = src.channels == 3 ? src : (converted = to_rgb(src));
  return encode_heic(rows_of(img), quality);
}

Result<std::string> encode_heic(const Rows& img, int quality) {
  if (!img.px || img.width == 0 || img.height == 0) return err("HEIC: empty picture");
  if (img.channels != 3) return err("HEIC: RGB rows only");
  if (!heic_encoder_available()) return err("HEIC: no HEVC encoder is available");
  HeifCtx ctx;
  heif_encoder* enc = nullptr;
  heif_error e = heif_context_get_encoder_for_format(ctx.c, heif_compression_HEVC, &enc);
  if (e.code != heif_error_Ok) return err(std::string("HEIC: ") + e.message);
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> eguard(enc, heif_encoder_release);
  // The results of this and the parameter calls below are not examined: an encoder that does not
  // know an option goes on with its own setting.
  heif_encoder_set_lossy_quality(enc, std::clamp(quality, 0, 100));
  // libheif starts x265 at its "slow" preset with a thread pool as wide as the machine; stills
  // are encoded one per worker, many at once, so each encode runs on its own thread at the
  // "ultrafast" preset (at this quality about the same fidelity as "fast", for a quarter of
  // the work and half the memory).
  heif_encoder_set_parameter_string(enc, "preset", "ultrafast");
  heif_encoder_set_parameter_string(enc, "x265:pools", "1");
  heif_encoder_set_parameter_string(enc, "x265:frame-threads", "1");
  heif_image* im = nullptr;
  e = heif_image_create(static_cast<int>(img.width), static_cast<int>(img.height), heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &im);
  if (e.code != heif_error_Ok) return err(std::string("HEIC: ") + e.message);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> iguard(im, heif_image_release);
  e = heif_image_add_plane(im, heif_channel_interleaved, static_cast<int>(img.width), static_cast<int>(img.height), 8);
  if (e.code != heif_error_Ok) return err(std::string("HEIC: ") + e.message);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(im, heif_channel_interleaved, &stride);
  size_t row = static_cast<size_t>(img.width) * 3;
  // The source rows and libheif's plane can each have their own padding, so only the pixel bytes
  // of a row are copied.
  for (uint32_t y = 0; y < img.height; ++y)
    std::memcpy(plane + static_cast<size_t>(y) * static_cast<size_t>(stride), img.px + y * img.stride, row);
  // The encoded picture is kept in the context; heif_context_write then turns the context into
  // file bytes. The null arguments take default options and ask for no handle to the new image.
  e = heif_context_encode_image(ctx.c, im, enc, nullptr, nullptr);
  if (e.code != heif_error_Ok) return err(std::string("HEIC: ") + e.message);
  Sink sink;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = heif_write_cb;
  e = heif_context_write(ctx.c, &writer, &sink);
  if (e.code != heif_error_Ok) return err(std::string("HEIC: ") + e.message);
  // sink.out is a member, which a plain return would copy, hence the explicit move.
  return std::move(sink.out);
}

}  // namespace fc::imageio

// ---- the flat bridge functions ----

namespace {

using fc::imageio::Image;

void report(const char* entry, const char* what) {
  std::fprintf(stderr,
               "[fennelcrag] %s: an exception of the image libraries was caught at the boundary between the "
               "bridge and the native side: %s\n",
               entry, what ? what : "(no reason given)");
}

// Copies into malloc memory because the release function, fc_icc_free, calls std::free. out is
// written only on success, and 0 stands for an empty result as well as a failed allocation.
uint64_t hand_out(const std::string& bytes, uint8_t** out) {
  if (bytes.empty()) return 0;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!p) return 0;
  std::memcpy(p, bytes.data(), bytes.size());
  *out = p;
  return bytes.size();
}

// Every entry point runs its body through this, since an exception must not unwind into a caller
// that may not be C++. Ordinary failures return 0 silently; exceptions are also reported.
template <class F>
uint64_t guarded(const char* entry, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    report(entry, e.what());
  } catch (...) {
    report(entry, nullptr);
  }
  return 0;
}

fc::Result<std::string> encode_as(const Image& img, bool heic, float quality) {
  int q = fc::imageio::to_quality(quality);
  return heic ? fc::imageio::encode_heic(img, q) : fc::imageio::encode_jpeg(img, q);
}

}  // namespace

extern "C" uint64_t fc_imageio_transcode(const uint8_t* bytes, uint64_t len, int32_t heic, uint8_t** out,
                                         float quality) {
  return guarded("fc_imageio_transcode", [&]() -> uint64_t {
    if (!bytes || len == 0 || !out) return 0;
    std::string_view data(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
    auto img = fc::imageio::decode(data);
    if (!img) return 0;
    Image pic = std::move(*img);
    // The encoders here write no EXIF, so the turn must be made in the pixels or it would be lost.
    if (fc::imageio::sniff(data) == fc::imageio::Format::Jpeg)
      pic = fc::imageio::apply_orientation(pic, fc::imageio::jpeg_orientation(data));
    auto enc = encode_as(pic, heic != 0, quality);
    if (!enc) return 0;
    return hand_out(*enc, out);
  });
}

extern "C" uint64_t fc_imageio_thumb_rgba(const char* path, int32_t max_edge, int32_t* out_width, int32_t* out_height,
                                          uint8_t** out) {
  return guarded("fc_imageio_thumb_rgba", [&]() -> uint64_t {
    if (max_edge <= 0 || !path || !out || !out_width || !out_height) return 0;
    auto bytes = fc::read_file(path);
    if (!bytes) return 0;
    auto fmt = fc::imageio::sniff(*bytes);
    // A JPEG is decoded at reduced size when that still covers max_edge. For 4000 x 3000 and an
    // edge of 256, decoding gives 500 x 375 and the resize below brings it to 256 x 192, so 196608
    // bytes are returned.
    fc::Result<Image> img = fmt == fc::imageio::Format::Jpeg
                                ? fc::imageio::decode_jpeg(*bytes, static_cast<uint32_t>(max_edge))
                                : fc::imageio::decode(*bytes, fmt);
    if (!img) return 0;
    Image pic = std::move(*img);
    if (fmt == fc::imageio::Format::Jpeg)
      pic = fc::imageio::apply_orientation(pic, fc::imageio::jpeg_orientation(*bytes));
    pic = fc::imageio::fit_lanczos3(fc::imageio::to_rgba(pic), static_cast<uint32_t>(max_edge));
    // Premultiply colour by alpha, as the bitmap the callers expect holds it.
    size_t n = static_cast<size_t>(pic.width) * pic.height;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = &pic.px[i * 4];
      // Opaque pixels are skipped, as the formula would give back the same value. Otherwise a
      // colour of 200 with an alpha of 128 becomes 100.
      if (p[3] != 255)
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
    }
    auto* buf = static_cast<uint8_t*>(std::malloc(pic.px.size()));
    // The three outputs are set after this last possible failure, so a result of 0 leaves them all
    // untouched.
    if (!buf) return 0;
    std::memcpy(buf, pic.px.data(), pic.px.size());
    *out = buf;
    *out_width = static_cast<int32_t>(pic.width);
    *out_height = static_cast<int32_t>(pic.height);
    return pic.px.size();
  });
}

extern "C" uint64_t fc_imageio_encode_rgba(const uint8_t* pixels, int32_t width, int32_t height, int32_t bytes_per_row,
                                           int32_t channels, int32_t heic, uint8_t** out, float quality) {
  return guarded("fc_imageio_encode_rgba", [&]() -> uint64_t {
    if ((channels != 3 && channels != 4) || width <= 0 || height <= 0 || !pixels || !out) return 0;
    // Rows may be padded but not shorter than their pixels. The product is formed in 64 bits
    // because four times a large width does not fit in 32.
    if (static_cast<int64_t>(bytes_per_row) < static_cast<int64_t>(channels) * width) return 0;
    if (channels == 3) {
      // RGB rows are encoded where the caller holds them.
      fc::imageio::Rows rows{pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3,
                             static_cast<size_t>(bytes_per_row)};
      int q = fc::imageio::to_quality(quality);
      auto enc = heic != 0 ? fc::imageio::encode_heic(rows, q) : fc::imageio::encode_jpeg(rows, q, {});
      if (!enc) return 0;
      return hand_out(*enc, out);
    }
    // Four-channel input is repacked as tight RGB, leaving out the padding and every fourth byte;
    // alpha is not blended in.
    Image img;
    img.width = static_cast<uint32_t>(width);
    img.height = static_cast<uint32_t>(height);
    img.channels = 3;
    img.px.resize(static_cast<size_t>(width) * height * 3);
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(bytes_per_row);
      uint8_t* o = &img.px[static_cast<size_t>(y) * width * 3];
      if (channels == 3) {
        std::memcpy(o, row, static_cast<size_t>(width) * 3);
      } else {
        for (int32_t x = 0; x < width; ++x) std::memcpy(o + x * 3, row + x * 4, 3);
      }
    }
    auto enc = encode_as(img, heic != 0, quality);
    if (!enc) return 0;
    return hand_out(*enc, out);
  });
}
