/*
 * Turns the metadata of one still image into text made of key, tab, value lines, returned as a
 * malloc'd C string. Each of the two path-taking entry points initialises Exiv2, has load_sources
 * fill a Sources, and passes that to its summary builder. HEIF files are read through libheif and
 * the rest through Exiv2, so the builders don't depend on the container. The photo entry point
 * also appends lines from an optional XMP sidecar, which is read even when the image itself cannot
 * be opened. Exceptions are caught at these two entry points, logged to standard error and turned
 * into a null result.
 */
#include "bridges/exif.hpp"

#include <libheif/heif.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <mutex>

#include "common/meta_text.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"

namespace {

using fc::metatext::shortest_decimal;

constexpr uint64_t kMaxSidecarBytes = 16ull * 1024 * 1024;
// depth_from_head sees no more than these first 512 KiB. A JPEG whose frame header lies further in
// gets its depth from the BitsPerSample tag, or has none.
constexpr size_t kHeadBytes = 512 * 1024;

// The image bridge file's exception reporter: one standard-error line per caught exception.
void fc_objc_report(const char* entry, const char* name, const char* reason) {
  std::fprintf(stderr, "[fennelcrag] %s: %s: %s\n", entry, name, reason);
}

// Exiv2 keeps the xmp_lock callback after fc_exiv2_init returns, so the mutex needs static
// storage.
std::mutex g_xmp_mutex;
void xmp_lock(void*, bool lock) {
  if (lock) g_xmp_mutex.lock();
  else g_xmp_mutex.unlock();
}

}  // namespace

// XmpParser::initialize is not thread-safe, so call_once makes concurrent first callers wait until
// it has finished. The mute level applies to the whole process, not just to this bridge.
void fc_exiv2_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(xmp_lock, nullptr);
  });
}

// getType looks at the file's content, not its extension. Type 19 is refused here, which is why
// load_sources_unchecked tests for HEIF brands before it calls this.
bool fc_exiv2_still_type(const std::string& path) {
  int t = Exiv2::ImageFactory::getType(path);
  // Movie containers: riff 20, mkv 21, qtime 22, asf 24, and ISO media 19.
  return t != Exiv2::ImageType::none && t != 19 && t != 20 && t != 21 && t != 22 && t != 24;
}

