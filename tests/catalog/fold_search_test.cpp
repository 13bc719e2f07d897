// Folded views, folder listings and name searches over stored trees, and the reader's rules.
#include <gtest/gtest.h>

#include <string>

#include "catalog/localscan.hpp"
#include "common/atomic_file.hpp"
#include "common/json.hpp"

using namespace fc::localscan;
using fc::json;

namespace {

// Checks stored scan trees from JSON text to answer: the reader, the folded view, the listing of
// folded files and the name search. Small documents are built with file, folder and doc and go
// through parse, which records a failure and gives null on a refused text. Large ones are written
// as text, because the reader and the search also have ways of working on pieces or threads; each
// is compared with the plain way, node by node through dump_store or answer by answer.
FullPtr parse(const json& doc) {
  auto r = parse_stored_full(fc::dump_compact(doc));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : nullptr;
}

json file(const std::string& name, uint64_t size) { return json{{"name", name}, {"kind", "file"}, {"size", size}}; }
// Children keep the order given here, which matters later: ties between equal sizes are settled by
// stored order.
json folder(const std::string& name, json kids) {
  return json{{"name", name}, {"kind", "directory"}, {"children", std::move(kids)}};
}
// No head members are written, so the counts of such a document are left to the reader's defaults.
json doc(json tree) { return json{{"tree", std::move(tree)}}; }

// Dereferences the parse result unchecked, so it is for documents the reader accepts. The
// temporary tree lives until view_payload has returned.
json view_of(const json& d) { return json::parse(view_payload(*parse(d))); }

}  // namespace

