#include "thumbnail/clip_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fc::thumbnail {
namespace {

const char* const kOmitted[] = {"srcSize", "srcMtime", "altitude", "gpsTrack", "heading", "usageTerms",
                                "place", "creatorContact", "comment", "md5", "metaSource"};

TEST(ClipMeta, EmptyRecordWritesTheAlwaysKeysAsNullInOrder) {
  ojson j = to_json(ClipMeta{});
  ASSERT_EQ(j.size(), 55u);
  for (auto& [k, v] : j.items()) EXPECT_TRUE(v.is_null()) << k;
  for (const char* k : kOmitted) EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_EQ(j.begin().key(), "durationS");
  std::string text = to_json_text(ClipMeta{});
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
  ojson j = to_json(m);
  EXPECT_EQ(j.size(), 55u + 7u);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "srcSize");
  EXPECT_EQ(keys[1], "srcMtime");
  EXPECT_EQ(keys[2], "durationS");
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
  EXPECT_NE(text.find("\"durationS\":100.0"), std::string::npos);
  EXPECT_EQ(text.find("telemetryStream"), std::string::npos);
  EXPECT_EQ(text.find("intraOnly"), std::string::npos);
}

TEST(ClipMeta, NonFiniteFloatsAreNullAndEmptyTrackIsAnArray) {
  ClipMeta m;
  m.durationS = std::numeric_limits<double>::infinity();
  m.fps = std::nan("");
  m.gpsTrack = std::vector<TrackPoint>{};
  ojson j = to_json(m);
  EXPECT_TRUE(j["durationS"].is_null());
  EXPECT_TRUE(j["fps"].is_null());
  EXPECT_EQ(j["gpsTrack"].dump(), "[]");
  m.gpsTrack = std::vector<TrackPoint>{{std::nan(""), 1, std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(to_json(m)["gpsTrack"].dump(), "[[null,1.0,null]]");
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
