/*
 * Turns the bytes of a NeoFinder catalog into a Catalog, or into a message saying why it was
 * refused. decode walks the file once from front to back: header, fixed-size item records,
 * variable-length item details, thumbnail table, closing section. Each stage ends at the offset
 * where the next one starts, so a wrong length in one stage misplaces what follows. The detail
 * parsers each receive one block's bytes and add to the Meta of the item it belongs to. Bounds are
 * checked before the raw readers run, because those readers check nothing themselves.
 */
#include "catalog/neofinder.hpp"

#include <cmath>
#include <cstring>

#include "common/utf8.hpp"

namespace fc::neofinder {

namespace {

// These reasons are sentence fragments, lower case and without a full stop, because refusal puts
// them in the middle of a sentence.
constexpr std::string_view kDamaged = "the file is damaged or incomplete";
constexpr std::string_view kOutOfOrder = "its item list is out of order";
constexpr std::string_view kUnknownParent = "an item belongs to a folder that isn't in the catalog";
constexpr std::string_view kCounts = "its file and folder counts don't match its item list";
constexpr std::string_view kNotFolder = "an item is filed inside something that isn't a folder";
constexpr std::string_view kLoop = "its folders contain each other in a loop";
// The number is plain text, while depths compares with kMaxDepth, so the two have to change
// together.
constexpr std::string_view kTooDeep = "its folders are nested more than 512 levels deep";
constexpr std::string_view kOutside = "an item's details point outside the catalog";
constexpr std::string_view kExtRunsPast = "an item's extended details run past their end";
constexpr std::string_view kThumbs = "its thumbnail section is damaged";
constexpr std::string_view kClosing = "its closing section is damaged";

// Block types in the item details section. decode passes over a type that isn't listed here, after
// checking its item number and length.
constexpr uint32_t kName = 1, kComment = 2, kId3 = 0x10001, kMedia = 0x10002, kIptc = 0x10005, kExif = 0x10006,
                   kDigest = 0x10007, kExt = 0x10008;

// Readers at an offset the caller has checked to lie inside `s`.
uint16_t le16(std::string_view s, uint64_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
// The bytes are widened to uint32_t before shifting, since a top byte of 0x80 or more would
// otherwise be shifted into the sign bit of an int.
uint32_t le32(std::string_view s, uint64_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
uint64_t le64(std::string_view s, uint64_t at) { return uint64_t(le32(s, at)) | uint64_t(le32(s, at + 4)) << 32; }
// The audio tag, media, IPTC and EXIF blocks hold big-endian numbers. The catalog's own structure
// and the extended details are little-endian.
uint16_t be16(std::string_view s, uint64_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }
uint32_t be32(std::string_view s, uint64_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}
Rational be_rational(std::string_view s, uint64_t at) { return {be16(s, at), be16(s, at + 2)}; }

// A text of `len` bytes at `at` (inside `s`); absent when empty.
std::optional<std::string> text_at(std::string_view s, uint64_t at, uint64_t len) {
  if (len == 0) return std::nullopt;
  return utf8_lossy(s.substr(at, len));
}

// Takes a bare reason. Text from bad_block is already a full sentence and goes straight to err
// instead.
Error fail(std::string_view reason) { return err(refusal(reason)); }

bool has_bytes(std::string_view s, uint64_t at, std::string_view what) {
  // Testing `at` first keeps the subtraction from wrapping and substr from throwing when `at` lies
  // past the end.
  return at <= s.size() && s.size() - at >= what.size() && s.substr(at, what.size()) == what;
}

bool valid_date(const DateTime& d) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12) return false;
  bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  // The month was checked above, so the index stays inside the table. February 2024 gives 28 + 1 =
  // 29 days, February 1900 gives 28.
  unsigned days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
  return d.day >= 1 && d.day <= days && d.hour <= 23 && d.minute <= 59 && d.second <= 59;
}

// A four-byte code read back to front, trimmed of white space and U+001C to U+001F.
std::optional<std::string> reversed_code(std::string_view s, uint64_t at) {
  // The stored bytes "1cva" become "avc1".
  std::string raw{s[at + 3], s[at + 2], s[at + 1], s[at]};
  std::string text = utf8_lossy(raw);
  auto drop = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || (c >= 0x1c && c <= 0x1f) ||
           c == '\0';
  };
  size_t a = 0, b = text.size();
  while (a < b && drop(text[a])) ++a;
  while (b > a && drop(text[b - 1])) --b;
  // A code made up only of dropped characters, NUL included, counts as absent.
  if (a == b) return std::nullopt;
  return text.substr(a, b - a);
}

}  // namespace