TEST(StoredTreeReader, AcceptsAndRefusesDocuments) {
  // The text is a std::string and not a C string, since two rows hold a NUL byte that must reach
  // the reader.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The rows mark the borders of each rule. Sizes run from 0 (also written -0) to
  // 18446744073709551615, and one more is refused. A skipped member may hold a number of any
  // length, but its text must still be valid UTF-8. Null is fine for a node's size and not for a
  // head count.
  const Case cases[] = {
      {"minimal", R"({"tree":{"name":"r","kind":"directory"}})", true},
      {"created and partialOf are dropped", R"({"tree":{"name":"f","kind":"file","created":1,"partialOf":"x"}})", true},
      {"null size reads as absent", R"({"tree":{"name":"f","kind":"file","size":null}})", true},
      {"unknown members ignored whole", R"({"x":[{"a":[1,{"b":2}]}],"tree":{"name":"f","kind":"file","zz":{"q":[]}}})",
       true},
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
      {"a huge number in a skipped member", R"({"x":123456789012345678901234567890,"tree":{"name":"f","kind":"file"}})",
       true},
      {"a size beyond 64 bits", R"({"tree":{"name":"f","kind":"file","size":18446744073709551616}})", false},
      {"the largest size", R"({"tree":{"name":"f","kind":"file","size":18446744073709551615}})", true},
      {"minus zero size", R"({"tree":{"name":"f","kind":"file","size":-0}})", true},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_full(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error());
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
      // Each refusal has to carry a full sentence with its closing full stop.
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
  // Each level opens an object and a list, closed in the opposite order below. A reader that
  // called itself per level would need 200,000 stack frames.
  for (int i = 0; i < depth; ++i) deep += R"({"name":"d","kind":"directory","children":[)";
  for (int i = 0; i < depth; ++i) deep += "]}";
  auto d = parse_stored_full(R"({"tree":)" + deep + "}");
  ASSERT_TRUE(d.ok()) << d.error();
  // The outermost folder is the root itself, so the node count equals the depth with nothing
  // added.
  EXPECT_EQ((*d)->size(), static_cast<size_t>(depth));
}

namespace {

// Every node and head field of a store, in node order.
std::string dump_store(const StoredFull& t) {
  // Absent optional texts are written as "-", so an absent value and an empty one stay different
  // in the comparison.
  std::string out = std::to_string(t.size()) + "|" + std::to_string(t.head.file_count) + "," +
                    std::to_string(t.head.folder_count) + "," + std::to_string(t.head.total_bytes) + "," +
                    std::to_string(t.head.dataless_count) + "," + std::to_string(t.head.unreadable_folders) + "," +
                    t.head.scanned_at.value_or("-") + "," + t.head.root_path.value_or("-") + "\n";
  // Nodes are written by index, with end and child_count, so two equal dumps mean the same order
  // and the same nesting, not just the same set of names.
  for (uint32_t i = 0; i < t.size(); ++i) {
    const ScanNode& n = t.node(i);
    out.append(t.name(n)).append("|").append(t.text(n.checksum)).append("|").append(t.text(n.algo));
    out += "|" + std::to_string(n.size) + "|" + std::to_string(n.last_modified) + "|" + std::to_string(n.end) + "|" +
           std::to_string(n.child_count) + "|" + std::to_string(static_cast<int>(n.kind)) + "|" +
           std::to_string(n.flags) + "\n";
  }
  return out;
}

// The first line where two dumps differ, or "" (a failure message stays short).
std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Both texts must end together; if one is a prefix of the other, that counts as a difference at
  // the shorter one's end.
  if (i == a.size() && i == b.size()) return "";
  // Goes back to the start of the line that holds the difference. For "x\nab" and "x\nac" i is 3,
  // the newline is found at 1, and the message quotes "ab" and "ac" from byte 2. The test for 0
  // keeps i - 1 from wrapping round.
  size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  return "at byte " + std::to_string(i) + ": \"" + a.substr(from, 200) + "\" vs \"" + b.substr(from, 200) + "\"";
}

// A document of more than 8 MiB whose tree has many folders below the root, with escapes,
// names that look like JSON, optional members, nulls and unknown members.
std::string big_document(const std::string& tail_of_root = "", const std::string& at_middle = "") {
  // An unknown member with its own "tree" and "children" comes before the real tree, so looking
  // for those words in the text without following the nesting would find the wrong place.
  std::string s =
      R"({"scannedAt":"2026-01-02","x":{"tree":[{"children":[1]}]},"tree":{"name":"R\"oot","kind":"directory","children":[)";
  const int folders = 600;
  for (int f = 0; f < folders; ++f) {
    if (f) s += ",\n ";
    // The name ends in an escaped backslash, so the quote after it does close the text. Code that
    // takes any quote after a backslash as escaped would read on into the next member.
    s += R"({"name":"F)" + std::to_string(f) + R"(\\","kind":"directory","zz":[{"children":[]}],"children":[)";
    for (int i = 0; i < 120; ++i) {
      if (i) s += ',';
      // The name holds an escaped "children":[ with a bracket that is never closed; brackets
      // inside texts must not count as nesting.
      s += R"({"name":"c)" + std::to_string(i) + R"( \"children\":[ \u00e9\ud83c\udfac.mov","kind":"file","size":)" +
           std::to_string(uint64_t(f) * 1000003 + i) + R"(,"lastModified":1700000000000,"checksum":"ab)" +
           std::to_string(i) + R"(","algo":"xxhash64","dataless":)" + (i % 7 ? "false" : "true") +
           (i % 11 ? "" : R"(,"size2":null,"unreadable":true)") + "}";
    }
    s += "]}";
    // Goes in after the folder with index 300 of 600, far from both ends, so a fault placed here
    // lies in a middle piece. The inserted text brings its own leading comma.
    if (f == folders / 2) s += at_middle;
  }
  // The tail goes behind the root's children list but still inside the root, where further members
  // of that node are allowed.
  s += "]" + tail_of_root + R"(},"fileCount":72000,"rootPath":"/Volumes/X"})";
  return s;
}

}  // namespace

