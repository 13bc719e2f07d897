// The NeoFinder import commands through the dispatcher: discovery in a temporary HOME, summaries,
// the imported tree with clip metadata, and the stills written into a real stills library.
#include "common/chosen_paths.hpp"
#include "catalog/neofinder_import.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/atomic_file.hpp"
#include "support/invoke.hpp"
#include "support/neofinder_builder.hpp"
#include "support/tempdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace nf = fc::neofinder;
using fc::json;
using fc::test::NfBuilder;
using fc::test::TempDir;

namespace {

// A temporary HOME (and app data folder) with no NeoFinder preference program. The catalogues
// the tests write in it stand for ones the user picked in a dialog.
struct Home {
  // Declared first because both variables below are built from its path; members go in reverse
  // order, so the folder outlives them.
  TempDir tmp;
  fc::test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  fc::test::ScopedEnv data{"XDG_DATA_HOME", (tmp.path() / "home/data").string()};
  // A preference program that does not exist keeps the machine's own NeoFinder settings out of the
  // tests. Recording the temporary folder as chosen lets the commands read whatever a test writes
  // below it; a test about refusals has to undo that first.
  Home() {
    std::filesystem::create_directories(tmp.path() / "home/data");
    nf::set_defaults_program((tmp.path() / "no-such-program").string());
    fc::chosen::record(tmp.str());
  }
  // Both settings belong to the process, not to this object, so they are put back here or they
  // would carry over into the next test.
  ~Home() {
    nf::set_defaults_program("");
    fc::chosen::forget_all();
  }
  // Only names the place. The folder exists once a test has written a catalogue into it, which
  // lets the library test look at the absent case first.
  std::filesystem::path db() const {
    return tmp.path() / "home/Library/Application Support/NeoFinder/NeoFinder Database";
  }
};

// Unwraps a command's answer. A failure is reported without stopping the test and gives a null
// JSON, so a caller that indexes the answer should expect further failures after the first.
json ok(const fc::test::Invoked& r) {
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.result.ok()) << (r.result.ok() ? "" : r.result.error());
  return r.result.ok() ? fc::app::answer_value(*r.result) : json();
}

// The smallest useful catalogue: one file of 5 bytes at the top level. The name goes into closing
// record 1; without a name that record is left out, and the summary has to fall back on the file's
// own name.
std::string catalogue(const std::string& name = "") {
  NfBuilder b;
  b.file(0, "f", 5);
  if (!name.empty()) b.trailer.push_back({1, name});
  return b.build();
}

// The system time zone set for the life of the object.
struct Zone {
  // Optional so that the destructor can end it early. As a plain member it would be destroyed
  // after the destructor's body, and tzset() would read the test's zone again.
  std::optional<fc::test::ScopedEnv> env;
  explicit Zone(const char* name) {
    // tzset() reads TZ, so the variable has to be in place before the call.
    env.emplace("TZ", name);
    tzset();
  }
  ~Zone() {
    env.reset();
    tzset();
  }
};

// 2024-03-05 14:07 on the local clock.
constexpr int64_t kLocal = 1709647620;

}  // namespace