std::string refusal(std::string_view reason) { return "This catalog can't be imported: " + std::string(reason) + "."; }

std::string bad_block(std::string_view block) {
  return refusal("an item's " + std::string(block) + " block has the wrong size");
}

// ---------------------------------------------------------------- detail blocks

Status parse_id3(std::string_view d, Meta& m) {
  if (d.size() < 2 || d.substr(0, 2) != "BB" || d.size() < 4) return err(bad_block("audio tag"));
  uint64_t total = be16(d, 2);
  // The size is the 42 bytes before the texts, the texts themselves, and 2 bytes after them. With
  // a total of 10 the block must be 54 bytes long, with texts in bytes 42 to 51.
  if (d.size() != total + 44) return err(bad_block("audio tag"));
  uint64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += be16(d, 24 + 2 * i);
  // Once the eight lengths add up to the total, every text is known to lie inside the block, so
  // the loop below needs no bounds check.
  if (sum != total) return err(bad_block("audio tag"));
  Id3 id3;
  uint64_t pos = 42;
  for (int i = 0; i < 8; ++i) {
    uint64_t len = be16(d, 24 + 2 * i);
    if (i == 0) id3.text0 = text_at(d, pos, len);
    if (i == 1) id3.text1 = text_at(d, pos, len);
    // The position moves on for all eight texts, though only the first two are kept.
    pos += len;
  }
  m.id3 = std::move(id3);
  return {};
}

Status parse_media(std::string_view d, Meta& m) {
  if (d.size() < 2) return err(bad_block("media"));
  uint16_t kind = be16(d, 0);
  Media md;
  // The kind decides both the layout and the smallest size accepted: 1 to 999 has duration and bit
  // rate, 2000 to 2999 has duration, dimensions and perhaps a codec.
  if (kind >= 1 && kind <= 999) {
    if (d.size() < 12) return err(bad_block("media"));
    md.duration_s = be16(d, 2);
    md.bitrate_kbps = be32(d, 4);
  } else if (kind >= 2000 && kind <= 2999) {
    if (d.size() < 8) return err(bad_block("media"));
    md.duration_s = be16(d, 2);
    md.width = be16(d, 4);
    md.height = be16(d, 6);
    // At exactly 12 bytes substr returns an empty view, and the codec stays unset. A code of fewer
    // than four bytes is accepted.
    if (d.size() >= 12) {
      std::string_view code = d.substr(12, std::min<size_t>(4, d.size() - 12));
      size_t a = 0, b = code.size();
      while (a < b && code[a] == '\0') ++a;
      while (b > a && code[b - 1] == '\0') --b;
      if (a < b) md.codec = utf8_lossy(code.substr(a, b - a));
    }
  } else if (kind >= 3000) {
    // nothing further
  } else {  // 0 and 1000 to 1999: pictures
    if (d.size() < 8) return err(bad_block("media"));
    uint32_t w = be16(d, 4), h = be16(d, 6);
    // Two zero 16-bit dimensions mean the real ones follow as 32-bit values, which leaves room for
    // sides above 65535. This form needs 16 bytes instead of 8.
    if (w == 0 && h == 0) {
      if (d.size() < 16) return err(bad_block("media"));
      w = be32(d, 8);
      h = be32(d, 12);
    }
    md.width = w;
    md.height = h;
  }
  m.media = std::move(md);
  return {};
}

Status parse_iptc(std::string_view d, Meta& m) {
  if (d.size() < 4 || d.substr(0, 4) != "ipt1" || d.size() < 12) return err(bad_block("IPTC"));
  uint64_t total = be32(d, 4);
  // The size check also guarantees the 68 fixed bytes, so the lengths at 20 to 65 and the rating
  // at 67 can be read.
  if (be32(d, 8) != 68 || d.size() != total + 68) return err(bad_block("IPTC"));
  uint64_t sum = 0;
  for (int i = 0; i < 23; ++i) sum += be16(d, 20 + 2 * i);
  if (sum != total) return err(bad_block("IPTC"));
  Iptc ip;
  // The rating sits in bits 1 to 3 of the byte: 0x0A shifted right by one gives 5.
  ip.rating = (uint8_t(d[67]) >> 1) & 7;
  uint64_t pos = 68;
  for (int i = 0; i < 23; ++i) {
    uint64_t len = be16(d, 20 + 2 * i);
    ip.texts[i] = text_at(d, pos, len);
    pos += len;
  }
  m.iptc = std::make_unique<Iptc>(std::move(ip));
  return {};
}