TEST(StoredTreeReader, LargeDocumentsReadInPiecesAsWhole) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The good document has a size and an unknown member after the children list, so the root is not
  // complete when its last child has been read.
  std::string good = big_document(R"(,"size":5,"unknown":{"children":[{"a":1}]})");
  const Case cases[] = {
      {"a good document", good, true},
      {"a node member after the children list", big_document(R"(,"lastModified":9)"), true},
      {"a child of the wrong kind in the middle", big_document("", R"(,{"name":"x","kind":"link"})"), false},
      {"a child that is not an object", big_document("", ",7"), false},
      {"an empty element", big_document("", ",,"), false},
      {"a repeated member in a child", big_document("", R"(,{"name":"x","name":"y","kind":"file"})"), false},
      {"a second children list on the root", big_document(R"(,"children":[])"), false},
      {"a bad number in the middle", big_document("", R"(,{"name":"x","kind":"file","size":01})"), false},
      {"text after the document", good + " x", false},
      {"a truncated document", good.substr(0, good.size() * 3 / 4), false},
      {"invalid UTF-8 in the middle", big_document("", ",{\"name\":\"\xC3(\",\"kind\":\"file\"}"), false},
  };
  for (const auto& c : cases) {
    // The document has to stay this large, as smaller ones would not test the reading in pieces
    // that parse_stored_full does for large texts.
    ASSERT_GT(c.text.size(), size_t(8) << 20) << c.what;
    auto pieces = parse_stored_full(c.text);
    auto whole = detail::parse_stored_whole(c.text);
    ASSERT_EQ(pieces.ok(), c.ok) << c.what << (pieces.ok() ? "" : ": " + pieces.error());
    ASSERT_EQ(whole.ok(), c.ok) << c.what;
    if (c.ok) {
      // The same nodes in the same order are required, since folding and search settle ties by
      // that order.
      EXPECT_EQ(first_difference(dump_store(**pieces), dump_store(**whole)), "") << c.what;
      EXPECT_EQ(search(**pieces, "MOV", 50), search(**whole, "MOV", 50)) << c.what;
      // Read in pieces indeed, not whole after a refusal.
      auto split = detail::parse_stored_in_pieces(c.text, 8);
      ASSERT_TRUE(split.ok()) << c.what << ": " << split.error();
      EXPECT_EQ(first_difference(dump_store(**split), dump_store(**whole)), "") << c.what;
    } else {
      // A refusal must read the same whichever way the text was read, so a user sees no trace of
      // the pieces.
      EXPECT_EQ(pieces.error(), whole.error()) << c.what;
    }
  }
  auto t = detail::parse_stored_whole(good);
  ASSERT_TRUE(t.ok());
  // The root plus 600 folders of 121 nodes each (the folder and its 120 files) gives 72,601.
  // Objects inside the unknown members must add no node.
  EXPECT_EQ((*t)->size(), 1u + 600u * 121u);
  EXPECT_EQ((*t)->node(StoredFull::kRoot).child_count, 600u);

  // From a file too (read from its mapping in pieces), and a file refused in pieces answers the
  // whole read's sentence: every case, one that ends on a page boundary (the reader stops at
  // the page of zeros after it) and one holding a NUL byte.
  char dir[] = "/tmp/fc-reader-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/t.json";
  std::vector<Case> files(std::begin(cases), std::end(cases));
  // Spaces after the document are allowed, so the padding keeps it valid while its length becomes
  // a multiple of 4096. For a remainder of 96, 4000 spaces are added.
  std::string paged = good + std::string(4096 - good.size() % 4096, ' ');
  files.push_back({"a document that ends on a page boundary", paged, true});
  // Half the length is rounded down to a whole page: dividing by 4096 and multiplying again drops
  // the remainder. The cut then falls inside the tree and on a page border at once.
  files.push_back(
      {"a truncated document that ends on a page boundary", paged.substr(0, paged.size() / 2 / 4096 * 4096), false});
  std::string with_nul = good;
  // Overwrites one byte in the middle and keeps the length, so text goes on after the NUL and a
  // reader that stops there would miss it.
  with_nul[with_nul.size() / 2] = '\0';
  files.push_back({"a NUL byte in the middle", with_nul, false});
  for (const auto& c : files) {
    // One path serves all the cases; each write replaces the previous document completely.
    ASSERT_TRUE(fc::write_file_atomic(path, c.text).ok());
    auto f = parse_stored_file(path);
    auto whole = detail::parse_stored_whole(c.text);
    ASSERT_EQ(f.ok(), c.ok) << c.what << (f.ok() ? "" : ": " + f.error());
    ASSERT_EQ(f.ok(), whole.ok()) << c.what;
    if (f.ok()) EXPECT_EQ(first_difference(dump_store(**f), dump_store(**whole)), "") << c.what;
    else EXPECT_EQ(f.error(), whole.error()) << c.what;
  }
  std::filesystem::remove_all(dir);
}