// Catalogue times are wall-clock readings without a zone, and the offset has to be worked out from
// the system zone. Berlin gives all the hard cases: +01:00 in winter, +02:00 in summer, an hour
// that never happens and an hour that happens twice.
TEST(NeoFinderImport, LocalTimesAcrossZoneChanges) {
  Zone zone("Europe/Berlin");
  struct Case {
    const char* what;
    int64_t local;
    const char* text;
  };
  // On 31 March clocks jump from 02:00 to 03:00, so 02:30 does not exist; it keeps its digits and
  // takes the summer offset. On 27 October 02:30 comes twice, and +02:00 marks the first of the
  // two.
  for (const auto& [what, local, text] : std::vector<Case>{
           {"winter", kLocal, "2024-03-05T14:07:00+01:00"},
           {"spring gap", 1711852200 /* 2024-03-31 02:30 */, "2024-03-31T02:30:00+02:00"},
           {"autumn overlap takes the earlier", 1729996200 /* 2024-10-27 02:30 */, "2024-10-27T02:30:00+02:00"},
           {"summer", 1720000800, "2024-07-03T10:00:00+02:00"},
       }) {
    EXPECT_EQ(nf::local_rfc3339(fc::test::nf_minutes(local)), text) << what;
  }
  // kLocal counts 14:07 as if it were UTC. In Berlin in March that moment is 13:07 UTC, hence the
  // 3600 seconds taken off before turning to milliseconds.
  EXPECT_EQ(nf::epoch_ms(fc::test::nf_minutes(kLocal)), (kLocal - 3600) * 1000);
  // Midnight of 1 January 1970 in Berlin is 23:00 UTC the day before, which is -3600 seconds, and
  // a negative time gives no value.
  EXPECT_FALSE(nf::epoch_ms(fc::test::nf_minutes(0)));  // before 1970 in UTC
  EXPECT_FALSE(nf::epoch_ms(0));
  // kMaxMinutes is the last minute count accepted; one more gives no value rather than a wrapped
  // or absurd date.
  EXPECT_FALSE(nf::local_rfc3339(nf::kMaxMinutes + 1));
  // Seconds before 1970 have to round down to the previous day. Division that truncates toward
  // zero would put -1 on 1 January 1970.
  EXPECT_EQ(nf::naive_iso(-1, ' '), "1969-12-31 23:59:59");
}

TEST(NeoFinderImport, LibraryFindsCataloguesInByteOrder) {
  Home h;
  // Has to come before the first write, while the database folder is still absent: the answer is
  // then a null folder and an empty list, not an error.
  EXPECT_EQ(ok(fc::test::invoke("neofinder_library")), (json{{"folder", nullptr}, {"catalogs", json::array()}}));

  fc::test::write_file(h.db() / "B.neofinder7", catalogue());
  fc::test::write_file(h.db() / "a.NEOFINDER7", catalogue("Named"));
  // This name is nothing but the extension, and the next file lies in the shared database's
  // information folder. Neither appears in the expected list.
  fc::test::write_file(h.db() / ".neofinder7", catalogue());
  fc::test::write_file(h.db() / "Shared.Database.Information/c.neofinder7", catalogue());
  std::filesystem::path deep = h.db();
  // At i == 31 the path has 32 nested folders, the deepest level still searched. After the loop it
  // has 33, and the catalogue written there must not be found.
  for (int i = 0; i < 33; ++i) {
    deep /= "d";
    if (i == 31) fc::test::write_file(deep / "at32.neofinder7", catalogue());
  }
  fc::test::write_file(deep / "at33.neofinder7", catalogue());
  json lib = ok(fc::test::invoke("neofinder_library"));
  EXPECT_EQ(lib["folder"], h.db().string());
  std::vector<std::string> names;
  for (const auto& s : lib["catalogs"]) names.push_back(s["fileName"]);
  // Plain byte order: 'B' (0x42) sorts before 'a' (0x61), and "a." before "at" because '.' is less
  // than 't'. The upper-case extension still counts as a catalogue.
  EXPECT_EQ(names, (std::vector<std::string>{"B.neofinder7", "a.NEOFINDER7", "at32.neofinder7"}));
  // The name in the closing section wins over the file name; the unnamed catalogue next to it is
  // called "B" after its file.
  EXPECT_EQ(lib["catalogs"][1]["catalogName"], "Named");
  EXPECT_EQ(lib["catalogs"][0]["catalogName"], "B");
  EXPECT_EQ(lib["catalogs"][0]["files"], 1);
}

