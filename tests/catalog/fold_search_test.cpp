// Folded views, folder listings and name searches over stored trees, and the reader's rules.
#include <gtest/gtest.h>

#include <string>

#include "catalog/localscan.hpp"
#include "common/json.hpp"

using namespace fc::localscan;
using fc::json;

namespace {

FullPtr parse(const json& doc) {
  auto r = parse_stored_full(fc::dump_compact(doc));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : nullptr;
}

json file(const std::string& name, uint64_t size) { return json{{"name", name}, {"kind", "file"}, {"size", size}}; }
json folder(const std::string& name, json kids) {
  return json{{"name", name}, {"kind", "directory"}, {"children", std::move(kids)}};
}
json doc(json tree) { return json{{"tree", std::move(tree)}}; }

json view_of(const json& d) { return json::parse(view_payload(*parse(d))); }

}  // namespace

TEST(StoredTreeReader, AcceptsAndRefusesDocuments) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"minimal", R"({"tree":{"name":"r","kind":"directory"}})", true},
      {"created and partialOf are dropped", R"({"tree":{"name":"f","kind":"file","created":1,"partialOf":"x"}})", true},
      {"null size reads as absent", R"({"tree":{"name":"f","kind":"file","size":null}})", true},
      {"unknown members ignored whole", R"({"x":[{"a":[1,{"b":2}]}],"tree":{"name":"f","kind":"file","zz":{"q":[]}}})", true},
      {"no kind", R"({"tree":{"name":"f"}})", false},
      {"unknown kind", R"({"tree":{"name":"f","kind":"symlink"}})", false},
      {"no name", R"({"tree":{"kind":"file"}})", false},
      {"no tree", R"({"fileCount":1})", false},
      {"null tree", R"({"tree":null})", false},
      {"repeated member in a node", R"({"tree":{"name":"f","name":"g","kind":"file"}})", false},
      {"repeated tree", R"({"tree":{"name":"f","kind":"file"},"tree":{"name":"f","kind":"file"}})", false},
      {"negative size", R"({"tree":{"name":"f","kind":"file","size":-1}})", false},
      {"fractional size", R"({"tree":{"name":"f","kind":"file","size":1.5}})", false},
      {"null head count", R"({"tree":{"name":"f","kind":"file"},"fileCount":null})", false},
      {"child not an object", R"({"tree":{"name":"r","kind":"directory","children":[1]}})", false},
      {"not an object", R"([1,2])", false},
      {"empty text", "", false},
      {"truncated", R"({"tree":{"name":"r","kind":"directory","children":[)", false},
      {"text after the document", R"({"tree":{"name":"f","kind":"file"}} x)", false},
      {"a NUL after the document", std::string(R"({"tree":{"name":"f","kind":"file"}})") + '\0' + "x", false},
      {"a NUL inside a name", std::string(R"({"tree":{"name":"f)") + '\0' + R"(","kind":"file"}})", false},
      {"invalid UTF-8 in a name", "{\"tree\":{\"name\":\"\xC3(\",\"kind\":\"file\"}}", false},
      {"invalid UTF-8 in a skipped member", "{\"x\":\"\xFF\",\"tree\":{\"name\":\"f\",\"kind\":\"file\"}}", false},
      {"an escaped lone surrogate", R"({"tree":{"name":"\udc00","kind":"file"}})", false},
      {"an unpaired high surrogate", R"({"tree":{"name":"\ud800x","kind":"file"}})", false},
      {"a raw control character", "{\"tree\":{\"name\":\"a\tb\",\"kind\":\"file\"}}", false},
      {"comments", R"({"tree":{"name":"f","kind":"file"}} // x)", false},
      {"a huge number in a skipped member", R"({"x":123456789012345678901234567890,"tree":{"name":"f","kind":"file"}})", true},
      {"a size beyond 64 bits", R"({"tree":{"name":"f","kind":"file","size":18446744073709551616}})", false},
      {"the largest size", R"({"tree":{"name":"f","kind":"file","size":18446744073709551615}})", true},
      {"minus zero size", R"({"tree":{"name":"f","kind":"file","size":-0}})", true},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_full(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error());
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
      EXPECT_EQ(r.error().back(), '.') << c.what << ": " << r.error();
    }
  }
}

TEST(StoredTreeReader, DecodesEscapesAndSurvivesDeepNesting) {
  auto t = parse_stored_full(R"({"tree":{"name":"a\"b\\c\u00e9\ud83c\udfac\/","kind":"file","checksum":"x\ny"}})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ((*t)->name((*t)->node(StoredFull::kRoot)), "a\"b\\c\u00e9\U0001F3AC/");
  EXPECT_EQ((*t)->text((*t)->node(StoredFull::kRoot).checksum), "x\ny");

  // 200,000 nested folders: read without exhausting the stack.
  const int depth = 200000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += R"({"name":"d","kind":"directory","children":[)";
  for (int i = 0; i < depth; ++i) deep += "]}";
  auto d = parse_stored_full(R"({"tree":)" + deep + "}");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ((*d)->size(), static_cast<size_t>(depth));
}