TEST(StoredTreeReader, PiecesCutRightWhereverTheStretchesStart) {
  // Names of long backslash runs, escaped quotes and brackets, so that the stretches scanned
  // side by side start in texts, in escapes and between them; each count of pieces moves them.
  std::string s = R"({"tree":{"name":"[{\"","kind":"directory","children":[)";
  for (int f = 0; f < 400; ++f) {
    if (f) s += ",";
    s += R"({"name":"F)" + std::to_string(f) + R"(","kind":"directory","children":[)";
    for (int i = 0; i < 60; ++i) {
      if (i) s += ',';
      // The run has an even length, from 2 to 194, so each pair decodes to one backslash and
      // whatever follows is not escaped by it. An odd run would turn the next quote or escape
      // round and make the document invalid.
      std::string name = "n" + std::to_string(i) + std::string(2 * (1 + (f * 7 + i) % 97), '\\');
      // Two names in three end in escaped quotes around brackets, the third kind in bare closing
      // brackets; neither may end the text or the node for the reader.
      name += i % 3 ? R"(\"],{[\")" : "]}";
      // The checksum has an even length as well. For odd i it is pure backslashes up to the
      // closing quote, 126 of them for i = 1, so whether that quote counts can be told just from
      // where the run began.
      s += R"({"name":")" + name + R"(","kind":"file","size":)" + std::to_string(f * 60 + i) + R"(,"checksum":")" +
           std::string(2 * (50 + (i * 13) % 150), i % 2 ? '\\' : 'x') + R"("})";
    }
    s += "]}";
  }
  s += R"(]},"fileCount":24000})";
  ASSERT_GT(s.size(), size_t(8) << 20);
  auto whole = detail::parse_stored_whole(s);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // The root and 400 folders of 61 nodes each give 24,401 nodes.
  ASSERT_EQ((*whole)->size(), 1u + 400u * 61u);
  const std::string want = dump_store(**whole);
  // Uneven counts put the cuts at other offsets than halves and eighths do, so different names and
  // runs are hit.
  for (size_t parts : {2, 3, 5, 7, 8, 13}) {
    auto t = detail::parse_stored_in_pieces(s, parts);
    ASSERT_TRUE(t.ok()) << parts << " pieces: " << t.error();
    EXPECT_EQ(first_difference(dump_store(**t), want), "") << parts << " pieces";
  }
}

TEST(StoredTreeReader, HeadDefaultsAndDroppedMembers) {
  auto t = parse(json::parse(
      R"({"tree":{"name":"r","kind":"directory","children":[{"name":"a","kind":"file","size":null,"created":5,"partialOf":"z","dataless":false}]},"rollupHash":"x"})"));
  // Absent counts read as 0, whereas an absent scannedAt stays absent and is left out of the view.
  EXPECT_EQ(t->head.file_count, 0u);
  EXPECT_FALSE(t->head.scanned_at);
  auto v = json::parse(view_payload(*t));
  // The null size and the members created, partialOf and rollupHash are gone, but a written
  // "dataless":false is kept; the view tells an explicit false from an absent one.
  EXPECT_EQ(
      v.dump(),
      R"({"tree":{"name":"r","kind":"directory","children":[{"name":"a","kind":"file","dataless":false}]},"fileCount":0,"folderCount":0,"totalBytes":0,"datalessCount":0,"unreadableFolders":0})");
}

TEST(FoldedView, KeepsTheHundredLargestFilesAndSummarisesTheRest) {
  // 101 files of size 5 except two: the smallest tie is the last in stored order.
  json kids = json::array();
  // With equal sizes nothing but the stored order decides, so f100.MOV, the last file, is the one
  // to go.
  for (int i = 0; i < 101; ++i) kids.push_back(file("f" + std::to_string(i) + ".MOV", 5));
  // The folder comes after the files and must not take one of the hundred places.
  kids.push_back(folder("sub", json::array()));
  json d = doc(folder("root", kids));
  auto v = view_of(d);
  const auto& ch = v["tree"]["children"];
  EXPECT_EQ(ch.size(), 101u);  // 100 files + the folder
  EXPECT_EQ(ch.back()["name"], "sub");
  // Extensions are grouped in lower case, each with its file count and bytes: one "mov" of 5
  // bytes.
  EXPECT_EQ(v["tree"]["folded"].dump(), R"({"count":1,"bytes":5,"byExt":{"mov":[1,5]}})");
  // folded_files has to return exactly what the view left out. Its path begins with the root's own
  // name.
  auto gone = json::parse(folded_files(*parse(d), "root"));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["name"], "f100.MOV");

  // Exactly 100 files: nothing folded.
  json hundred = json::array();
  // One file fewer than above reaches the limit without passing it.
  for (int i = 0; i < 100; ++i) hundred.push_back(file("g" + std::to_string(i), 1));
  auto v2 = view_of(doc(folder("root", hundred)));
  EXPECT_FALSE(v2["tree"].contains("folded"));
  EXPECT_EQ(folded_files(*parse(doc(folder("root", hundred))), "root"), "[]");
}

