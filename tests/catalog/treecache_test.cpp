// The tree cache commands through the real dispatcher, on a temporary app data folder.
#include "catalog/treecache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/atomic_file.hpp"
#include "gz_bomb.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

using fc::json;
namespace fs = std::filesystem;
using fc::test::invoke;

namespace {

// The members depend on their order: the folder is made first because both variables point into
// it, and it is destroyed last, after the variables have been given up. A test declares one before
// its first command and keeps it to the end.
struct Cache {
  fc::test::TempDir tmp;
  fc::test::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  fc::test::ScopedEnv vols{"FC_VOLUMES_ROOT", tmp.str()};  // its drives lie under the volumes root
  // Worked out at each call rather than stored, and the folder need not exist yet: tests that put
  // files there before the first write create it themselves.
  fs::path dir() { return fc::treecache::cache_dir(*fc::treecache::base_dir()); }
};

// A failed command or a plain JSON value gives "<not bytes>" and marks the test failed. The marker
// differs from "", which the commands answer when they have nothing to send, so a failure cannot
// pass for an empty answer.
std::string bytes(const fc::test::Invoked& r) {
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
  if (!r.result.ok() || !r.result.value().is_binary()) return "<not bytes>";
  const auto& b = r.result.value().get_binary();
  return std::string(b.begin(), b.end());
}

// Checks nothing itself, so that callers can assert a success or compare the error sentence.
fc::app::CommandResult write(const std::string& key, const std::string& payload) {
  return invoke("tree_cache_write", json{{"key", key}, {"payload", payload}}).result;
}

// The counts are fixed and do not describe the tree passed in. "tree" has to stay the first member
// with "fileCount" right after it, because the gzip test cuts the tree's text out between the two.
std::string payload_of(const json& tree) {
  return fc::dump_compact(
      json{{"tree", tree}, {"fileCount", 3}, {"totalBytes", 60}, {"scannedAt", "2026-01-01"}, {"queued", false}});
}

// Pruning ranks payloads by write time. Files made in a quick loop could share a time, so tests
// that depend on the order set the ages themselves, after the last change to the file's content or
// size.
void set_age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace

TEST(TreeCacheKeys, AcceptedAndRefused) {
  using fc::treecache::safe_key;
  EXPECT_EQ(safe_key("ABC-1"), "abc-1");
  EXPECT_EQ(safe_key(std::string(64, 'a')), std::string(64, 'a'));
  // 65 characters is one more than the longest key accepted above. A dot, a slash, a space or a
  // letter outside ASCII is enough to refuse a key, so no key can name a path outside the cache
  // folder.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                 std::string("a b"), std::string("é"), std::string("..")})
    EXPECT_FALSE(safe_key(bad)) << bad;

  Cache c;
  // Keys are lowered before use: what is written as "ABC-1" is found as "abc-1" and as "Abc-1".
  ASSERT_TRUE(write("ABC-1", "{}").ok());
  EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", "abc-1"}})), "{}");
  EXPECT_TRUE(invoke("tree_cache_has", json{{"key", "Abc-1"}}).result.value().get<bool>());
  // A refused key is handled in two ways. Write, search and folder fail with a sentence, while
  // has, read and view answer as they do for a key that was never written: false or no bytes.
  for (const char* bad : {"", "a.b", "../x", "a b"}) {
    EXPECT_EQ(write(bad, "{}").error(), "invalid cache key");
    EXPECT_FALSE(invoke("tree_cache_has", json{{"key", bad}}).result.value().get<bool>());
    EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", bad}})), "");
    EXPECT_EQ(bytes(invoke("tree_cache_view", json{{"key", bad}, {"minBytes", 0}})), "");
    EXPECT_EQ(invoke("tree_cache_search", json{{"key", bad}, {"query", "x"}}).result.error(), "invalid cache key");
    EXPECT_EQ(invoke("tree_cache_folder", json{{"key", bad}, {"path", "x"}}).result.error(), "invalid cache key");
  }
}

TEST(TreeCache, SnapshotTreeWrittenThenReadViewedListedAndSearched) {
  Cache c;
  fs::path drive = c.tmp / "DRIVE";
  fs::create_directories(drive / "Day1" / "A001");
  // File i holds i bytes, so every size is different and a sum tells which files went into it. 105
  // files are five more than the view lists for one folder.
  for (int i = 0; i < 105; ++i)
    fc::test::write_file(drive / "Day1" / "A001" / ("A001C" + std::to_string(i) + ".MOV"), std::string(i, 'z'));
  auto snap = invoke("snapshot_and_hash", json{{"path", drive.string()}});
  ASSERT_TRUE(snap.result.ok()) << snap.result.error();
  const json& res = snap.result.value();
  std::string payload = fc::dump_compact(json{{"tree", res["tree"]},
                                              {"fileCount", res["fileCount"]},
                                              {"totalBytes", res["totalBytes"]},
                                              {"scannedAt", "2026-02-03T04:05:06.789Z"},
                                              {"queued", false}});
  const std::string id = "8a3c54a4-8f0e-4a43-9b0a-5d2d0b1f7c11";
  ASSERT_TRUE(write(id, payload).ok());
  EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", id}})), payload);

  // Smaller than minBytes: no view; exactly minBytes: a view.
  EXPECT_EQ(bytes(invoke("tree_cache_view", json{{"key", id}, {"minBytes", payload.size() + 1}})), "");
  auto view = json::parse(bytes(invoke("tree_cache_view", json{{"key", id}, {"minBytes", payload.size()}})));
  EXPECT_EQ(view["fileCount"], 105u);
  EXPECT_EQ(view["folderCount"], 0u);  // the pages' payloads carry no folderCount
  EXPECT_EQ(view["unreadableFolders"], 0u);
  EXPECT_EQ(view["scannedAt"], "2026-02-03T04:05:06.789Z");
  // The root is DRIVE, its first child Day1, and that folder's first child A001. The five smallest
  // files are folded away, A001C0 to A001C4, which makes 0+1+2+3+4 = 10 bytes under "mov".
  const json& a001 = view["tree"]["children"][0]["children"][0];
  EXPECT_EQ(a001["folded"]["count"], 5u);
  EXPECT_EQ(a001["folded"]["byExt"].dump(), R"({"mov":[5,10]})");
  EXPECT_TRUE(fs::exists(c.dir() / (id + ".view.gz")));

  // Paths start with the root's own name. The folded files come largest first, so A001C4 with 4
  // bytes leads; a path under another root gives an empty list, not an error.
  auto folded = json::parse(bytes(invoke("tree_cache_folder", json{{"key", id}, {"path", "DRIVE/Day1/A001"}})));
  ASSERT_EQ(folded.size(), 5u);
  EXPECT_EQ(folded[0]["name"], "A001C4.MOV");
  EXPECT_EQ(folded[0]["size"], 4u);
  EXPECT_EQ(bytes(invoke("tree_cache_folder", json{{"key", id}, {"path", "Other/Day1"}})), "[]");

  // Letter case does not matter and the match is on part of the name: A001C10 and A001C100 to
  // A001C104 are six files with 10 + 510 = 520 bytes.
  auto found = json::parse(bytes(invoke("tree_cache_search", json{{"key", id}, {"query", "a001c10"}})));
  EXPECT_EQ(found["total"], 6u);  // 10, 100..104
  EXPECT_EQ(found["bytes"], 10u + 100 + 101 + 102 + 103 + 104);

  // A rewrite drops the old view and the held tree: the next view is the new payload's.
  const std::string small = payload_of(json{{"name", "NEW"}, {"kind", "directory"}, {"children", json::array()}});
  ASSERT_TRUE(write(id, small).ok());
  // The write itself removes the view file; it does not wait for the next view to notice that the
  // payload has changed.
  EXPECT_FALSE(fs::exists(c.dir() / (id + ".view.gz")));
  auto v2 = json::parse(bytes(invoke("tree_cache_view", json{{"key", id}, {"minBytes", 0}})));
  EXPECT_EQ(v2["tree"]["name"], "NEW");
  EXPECT_EQ(json::parse(bytes(invoke("tree_cache_search", json{{"key", id}, {"query", "a001"}})))["total"], 0u);
}

TEST(TreeCache, EmptyMissingAndDamagedPayloads) {
  Cache c;
  // An empty payload is stored like any other. Read answers "" for it just as for a missing key,
  // so only has can tell the two apart.
  ASSERT_TRUE(write("copyreads-d1", "").ok());
  EXPECT_TRUE(invoke("tree_cache_has", json{{"key", "copyreads-d1"}}).result.value().get<bool>());
  EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", "copyreads-d1"}})), "");
  // Search has to parse the payload, and an empty text is not JSON, so the command fails although
  // the key exists.
  auto s = invoke("tree_cache_search", json{{"key", "copyreads-d1"}, {"query", "x"}}).result;
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("JSON"), std::string::npos) << s.error();

