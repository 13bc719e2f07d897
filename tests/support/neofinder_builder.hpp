/*
 * Lays out a catalogue as one string in memory. A test fills an NfBuilder with items, blocks,
 * thumbs and closing records, and build() writes them in that order, deriving counts and lengths
 * from the vectors. It does not change the builder, so a test can add more and build again. The
 * nf_ functions and NfExif make the contents meant for Block::data. The container and the extended
 * entries are little-endian, while the exif, iptc, id3 and video contents are big-endian. The put_
 * helpers overwrite bytes that must already exist; the add_ helpers append.
 */
#pragma once
// Writes NeoFinder catalogue files for tests: header, item records, detail blocks, the thumbnail
// section and the closing section, with the counts filled in. Tests mutate the bytes it gives.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fc::test {

inline void put_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
}
inline void add_le16(std::string& s, uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}
inline void add_le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
// The low half goes first, which keeps all eight bytes in little-endian order.
inline void add_le64(std::string& s, uint64_t v) {
  add_le32(s, uint32_t(v));
  add_le32(s, uint32_t(v >> 32));
}
inline void put_be16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v >> 8);
  s[at + 1] = char(v & 0xff);
}
inline void put_be32(std::string& s, size_t at, uint32_t v) {
  put_be16(s, at, uint16_t(v >> 16));
  put_be16(s, at + 2, uint16_t(v & 0xffff));
}

// Minutes since 1960-01-01 00:00 of a local wall-clock time given as seconds since 1970 of the
// same wall clock.
inline uint32_t nf_minutes(int64_t local_seconds_since_1970) {
  // 315619200 is the 3653 days from 1960 to 1970 in seconds, so an input of 0 gives 5260320. The
  // division drops odd seconds: 59 gives the same minute as 0.
  return uint32_t((local_seconds_since_1970 + 315619200) / 60);
}

struct NfBuilder {
  struct Item {
    // An id as add() returned it; the default 0 matches no item, since ids start at 1.
    uint32_t parent = 0;
    uint64_t size = 0;
    uint32_t flags = 0;
    uint32_t created = 0, modified = 0;
  };
  struct Block {
    uint32_t item, type;
    std::string data;
  };
  struct Thumb {
    uint32_t item, kind;
    std::string data;
  };
  struct Record {
    uint32_t type;
    std::string text;
  };

  // A value set here by a test wins over the count build() would fill in. Offsets must be at most
  // 196 to stay within the 200-byte header.
  std::map<size_t, uint32_t> words{{8, 2}};  // header words by offset
  std::vector<Item> items;
  std::vector<Block> blocks;
  std::vector<Thumb> thumbs;
  std::vector<Record> trailer;

  // The top bit of the flags; build() tells folders from files by this bit alone.
  static constexpr uint32_t kFolder = 0x80000000u;
  // The letter e sits in the lowest byte, so writing the value little-endian gives the bytes
  // "etak".
  static constexpr uint32_t kEtak = uint32_t('e') | uint32_t('t') << 8 | uint32_t('a') << 16 | uint32_t('k') << 24;

  // Adds an item with a name block; answers its id.
  uint32_t add(uint32_t parent, const std::string& name, bool folder, uint64_t size = 0, uint32_t modified = 0,
               uint32_t created = 0) {
    // The id is the item's position counted from 1, and build() numbers the vector the same way.
    // Reordering or removing items afterwards would leave parents and blocks pointing at the wrong
    // ones.
    items.push_back({parent, size, folder ? kFolder : 0u, created, modified});
    uint32_t id = uint32_t(items.size());
    blocks.push_back({id, 1, name});
    return id;
  }
  uint32_t folder(uint32_t parent, const std::string& name) { return add(parent, name, true); }
  uint32_t file(uint32_t parent, const std::string& name, uint64_t size = 0, uint32_t modified = 0) {
    return add(parent, name, false, size, modified);
  }

  std::string build() const {
    std::string s = "2DOOWDER";
    s.resize(200, '\0');
    uint32_t files = 0, folders = 0;
    for (const auto& it : items) ((it.flags & kFolder) ? folders : files) += 1;
    std::map<size_t, uint32_t> w = words;
    // try_emplace keeps an entry that is already there, so words[16] = 99 stays 99 whatever the
    // real number of files; this allows catalogues with false counts.
    w.try_emplace(16, files);
    w.try_emplace(24, folders);
    w.try_emplace(56, uint32_t(items.size()));
    for (auto [at, v] : w) put_le32(s, at, v);
    uint32_t id = 0;
    // Each item record takes 36 bytes: id, parent, 64-bit size, flags, eight zero bytes and the
    // two times.
    for (const auto& it : items) {
      add_le32(s, ++id);
      add_le32(s, it.parent);
      add_le64(s, it.size);
      add_le32(s, it.flags);
      s.append(8, '\0');
      add_le32(s, it.created);
      add_le32(s, it.modified);
    }
    // A block is a 12-byte head and its data, unpadded; the length counts the data without the
    // head.
    for (const auto& b : blocks) {
      add_le32(s, b.item);
      add_le32(s, uint32_t(b.data.size()));
      add_le32(s, b.type);
      s += b.data;
    }
    s += "DAEDFEEB";
    add_le32(s, 32);
    add_le32(s, 16384);
    add_le32(s, uint32_t(thumbs.size()));
    uint64_t total = 0;
    for (const auto& t : thumbs) total += t.data.size();
    add_le64(s, total);
    s += "DNBA";
    s.append(16388, '\0');
    s += "FAOL";
    add_le32(s, 20);
    add_le32(s, uint32_t(thumbs.size()));
    add_le32(s, 12);
    // The table of 12-byte entries comes before all the picture data, which follows in the same
    // order. With lengths 5 and 7, the second picture starts 5 bytes into the data.
    for (const auto& t : thumbs) {
      add_le32(s, t.item);
      add_le32(s, t.kind);
      add_le32(s, uint32_t(t.data.size()));
    }
    for (const auto& t : thumbs) s += t.data;
    // Closing records have the shape of a detail block, with 0 where the item id would be.
    for (const auto& r : trailer) {
      add_le32(s, 0);
      add_le32(s, uint32_t(r.text.size()));
      add_le32(s, r.type);
      s += r.text;
    }
    return s;
  }
};