TEST(FoldedView, ExtensionsPlaceholdersAndShapes) {
  json kids = json::array();
  // These hundred files take all the places, so each smaller file added below is folded.
  for (int i = 0; i < 100; ++i) kids.push_back(file("big" + std::to_string(i), 1000));
  for (const char* n : {"README", ".profile", "notes.", "Clip.MOV", "clip.mov", "ΣΊΣΥΦΟΣ.ΆΣ"})
    kids.push_back(file(n, 1));
  json dl = file("cloud.txt", 2);
  dl["dataless"] = true;
  kids.push_back(dl);
  json odd = file("withkids", 3);
  odd["children"] = json::array({file("hidden", 1)});
  kids.push_back(odd);  // a file below the root with a children list is a file
  // This folder is stored without a children list; the view gives it an empty one.
  kids.push_back(json{{"name", "bare"}, {"kind", "directory"}, {"unreadable", true}});
  json unread = file("u", 1);
  unread["unreadable"] = true;
  kids.push_back(unread);
  auto v = view_of(doc(folder("root", kids)));
  const auto& f = v["tree"]["folded"];
  // Six small names, cloud.txt, withkids and u make nine. The file inside withkids is not counted,
  // and neither is the folder.
  EXPECT_EQ(f["count"], 9u);
  EXPECT_EQ(f["dataless"], 1u);
  // No extension is found in README, .profile, "notes.", withkids and u: five files with 1 + 1 + 1
  // + 3 + 1 = 7 bytes. The Greek extension ends in the final form of sigma, as lower-casing a word
  // end demands.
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
  // A root that is a file gets no children list, unlike a folder root.
  EXPECT_EQ(view_of(doc(file("only", 7)))["tree"].dump(), R"({"name":"only","kind":"file","size":7})");
}

TEST(FoldedFiles, ResolvesPathsExactly) {
  json inner = json::array();
  // Sizes repeat 0, 1, 2. The 34 files of size 2 and 34 of size 1 are kept, which leaves 32 places
  // for the 35 files of size 0, so c96, c99 and c102 are folded.
  for (int i = 0; i < 103; ++i) inner.push_back(file("c" + std::to_string(i), static_cast<uint64_t>(i % 3)));
  json d = doc(folder("Root", json::array({folder("Day1", inner), file("x", 1)})));
  auto t = parse(d);
  auto got = json::parse(folded_files(*t, "Root/Day1"));
  ASSERT_EQ(got.size(), 3u);
  // Size 0 files are folded; the last three in stored order of size 0, largest first (stable).
  for (const auto& g : got) EXPECT_EQ(g.value("size", 99u), 0u);
  EXPECT_EQ(got[0]["name"], "c96");
  EXPECT_EQ(got[2]["name"], "c102");
  // Names are compared with their case, a trailing slash is not forgiven, and a file or an unknown
  // path has nothing to list. Each answers with an empty list, not an error.
  for (const char* p : {"root/Day1", "Other/Day1", "Root/day1", "Root/Day1/", "Root/x", "Root/nope", ""})
    EXPECT_EQ(folded_files(*t, p), "[]") << p;
}

TEST(Search, TermsPathsAndLimits) {
  json d = doc(folder(
      "ROOT",
      json::array(
          {folder("Day1", json::array({folder("A001", json::array({file("Clip.MOV", 10), file("._clip.mov", 99)}))})),
           folder("a001", json::array({folder("mov", json::array({file("readme.txt", 5)}))})),
           folder("._stuff", json::array({file("clip.mov", 3)}))})));
  auto t = parse(d);
  // Both terms are in the path a001/mov/readme.txt too, but the file's own name holds neither, so
  // it is no match. The result tree keeps just the folders that lead to the match.
  auto r = json::parse(search(*t, "A001  mov", 2000));
  EXPECT_EQ(r["total"], 1u);
  EXPECT_EQ(r["bytes"], 10u);
  EXPECT_EQ(
      r["tree"].dump(),
      R"({"name":"ROOT","kind":"directory","children":[{"name":"Day1","kind":"directory","children":[{"name":"A001","kind":"directory","children":[{"name":"Clip.MOV","kind":"file","size":10}]}]}]})");
  auto m = json::parse(search(*t, "clip", 2000));
  EXPECT_EQ(m["total"], 2u);  // ._clip.mov is neither matched nor counted; ._stuff/clip.mov is
  EXPECT_EQ(m["bytes"], 13u);
  // A query of spaces has no terms; it answers with nothing and does not match every file.
  EXPECT_EQ(search(*t, "   ", 2000), R"({"tree":null,"total":0,"bytes":0})");
  EXPECT_EQ(search(*t, "root", 2000), R"({"tree":null,"total":0,"bytes":0})");  // the root's name is not in paths
  // The slash makes this one term. It occurs in the path Day1/A001, but no file name can hold it.
  EXPECT_EQ(json::parse(search(*t, "day1/a001", 2000))["total"], 0u);           // no term in the name
}