Status parse_exif(std::string_view d, Meta& m) {
  if (d.size() < 4 || d.substr(0, 4) != "exi1" || d.size() < 8) return err(bad_block("EXIF"));
  uint64_t total = be16(d, 4);
  // At least 120 bytes are needed before any fixed field below can be read, the highest being the
  // heading at 108.
  if (be16(d, 6) != 120 || d.size() < 120 || d.size() != total + 120) return err(bad_block("EXIF"));
  Exif ex;
  uint64_t pos = 120;
  for (int i = 0; i < 7; ++i) {
    uint64_t len = be16(d, 88 + 2 * i);
    // The lengths aren't summed beforehand as in the IPTC block, so each one is checked before its
    // text is taken. The test after the loop then requires the texts to fill the block exactly.
    if (pos + len > d.size()) return err(bad_block("EXIF"));
    ex.texts[i] = text_at(d, pos, len);
    pos += len;
  }
  if (pos != d.size()) return err(bad_block("EXIF"));
  ex.focal_mm = be16(d, 14);
  ex.iso = be16(d, 18);
  ex.date_minutes = be32(d, 20);
  Rational exposure = be_rational(d, 32);
  // A zero in either half leaves the exposure unset, and the same goes for the f-number.
  if (exposure.num != 0 && exposure.den != 0) ex.exposure = exposure;
  Rational fn = be_rational(d, 36);
  // Rounded to two decimals, so 10/3 is stored as 3.33.
  if (fn.num != 0 && fn.den != 0) ex.f_number = std::round(fn.value() * 100) / 100;
  ex.gps = d[50] != 0 || d[51] != 0;
  // Degrees, minutes and seconds are three rationals of 4 bytes each. 40, 30 and 36 give 40 + 0.5
  // + 0.01 = 40.51.
  auto dms = [&](uint64_t at) {
    return be_rational(d, at).value() + be_rational(d, at + 4).value() / 60 + be_rational(d, at + 8).value() / 3600;
  };
  ex.latitude = dms(52);
  if (d[64] == 'S') ex.latitude = -ex.latitude;
  ex.longitude = dms(66);
  if (d[78] == 'W') ex.longitude = -ex.longitude;
  ex.altitude = be_rational(d, 80).value();
  if (d[84] != 0) ex.altitude = -ex.altitude;
  // Dropping the low 7 bits divides by 128, so 11520 becomes 90. The result lies between 0 and
  // 511.
  ex.heading = be16(d, 108) >> 7;
  m.exif = std::make_unique<Exif>(std::move(ex));
  return {};
}

// Walks records made of a 2-byte length, a 2-byte tag and the value, where the length counts the
// value alone. A record with an unknown tag, or with the wrong length for a fixed-size tag, is
// skipped. If a tag repeats, the later value replaces the earlier one.
Status parse_ext(std::string_view d, Meta& m) {
  uint64_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return err(refusal(kExtRunsPast));
    uint64_t len = le16(d, pos);
    uint16_t tag = le16(d, pos + 2);
    uint64_t at = pos + 4;
    if (at + len > d.size()) return err(refusal(kExtRunsPast));
    std::string_view v = d.substr(at, len);
    if (tag == 1 && len == 4) {
      uint32_t bits = le32(d, at);
      float f;
      // Copying the bits is the well-defined way to view an integer as a float. Rounding to three
      // decimals then turns 23.976024 into 23.976.
      std::memcpy(&f, &bits, sizeof f);
      m.fps = std::round(double(f) * 1000) / 1000;
    } else if (tag == 2) {
      m.lens = text_at(d, at, len);
    } else if (tag == 6 && len == 16) {
      m.audio_codec = reversed_code(d, at);
      // The count is stored in 64 bits, of which the low 32 are kept.
      m.audio_channels = uint32_t(le64(d, at + 8) & 0xffffffffu);
    } else if (tag == 8 && len == 4) {
      m.bitrate_kbps = le32(d, at);
    } else if (tag >= 11 && tag <= 18) {
      // Tags 11 to 18 map to contact entries 0 to 7.
      m.contact[tag - 11] = text_at(d, at, len);
    } else if (tag == 20 && len == 8) {
      DateTime dt{le16(d, at), uint8_t(v[2]), uint8_t(v[3]), uint8_t(v[4]), uint8_t(v[5]), uint8_t(v[6])};
      if (valid_date(dt)) m.date = dt;  // an invalid date is not used
    } else if (tag == 22) {
      m.caption = text_at(d, at, len);
    } else if (tag == 29) {
      m.timecode = text_at(d, at, len);
    }
    pos = at + len;
  }
  return {};
}

// ---------------------------------------------------------------- structure