  EXPECT_FALSE(invoke("tree_cache_has", json{{"key", "missing"}}).result.value().get<bool>());
  EXPECT_EQ(bytes(invoke("tree_cache_view", json{{"key", "missing"}, {"minBytes", 0}})), "");
  // Unlike the view, which answers no bytes for a missing payload, folder passes on the system's
  // error from opening the file.
  auto m = invoke("tree_cache_folder", json{{"key", "missing"}, {"path", "x"}}).result;
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().find("No such file"), std::string::npos) << m.error();

  // Not UTF-8: read answers nothing; no tree: the view fails with the reader's sentence.
  ASSERT_TRUE(write("bin", "{\"a\":\"\xff\"}").ok());
  EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", "bin"}})), "");
  ASSERT_TRUE(write("notree", R"({"tree":null,"fileCount":1})").ok());
  EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", "notree"}})), R"({"tree":null,"fileCount":1})");
  EXPECT_FALSE(invoke("tree_cache_view", json{{"key", "notree"}, {"minBytes", 0}}).result.ok());

  // A damaged view file is rebuilt and rewritten.
  ASSERT_TRUE(write("k", payload_of(json{{"name", "R"}, {"kind", "directory"}, {"children", json::array()}})).ok());
  std::string v = bytes(invoke("tree_cache_view", json{{"key", "k"}, {"minBytes", 0}}));
  // The first two bytes are the gzip signature, so the file looks like a view until it is
  // inflated.
  fc::test::write_file(c.dir() / "k.view.gz", "\x1f\x8b broken");
  EXPECT_EQ(bytes(invoke("tree_cache_view", json{{"key", "k"}, {"minBytes", 0}})), v);
  // The right answer alone would not show that the damaged file was replaced, so the file on disk
  // is inflated and compared too.
  EXPECT_EQ(*fc::localscan::gunzip_bytes(*fc::read_file(c.dir() / "k.view.gz")), v);

  // A view file that inflates without bound (0.5 MB for over 512 MiB) is not sent: the view is
  // rebuilt from the payload.
  fc::test::write_file(c.dir() / "k.view.gz", fc::test::gzip_of_zeros(520));
  EXPECT_EQ(bytes(invoke("tree_cache_view", json{{"key", "k"}, {"minBytes", 0}})), v);
}

