// Reading JSON from outside: the values nlohmann's own reader gives, within the nesting and size
// limits, with an error sentence for everything refused.
#include <gtest/gtest.h>

#include "common/json.hpp"

using fc::json;

TEST(ReadJson, GivesTheValuesAndNumberKindsOfTheJsonLibrary) {
  const char* texts[] = {
      R"({"a":1,"b":-1,"c":1.5,"d":-0,"e":18446744073709551615,"f":-9223372036854775808,"g":1e300})",
      R"([null,true,false,"",{},[],"Zo\u00eb \ud83c\udfac \" \\ \/ \n"])",
      "\xEF\xBB\xBF {\"bom\": [1, 2]} \n",
      R"("just a text")",
      R"({"z":1,"a":2,"m":{"y":[{"x":0}]}})",
      "123456789012345678901234567890",
  };
  for (const char* t : texts) {
    auto ours = fc::read_json(t);
    ASSERT_TRUE(ours.ok()) << t << ": " << ours.error();
    json theirs = json::parse(t);
    EXPECT_EQ(*ours, theirs) << t;
    EXPECT_EQ(ours->dump(), theirs.dump()) << t;  // same kinds of number, same key order
  }
  // Objects of many keys keep their order; a repeated key keeps its place and the last value.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(99 - i) + "\":" + std::to_string(i) + ",";
  many += "\"k50\":\"last\",\"k0\":{\"inner\":[1]}}";
  auto ours = fc::read_json(many);
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(ours->dump(), json::parse(many).dump());
  EXPECT_FALSE(fc::parse_ojson_strict(many));
  EXPECT_TRUE(fc::parse_ojson_strict(R"({"a":{"a":1},"b":[{"a":2}]})"));
}

TEST(ReadJson, ALongTextKeepsItsBytesWhereverItSits) {
  const std::string big(3u << 20, 'x');
  const std::string bigger = std::string(4u << 20, 'y') + "\xc3\xab";
  // Long texts first, last, repeated and replaced: each ends up with its own bytes.
  const json docs[] = {
      json{{"key", "k"}, {"payload", big}},
      json{{"payload", big}, {"key", "k"}, {"list", {1, bigger, big}}},
      json(big),
      json::array({big, json::object({{"deep", {{"er", bigger}}}}), "tail\\\"escaped"}),
  };
  for (const auto& d : docs) {
    std::string text = d.dump();
    auto r = fc::read_json_taking(std::move(text));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r == d);
  }
  auto replaced = fc::read_json(R"({"p":")" + big + R"(","p":""})");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, json({{"p", ""}}));
}

TEST(ReadJson, RefusesWithASentence) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {nested(fc::kMaxJsonDepth + 1), "The message is nested more than 2048 levels deep."},
      {"{\"a\":" + nested(100000) + "}", "The message is nested more than 2048 levels deep."},
      {"{\"a\":\"\xff\"}", "The message is not valid UTF-8."},
      {"{\"\xc3\"}", "The message is not valid UTF-8."},
      {R"(["\udc00"])", "The message is not valid UTF-8."},
      {"{\"a\":1,}", "The message is not valid JSON (missing a name for object member at byte 7)."},
      {"", "The message is not valid JSON (the document is empty at byte 0)."},
      {std::string("{}\0{}", 5),
       "The message is not valid JSON (the document root must not be followed by other values at byte 2)."},
      {"[1] 2", "The message is not valid JSON (the document root must not be followed by other values at byte 4)."},
  };
  for (const auto& c : cases) {
    auto r = fc::read_json(c.text, fc::JsonRead{.subject = "The message is"});
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 40);
  }
  // The deepest nesting allowed is read, copied and written like any value.
  auto deepest = fc::read_json(nested(fc::kMaxJsonDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  json copy = *deepest;
  EXPECT_EQ(copy.dump(), nested(fc::kMaxJsonDepth));
  // The id of a refused call can still be read from its head.
  EXPECT_EQ(fc::peek_top_level_unsigned(R"({"id":7,"cmd":"x","args":)" + nested(100000), "id"), 7u);
  EXPECT_EQ(fc::peek_top_level_unsigned(R"({"cmd":{"id":3},"id":"7"})", "id"), std::nullopt);
}