TEST(Search, KeepsTheLargestMatchesInTreeOrder) {
  json kids = json::array();
  // m0 has size 1 and the other 2000 files have size 2, so one match too many is found and the
  // smallest is known.
  for (int i = 0; i < 2001; ++i) kids.push_back(file("m" + std::to_string(i), static_cast<uint64_t>(i == 0 ? 1 : 2)));
  auto t = parse(doc(folder("r", json::array({folder("d", kids)}))));
  auto r = json::parse(search(*t, "M", 2000));
  EXPECT_EQ(r["total"], 2001u);
  // Total and bytes cover the dropped match as well, 1 + 4000 = 4001; the limit cuts the tree
  // alone.
  EXPECT_EQ(r["bytes"], 1u + 2000u * 2u);
  const auto& hits = r["tree"]["children"][0]["children"];
  ASSERT_EQ(hits.size(), 2000u);
  EXPECT_EQ(hits[0]["name"], "m1");  // the smallest (m0) was dropped
  EXPECT_EQ(hits[1999]["name"], "m2000");

  // An equal-sized newcomer does not replace a kept match.
  json eq = json::array();
  for (int i = 0; i < 4; ++i) eq.push_back(file("e" + std::to_string(i), 7));
  auto t2 = parse(doc(folder("r", eq)));
  // Four equal matches compete for two places, and the two that come first in the tree keep them.
  auto r2 = json::parse(search(*t2, "e", 2));
  EXPECT_EQ(r2["total"], 4u);
  EXPECT_EQ(r2["tree"]["children"][0]["name"], "e0");
  EXPECT_EQ(r2["tree"]["children"][1]["name"], "e1");
}

TEST(Search, LargeTreesSearchedOnThreadsAnswerAsOnOne) {
  // 150,000 nodes: files at every level, equal sizes across the folders searched apart, hidden
  // "._" files, upper-case and non-ASCII names, a term only a folder's path holds.
  std::string s = R"({"tree":{"name":"R","kind":"directory","children":[)";
  // Writes a comma after each file. Where a file or folder is the last in its list, that comma is
  // taken off again before the list is closed.
  auto add_file = [&](const std::string& name, uint64_t size) {
    s += R"({"name":")" + name + R"(","kind":"file","size":)" + std::to_string(size) + "},";
  };
  add_file("top.MOV", 7);
  for (int d = 0; d < 30; ++d) {
    s += R"({"name":"Day)" + std::to_string(d) + R"(","kind":"directory","children":[)";
    add_file("day" + std::to_string(d) + ".mov", 7);
    for (int c = 0; c < 25; ++c) {
      // Each fifth card gets a non-ASCII suffix, so the query "été c" has matches in some folders
      // and not in others.
      s += R"({"name":"CARD)" + std::to_string(c) + (c % 5 ? "" : "_Été") + R"(","kind":"directory","children":[)";
      // Each ninth file is a hidden "._" one, and the sizes stay between 0 and 12, so many matches
      // tie across different cards and days.
      for (int f = 0; f < 200; ++f)
        add_file((f % 9 ? "C" : "._c") + std::to_string(f) + ".MOV", (d * 7 + c * 3 + f) % 13);
      s += R"({"name":"sub","kind":"directory","children":[{"name":"x.mov","kind":"file","size":7}]}]},)";
    }
    // Removes the comma after the last card, since JSON allows none before the closing bracket.
    s.pop_back();
    s += "]},";
  }
  s.pop_back();
  s += "]}}";
  auto t = parse_stored_full(s);
  ASSERT_TRUE(t.ok()) << t.error();
  // Each card has 203 nodes and each day 5,077, so 30 days with the root and top.MOV come to
  // 152,312. Changing the loops must not take the tree below the size this test is about.
  ASSERT_GT((*t)->size(), 150000u);
  // A limit of 1 or 50 cuts through groups of equal sizes, so results merged from several threads
  // must drop the same files as the single thread does. The "sub" term is found in paths, not in
  // the file names.
  for (const char* q : {"mov", "c1", "été c", "day2 mov", "sub x", "nothing"})
    for (size_t limit : {size_t(1), size_t(50), size_t(2000)})
      EXPECT_EQ(search(**t, q, limit), detail::search_on_one_thread(**t, q, limit)) << q << " " << limit;
}