TEST(TreeCache, PruningKeepsTheNewestWithinTheLimits) {
  Cache c;
  fs::create_directories(c.dir());
  for (int i = 0; i < 600; ++i) {
    fs::path p = c.dir() / ("p" + std::to_string(i) + ".json");
    fc::test::write_file(p, std::string(1024, 'x'));
    // Ages run from 10000 seconds for p0 down to 9401 for p599. At 1 KiB each, the files stay far
    // below the size limit, so only the count decides here.
    set_age(p, 10000 - i);  // p599 is the newest
    fc::test::write_file(c.dir() / ("p" + std::to_string(i) + ".view.gz"), "v");
  }
  fc::test::write_file(c.dir() / "left.view.gz.tmp", "t");
  // The write does the pruning. Of 601 payloads 512 stay: the new one and the 511 from p599 down
  // to p89. p88 is the first to go, and its view goes with it.
  ASSERT_TRUE(write("newest", "{}").ok());
  size_t json_files = 0;
  // extension() gives only the last suffix, so the views count as ".gz" and are left out.
  for (const auto& e : fs::directory_iterator(c.dir())) json_files += e.path().extension() == ".json";
  EXPECT_EQ(json_files, 512u);
  EXPECT_TRUE(fs::exists(c.dir() / "p599.json"));
  EXPECT_TRUE(fs::exists(c.dir() / "p89.json"));
  EXPECT_FALSE(fs::exists(c.dir() / "p88.json"));
  EXPECT_FALSE(fs::exists(c.dir() / "p88.view.gz"));
  EXPECT_TRUE(fs::exists(c.dir() / "left.view.gz.tmp"));

  // 300 MiB payloads (sparse files): the newest three fit under 1 GiB.
  fc::test::TempDir t2;
  fc::test::ScopedEnv d2{"XDG_DATA_HOME", (t2 / "data").string()};
  fs::path dir = fc::treecache::cache_dir(*fc::treecache::base_dir());
  fs::create_directories(dir);
  for (int i = 0; i < 5; ++i) {
    fs::path p = dir / ("big" + std::to_string(i) + ".json");
    fc::test::write_file(p, "");
    // Resizing changes the write time, so the age is set after it. big4 ends up the newest at 96
    // seconds. Three files make 900 MiB; a fourth would make 1200 MiB, over the 1024 allowed.
    fs::resize_file(p, uint64_t(300) << 20);
    set_age(p, 100 - i);
  }
  fc::treecache::prune(dir);
  EXPECT_TRUE(fs::exists(dir / "big4.json"));
  EXPECT_TRUE(fs::exists(dir / "big3.json"));
  EXPECT_TRUE(fs::exists(dir / "big2.json"));
  EXPECT_FALSE(fs::exists(dir / "big1.json"));
  // A single payload over 1 GiB is kept when it is the newest.
  fs::resize_file(dir / "big4.json", (uint64_t(1) << 30) + 1);
  // Being the newest saves big4, but it uses up the whole size limit by itself, so big3 and the
  // older files go.
  set_age(dir / "big4.json", 0);
  fc::treecache::prune(dir);
  EXPECT_TRUE(fs::exists(dir / "big4.json"));
  EXPECT_FALSE(fs::exists(dir / "big3.json"));
}

