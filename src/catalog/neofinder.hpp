#pragma once
// The reader of NeoFinder catalogue files (".neofinder7"): `decode` turns the whole file's bytes
// into a Catalog or into one English error sentence. Strict: every count, length and marker is
// checked and the first failed check ends the decode. Offsets are computed in 64-bit arithmetic
// against the file's length, allocations are bounded by the file's length (never by a count the
// file claims), and nothing recurses. Two depths: a full read interprets every detail block; a
// names-only read (for summaries) interprets name blocks and only checks the others' framing.
// The Catalog refers into the bytes it was decoded from (names, thumbnail data and digests are
// not copied), so those bytes must outlive it.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace fc::neofinder {

inline constexpr std::string_view kMagic = "2DOOWDER";
inline constexpr std::string_view kThumbMarker = "DAEDFEEB";
inline constexpr uint32_t kMaxDepth = 512;
// The kind of the thumbnails that are read ("etak" as a little-endian u32).
inline constexpr uint32_t kThumbJpegKind =
    uint32_t('e') | uint32_t('t') << 8 | uint32_t('a') << 16 | uint32_t('k') << 24;
// Seconds from 1960-01-01 to 1970-01-01; minute stamps are valid from 1 to kMaxMinutes.
inline constexpr int64_t kEpoch1960Offset = 315619200;
inline constexpr uint32_t kMaxMinutes = 4228631999u;

inline constexpr std::string_view kNotCatalog = "This file is not a NeoFinder catalog.";

struct Id3 {
  std::optional<std::string> text0, text1;  // title and creator candidates
};

struct Media {
  std::optional<uint32_t> duration_s, bitrate_kbps, width, height;
  std::optional<std::string> codec;
};

struct Iptc {
  std::array<std::optional<std::string>, 23> texts;
  uint8_t rating = 0;  // 0 to 7, 0 none
};

struct Rational {
  uint16_t num = 0, den = 0;
  double value() const { return den == 0 ? 0.0 : double(num) / double(den); }
};

struct Exif {
  uint16_t focal_mm = 0, iso = 0;
  uint32_t date_minutes = 0;
  std::optional<Rational> exposure;  // both parts non-zero
  std::optional<double> f_number;    // rounded to two decimals
  bool gps = false;
  double latitude = 0, longitude = 0, altitude = 0;
  uint16_t heading = 0;
  std::array<std::optional<std::string>, 7> texts;
};

struct DateTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// What the detail blocks of one item gave; every field optional.
struct Meta {
  std::optional<std::string> comment;
  std::optional<Id3> id3;
  std::optional<Media> media;
  std::unique_ptr<Iptc> iptc;  // held apart: most items have neither
  std::unique_ptr<Exif> exif;
  std::optional<std::string_view> digest;  // raw bytes, into the file
  // Extended details.
  std::optional<double> fps;
  std::optional<std::string> lens;
  std::array<std::optional<std::string>, 8> contact;  // tags 11 to 18
  std::optional<std::string> caption;
  std::optional<std::string> audio_codec;
  std::optional<uint32_t> audio_channels;
  std::optional<uint32_t> bitrate_kbps;
  std::optional<DateTime> date;  // a valid tag-20 date
  std::optional<std::string> timecode;
};

struct Item {
  std::optional<std::string_view> name;  // into the file, or into the Catalog's own copies
  uint64_t size = 0;
  std::unique_ptr<Meta> meta;  // none when the item had no detail block but names
  uint32_t parent = 0;         // 0: top level
  uint32_t flags = 0;
  uint32_t created = 0, modified = 0;  // minutes since 1960, local time

  bool is_folder() const { return (flags & 0x80000000u) != 0; }
  uint32_t label() const { return (flags >> 8) & 0xF; }
};

struct Thumb {
  uint64_t offset = 0;  // of the data, in the file
  uint64_t length = 0;
  uint32_t item = 0;
  uint32_t kind = 0;
};

struct Trailer {
  std::optional<std::string> catalog_name, volume_name, folder_path, uuid;
};

struct Catalog {
  std::vector<Item> items;      // item i has id i + 1
  std::vector<uint32_t> depth;  // 1 for a top-level item
  std::vector<Thumb> thumbs;
  Trailer trailer;
  std::array<uint32_t, 38> header{};  // the words at offsets 8 to 156
  std::deque<std::string> owned;      // names that were not valid UTF-8, repaired

  uint32_t word(size_t offset) const { return header[(offset - 8) / 4]; }
  uint64_t word64(size_t offset) const { return uint64_t(word(offset)) | uint64_t(word(offset + 4)) << 32; }
  uint64_t volume_size() const { return word64(32); }
  uint64_t free_space() const { return word64(40); }
  uint32_t file_system() const { return word(48); }
  uint32_t created() const { return word(72); }
  uint32_t updated() const { return word(76); }
  bool folder_catalog() const { return (word(128) & 0x8000u) != 0; }
  uint32_t writer_version() const { return word(156); }
};

// Decodes a whole catalogue file; `full` interprets every detail block.
Result<Catalog> decode(std::string_view bytes, bool full);

// The depth of every item, or the loop or nesting sentence. Items' parents must be at most the
// item count (decode checks that first).
Result<std::vector<uint32_t>> depths(const std::vector<Item>& items);
// The thumbnail list and the offset where the thumbnail data ends, from the marker at `at`.
Result<std::pair<std::vector<Thumb>, uint64_t>> parse_thumbs(std::string_view bytes, uint64_t at);
// The closing section from `at` to the end of the file.
Result<Trailer> parse_trailer(std::string_view bytes, uint64_t at);

Status parse_id3(std::string_view data, Meta& m);
Status parse_media(std::string_view data, Meta& m);
Status parse_iptc(std::string_view data, Meta& m);
Status parse_exif(std::string_view data, Meta& m);
Status parse_ext(std::string_view data, Meta& m);

// "This catalog can't be imported: " + reason + "."
std::string refusal(std::string_view reason);
// The refusal for a detail block ("audio tag", "media", "IPTC", "EXIF") that does not fit its layout.
std::string bad_block(std::string_view block);

}  // namespace fc::neofinder