Result<std::vector<uint32_t>> depths(const std::vector<Item>& items) {
  // Zero can stand for unknown because real levels start at 1.
  constexpr uint32_t kUnknown = 0, kInProgress = UINT32_MAX;
  std::vector<uint32_t> depth(items.size(), kUnknown);
  std::vector<uint32_t> path;
  for (size_t i = 0; i < items.size(); ++i) {
    if (depth[i] != kUnknown) continue;
    path.clear();
    uint32_t base = 0;
    size_t cur = i;
    for (;;) {
      // Items on the current path are the only ones still marked in progress, so meeting one means
      // the path has returned to itself. An item that is its own parent is caught here too.
      if (depth[cur] == kInProgress) return fail(kLoop);
      if (depth[cur] != kUnknown) {
        base = depth[cur];
        break;
      }
      depth[cur] = kInProgress;
      path.push_back(static_cast<uint32_t>(cur));
      uint32_t parent = items[cur].parent;
      // Parent numbers count from 1 and 0 means top level. A number past the list also ends the
      // climb, which keeps the index below in range.
      if (parent == 0 || parent > items.size()) break;
      cur = parent - 1;
    }
    for (size_t k = path.size(); k-- > 0;) {
      // The path runs from the item up to its highest climbed ancestor, so the last entry gets
      // base + 1. For a path of three with base 0, k = 2 gives level 1 and k = 0 gives level 3.
      uint64_t d = uint64_t(base) + (path.size() - k);
      if (d > kMaxDepth) return fail(kTooDeep);
      depth[path[k]] = static_cast<uint32_t>(d);
    }
  }
  return depth;
}

// Takes the offset of the thumbnail section and returns its entries with the offset just past the
// image data, where the closing section begins.
Result<std::pair<std::vector<Thumb>, uint64_t>> parse_thumbs(std::string_view s, uint64_t a) {
  const uint64_t n = s.size();
  // Testing `a` as well rejects a start so large that adding to it would wrap round to a small
  // end.
  auto fits = [&](uint64_t end) { return a <= n && end <= n; };
  if (!fits(a + 28) || le32(s, a + 8) != 32 || le32(s, a + 12) != 16384) return fail(kThumbs);
  if (!fits(a + 32) || !has_bytes(s, a + 28, "DNBA")) return fail(kThumbs);
  if (!fits(a + 16424) || !has_bytes(s, a + 16420, "FAOL")) return fail(kThumbs);
  if (!fits(a + 16436)) return fail(kThumbs);
  uint32_t count = le32(s, a + 16);
  uint64_t total = le64(s, a + 20);
  if (le32(s, a + 16424) != 20 || le32(s, a + 16428) != count || le32(s, a + 16432) != 12) return fail(kThumbs);
  std::vector<Thumb> thumbs;
  // The count comes from the file and its entries aren't checked yet, so the reservation is capped
  // by how many 12-byte entries the file could hold.
  thumbs.reserve(std::min<uint64_t>(count, n / 12));
  const uint64_t table = a + 16436;
  uint64_t data = table + 12 * uint64_t(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t e = table + 12 * i;
    if (e + 12 > n) return fail(kThumbs);
    Thumb t;
    t.item = le32(s, e);
    t.kind = le32(s, e + 4);
    t.length = le32(s, e + 8);
    // Offsets aren't stored but follow from the lengths, as images lie back to back after the
    // table. With a = 1000 and two entries the data starts at 17460; lengths 50 and 70 give
    // offsets 17460 and 17510 and an end of 17580.
    t.offset = data;
    data += t.length;
    thumbs.push_back(t);
  }
  if (data - (table + 12 * uint64_t(count)) != total) return fail(kThumbs);
  // That end hasn't been compared with the file size here. parse_trailer does so before reading
  // anything.
  return std::pair{std::move(thumbs), data};
}

Result<Trailer> parse_trailer(std::string_view s, uint64_t at) {
  const uint64_t n = s.size();
  Trailer t;
  if (at > n) return fail(kClosing);
  // A file may stop right after the thumbnails, which leaves every trailer field at its default.
  if (at == n) return t;
  uint64_t pos = at;
  // The loop is left only when 1 to 11 bytes remain, too few for a record header, and that is
  // refused. Success needs a record that ends exactly at the end of the file.
  while (n - pos >= 12) {
    uint64_t len = le32(s, pos + 4);
    uint32_t type = le32(s, pos + 8);
    uint64_t end = pos + 12 + len;
    if (end > n) return fail(kClosing);
    std::string text = utf8_lossy(s.substr(pos + 12, len));
    if (type == 1) t.catalog_name = std::move(text);
    else if (type == 4) t.volume_name = std::move(text);
    else if (type == 13) {
      for (char& c : text)
        if (c == ':') c = '/';
      // Colons separate the stored folders, so "Disk:Photos" becomes "/Disk/Photos".
      t.folder_path = "/" + text;
    } else if (type == 31) t.uuid = std::move(text);
    if (end == n) return t;
    pos = end;
  }
  return fail(kClosing);
}