TEST(NeoFinderImport, SummariesOfChosenPaths) {
  Home h;
  NfBuilder b;
  b.words[128] = 0x8000;
  b.words[48] = 31;
  // The three low bytes 01 02 03 are read back below as writer version "1.2.3".
  b.words[156] = 0x4D010203;
  b.words[72] = fc::test::nf_minutes(kLocal);
  uint32_t f = b.folder(0, "Shoot");
  b.file(f, "clip.mov", 100);
  // Left out of the summary: the counts below are 1 file and 100 bytes, not 2 files and 107.
  b.file(f, ".DS_Store", 7);
  b.thumbs.push_back({2, NfBuilder::kEtak, "\xFF\xD8xx"});
  // Belongs to the same item but is of another kind, so the totals count only the 4 bytes of the
  // thumbnail before it.
  b.thumbs.push_back({2, 1, "other"});
  b.trailer = {{1, ""}, {13, "Volumes:Media:Shoot"}, {31, "UUID-1"}};
  fc::test::write_file(h.tmp / "folder.neofinder7", b.build());
  // Opening a pipe for reading normally waits for a writer, and there is none here. The command
  // has to turn it down as not a regular file instead of hanging.
  std::filesystem::path fifo = h.tmp / "pipe.neofinder7";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // One unreadable path does not fail the command. Each path gets its own row, in the order asked,
  // with its error in the row.
  json all = ok(fc::test::invoke(
      "neofinder_summaries",
      {{"paths", {(h.tmp / "folder.neofinder7").string(), (h.tmp / "missing.neofinder7").string(), fifo.string()}}}));
  ASSERT_EQ(all.size(), 3u);
  const json& s = all[0];
  EXPECT_EQ(s["catalogName"], "folder");
  EXPECT_EQ(s["folderCatalog"], true);
  EXPECT_EQ(s["folderPath"], "/Volumes/Media/Shoot");
  EXPECT_EQ(s["files"], 1);
  EXPECT_EQ(s["folders"], 1);
  EXPECT_EQ(s["totalBytes"], 100);
  EXPECT_EQ(s["fileSystem"], "APFS");
  EXPECT_EQ(s["writerVersion"], "1.2.3");
  EXPECT_EQ(s["catalogUuid"], "UUID-1");
  EXPECT_EQ(s["thumbCount"], 1);
  EXPECT_EQ(s["thumbBytes"], 4);
  EXPECT_TRUE(s["createdAt"].is_string());
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(all[1]["error"], "This catalog couldn't be opened: No such file or directory (os error 2).");
  // A row that failed still has a name, taken from the file name, and zero counts, so it can be
  // listed like the others.
  EXPECT_EQ(all[1]["catalogName"], "missing");
  EXPECT_EQ(all[1]["files"], 0);
  EXPECT_EQ(all[2]["error"], "This catalog couldn't be opened: not a regular file.");

  // Larger than the cap: refused from the descriptor's size, without reading it.
  std::filesystem::path big = h.tmp / "big.neofinder7";
  fc::test::write_file(big, catalogue());
  // Growing the file leaves a valid catalogue at its start, so the size alone can be the reason
  // for the refusal. One byte over the cap is enough.
  std::filesystem::resize_file(big, nf::kMaxCatalogBytes + 1);
  json r = ok(fc::test::invoke("neofinder_summaries", {{"paths", {big.string()}}}));
  EXPECT_EQ(r[0]["error"], "This catalog couldn't be opened: file is larger than 268435456 bytes.");
  // A damaged one carries the decoder's sentence.
  fc::test::write_file(h.tmp / "bad.neofinder7", "2DOOWDER");
  // The file has the right opening eight bytes and nothing after them. It is therefore called
  // damaged and not a file of some other kind.
  r = ok(fc::test::invoke("neofinder_summaries", {{"paths", {(h.tmp / "bad.neofinder7").string()}}}));
  EXPECT_EQ(r[0]["error"], "This catalog can't be imported: the file is damaged or incomplete.");
}