// Detail block contents.
struct NfExif {
  uint16_t focal = 0, iso = 0;
  uint32_t date = 0;
  std::array<uint16_t, 2> exposure{0, 0}, fnumber{0, 0};
  bool gps = false;
  std::array<std::array<uint16_t, 2>, 3> lat{}, lon{};
  char lat_ref = 'N', lon_ref = 'E';
  std::array<uint16_t, 2> altitude{0, 0};
  uint16_t heading = 0;
  std::array<std::string, 7> texts;

  // The fixed part is 120 bytes and the seven texts follow it end to end, without separators, so
  // the lengths stored from offset 88 are what splits them. Their sum must stay below 65536 to fit
  // its 16-bit field.
  std::string bytes() const {
    std::string d(120, '\0');
    d.replace(0, 4, "exi1");
    size_t total = 0;
    for (const auto& t : texts) total += t.size();
    put_be16(d, 4, uint16_t(total));
    put_be16(d, 6, 120);
    put_be16(d, 14, focal);
    put_be16(d, 18, iso);
    put_be32(d, 20, date);
    auto rat = [&](size_t at, std::array<uint16_t, 2> r) {
      put_be16(d, at, r[0]);
      put_be16(d, at + 2, r[1]);
    };
    rat(32, exposure);
    rat(36, fnumber);
    if (gps) d[50] = 1;
    // Each pair takes 4 bytes: latitude fills 52 to 63, just before its letter at 64, and
    // longitude 66 to 77, before its letter at 78. They are written even when gps is false; the
    // byte at 50 carries that flag.
    for (int i = 0; i < 3; ++i) rat(52 + 4 * i, lat[i]), rat(66 + 4 * i, lon[i]);
    d[64] = lat_ref;
    d[78] = lon_ref;
    rat(80, altitude);
    for (int i = 0; i < 7; ++i) put_be16(d, 88 + 2 * i, uint16_t(texts[i].size()));
    // The heading occupies the upper nine bits: 90 is stored as 11520. Values above 511 would lose
    // their top bits.
    put_be16(d, 108, uint16_t(heading << 7));
    for (const auto& t : texts) d += t;
    return d;
  }
};

// Keys 0 to 22 choose a text slot; other keys are ignored, and a missing one gets length 0. The
// slot lengths fill offsets 20 to 65.
inline std::string nf_iptc(const std::map<int, std::string>& texts, uint8_t rating = 0) {
  std::string d(68, '\0');
  d.replace(0, 4, "ipt1");
  size_t total = 0;
  std::string body;
  for (int i = 0; i < 23; ++i) {
    auto it = texts.find(i);
    std::string t = it == texts.end() ? "" : it->second;
    put_be16(d, 20 + 2 * i, uint16_t(t.size()));
    total += t.size();
    body += t;
  }
  put_be32(d, 4, uint32_t(total));
  put_be32(d, 8, 68);
  // The rating sits one bit up, so 5 is stored as 10.
  d[67] = char(rating << 1);
  return d + body;
}

inline std::string nf_id3(const std::string& title, const std::string& creator) {
  std::string d(42, '\0');
  d.replace(0, 2, "BB");
  put_be16(d, 2, uint16_t(title.size() + creator.size()));
  put_be16(d, 24, uint16_t(title.size()));
  put_be16(d, 26, uint16_t(creator.size()));
  // The two closing zero bytes are not counted in the total at offset 2.
  return d + title + creator + std::string(2, '\0');
}

// A video media block: duration, size and a codec code.
inline std::string nf_video(uint16_t duration, uint16_t width, uint16_t height, const std::string& codec) {
  std::string d(12, '\0');
  put_be16(d, 0, 2001);
  put_be16(d, 2, duration);
  put_be16(d, 4, width);
  put_be16(d, 6, height);
  return d + codec;
}

// One extended-details entry.
inline std::string nf_ext(uint16_t tag, const std::string& data) {
  // The length comes before the tag and counts the data without this 4-byte head.
  std::string d;
  add_le16(d, uint16_t(data.size()));
  add_le16(d, tag);
  return d + data;
}
// The value is 8 bytes, a 16-bit year, five single bytes and a zero, which makes the whole entry
// 12 bytes.
inline std::string nf_ext_date(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
  std::string v;
  add_le16(v, y);
  v += char(mo);
  v += char(d);
  v += char(h);
  v += char(mi);
  v += char(s);
  v += '\0';
  return nf_ext(20, v);
}

}  // namespace fc::test