// With `full` false only names are taken from the detail blocks. The contents of the others aren't
// parsed, but their item number and length are still checked.
Result<Catalog> decode(std::string_view s, bool full) {
  const uint64_t n = s.size();
  if (n < 8 || s.substr(0, 8) != kMagic) return err(std::string(kNotCatalog));
  if (n < 160) return fail(kDamaged);
  Catalog c;
  for (size_t i = 0; i < c.header.size(); ++i) c.header[i] = le32(s, 8 + 4 * i);
  if (c.word(8) != 2)
    return fail("it uses a NeoFinder catalog format this version of Fennel Crag doesn't read (format " +
                std::to_string(c.word(8)) + ")");
  const uint64_t count = c.word(56);
  // Item records are 36 bytes each and start at 200, so two items end at 272. Checking this before
  // the resize keeps a false count from allocating far more than the file could back.
  const uint64_t items_end = 200 + 36 * count;
  if (n < items_end) return fail(kDamaged);

  c.items.resize(count);
  uint64_t files = 0, folders = 0;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t at = 200 + 36 * k;
    // Numbers must run 1, 2, 3 and so on, because parents and detail blocks find item `id` at
    // index id - 1.
    if (le32(s, at) != k + 1) return fail(kOutOfOrder);
    Item& it = c.items[k];
    it.parent = le32(s, at + 4);
    if (it.parent > count) return fail(kUnknownParent);
    it.size = le64(s, at + 8);
    it.flags = le32(s, at + 16);
    it.created = le32(s, at + 28);
    it.modified = le32(s, at + 32);
    (it.is_folder() ? folders : files) += 1;
  }
  if (files != c.word(16) || folders != c.word(24)) return fail(kCounts);
  // This needs a second pass, since a parent may come later in the list than its child and its
  // flags must have been read.
  for (const Item& it : c.items)
    if (it.parent != 0 && !c.items[it.parent - 1].is_folder()) return fail(kNotFolder);
  auto d = depths(c.items);
  if (!d) return err(d.error());
  c.depth = std::move(*d);

  uint64_t pos = items_end;
  for (;;) {
    // The marker is the only way out of the section without an error, so it is looked for before
    // the bytes are read as a block header.
    if (has_bytes(s, pos, kThumbMarker)) break;
    // The subtraction can't wrap: pos starts at or below n and moves only to block ends that
    // passed the bounds check.
    if (n - pos < 12) return fail(kDamaged);
    uint64_t id = le32(s, pos);
    uint64_t len = le32(s, pos + 4);
    uint32_t type = le32(s, pos + 8);
    uint64_t data_at = pos + 12;
    if (id < 1 || id > count || data_at + len > n) return fail(kOutside);
    std::string_view data = s.substr(data_at, len);
    Item& it = c.items[id - 1];
    if (type == kName) {
      if (valid_utf8(data)) {
        it.name = data;
      } else {
        // A name that isn't valid UTF-8 is repaired, and the new text is kept in the catalog
        // itself.
        c.owned.push_back(utf8_lossy(data));
        it.name = c.owned.back();
      }
    } else if (full) {
      // An item's blocks arrive separately and share one Meta, created by the first of them. An
      // item with no details keeps none.
      if (!it.meta) it.meta = std::make_unique<Meta>();
      Meta& m = *it.meta;
      Status st;
      switch (type) {
        case kComment: m.comment = utf8_lossy(data); break;
        case kId3: st = parse_id3(data, m); break;
        case kMedia: st = parse_media(data, m); break;
        case kIptc: st = parse_iptc(data, m); break;
        case kExif: st = parse_exif(data, m); break;
        case kDigest: m.digest = data; break;
        case kExt: st = parse_ext(data, m); break;
        default: break;
      }
      // One bad block refuses the whole catalog, not just its item.
      if (!st) return err(st.error());
    }
    pos = data_at + len;
  }

  // pos is at the marker here, and parse_thumbs measures its offsets from there.
  auto thumbs = parse_thumbs(s, pos);
  if (!thumbs) return err(thumbs.error());
  c.thumbs = std::move(thumbs->first);
  auto trailer = parse_trailer(s, thumbs->second);
  if (!trailer) return err(trailer.error());
  c.trailer = std::move(*trailer);
  return c;
}

}  // namespace fc::neofinder