TEST(StoredTreeReader, HeadDefaultsAndDroppedMembers) {
  auto t = parse(json::parse(
      R"({"tree":{"name":"r","kind":"directory","children":[{"name":"a","kind":"file","size":null,"created":5,"partialOf":"z","dataless":false}]},"rollupHash":"x"})"));
  EXPECT_EQ(t->head.file_count, 0u);
  EXPECT_FALSE(t->head.scanned_at);
  auto v = json::parse(view_payload(*t));
  EXPECT_EQ(v.dump(), R"({"tree":{"name":"r","kind":"directory","children":[{"name":"a","kind":"file","dataless":false}]},"fileCount":0,"folderCount":0,"totalBytes":0,"datalessCount":0,"unreadableFolders":0})");
}

TEST(FoldedView, KeepsTheHundredLargestFilesAndSummarisesTheRest) {
  // 101 files of size 5 except two: the smallest tie is the last in stored order.
  json kids = json::array();
  for (int i = 0; i < 101; ++i) kids.push_back(file("f" + std::to_string(i) + ".MOV", 5));
  kids.push_back(folder("sub", json::array()));
  json d = doc(folder("root", kids));
  auto v = view_of(d);
  const auto& ch = v["tree"]["children"];
  EXPECT_EQ(ch.size(), 101u);  // 100 files + the folder
  EXPECT_EQ(ch.back()["name"], "sub");
  EXPECT_EQ(v["tree"]["folded"].dump(), R"({"count":1,"bytes":5,"byExt":{"mov":[1,5]}})");
  auto gone = json::parse(folded_files(*parse(d), "root"));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["name"], "f100.MOV");

  // Exactly 100 files: nothing folded.
  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(file("g" + std::to_string(i), 1));
  auto v2 = view_of(doc(folder("root", hundred)));
  EXPECT_FALSE(v2["tree"].contains("folded"));
  EXPECT_EQ(folded_files(*parse(doc(folder("root", hundred))), "root"), "[]");
}

TEST(FoldedView, ExtensionsPlaceholdersAndShapes) {
  json kids = json::array();
  for (int i = 0; i < 100; ++i) kids.push_back(file("big" + std::to_string(i), 1000));
  for (const char* n : {"README", ".profile", "notes.", "Clip.MOV", "clip.mov", "ΣΊΣΥΦΟΣ.ΆΣ"}) kids.push_back(file(n, 1));
  json dl = file("cloud.txt", 2);
  dl["dataless"] = true;
  kids.push_back(dl);
  json odd = file("withkids", 3);
  odd["children"] = json::array({file("hidden", 1)});
  kids.push_back(odd);  // a file below the root with a children list is a file
  kids.push_back(json{{"name", "bare"}, {"kind", "directory"}, {"unreadable", true}});
  json unread = file("u", 1);
  unread["unreadable"] = true;
  kids.push_back(unread);
  auto v = view_of(doc(folder("root", kids)));
  const auto& f = v["tree"]["folded"];
  EXPECT_EQ(f["count"], 9u);
  EXPECT_EQ(f["dataless"], 1u);
  EXPECT_EQ(f["byExt"].dump(), R"({"":[5,7],"mov":[2,2],"txt":[1,2],"άς":[1,1]})");
  const auto& ch = v["tree"]["children"];
  ASSERT_EQ(ch.size(), 101u);
  EXPECT_EQ(ch[100].dump(), R"({"name":"bare","kind":"directory","unreadable":true,"children":[]})");

  // No placeholder among the folded files: no dataless member.
  json plain = json::array();
  for (int i = 0; i < 101; ++i) plain.push_back(file("p" + std::to_string(i), 1));
  EXPECT_FALSE(view_of(doc(folder("r", plain)))["tree"]["folded"].contains("dataless"));

  // The root without a children list.
  EXPECT_EQ(view_of(doc(json{{"name", "r"}, {"kind", "directory"}}))["tree"].dump(),
            R"({"name":"r","kind":"directory","children":[]})");
  EXPECT_EQ(view_of(doc(file("only", 7)))["tree"].dump(), R"({"name":"only","kind":"file","size":7})");
}

TEST(FoldedFiles, ResolvesPathsExactly) {
  json inner = json::array();
  for (int i = 0; i < 103; ++i) inner.push_back(file("c" + std::to_string(i), static_cast<uint64_t>(i % 3)));
  json d = doc(folder("Root", json::array({folder("Day1", inner), file("x", 1)})));
  auto t = parse(d);
  auto got = json::parse(folded_files(*t, "Root/Day1"));
  ASSERT_EQ(got.size(), 3u);
  // Size 0 files are folded; the last three in stored order of size 0, largest first (stable).
  for (const auto& g : got) EXPECT_EQ(g.value("size", 99u), 0u);
  EXPECT_EQ(got[0]["name"], "c96");
  EXPECT_EQ(got[2]["name"], "c102");
  for (const char* p : {"root/Day1", "Other/Day1", "Root/day1", "Root/Day1/", "Root/x", "Root/nope", ""})
    EXPECT_EQ(folded_files(*t, p), "[]") << p;
}