namespace {
void init_exiv2() { fc_exiv2_init(); }

// Empty text becomes null, so a caller cannot tell "nothing found" from a failed allocation. The
// result belongs to the caller, who releases it with fc_imageio_free.
char* copy_out(const std::string& text) {
  if (text.empty()) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  // The extra byte copies the terminator that std::string keeps after its data.
  std::memcpy(out, text.data(), text.size() + 1);
  return out;
}

// What one file holds, from Exiv2 or, for HEIC, from the blocks libheif takes out of it.
struct Sources {
  // An absent item stays empty or unset, and the summary builders then leave out its line.
  // load_heif does not fill iptc.
  Exiv2::ExifData exif;
  Exiv2::IptcData iptc;
  Exiv2::XmpData xmp;
  std::optional<uint64_t> width, height;
  std::optional<unsigned> depth;
  std::string icc;
};

// Fails when the file cannot be opened. A file shorter than kHeadBytes succeeds with a shorter
// head, so users of head must check its size before indexing.
bool read_head(const char* path, std::string& head) {
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  head.resize(kHeadBytes);
  size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  head.resize(n);
  return true;
}

// An ISO media file starts with a four-byte box size, then "ftyp", then the major brand at byte 8.
// The compatible brands that follow are not looked at.
bool is_heif(const std::string& head) {
  if (head.size() < 12 || head.compare(4, 4, "ftyp") != 0) return false;
  std::string brand = head.substr(8, 4);
  for (const char* b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"})
    if (brand == b) return true;
  return false;
}

// The caller must make sure that at + 4 does not exceed s.size(). The uint8_t casts stop a
// negative char from sign-extending: byte 0xFF must add 255, not 0xFFFFFFFF.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// Bits per sample from a JPEG frame header or a PNG header in the file's first bytes.
std::optional<unsigned> depth_from_head(const std::string& h) {
  // The 8-byte signature, 4-byte chunk length, "IHDR", width and height take 24 bytes, so the
  // depth is byte 24 and at least 25 bytes are needed.
  if (h.size() >= 25 && h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && h.compare(12, 4, "IHDR") == 0)
    return static_cast<uint8_t>(h[24]);
  if (h.size() >= 4 && uint8_t(h[0]) == 0xFF && uint8_t(h[1]) == 0xD8) {
    // Walks the segments from just after the start-of-image marker. Every pass returns or moves i
    // forward, so the loop ends even on damaged data.
    size_t i = 2;
    while (i + 4 <= h.size()) {
      if (uint8_t(h[i]) != 0xFF) return std::nullopt;
      uint8_t m = uint8_t(h[i + 1]);
      // A marker may be preceded by extra 0xFF fill bytes, so this steps one byte and looks again.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone with no length field. Reading one would take the next marker's
      // bytes as a length.
      if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        i += 2;
        continue;
      }
      // The length counts its own two bytes but not the marker. With FF E0 00 10 at i = 2, len is
      // 16 and the next marker is at 2 + 2 + 16 = 20.
      size_t len = (size_t(uint8_t(h[i + 2])) << 8) | uint8_t(h[i + 3]);
      if (len < 2) return std::nullopt;
      // C4, C8 and CC fall inside the frame header range but are not frame headers: C4 holds
      // Huffman tables and CC arithmetic coding settings.
      bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (sof) {
        // The sample precision is the first byte after the segment length.
        if (i + 4 < h.size()) return static_cast<uint8_t>(h[i + 4]);
        return std::nullopt;
      }
      // Compressed data follows a start-of-scan marker, so the segment walk cannot go on past it.
      if (m == 0xDA || m == 0xD9) return std::nullopt;
      i += 2 + len;
    }
  }
  return std::nullopt;
}

// The name in an ICC profile's description tag ("desc" as textDescriptionType or
// multiLocalizedUnicodeType), with every offset checked against the profile's size.
std::optional<std::string> icc_name(const std::string& icc) {
  // A profile has a 128-byte header and a 4-byte tag count, so the tag table starts at byte 132.
  if (icc.size() < 132) return std::nullopt;
  uint32_t count = be32(icc, 128);
  // Dividing the remaining size by the 12-byte entry size bounds count without a multiplication,
  // and keeps every table read below inside the profile.
  if (count > (icc.size() - 132) / 12) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = 132 + size_t(i) * 12;
    if (icc.compare(e, 4, "desc") != 0) continue;
    uint64_t off = be32(icc, e + 4), len = be32(icc, e + 8);
    // Comparing len with what remains after off avoids adding two values from the file. The
    // minimum of 12 bytes covers the be32 read at offset 8 of the tag.
    if (off > icc.size() || len > icc.size() - off || len < 12) return std::nullopt;
    std::string tag = icc.substr(off, len);
    if (tag.compare(0, 4, "desc") == 0) {
      uint32_t n = be32(tag, 8);
      // The text starts at byte 12 of the tag, so n may not exceed what is left after it. The
      // count includes the terminator, which is cut off below.
      if (n == 0 || n > tag.size() - 12) return std::nullopt;
      std::string s = tag.substr(12, n);
      s = s.substr(0, s.find('\0'));
      return fc::utf8_lossy(s);
    }
    if (tag.compare(0, 4, "mluc") == 0 && tag.size() >= 28) {
      uint32_t recs = be32(tag, 8);
      if (recs == 0) return std::nullopt;
      // The length and offset come from the first record, whatever its language. The offset is
      // relative to the start of the tag.
      uint64_t slen = be32(tag, 20), soff = be32(tag, 24);
      if (soff > tag.size() || slen > tag.size() - soff) return std::nullopt;
      std::string out;
      // The text is UTF-16 in big-endian order. Testing k + 1 < slen ignores an odd last byte.
      for (size_t k = 0; k + 1 < slen; k += 2) {
        char32_t cp = (char32_t(uint8_t(tag[soff + k])) << 8) | uint8_t(tag[soff + k + 1]);
        if (cp == 0) break;
        // Surrogates are not paired up. Each half becomes U+FFFD, so a character outside the basic
        // plane gives two replacement characters.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        fc::append_utf8(out, cp);
      }
      return out;
    }
    // The first "desc" entry decides: if its type is neither of the two known ones, the search
    // stops.
    return std::nullopt;
  }
  return std::nullopt;
}