TEST(TreeCache, ClearForgetsFilesAndTheHeldTree) {
  Cache c;
  EXPECT_TRUE(invoke("tree_cache_clear").result.ok());  // no cache folder yet
  ASSERT_TRUE(
      write("acct1",
            payload_of(json{{"name", "R"},
                            {"kind", "directory"},
                            {"children", json::array({json{{"name", "secret.mov"}, {"kind", "file"}, {"size", 1}}})}}))
          .ok());
  // This search leaves the parsed tree in memory, and the view below leaves its file on disk.
  // Clear has to remove both, or the last search of this test would still find the name.
  EXPECT_EQ(json::parse(bytes(invoke("tree_cache_search", json{{"key", "acct1"}, {"query", "secret"}})))["total"], 1u);
  bytes(invoke("tree_cache_view", json{{"key", "acct1"}, {"minBytes", 0}}));
  // A folder with a payload's suffix, an unfinished view and a foreign file: clear removes only
  // regular files named like payloads or views.
  fs::create_directories(c.dir() / "sub.json");
  fc::test::write_file(c.dir() / "x.view.gz.tmp", "t");
  fc::test::write_file(c.dir() / "other.txt", "t");
  ASSERT_TRUE(invoke("tree_cache_clear").result.ok());
  EXPECT_FALSE(fs::exists(c.dir() / "acct1.json"));
  EXPECT_FALSE(fs::exists(c.dir() / "acct1.view.gz"));
  EXPECT_TRUE(fs::exists(c.dir() / "sub.json"));
  EXPECT_TRUE(fs::exists(c.dir() / "x.view.gz.tmp"));
  EXPECT_TRUE(fs::exists(c.dir() / "other.txt"));
  // The cleared account's tree is not answerable from memory.
  EXPECT_FALSE(invoke("tree_cache_search", json{{"key", "acct1"}, {"query", "secret"}}).result.ok());
}

