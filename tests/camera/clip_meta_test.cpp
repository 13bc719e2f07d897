/*
 * Pins the JSON form of a clip record, which is produced in two ways that must agree: json builds
 * an object, and to_json_text writes the text directly. The key order is fixed, and an unset field
 * appears as null or is left out, depending on the field. Two fields, telemetryStream and
 * intraOnly, live in memory only: they are copied with the record but not written.
 */
#include "camera/clip_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fc::thumbnail {
namespace {

// The keys that disappear when unset; the other written keys stay and hold null.
const char* const kOmitted[] = {"srcSize", "srcMtime",       "altitude", "gpsTrack", "heading",   "usageTerms",
                                "place",   "creatorContact", "comment",  "md5",      "metaSource"};

TEST(ClipMeta, EmptyRecordWritesTheAlwaysKeysAsNullInOrder) {
  ojson j = json(ClipMeta{});
  // A new field that is written even when unset changes this number and the sum in the next test.
  ASSERT_EQ(j.size(), 55u);
  for (auto& [k, v] : j.items()) EXPECT_TRUE(v.is_null()) << k;
  for (const char* k : kOmitted) EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_EQ(j.begin().key(), "durationS");
  std::string text = to_json_text(ClipMeta{});
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(text.rfind("{\"durationS\":null,\"width\":null,\"height\":null,\"fps\":null,\"codec\":null", 0), 0u);
  EXPECT_NE(text.find("\"subSec\":null,\"timeZone\":null}"), std::string::npos);
}

TEST(ClipMeta, FullRecordKeepsTableOrderAndBothFormsAgree) {
  ClipMeta m;
  m.srcSize = 10;
  m.srcMtime = 1700000000000.0;
  m.durationS = 100.0;
  m.altitude = 12.5;
  m.gpsTrack = std::vector<TrackPoint>{{1, 2, 3}};
  m.heading = 90;
  m.metaSource = "neofinder";
  m.md5 = "ab";
  m.rating = -1;
  m.bitDepth = 10;
  m.goodTake = false;
  m.telemetryStream = 3;
  m.intraOnly = true;
  ojson j = json(m);
  // The seven extra keys are srcSize, srcMtime, altitude, gpsTrack, heading, md5 and metaSource.
  // The other fields set above are already among the 55 or are memory-only.
  EXPECT_EQ(j.size(), 55u + 7u);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "srcSize");
  EXPECT_EQ(keys[1], "srcMtime");
  EXPECT_EQ(keys[2], "durationS");
  // Gives the position of a key in the written order. A missing key gives the position past the
  // end.
  auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("altitude"), at("gps") + 1);
  EXPECT_EQ(at("gpsTrack"), at("altitude") + 1);
  EXPECT_EQ(at("orientation"), at("gpsTrack") + 1);
  EXPECT_EQ(at("heading"), at("timeZone") + 1);
  EXPECT_EQ(keys.back(), "metaSource");
  EXPECT_EQ(at("md5"), at("metaSource") - 1);
  EXPECT_EQ(j["rating"], -1);
  EXPECT_EQ(j["bitDepth"], 10);
  EXPECT_EQ(j["goodTake"], false);
  EXPECT_EQ(j["gpsTrack"].dump(), "[[1.0,2.0,3.0]]");
  std::string text = to_json_text(m);
  EXPECT_EQ(text, dump_compact(j));
  // A whole number in a floating-point field keeps its ".0", so its type stays visible in the
  // text.
  EXPECT_NE(text.find("\"durationS\":100.0"), std::string::npos);
  EXPECT_EQ(text.find("telemetryStream"), std::string::npos);
  EXPECT_EQ(text.find("intraOnly"), std::string::npos);
}

TEST(ClipMeta, NonFiniteFloatsAreNullAndEmptyTrackIsAnArray) {
  ClipMeta m;
  m.durationS = std::numeric_limits<double>::infinity();
  m.fps = std::nan("");
  m.gpsTrack = std::vector<TrackPoint>{};
  ojson j = json(m);
  // JSON has no infinity or NaN, so these fields hold null although they are set.
  EXPECT_TRUE(j["durationS"].is_null());
  EXPECT_TRUE(j["fps"].is_null());
  // A track that is set but empty is written as an empty array; an unset one has no key at all.
  EXPECT_EQ(j["gpsTrack"].dump(), "[]");
  m.gpsTrack = std::vector<TrackPoint>{{std::nan(""), 1, std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(json(m)["gpsTrack"].dump(), "[[null,1.0,null]]");
}

// The text is written without building the JSON object: it must stay byte for byte what the
// JSON library writes for that object, for the values where hand-written output goes wrong.
TEST(ClipMeta, TextIsTheLibrarysCompactDumpForAwkwardValues) {
  struct Case {
    const char* what;
    ClipMeta m;
  };
  std::vector<Case> cases;
  // Each group fills a fresh record, so a mismatch points to the named group and not to leftovers
  // of an earlier one.
  auto add = [&](const char* what, auto fill) {
    ClipMeta m;
    fill(m);
    cases.push_back({what, std::move(m)});
  };
  // Covers shortest-digit output (0.1), a large exponent, negative zero, the smallest positive
  // double (5e-324) and NaN inside a track point.
  add("doubles", [](ClipMeta& m) {
    m.durationS = 0.1;
    m.fps = 23.976;
    m.srcMtime = 1e21;
    m.altitude = -0.0;
    m.heading = 5e-324;
    m.gpsTrack = std::vector<TrackPoint>{{1.0 / 3, -179.999999, std::nan("")}, {0, 1e-7, 123456789.125}};
  });
  add("integers at their limits", [](ClipMeta& m) {
    // This value does not fit a signed 64-bit integer and would lose digits as a double.
    m.srcSize = UINT64_MAX;
    m.width = UINT32_MAX;
    m.bitDepth = 255;
    m.rating = -128;
    m.orientation = 0;
    m.goodTake = true;
  });
  add("texts", [](ClipMeta& m) {
    m.codec = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f";
    m.camera = "\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\xAC";
    // Valid sequences of two, three and four bytes. The next field has a cut-off sequence and
    // bytes that are not UTF-8, where both writers must handle the damage alike.
    m.lens = "bad \xC3 \xFF\xFE end";
    // The explicit length 6 keeps the part after the zero byte, which a plain literal would lose.
    m.notes = std::string("nul\0in", 6);
    // An empty string is still a set value, so the key must be written.
    m.md5 = "";
  });
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.m), dump_compact(json(c.m))) << c.what;
  std::string out = "x";
  // Appending must keep what the string already holds.
  append_json_text(out, cases[0].m);
  EXPECT_EQ(out, "x" + to_json_text(cases[0].m));
}

TEST(ClipMeta, CopyIsDeepAndKeepsMemoryOnlyFields) {
  ClipMeta a;
  a.gpsTrack = std::vector<TrackPoint>{{1, 2, 3}};
  a.telemetryStream = 2;
  a.intraOnly = true;
  ClipMeta b = a;
  (*a.gpsTrack)[0][0] = 9;
  EXPECT_EQ((*b.gpsTrack)[0][0], 1);
  EXPECT_EQ(b.telemetryStream, 2u);
  EXPECT_TRUE(b.intraOnly);
}

}  // namespace
}  // namespace fc::thumbnail