// A HEIF file's primary image: size, depth, profile and its Exif and XMP blocks.
bool load_heif(const char* path, Sources& s) {
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return false;
  // The guards release the context and the handle on every return and on exceptions. The handle's
  // guard is declared later, so the handle goes first.
  std::unique_ptr<heif_context, void (*)(heif_context*)> guard(ctx, heif_context_free);
  if (heif_context_read_from_file(ctx, path, nullptr).code != heif_error_Ok) return false;
  heif_image_handle* h = nullptr;
  if (heif_context_get_primary_image_handle(ctx, &h).code != heif_error_Ok || !h) return false;
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> hg(h, heif_image_handle_release);
  int w = heif_image_handle_get_width(h), ht = heif_image_handle_get_height(h);
  if (w > 0) s.width = unsigned(w);
  if (ht > 0) s.height = unsigned(ht);
  // libheif returns -1 when the depth is undefined, hence the test for a positive value.
  int bits = heif_image_handle_get_luma_bits_per_pixel(h);
  if (bits > 0) s.depth = unsigned(bits);
  size_t icc_size = heif_image_handle_get_raw_color_profile_size(h);
  if (icc_size > 0 && icc_size < 16 * 1024 * 1024) {
    std::string icc(icc_size, '\0');
    if (heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok) s.icc = std::move(icc);
  }
  int n = heif_image_handle_get_number_of_metadata_blocks(h, nullptr);
  // Having no metadata blocks, or more than 64, is not a failure: the size, depth and profile
  // already read still count.
  if (n <= 0 || n > 64) return true;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  // The returned count replaces n, so the loop covers just the IDs that were written.
  n = heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids.data(), n);
  for (int i = 0; i < n; ++i) {
    const char* type = heif_image_handle_get_metadata_type(h, ids[size_t(i)]);
    const char* ctype = heif_image_handle_get_metadata_content_type(h, ids[size_t(i)]);
    size_t size = heif_image_handle_get_metadata_size(h, ids[size_t(i)]);
    if (size == 0 || size > 64 * 1024 * 1024) continue;
    std::string data(size, '\0');
    if (heif_image_handle_get_metadata(h, ids[size_t(i)], data.data()).code != heif_error_Ok) continue;
    // The emptiness test lets the first Exif block that yields tags win, and later ones are
    // ignored. The XMP branch works the same way.
    if (type && std::strcmp(type, "Exif") == 0 && s.exif.empty()) {
      // Four bytes give the offset of the TIFF header after them.
      if (data.size() < 4) continue;
      uint64_t off = be32(data, 0);
      if (off > data.size() - 4) continue;
      // The offset counts from the end of its own four bytes. When "Exif" and two zero bytes come
      // before the TIFF header, off is 6 and start is 10.
      size_t start = 4 + size_t(off);
      Exiv2::ExifParser::decode(s.exif, reinterpret_cast<const Exiv2::byte*>(data.data() + start),
                                uint32_t(data.size() - start));
    } else if (type && std::strcmp(type, "mime") == 0 && ctype && std::strcmp(ctype, "application/rdf+xml") == 0 &&
               s.xmp.empty()) {
      Exiv2::XmpParser::decode(s.xmp, data);
    }
  }
  return true;
}

bool load_sources_unchecked(const char* path, Sources& s);

// False when the file cannot be opened as an image. Only regular files are opened, so a
// FIFO or a device never blocks the caller; Exiv2's errors for unknown or broken containers
// mean the same as a file the image framework cannot open.
bool load_sources(const char* path, Sources& s) {
  // Other exceptions, such as a failed allocation, pass through to the entry points. After a false
  // return s may be partly filled, and both callers then leave it unused.
  if (!fc::metatext::is_regular_file(path)) return false;
  try {
    return load_sources_unchecked(path, s);
  } catch (const Exiv2::AnyError&) {
    return false;
  }
}