TEST(Search, TermsPathsAndLimits) {
  json d = doc(folder(
      "ROOT",
      json::array({folder("Day1", json::array({folder("A001", json::array({file("Clip.MOV", 10), file("._clip.mov", 99)}))})),
                   folder("a001", json::array({folder("mov", json::array({file("readme.txt", 5)}))})),
                   folder("._stuff", json::array({file("clip.mov", 3)}))})));
  auto t = parse(d);
  auto r = json::parse(search(*t, "A001  mov", 2000));
  EXPECT_EQ(r["total"], 1u);
  EXPECT_EQ(r["bytes"], 10u);
  EXPECT_EQ(r["tree"].dump(),
            R"({"name":"ROOT","kind":"directory","children":[{"name":"Day1","kind":"directory","children":[{"name":"A001","kind":"directory","children":[{"name":"Clip.MOV","kind":"file","size":10}]}]}]})");
  auto m = json::parse(search(*t, "clip", 2000));
  EXPECT_EQ(m["total"], 2u);  // ._clip.mov is neither matched nor counted; ._stuff/clip.mov is
  EXPECT_EQ(m["bytes"], 13u);
  EXPECT_EQ(search(*t, "   ", 2000), R"({"tree":null,"total":0,"bytes":0})");
  EXPECT_EQ(search(*t, "root", 2000), R"({"tree":null,"total":0,"bytes":0})");  // the root's name is not in paths
  EXPECT_EQ(json::parse(search(*t, "day1/a001", 2000))["total"], 0u);  // no term in the name
}

TEST(Search, KeepsTheLargestMatchesInTreeOrder) {
  json kids = json::array();
  for (int i = 0; i < 2001; ++i) kids.push_back(file("m" + std::to_string(i), static_cast<uint64_t>(i == 0 ? 1 : 2)));
  auto t = parse(doc(folder("r", json::array({folder("d", kids)}))));
  auto r = json::parse(search(*t, "M", 2000));
  EXPECT_EQ(r["total"], 2001u);
  EXPECT_EQ(r["bytes"], 1u + 2000u * 2u);
  const auto& hits = r["tree"]["children"][0]["children"];
  ASSERT_EQ(hits.size(), 2000u);
  EXPECT_EQ(hits[0]["name"], "m1");  // the smallest (m0) was dropped
  EXPECT_EQ(hits[1999]["name"], "m2000");

  // An equal-sized newcomer does not replace a kept match.
  json eq = json::array();
  for (int i = 0; i < 4; ++i) eq.push_back(file("e" + std::to_string(i), 7));
  auto t2 = parse(doc(folder("r", eq)));
  auto r2 = json::parse(search(*t2, "e", 2));
  EXPECT_EQ(r2["total"], 4u);
  EXPECT_EQ(r2["tree"]["children"][0]["name"], "e0");
  EXPECT_EQ(r2["tree"]["children"][1]["name"], "e1");
}

TEST(Search, UnicodeLowerCaseMatchesThePages) {
  // The pages lower-case with full Unicode mappings: İ becomes i + combining dot, final sigma ς.
  EXPECT_EQ(lower("İSTANBUL"), "i\xCC\x87stanbul");
  EXPECT_EQ(lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lower("ΣΊΣΥΦΟΣ"), "σίσυφος");
  EXPECT_EQ(lower("ΣΊΣΥΦΟΣ.MOV"), "σίσυφοσ.mov");  // "." is case-ignorable: M follows, not final
  EXPECT_EQ(lower("ÅNGSTRÖM"), "ångström");
  auto t = parse(doc(folder("r", json::array({file("Ärger.MOV", 1), file("ÉTÉ.mov", 2)}))));
  EXPECT_EQ(json::parse(search(*t, "ärger", 10))["total"], 1u);
  EXPECT_EQ(json::parse(search(*t, "été\u3000mov", 10))["total"], 1u);  // ideographic space splits
}

TEST(DeepTrees, NestingCannotExhaustTheStack) {
  // 300,000 nested folders, a file at the bottom.
  const int depth = 300000;
  std::string s = R"({"tree":)";
  for (int i = 0; i < depth; ++i) s += R"({"name":"d","kind":"directory","children":[)";
  s += R"({"name":"deep.mov","kind":"file","size":1})";
  for (int i = 0; i < depth; ++i) s += "]}";
  s += "}";
  auto r = parse_stored_full(s);
  ASSERT_TRUE(r.ok()) << r.error();
  auto v = view_payload(**r);
  EXPECT_GT(v.size(), s.size() / 2);
  auto hit = search(**r, "deep", 10);
  EXPECT_NE(hit.find("\"total\":1,"), std::string::npos);
  std::string path = "d";
  EXPECT_EQ(folded_files(**r, path), "[]");
}