// The pages name catalogues in the NeoFinder database folder or ones the user picked; any
// other file of the home folder is not theirs to read through these commands.
TEST(NeoFinderImport, CommandsReadOnlyPickedOrDatabaseCatalogues) {
  Home h;
  // Home has recorded the whole temporary folder as chosen. Unless that is forgotten, every path
  // below would be allowed and the test would show nothing.
  fc::chosen::forget_all();
  fc::test::write_file(h.db() / "Shoot.neofinder7", catalogue("Shoot"));
  const auto elsewhere = h.tmp / "home" / "Documents" / "other.neofinder7";
  fc::test::write_file(elsewhere, catalogue("Other"));
  const std::string refused = "Refusing to read outside a mounted volume, the app's folders or a place you chose.";

  // The third path is a folder. It gets the refusal and not the "not a regular file" sentence, so
  // permission is decided before the kind of file.
  json all = ok(fc::test::invoke(
      "neofinder_summaries",
      {{"paths", {(h.db() / "Shoot.neofinder7").string(), elsewhere.string(), elsewhere.parent_path().string()}}}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["error"], nullptr);
  EXPECT_EQ(all[0]["catalogName"], "Shoot");
  EXPECT_EQ(all[1]["error"], refused);
  // The catalogue calls itself "Other". Getting "other", from the file name, shows that its
  // contents were not used for the answer.
  EXPECT_EQ(all[1]["catalogName"], "other");
  EXPECT_EQ(all[1]["files"], 0);
  EXPECT_EQ(all[2]["error"], refused);
  EXPECT_TRUE(fc::test::invoke("neofinder_parse", {{"path", (h.db() / "Shoot.neofinder7").string()}, {"rootName", "D"}})
                  .result.ok());
  auto parsed = fc::test::invoke("neofinder_parse", {{"path", elsewhere.string()}, {"rootName", "D"}});
  ASSERT_FALSE(parsed.result.ok());
  EXPECT_EQ(parsed.result.error(), refused);
  // The command that writes stills reads the catalogue too, so it must hold to the same rule and
  // give the same sentence.
  auto thumbs = fc::test::invoke(
      "neofinder_write_thumbs",
      {{"path", elsewhere.string()}, {"rootName", "D"}, {"driveId", "d"}, {"captureId", "c"}, {"scanId", nullptr}});
  ASSERT_FALSE(thumbs.result.ok());
  EXPECT_EQ(thumbs.result.error(), refused);

  // Recording this one file is enough: the same call that was refused above now succeeds.
  fc::chosen::record(elsewhere.string());  // picked in the import dialog
  EXPECT_TRUE(fc::test::invoke("neofinder_parse", {{"path", elsewhere.string()}, {"rootName", "D"}}).result.ok());
}

// Item ids start at 1 and follow the order of the builder calls: Top is 1, the first clip.mov 8,
// the second 9. In UTC the wall clock and the real time are the same, so kLocal can be compared
// directly.
TEST(NeoFinderImport, ParseBuildsTheTreeAndClipMetadata) {
  Home h;
  Zone zone("UTC");
  NfBuilder b;
  uint32_t top = b.folder(0, "Top");
  b.file(top, "b", 1);
  b.file(top, "A", 2);
  uint32_t a = b.folder(top, "a");
  b.file(a, ".DS_Store", 50);
  // A left-out folder takes its contents with it: gone.mov has an ordinary name but must be absent
  // from the tree, the totals and the metadata.
  uint32_t trash = b.folder(top, ".Trashes");
  b.file(trash, "gone.mov", 1000);
  uint32_t c1 = b.file(top, "clip.mov", 10, fc::test::nf_minutes(kLocal));
  // One day before 1970. The file stays in the tree but gets no modification time.
  uint32_t c2 = b.file(top, "clip.mov", 20, fc::test::nf_minutes(-86400));
  uint32_t slash = b.file(0, "x/y", 3);
  // Ids start at 1 and the vector at 0, hence the subtraction. The label number sits from bit 8 of
  // the flags upward; 9 has no colour name and comes out as "Label 9".
  b.items[slash - 1].flags |= 9 << 8;
  auto exif = [](uint16_t num, uint16_t den, const char* make, const char* model) {
    fc::test::NfExif ex;
    ex.exposure = {num, den};
    ex.fnumber = {28, 10};
    ex.texts[1] = make;
    ex.texts[2] = model;
    return ex.bytes();
  };
  // The model already begins with the make, so the camera is "Canon EOS R5" and not "Canon Canon
  // EOS R5". For the second clip make and model are joined.
  b.blocks.push_back({c1, 0x10006, exif(1, 250, "Canon", "Canon EOS R5")});
  b.blocks.push_back({c2, 0x10006, exif(3, 2, "SONY", "ILCE-7M4")});
  uint32_t two = b.file(0, "two.mov", 1);
  b.blocks.push_back({two, 0x10006, exif(2, 1, "", "")});
  uint32_t empty = b.file(0, "empty.txt", 1);
  // A text of one space holds nothing worth showing, so this file must get no metadata entry.
  b.blocks.push_back({empty, 2, " "});
  fc::test::write_file(h.tmp / "c.neofinder7", b.build());

  json p =
      ok(fc::test::invoke("neofinder_parse", {{"path", (h.tmp / "c.neofinder7").string()}, {"rootName", "Drive"}}));
  const json& tree = p["tree"];
  EXPECT_EQ(tree["name"], "Drive");
  // Top, empty.txt, two.mov and x:y: folders come before files, each group by name.
  ASSERT_EQ(tree["children"].size(), 4u);
  const json& t = tree["children"][0];
  EXPECT_EQ(t["name"], "Top");
  std::vector<std::string> names;
  for (const auto& n : t["children"]) names.push_back(n["name"]);
  // The folder "a" leads although "A" is equal to it without case. Among the files, "A" comes
  // before "b" because case is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A", "b", "clip.mov", "clip.mov"}));
  EXPECT_EQ(t["children"][0]["children"], json::array());   // .DS_Store dropped
  EXPECT_EQ(t["children"][3]["size"], 20);                  // the later item first
  EXPECT_FALSE(t["children"][3].contains("lastModified"));  // before 1970
  EXPECT_EQ(t["children"][4]["lastModified"], kLocal * 1000);
  // A slash inside a name would read as a path separator, so it becomes a colon here and in the
  // metadata key.
  EXPECT_EQ(tree["children"][3]["name"], "x:y");
  EXPECT_EQ(p["fileCount"], 7);
  EXPECT_EQ(p["folderCount"], 2);
  // Adds up to 38. The 50 bytes of .DS_Store and the 1000 in .Trashes are not in it.
  EXPECT_EQ(p["totalBytes"], 1 + 2 + 10 + 20 + 3 + 1 + 1);

  const json& meta = p["clipMeta"];
  // Both clips share this path, and a map has room for one entry: the later item's. 3/2 s is
  // written as 1.5 s, and 28/10 as f/2.8.
  EXPECT_EQ(meta["Drive/Top/clip.mov"]["camera"], "SONY ILCE-7M4");
  EXPECT_EQ(meta["Drive/Top/clip.mov"]["shutter"], "1.5 s");
  EXPECT_EQ(meta["Drive/Top/clip.mov"]["aperture"], "f/2.8");
  EXPECT_EQ(meta["Drive/Top/clip.mov"]["metaSource"], "neofinder");
  EXPECT_EQ(meta["Drive/two.mov"]["shutter"], "2 s");
  EXPECT_EQ(meta["Drive/x:y"]["label"], "Label 9");
  EXPECT_FALSE(meta.contains("Drive/empty.txt"));
  EXPECT_FALSE(meta.contains("Drive/Top/.Trashes/gone.mov"));

  // 1/250 s and the composed camera of the earlier clip.
  auto c = nf::decode(b.build(), true);
  ASSERT_TRUE(c);
  // The parsed answer no longer holds this clip's metadata, since the later clip took its key, so
  // it is made from the decoded item directly.
  json m1 = json::parse(*nf::clip_meta(c->items[c1 - 1]));
  EXPECT_EQ(m1["shutter"], "1/250 s");
  EXPECT_EQ(m1["camera"], "Canon EOS R5");

  // The imported tree is a tree-cache payload whose folded view the pages can load.
  ok(fc::test::invoke("tree_cache_write", {{"key", "nf-import"}, {"payload", json{{"tree", tree}}.dump()}}));
  auto view = fc::test::invoke("tree_cache_view", {{"key", "nf-import"}, {"minBytes", 0}});
  // Has to stop the test here, because get_binary() throws on a value that is not binary.
  ASSERT_TRUE(view.result.ok() && view.result->is_binary()) << (view.result.ok() ? "" : view.result.error());
  const auto& raw = view.result->get_binary();
  json folded = json::parse(std::string(raw.begin(), raw.end()));
  EXPECT_EQ(folded["tree"]["name"], "Drive");
  EXPECT_EQ(folded["tree"]["children"][0]["name"], "Top");

  // With a single path there is no row to hold the error, so the command itself fails with the
  // sentence a summary row would carry.
  auto bad = fc::test::invoke("neofinder_parse", {{"path", (h.tmp / "none").string()}, {"rootName", "D"}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(), "This catalog couldn't be opened: No such file or directory (os error 2).");
}

TEST(NeoFinderImport, ParseOfALargeCatalogue) {
  // Large enough to be worked on in two runs at once; a labelled file in every tenth place,
  // and (in the second catalogue) one path repeated by folders at both ends of the catalogue.
  Zone zone("UTC");
  for (bool repeat : {false, true}) {
    NfBuilder b;
    auto labelled = [&](uint32_t folder, const std::string& name, uint32_t label) {
      uint32_t f = b.file(folder, name, 1, fc::test::nf_minutes(kLocal));
      b.items[f - 1].flags |= label << 8;
    };
    // Put in before all the reels, and its twin after them, so that two parallel runs would each
    // meet one. The merge must then let the later label win.
    if (repeat) labelled(b.folder(0, "Dup"), "x.mov", 1);
    uint32_t folder = 0;
    size_t with_meta = 0;
    for (uint32_t i = 0; b.items.size() < 140000; ++i) {
      // Tested first so that i == 0 makes a folder before any file needs one. It also takes
      // numbers such as 1010 from the labelled files, which is why with_meta is counted and not
      // computed.
      if (i % 101 == 0) {
        folder = b.folder(0, "Reel " + std::to_string(i / 101));
      } else if (i % 10 == 0) {
        labelled(folder, "C" + std::to_string(i), 2);
        ++with_meta;
      } else {
        b.file(folder, "F" + std::to_string(i), 1, fc::test::nf_minutes(kLocal));
      }
    }
    if (repeat) labelled(b.folder(0, "Dup"), "x.mov", 3);
    TempDir tmp;
    fc::test::write_file(tmp / "c.neofinder7", b.build());
    auto r = nf::parse_path((tmp / "c.neofinder7").string(), "Drive");
    ASSERT_TRUE(r) << r.error();
    // (A map-backed JSON: the order-keeping one searches its keys one by one.)
    const nlohmann::json p = nlohmann::json::parse(*r);
    const nlohmann::json& meta = p["clipMeta"];
    // The repeated path adds one entry, not two, because both files have the same key.
    EXPECT_EQ(meta.size(), with_meta + (repeat ? 1 : 0)) << repeat;
    EXPECT_EQ(meta["Drive/Reel 0/C10"]["label"], "Red");
    if (repeat) {
      EXPECT_EQ(meta["Drive/Dup/x.mov"]["label"], "Yellow");  // the later one
    }
    // No name here is one that gets left out, so whatever is not a folder must be counted as a
    // file.
    EXPECT_EQ(p["fileCount"], b.items.size() - p["folderCount"].get<size_t>());

    const nlohmann::json& top = p["tree"]["children"];
    ASSERT_EQ(top.size(), p["folderCount"]);
    auto lower = [](std::string t) {
      // tolower() is undefined for negative values other than EOF, which a plain char can hold,
      // hence the cast.
      for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };
    size_t files = 0, found = 0;
    for (const auto& f : top) {
      std::vector<std::string> names;
      for (const auto& c : f["children"]) {
        names.push_back(lower(c["name"]));
        EXPECT_EQ(c["lastModified"], kLocal * 1000);
        // Counts files, not keys: both x.mov files find the one shared entry, which gives 2 where
        // the map grew by 1.
        found += meta.contains("Drive/" + f["name"].get<std::string>() + "/" + c["name"].get<std::string>());
      }
      files += names.size();
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << f["name"];
    }
    EXPECT_EQ(files, p["fileCount"]);
    EXPECT_EQ(found, with_meta + (repeat ? 2 : 0));  // both files of the repeated path
  }
}

// Six thumbnails go in and one comes out. The others are a second one for the same clip, PNG data,
// one for a clip that already has the app's still, one for a folder and one for an item that does
// not exist.
TEST(NeoFinderImport, WriteThumbsIntoTheStillsLibrary) {
  Home h;
  NfBuilder b;
  uint32_t clip = b.file(0, "clip.mov", 10, fc::test::nf_minutes(kLocal));
  uint32_t png = b.file(0, "still.png", 20);
  uint32_t own = b.file(0, "own.mov", 30);
  uint32_t folder = b.folder(0, "F");
  const std::string jpeg = "\xFF\xD8\xFF\xE0 catalogue still";
  b.thumbs.push_back({clip, NfBuilder::kEtak, jpeg});
  b.thumbs.push_back({clip, NfBuilder::kEtak, "\xFF\xD8 second, ignored"});
  b.thumbs.push_back({png, NfBuilder::kEtak, "\x89PNG"});
  b.thumbs.push_back({own, NfBuilder::kEtak, "\xFF\xD8 own"});
  b.thumbs.push_back({folder, NfBuilder::kEtak, "\xFF\xD8 folder"});
  b.thumbs.push_back({99, NfBuilder::kEtak, "\xFF\xD8 no item"});
  fc::test::write_file(h.tmp / "c.neofinder7", b.build());

  // The app's own still for own.mov.
  json args = {{"path", (h.tmp / "c.neofinder7").string()},
               {"rootName", "Drive"},
               {"driveId", "drive-1"},
               {"captureId", "cap/../1"}};
  auto root = fc::thumbstore::resolved_root();
  ASSERT_TRUE(root);
  ASSERT_TRUE(fc::thumbstore::ensure_root(*root));
  // The capture id holds "/../" on purpose; the path made from it must still lie exactly two
  // levels below the root.
  std::filesystem::path cap = fc::thumbstore::capture_dir(*root, "drive-1", "cap/../1");
  fc::thumbstore::CaptureIndex idx;
  idx.capture_id = "cap/../1";
  idx.drive_id = "drive-1";
  // Set so that the test can check that the import keeps the index's own setting, although it adds
  // only one frame for its clip.
  idx.frames_per_clip = 3;
  fc::thumbstore::ClipEntry mine;
  mine.path = "Drive/own.mov";
  mine.key = "0123456789abcdef";
  mine.frames = 1;
  idx.clips.push_back(mine);
  std::filesystem::create_directories(cap);
  ASSERT_TRUE(fc::thumbstore::write_capture_index(cap, idx));

  json w = ok(fc::test::invoke("neofinder_write_thumbs", args));
  EXPECT_EQ(w, (json{{"written", 1}, {"bytes", jpeg.size()}}));
  EXPECT_EQ(cap.parent_path().parent_path(), *root);  // the capture id cannot leave its drive folder

  auto read = fc::thumbstore::read_capture_index_strict(cap);
  // Two things have to hold before the index is used: the read succeeded, and there was an index
  // to read.
  ASSERT_TRUE(read && *read);
  const auto& clips = (*read)->clips;
  // The app's entry stays first and untouched; the import adds its own behind it.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].path, "Drive/own.mov");
  const auto& e = clips[1];
  EXPECT_EQ(e.path, "Drive/clip.mov");
  EXPECT_EQ(e.origin, "neofinder");
  EXPECT_EQ(e.frames, 1u);
  // The key depends on the drive, path, size and modification time in milliseconds. The expected
  // time goes through the same conversion as the import, so the test holds in any time zone.
  EXPECT_EQ(e.key,
            fc::thumbstore::clip_key("drive-1", "Drive/clip.mov", 10, *nf::epoch_ms(fc::test::nf_minutes(kLocal))));
  EXPECT_EQ((*read)->frames_per_clip, 3u);

  auto stored = fc::read_file(cap / fc::thumbstore::frame_name(e.key, 0));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, jpeg);  // unchanged
  EXPECT_TRUE(
      fc::test::invoke("read_thumb", {{"driveId", "drive-1"}, {"captureId", "cap/../1"}, {"key", e.key}, {"frame", 0}})
          .result.ok());

  // A second import replaces its own entries.
  ok(fc::test::invoke("neofinder_write_thumbs", args));
  read = fc::thumbstore::read_capture_index_strict(cap);
  ASSERT_TRUE(read && *read);
  // Still two: the clip's earlier entry was replaced, not joined by a copy.
  EXPECT_EQ((*read)->clips.size(), 2u);

  auto bad = fc::test::invoke(
      "neofinder_write_thumbs",
      {{"path", (h.tmp / "nonexistent").string()}, {"rootName", "D"}, {"driveId", "d"}, {"captureId", "c"}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(), "This catalog couldn't be opened: No such file or directory (os error 2).");
}