bool load_sources_unchecked(const char* path, Sources& s) {
  std::string head;
  if (!read_head(path, head)) return false;
  // This must come before the still-type check, which refuses ISO media and would turn HEIC files
  // away.
  if (is_heif(head)) return load_heif(path, s);
  if (!fc_exiv2_still_type(path)) return false;
  auto img = Exiv2::ImageFactory::open(std::string(path));
  if (!img.get()) return false;
  // The accessors below return what this call has parsed, so it has to come first.
  img->readMetadata();
  s.exif = img->exifData();
  s.iptc = img->iptcData();
  s.xmp = img->xmpData();
  if (img->pixelWidth() > 0) s.width = unsigned(img->pixelWidth());
  if (img->pixelHeight() > 0) s.height = unsigned(img->pixelHeight());
  if (img->iccProfileDefined()) {
    Exiv2::DataBuf* b = img->iccProfile();
    // The buffer belongs to the image object, which is gone after this function, so the bytes are
    // copied.
    if (b && b->pData_ && b->size_ > 0) s.icc.assign(reinterpret_cast<const char*>(b->pData_), size_t(b->size_));
  }
  s.depth = depth_from_head(head);
  if (!s.depth) {
    // When the head gives no depth, the first component of the tag stands for all: 8 8 8 gives 8.
    // Values outside 1 to 255 are ignored.
    auto it = s.exif.findKey(Exiv2::ExifKey("Exif.Image.BitsPerSample"));
    if (it != s.exif.end() && it->count() > 0) {
      long v = it->toLong(0);
      if (v > 0 && v < 256) s.depth = unsigned(v);
    }
  }
  return true;
}

// The pointer leads into d and is valid while d lives unchanged. ExifKey throws for a key name
// Exiv2 does not know, which first_text relies on.
const Exiv2::Value* find(const Exiv2::ExifData& d, const char* key) {
  auto it = d.findKey(Exiv2::ExifKey(key));
  if (it == d.end()) return nullptr;
  return &it->value();
}