TEST(Search, UnicodeLowerCaseMatchesThePages) {
  // The pages lower-case with full Unicode mappings: İ becomes i + combining dot, final sigma ς.
  EXPECT_EQ(lower("İSTANBUL"), "i\xCC\x87stanbul");
  EXPECT_EQ(lower("ΟΔΟΣ"), "οδος");
  // The same capital letter gives σ at the start and in the middle, and ς at the end of the word.
  EXPECT_EQ(lower("ΣΊΣΥΦΟΣ"), "σίσυφος");
  EXPECT_EQ(lower("ΣΊΣΥΦΟΣ.MOV"), "σίσυφοσ.mov");  // "." is case-ignorable: M follows, not final
  EXPECT_EQ(lower("ÅNGSTRÖM"), "ångström");
  auto t = parse(doc(folder("r", json::array({file("Ärger.MOV", 1), file("ÉTÉ.mov", 2)}))));
  // The stored name is lower-cased like the query, so letters outside ASCII match in either case.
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
  // A loose bound is enough to show that the whole chain was written and not cut off at some
  // depth.
  EXPECT_GT(v.size(), s.size() / 2);
  auto hit = search(**r, "deep", 10);
  EXPECT_NE(hit.find("\"total\":1,"), std::string::npos);
  // The root holds one folder and no file, so there is nothing to fold.
  std::string path = "d";
  EXPECT_EQ(folded_files(**r, path), "[]");
}

namespace {

// A tree of many folders below the root whose names try the first search from the text: letter
// case, Unicode lower case, escapes (also inside a term), terms in folder names only, "._"
// companions, files with children, unknown members holding node-like objects, equal sizes,
// members in unusual orders and a folder flag after its children.
std::string tricky_document(const std::string& at_middle = "") {
  // The root's own name is escaped and holds a non-ASCII letter. The query "ré" looks for it later
  // and must find nothing, as the root is not part of the paths.
  std::string s = R"({"tree":{"name":"R\u00c9","unreadable":false,"kind":"directory","children":[)";
  const char* names[] = {
      R"(CLIP_C017.MOV)",
      R"(clip_c017.mov)",
      R"(\u0041\u0042C017.mov)",
      R"(AB\u0043017 take.MOV)",
      R"(\u0130STANBUL.mov)",
      R"(\u212Aelvin.mov)",
      R"(\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3.MOV)",
      R"(quote \" slash \/ back \\ tab \t.mov)",
      R"(film \ud83c\udfac C017.mov)",
      R"(._c017.mov)",
      R"(\u00c5NGSTR\u00d6M c017.mov)",
      R"(plain.txt)",
  };
  const int folders = 48;
  for (int f = 0; f < folders; ++f) {
    if (f) s += ",";
    // One folder in four has the term in its name, one starts with "._" and is still searched, and
    // two have an escaped É and é, so their paths need decoding as well.
    std::string fname = f % 4 == 0   ? "C017_day" + std::to_string(f)
                        : f % 4 == 1 ? "._stuff" + std::to_string(f)
                                     : "Day" + std::to_string(f) + "_\\u00c9t\\u00e9";
    // Kind comes before name here, and the unknown member x looks like a matching file. A search
    // that collected names from the text alone would count the ghost.
    s += R"({"kind":"directory","name":")" + fname + R"(","x":{"name":"c017 ghost.mov","kind":"file"},"children":[)";
    for (int i = 0; i < 12; ++i) {
      if (i) s += ',';
      // Each fifth file has size 42, also across folders, which gives ties between files that lie
      // in different pieces.
      const uint64_t size = (f * 12 + i) % 5 == 0 ? 42 : uint64_t(f) * 1000 + i * 7;
      if (i == 3)
        s += R"({"size":)" + std::to_string(size) + R"(,"name":")" + std::string(names[i]) + R"(","kind":"file"})";
      else if (i == 5) s += R"({"name":")" + std::string(names[i]) + R"(","kind":"file","size":null,"dataless":true})";
      else
        s += R"({"name":")" + std::string(names[i]) + R"(","kind":"file","size":)" + std::to_string(size) +
             R"(,"lastModified":17000,"checksum":"ab)" + std::to_string(i) + R"(","algo":"xxhash64"})";
    }
    // A file with children (never searched below), a folder without a children list, a
    // sub-folder whose flag follows its children.
    s += R"(,{"name":"c017 pack.mov","kind":"file","size":3,"children":[{"name":"c017 inner.mov","kind":"file"}]})";
    s += R"(,{"name":"empty c017","kind":"directory"})";
    s +=
        R"(,{"name":"Sub","kind":"directory","children":[{"name":"c017 deep.MOV","kind":"file","size":42}],"unreadable":true})";
    s += "]}";
    // Inserted between two folders in the middle, after matches have already been found in the
    // earlier part of the text.
    if (f == folders / 2) s += at_middle;
  }
  // A match directly below the root and after all the folders, which belongs to none of them.
  s += R"(,{"name":"top c017.mov","kind":"file","size":42}]},"fileCount":1})";
  return s;
}

}  // namespace