TEST(TreeCache, ConcurrentWritersOfOneKeyLeaveOneWholePayload) {
  Cache c;
  std::vector<std::string> payloads;
  // Payload i ends in 200000 * (i + 1) spaces, which JSON allows after the document. The lengths
  // therefore all differ, and a file mixed from two writers would equal none of them.
  payloads.reserve(8);
  for (int i = 0; i < 8; ++i)
    payloads.push_back(
        payload_of(json{{"name", "R" + std::to_string(i)}, {"kind", "directory"}, {"children", json::array()}}) +
        std::string(200000 * (i + 1), ' '));
  std::vector<std::thread> ts;
  // The rounds do not wait for each other: all 24 threads may run at once and are joined only at
  // the end. They share the payloads, which stay unchanged meanwhile, and each has its own copy of
  // i.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        EXPECT_TRUE(write("same", payloads[i]).ok());
        (void)invoke("tree_cache_view", json{{"key", "same"}, {"minBytes", 0}});
      });
  for (auto& t : ts) t.join();
  std::string got = bytes(invoke("tree_cache_read", json{{"key", "same"}}));
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), got), payloads.end());
  // The stored view, if any, is the stored payload's.
  auto name = json::parse(got)["tree"]["name"];
  // A view built from an earlier payload may have been finished after a later write. It must not
  // stay behind as the view of the payload that won.
  EXPECT_EQ(json::parse(bytes(invoke("tree_cache_view", json{{"key", "same"}, {"minBytes", 0}})))["tree"]["name"],
            name);
  for (const auto& e : fs::directory_iterator(c.dir()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// A gzip object handed over as base64 is written as the payload a page decoding it as text
// would write, or answered false with the old payload left in place.
TEST(TreeCache, GzipObjectsWrittenAsThePagesTextOrLeftToThePage) {
  Cache c;
  // Each call overwrites the same file and returns its bytes, so the objects in the table do not
  // depend on it afterwards.
  auto gz = [&](const std::string& text) {
    fs::path f = c.tmp / "object.gz";
    EXPECT_TRUE(fc::localscan::write_gz_bytes(f, text).ok());
    return *fc::read_file(f);
  };
  const std::string tree = R"({"name":"Zo\u00eb","kind":"directory","children":[]})";
  const std::string utf8_tree = "{\"name\":\"Zo\xc3\xab\",\"kind\":\"directory\",\"children\":[]}";
  struct Case {
    const char* name;
    std::string object;
    json answer;
    std::string payload;  // "" where the old payload must stay
  };
  // A leading byte order mark is dropped and an empty object becomes null; other accepted text is
  // kept byte for byte. "B" and "A" make the result invalid JSON, so the write cannot depend on
  // parsing it.
  const Case cases[] = {
      {"plain", gz(tree), true, "B" + tree + "A"},
      {"non-ASCII", gz(utf8_tree), true, "B" + utf8_tree + "A"},
      {"byte order mark", gz("\xEF\xBB\xBF" + tree), true, "B" + tree + "A"},
      {"empty", gz(""), true, "BnullA"},
      {"not UTF-8", gz("{\"name\":\"\xff\"}"), false, ""},
      {"two members", gz(tree) + gz(tree), false, ""},
      {"truncated", gz(tree).substr(0, 20), false, ""},
      {"not gzip", tree, false, ""},
  };
  const std::string old = payload_of(json::object());
  for (const auto& k : cases) {
    // Written again for each case, so that a false answer is checked against a known payload and
    // not against what the case before it left.
    ASSERT_TRUE(write("scan-1", old).ok());
    auto r = invoke("tree_cache_write_gzip", json{{"key", "Scan-1"},
                                                  {"gzip", fc::thumbstore::detail::b64_encode(k.object)},
                                                  {"before", "B"},
                                                  {"after", "A"}});
    // Answering false is still a successful command: it tells the page to do the write itself.
    ASSERT_TRUE(r.result.ok()) << k.name << ": " << r.result.error();
    EXPECT_EQ(r.result.value(), k.answer) << k.name;
    EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", "scan-1"}})), k.payload.empty() ? old : k.payload) << k.name;
  }
  // The held tree and view of the old payload are not answered after a write.
  ASSERT_TRUE(
      write("scan-2", payload_of(json{{"name", "Old"}, {"kind", "directory"}, {"children", json::array()}})).ok());
  (void)invoke("tree_cache_view", json{{"key", "scan-2"}, {"minBytes", 0}});
  // {"tree": is 8 characters, so the object holds the text from there up to ,"fileCount". With
  // "before" and "after" around it, the stored payload must equal this text exactly.
  std::string fresh = payload_of(json{{"name", "New"}, {"kind", "directory"}, {"children", json::array()}});
  auto r =
      invoke("tree_cache_write_gzip",
             json{{"key", "scan-2"},
                  {"gzip", fc::thumbstore::detail::b64_encode(gz(fresh.substr(8, fresh.find(",\"fileCount\"") - 8)))},
                  {"before", "{\"tree\":"},
                  {"after", fresh.substr(fresh.find(",\"fileCount\""))}});
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(bytes(invoke("tree_cache_read", json{{"key", "scan-2"}})), fresh);
  EXPECT_NE(bytes(invoke("tree_cache_view", json{{"key", "scan-2"}, {"minBytes", 0}})).find("New"), std::string::npos);
  // Bad arguments are errors, not a false answer.
  EXPECT_FALSE(invoke("tree_cache_write_gzip", json{{"key", "no key!"}, {"gzip", ""}, {"before", ""}, {"after", ""}})
                   .result.ok());
  // The key is valid here, so the absent "gzip" argument alone causes the error.
  EXPECT_FALSE(invoke("tree_cache_write_gzip", json{{"key", "k"}, {"before", ""}, {"after", ""}}).result.ok());
}

namespace {

// A payload of more than 8 MiB (the size from which a first search is answered from the text):
// 700 folders of 120 files, the files named after `tag`.
std::string large_payload(const std::string& tag) {
  std::string s = R"({"tree":{"name":"DRIVE","kind":"directory","children":[)";
  for (int f = 0; f < 700; ++f) {
    if (f) s += ',';
    s += R"({"name":"Day)" + std::to_string(f) + R"(","kind":"directory","children":[)";
    for (int i = 0; i < 120; ++i) {
      if (i) s += ',';
      s += R"({"name":")" + tag + "_" + std::to_string(f) + "_" + std::to_string(i) + R"(.MOV","kind":"file","size":)" +
           std::to_string((f * 131 + i * 17) % 9973) +
           R"(,"lastModified":1700000000000,"checksum":"0123456789abcdef","algo":"xxhash64"})";
    }
    s += "]}";
  }
  s += R"(]},"fileCount":84000,"totalBytes":1,"scannedAt":null,"queued":false})";
  return s;
}

// The reference answer: the whole payload is parsed and its tree searched, without the cache. On
// failure it gives "", while search_cmd gives "<not bytes>", so two failures never compare as
// equal.
std::string tree_search(const std::string& payload, const std::string& query) {
  auto t = fc::localscan::parse_stored_full(payload);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? fc::localscan::search(**t, query, 2000) : "";
}

std::string search_cmd(const std::string& key, const std::string& query) {
  return bytes(invoke("tree_cache_search", json{{"key", key}, {"query", query}}));
}

}  // namespace

TEST(TreeCache, FirstSearchOfALargePayloadAnswersAsTheTreeThenHoldsIt) {
  Cache c;
  const std::string a = large_payload("ClipA");
  // With a smaller payload the test would still pass, but without going through the search of the
  // text.
  ASSERT_GT(a.size(), size_t(8) << 20);
  ASSERT_TRUE(write("big", a).ok());
  const std::string held = fc::treecache::held_key(*fc::treecache::base_dir(), "big");
  EXPECT_FALSE(fc::localscan::is_held(held));
  // Each query is asked twice: first from the text, then from the held tree. Forgetting the tree
  // at the end of the loop makes the next query a first search again.
  for (const char* q : {"clipa_7 mov", "CLIPA_69_1", "nothing"}) {
    const std::string want = tree_search(a, q);
    EXPECT_EQ(search_cmd("BIG", q), want) << q;
    // The tree is built in the background after the answer is given; without waiting, the check
    // below would depend on timing.
    fc::treecache::detail::wait_background_holds();
    EXPECT_TRUE(fc::localscan::is_held(held)) << q;
    EXPECT_EQ(search_cmd("big", q), want) << q << " (held)";
    fc::localscan::forget_full(held);
  }

  // A tree built from a text read before a write or a clear is not held after it: the next
  // search answers the new payload.
  const std::string b = large_payload("ClipB");
  // How far the background build has got when the write comes differs from run to run, so the
  // sequence is repeated.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(write("big", a).ok());
    search_cmd("big", "clipa_1");  // answered from the text; its tree is built meanwhile
    ASSERT_TRUE(write("big", b).ok());
    fc::treecache::detail::wait_background_holds();
    // "clip" is in the file names of both payloads, so a tree left over from the old one would
    // answer with ClipA names and not just with nothing.
    EXPECT_EQ(search_cmd("big", "clip 1"), tree_search(b, "clip 1")) << "round " << round;
    fc::treecache::detail::wait_background_holds();
    search_cmd("big", "clipb_1");
    ASSERT_TRUE(invoke("tree_cache_clear").result.ok());
    // Waiting first gives a late build the chance to put its tree back, which the next line would
    // then catch.
    fc::treecache::detail::wait_background_holds();
    EXPECT_FALSE(fc::localscan::is_held(held)) << "round " << round;
  }

  // A large payload the reader refuses fails with the reader's sentence, as before.
  const std::string damaged = a.substr(0, a.size() - 40);
  ASSERT_TRUE(write("big", damaged).ok());
  auto r = invoke("tree_cache_search", json{{"key", "big"}, {"query", "clipa"}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), fc::localscan::parse_stored_full(damaged).error());
}