// The n-th value of a rational tag as a finite double; nothing for a zero denominator.
std::optional<double> rational(const Exiv2::Value* v, long n = 0) {
  if (!v || v->count() <= n) return std::nullopt;
  double r;
  if (v->typeId() == Exiv2::unsignedRational) {
    auto* u = dynamic_cast<const Exiv2::URationalValue*>(v);
    if (!u || size_t(n) >= u->value_.size()) return std::nullopt;
    auto p = u->value_[size_t(n)];
    if (p.second == 0) return std::nullopt;
    r = double(p.first) / double(p.second);
  } else if (v->typeId() == Exiv2::signedRational) {
    auto* sr = dynamic_cast<const Exiv2::RationalValue*>(v);
    if (!sr || size_t(n) >= sr->value_.size()) return std::nullopt;
    auto p = sr->value_[size_t(n)];
    if (p.second == 0) return std::nullopt;
    r = double(p.first) / double(p.second);
  } else if (v->typeId() == Exiv2::tiffFloat || v->typeId() == Exiv2::tiffDouble) {
    r = double(v->toFloat(n));
  } else {
    return std::nullopt;
  }
  // Floating-point tags can hold infinity or NaN, which must not reach the text.
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::optional<uint64_t> integer(const Exiv2::Value* v) {
  if (!v || v->count() < 1) return std::nullopt;
  switch (v->typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong: {
      long x = v->toLong(0);
      // Where long has 32 bits, a value above 2147483647 arrives negative. Going through uint32_t
      // restores it: -1 becomes 4294967295.
      if (x < 0) return uint64_t(uint32_t(x));
      return uint64_t(x);
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> text_of(const Exiv2::Value* v) {
  if (!v || v->count() < 1) return std::nullopt;
  std::string s = v->toString();
  // Text fields may be padded with NUL bytes, so the value ends at the first one. The result can
  // be an empty string, which tech and fc_emit drop.
  s = s.substr(0, s.find('\0'));
  return fc::utf8_lossy(s);
}

// Decimal degrees of a GPS coordinate (three rationals), within the coordinate's range.
std::optional<double> gps_degrees(const Exiv2::Value* v, double limit) {
  // Cameras write unsigned rationals; some phones write signed ones. Any numeric type is read.
  if (!v || v->count() < 3) return std::nullopt;
  auto d = rational(v, 0), m = rational(v, 1), s = rational(v, 2);
  if (!d || !m || !s) return std::nullopt;
  // For example, 37, 46 and 30 give 37 + 0.7667 + 0.0083 = 37.775. The hemisphere is not applied
  // here; it goes out as a separate reference line.
  double deg = *d + *m / 60 + *s / 3600;
  if (!std::isfinite(deg) || std::fabs(deg) > limit) return std::nullopt;
  return deg;
}

// A technical summary line: tabs and line feeds become spaces, spaces and tabs trimmed.
void tech(std::string& text, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  std::string v = *value;
  // A tab or line feed inside a value would break the one-line key, tab, value format.
  for (char& c : v)
    if (c == '\t' || c == '\n') c = ' ';
  std::string_view t = fc::metatext::trim_space_tab(v);
  if (t.empty()) return;
  text += key;
  text += '\t';
  text += t;
  text += '\n';
}

// An unset value passes through both overloads unchanged, so the emitting function leaves the line
// out and no zero is printed.
std::optional<std::string> num(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return shortest_decimal(*v);
}
std::optional<std::string> num(const std::optional<uint64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Each line stands by itself: a missing or unusable tag drops its own line and leaves the others.
// The pixel size comes from Sources, not from Exif tags.
std::string technical_summary(const Sources& s) {
  const auto& e = s.exif;
  std::string t;
  tech(t, "make", text_of(find(e, "Exif.Image.Make")));
  tech(t, "model", text_of(find(e, "Exif.Image.Model")));
  tech(t, "lens", text_of(find(e, "Exif.Photo.LensModel")));
  tech(t, "iso", num(integer(find(e, "Exif.Photo.ISOSpeedRatings"))));
  tech(t, "fnumber", num(rational(find(e, "Exif.Photo.FNumber"))));
  tech(t, "exposure_time", num(rational(find(e, "Exif.Photo.ExposureTime"))));
  tech(t, "focal_length", num(rational(find(e, "Exif.Photo.FocalLength"))));
  tech(t, "exposure_bias", num(rational(find(e, "Exif.Photo.ExposureBiasValue"))));
  tech(t, "date_taken", text_of(find(e, "Exif.Photo.DateTimeOriginal")));
  tech(t, "orientation", num(integer(find(e, "Exif.Image.Orientation"))));
  tech(t, "pixel_width", num(s.width));
  tech(t, "pixel_height", num(s.height));
  tech(t, "gps_lat", num(gps_degrees(find(e, "Exif.GPSInfo.GPSLatitude"), 90)));
  tech(t, "gps_lat_ref", text_of(find(e, "Exif.GPSInfo.GPSLatitudeRef")));
  tech(t, "gps_lon", num(gps_degrees(find(e, "Exif.GPSInfo.GPSLongitude"), 180)));
  tech(t, "gps_lon_ref", text_of(find(e, "Exif.GPSInfo.GPSLongitudeRef")));
  return t;
}

std::optional<std::string> iptc(const Exiv2::IptcData& d, const char* key) {
  auto it = d.findKey(Exiv2::IptcKey(key));
  if (it == d.end()) return std::nullopt;
  return text_of(&it->value());
}

// IPTC stores repeated values as separate datasets under one key, so this collects every match in
// file order, where iptc() stops at the first.
std::vector<std::string> iptc_list(const Exiv2::IptcData& d, const char* key) {
  std::vector<std::string> out;
  Exiv2::IptcKey k(key);
  for (const auto& md : d)
    if (md.key() == k.key())
      if (auto s = text_of(&md.value())) out.push_back(*s);
  return out;
}

std::optional<std::string> first_text(const Exiv2::ExifData& e, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    // The try sits inside the loop so that an unknown key moves on to the next one instead of
    // ending the search.
    try {
      if (auto s = text_of(find(e, k)); s && !s->empty()) return s;
    } catch (const Exiv2::AnyError&) {
      // A key this Exiv2 does not know.
    }
  }
  return std::nullopt;
}

// A key can appear on several lines, because repeats are not merged. For caption the order is
// Exif, IPTC, then XMP, so the line order tells a reader which source came first.
std::string photo_summary(const Sources& s, const std::optional<std::string>& aux_xmp_lens) {
  const auto& e = s.exif;
  std::string t;
  std::optional<std::string> aux_serial = fc_xmp(&s.xmp, "aux:SerialNumber");
  // The Exif and maker-note serials are consulted when XMP has none; the first non-empty one in
  // list order is taken.
  if (!aux_serial)
    aux_serial = first_text(e, {"Exif.Image.CameraSerialNumber", "Exif.Nikon3.SerialNumber", "Exif.Canon.SerialNumber",
                                "Exif.OlympusEq.SerialNumber", "Exif.Pentax.SerialNumber"});
  fc_emit(t, "camera_serial", aux_serial);
  fc_emit(t, "camera_serial", text_of(find(e, "Exif.Photo.BodySerialNumber")));
  fc_emit(t, "lens_serial", aux_xmp_lens);
  fc_emit(t, "lens_serial", text_of(find(e, "Exif.Photo.LensSerialNumber")));
  fc_emit(t, "white_balance", num(integer(find(e, "Exif.Photo.WhiteBalance"))));
  fc_emit(t, "sub_sec", text_of(find(e, "Exif.Photo.SubSecTimeOriginal")));
  fc_emit(t, "time_zone", first_text(e, {"Exif.Photo.OffsetTimeOriginal"}));
  std::optional<std::string> profile = icc_name(s.icc);
  if (!profile) {
    auto cs = integer(find(e, "Exif.Photo.ColorSpace"));
    // Exif ColorSpace 1 means sRGB. A name found in the embedded profile takes precedence over
    // this.
    if (cs && *cs == 1) profile = "sRGB IEC61966-2.1";
  }
  fc_emit(t, "color_space", profile);
  fc_emit(t, "bit_depth", s.depth ? std::optional<std::string>(std::to_string(*s.depth)) : std::nullopt);
  fc_emit(t, "creator", text_of(find(e, "Exif.Image.Artist")));
  fc_emit(t, "copyright", text_of(find(e, "Exif.Image.Copyright")));
  fc_emit(t, "caption", text_of(find(e, "Exif.Image.ImageDescription")));
  fc_emit(t, "title", iptc(s.iptc, "Iptc.Application2.ObjectName"));
  fc_emit(t, "caption", iptc(s.iptc, "Iptc.Application2.Caption"));
  fc_emit(t, "keywords", iptc_list(s.iptc, "Iptc.Application2.Keywords"));
  fc_emit(t, "creator", iptc(s.iptc, "Iptc.Application2.Byline"));
  fc_emit(t, "copyright", iptc(s.iptc, "Iptc.Application2.Copyright"));
  fc_emit(t, "credit", iptc(s.iptc, "Iptc.Application2.Credit"));
  fc_emit_xmp(t, &s.xmp);
  return t;
}

// Covers line feed, vertical tab, form feed, carriage return, next line, and the Unicode line and
// paragraph separators.
bool is_newline_cp(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

// These three make the helpers above, which have internal linkage, available to other source
// files.
std::optional<double> fc_exif_rational(const Exiv2::Value* v, long n) { return rational(v, n); }
std::optional<uint64_t> fc_exif_integer(const Exiv2::Value* v) { return integer(v); }
std::optional<std::string> fc_exif_text(const Exiv2::Value* v) { return text_of(v); }

// Stricter than tech: every newline form becomes a space, one for one, so "A\r\nB" gives two
// spaces between the letters. A value that is empty after trimming adds no line.
void fc_emit(std::string& text, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  std::string clean;
  clean.reserve(value->size());
  // Invalid UTF-8 is replaced first so that the loop steps over whole code points. A byte-wise
  // scan could not recognise the multi-byte newlines.
  const std::string v = fc::utf8_lossy(*value);
  char32_t cp;
  for (size_t i = 0; i < v.size();) {
    size_t n = fc::metatext::next_code_point(v, i, cp);
    if (cp == '\t' || is_newline_cp(cp)) clean.push_back(' ');
    else clean.append(v, i, n);
    i += n;
  }
  std::string_view t = fc::metatext::trim(clean);
  if (t.empty()) return;
  text += key;
  text += '\t';
  text += t;
  text += '\n';
}

void fc_emit(std::string& text, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) joined += (i ? ", " : "") + list[i];
  // The explicit optional selects the single-value overload, which does the cleaning and trimming
  // for the joined text.
  fc_emit(text, key, std::optional<std::string>(joined));
}

std::optional<std::string> fc_xmp(const Exiv2::XmpData* xmp, const std::string& property) {
  if (!xmp || xmp->empty()) return std::nullopt;
  size_t colon = property.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Exiv2 separates the parts with dots, so "dc:title" becomes "Xmp.dc.title".
  std::string key = "Xmp." + property.substr(0, colon) + "." + property.substr(colon + 1);
  Exiv2::XmpData::const_iterator it;
  try {
    // XmpKey throws when the prefix is not a registered namespace; that counts as the property
    // being absent.
    it = xmp->findKey(Exiv2::XmpKey(key));
  } catch (const Exiv2::AnyError&) {
    return std::nullopt;
  }
  if (it == xmp->end()) return std::nullopt;
  const Exiv2::Value& v = it->value();
  switch (v.typeId()) {
    case Exiv2::langAlt: {
      auto* la = dynamic_cast<const Exiv2::LangAltValue*>(&v);
      if (!la || la->value_.empty()) return std::nullopt;
      // Prefers the default-language text and otherwise takes the first entry in the map's order.
      auto d = la->value_.find("x-default");
      return fc::utf8_lossy(d != la->value_.end() ? d->second : la->value_.begin()->second);
    }
    case Exiv2::xmpBag:
    case Exiv2::xmpSeq:
    case Exiv2::xmpAlt: {
      std::string joined;
      for (long i = 0; i < v.count(); ++i) {
        std::string s = v.toString(i);
        // Skipping empty items keeps stray separators out: "a", "" and "b" give "a, b".
        if (s.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += s;
      }
      if (joined.empty()) return std::nullopt;
      return fc::utf8_lossy(joined);
    }
    case Exiv2::xmpText: return fc::utf8_lossy(v.toString());
    default: return std::nullopt;
  }
}

// Serves both embedded and sidecar XMP, so the two use the same output keys. The table's order is
// the order of the lines, and absent properties add none.
void fc_emit_xmp(std::string& text, const Exiv2::XmpData* xmp) {
  if (!xmp) return;
  static const std::pair<const char*, const char*> keys[] = {
      {"title", "dc:title"},      {"caption", "dc:description"},  {"keywords", "dc:subject"}, {"creator", "dc:creator"},
      {"copyright", "dc:rights"}, {"credit", "photoshop:Credit"}, {"rating", "xmp:Rating"},   {"label", "xmp:Label"}};
  for (const auto& [k, p] : keys) fc_emit(text, k, fc_xmp(xmp, p));
}

extern "C" {

// Null can mean a null path, a file that cannot be opened, an empty summary or an exception; the
// last also leaves a line on standard error.
char* fc_imageio_exif(const char* path) {
  if (!path) return nullptr;
  try {
    init_exiv2();
    Sources s;
    if (!load_sources(path, s)) return nullptr;
    return copy_out(technical_summary(s));
  } catch (const std::exception& e) {
    fc_objc_report("fc_imageio_exif", "std::exception", e.what());
  } catch (...) {
    fc_objc_report("fc_imageio_exif", "unknown", "an exception of unknown kind");
  }
  return nullptr;
}

char* fc_imageio_photo(const char* path, const char* xmp_sidecar_path) {
  if (!path) return nullptr;
  try {
    init_exiv2();
    // The inner block frees the image's metadata before the sidecar is read.
    std::string text;
    {
      Sources s;
      // An image that cannot be opened leaves the sidecar to speak alone.
      if (load_sources(path, s)) text += photo_summary(s, fc_xmp(&s.xmp, "aux:LensSerialNumber"));
    }
    if (xmp_sidecar_path) {
      auto bytes = fc::read_regular_file(xmp_sidecar_path, kMaxSidecarBytes);
      if (bytes && !bytes->empty()) {
        Exiv2::XmpData side;
        // A return of 0 means the packet was parsed. Sidecar lines are added after those of the
        // image and do not replace them.
        if (Exiv2::XmpParser::decode(side, *bytes) == 0) fc_emit_xmp(text, &side);
      }
    }
    return copy_out(text);
  } catch (const std::exception& e) {
    fc_objc_report("fc_imageio_photo", "std::exception", e.what());
  } catch (...) {
    fc_objc_report("fc_imageio_photo", "unknown", "an exception of unknown kind");
  }
  return nullptr;
}

// Pairs with the malloc in copy_out; a null pointer is accepted.
void fc_imageio_free(char* s) { std::free(s); }

}  // extern "C"