TEST(FirstSearch, AnswersFromTheTextAsTheTreeDoes) {
  const std::string text = tricky_document();
  auto tree = detail::parse_stored_whole(text);
  ASSERT_TRUE(tree.ok()) << tree.error();
  const char* queries[] = {"c017",
                           "C017 MOV",
                           "bc01",
                           "c017 day",
                           "\xc3\xa9t\xc3\xa9 c017",
                           "i\xcc\x87stanbul",
                           "istanbul",
                           "kelvin",
                           "\xcf\x83\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x83",
                           "\" /",
                           "\\ \t",
                           "\xf0\x9f\x8e\xac",
                           "\xc3\xa5ngstr\xc3\xb6m",
                           "._",
                           "ghost",
                           "inner",
                           "deep",
                           "r\xc3\xa9",
                           "nothing"};
  for (size_t parts : {2, 3, 8}) {
    for (const char* q : queries) {
      for (size_t limit : {size_t(1), size_t(3), size_t(2000)}) {
        auto fast = detail::search_stored_text(text, q, limit, parts);
        // An empty result would mean that the search left the query to the tree; for this document
        // it has to answer by itself.
        ASSERT_TRUE(fast) << q << " in " << parts << " pieces";
        EXPECT_EQ(*fast, search(**tree, q, limit)) << q << ", limit " << limit << ", " << parts << " pieces";
      }
    }
    // The tree put together from the pieces must be the same as the one read whole, not just give
    // the same answers.
    auto built = detail::tree_from_text(text, parts);
    ASSERT_TRUE(built.ok()) << parts << " pieces: " << built.error();
    EXPECT_EQ(first_difference(dump_store(**built), dump_store(**tree)), "") << parts << " pieces";
  }
  // The matches the names hold, not the texts: escapes decoded, "._" files and what lies below
  // a file or in unknown members not counted.
  auto r = json::parse(search(**tree, "c017", 2000));
  // Each of the 48 folders has eight matches: six of the twelve listed names, the pack and the
  // deep file. The file directly below the root adds one, making 385. Folders named c017 are not
  // matches themselves.
  EXPECT_EQ(r["total"], 48u * 8 + 1u);
}

TEST(FirstSearch, LeavesToTheTreeWhatTheTextDoesNotVouchFor) {
  struct Case {
    const char* what;
    std::string text;
  };
  // In the first two rows the folder's name or kind comes after its children, so it is not yet
  // known when c017.mov is reached. The others are broken documents. The NUL is built with a count
  // of one, since a literal "\0" would give an empty string.
  const Case cases[] = {
      {"a folder named after its children",
       tricky_document(R"(,{"kind":"directory","children":[{"name":"c017.mov","kind":"file"}],"name":"late"})")},
      {"a folder whose kind follows its children",
       tricky_document(R"(,{"name":"c017","children":[{"name":"c017.mov","kind":"file"}],"kind":"directory"})")},
      {"a child of an unknown kind", tricky_document(R"(,{"name":"c017.mov","kind":"link"})")},
      {"a repeated member", tricky_document(R"(,{"name":"c017.mov","name":"x","kind":"file"})")},
      {"a negative size", tricky_document(R"(,{"name":"c017.mov","kind":"file","size":-1})")},
      {"invalid UTF-8", tricky_document(",{\"name\":\"c017\xC3(\",\"kind\":\"file\"}")},
      {"a truncated document", tricky_document().substr(0, tricky_document().size() * 2 / 3)},
      {"a NUL byte", tricky_document(std::string(1, '\0'))},
  };
  for (const auto& c : cases) {
    // No answer is expected although the earlier folders hold matches: a partial result must not
    // be passed off as the whole one.
    for (size_t parts : {2, 8}) EXPECT_FALSE(detail::search_stored_text(c.text, "c017", 10, parts)) << c.what;
  }
  // The document is good here, so it is the blank query that is declined; the search over a tree
  // answers it with a null tree.
  EXPECT_FALSE(detail::search_stored_text(tricky_document(), " \t ", 10, 4)) << "a query without terms";
}
