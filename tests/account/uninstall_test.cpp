// Removal of the app and its data, run through a real fc-invoke on a temporary home: only the
// app's own folders go, links lead nowhere, and everything else stays byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "account/uninstall.hpp"
#include "common/atomic_file.hpp"
#include "common/hash.hpp"
#include "common/process.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using fc::json;

// A home folder with the XDG folders at their defaults below it.
struct Home {
  fc::test::TempDir tmp;
  // The paths below derive from one another, so their order matters. `logs` lies inside `state`
  // and `library` inside `data`, which is why the tests look closely at what is counted or removed
  // twice.
  fs::path h = tmp.path();
  fs::path data = h / ".local/share/co.fennelcrag.agent";
  fs::path tools = h / ".local/share/Fennelcrag";
  fs::path cache = h / ".cache/co.fennelcrag.agent";
  fs::path state = h / ".local/state/co.fennelcrag.agent";
  fs::path config = h / ".config/co.fennelcrag.agent";
  fs::path logs = state / "logs";
  fs::path library = data / "Thumbnails";

  // Runs one command in a child fc-invoke; its {"ok": ...} or {"err": ...}.
  json invoke(const std::string& command, const json& args = json::object()) const {
    // HOME and the four XDG folders are all set, because one left to the environment could lead
    // the child to the real home of whoever runs the tests.
    fc::ProcessOptions o;
    o.env_set = {{"HOME", h.string()},
                 {"XDG_DATA_HOME", (h / ".local/share").string()},
                 {"XDG_CONFIG_HOME", (h / ".config").string()},
                 {"XDG_STATE_HOME", (h / ".local/state").string()},
                 {"XDG_CACHE_HOME", (h / ".cache").string()}};
    o.deadline = std::chrono::seconds(60);
    auto r = fc::run_process({std::string(FC_BIN_DIR) + "/fc-invoke", command, fc::dump_compact(args)}, o);
    EXPECT_TRUE(r.ok());
    // A run that failed gives an empty text, which does not parse; the failure is recorded and the
    // caller gets a null json.
    auto v = fc::parse_json(r.ok() ? r.value().out : "");
    EXPECT_TRUE(v.has_value()) << (r.ok() ? r.value().out + r.value().err : r.error());
    return v ? *v : json();
  }

  // A library holding nothing foreign: the marker file, and one capture at D1/C1 with its index
  // and one frame. Its size is 2 + 3 + 100 = 105 bytes, a sum that other tests rely on.
  void pure_library(const fs::path& root) const {
    fc::test::write_file(root / ".fennelcrag-library.json", "{}");
    fc::test::write_file(root / "D1/C1/index.json", "[1]");
    fc::test::write_file(root / "D1/C1/f1.jpg", std::string(100, 'j'));
  }
};

// Every path under `root` with what it holds (links by their target), leaving out `except`.
std::map<std::string, std::string> tree(const fs::path& root, const std::vector<fs::path>& except) {
  // Keyed by path, so two snapshots compare equal exactly when the same paths hold the same
  // content. Comparing one from before with one from after shows any change.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    bool skip = false;
    // An exception covers the path itself and whatever lies below it.
    for (const fs::path& e : except)
      if (fc::uninstall::same_path(p, e) || fc::uninstall::inside(p, e)) skip = true;
    if (skip) {
      // Keeps the walk out of an excluded folder. is_directory() follows links, so a link to a
      // folder has to be ruled out separately.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    // Links must be tested first: is_regular_file() looks at the target, and a link to a file
    // would be recorded as that file's content.
    if (it->is_symlink()) {
      out[p.string()] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      auto t = fc::read_file(p);
      out[p.string()] = t.ok() ? t.value() : "?";
    } else {
      out[p.string()] = "dir";
    }
  }
  return out;
}

// A link counts with the length of its target text, which is the size lstat gives for it, and not
// with the size of what it points to.
uint64_t link_size(const fs::path& target) { return target.string().size(); }

TEST(Uninstall, SurveyAndRemovalOnATemporaryHome) {
  Home f;
  // The user's own files, and a folder standing for a drive's footage.
  fs::path footage = f.h / "Footage/A001";
  // Several links below lead to this folder. Its 5000 bytes would show in the survey if one were
  // followed, and the clip would be missing afterwards.
  fc::test::write_file(footage / "clip.mov", std::string(5000, 'v'));
  fc::test::write_file(f.h / "Documents/note.txt", "mine");
  fc::test::write_file(f.h / ".config/other-app/settings", "keep");
  // The folder name begins with the whole name of the app's data folder, so a check by plain text
  // prefix would wrongly take it along.
  fc::test::write_file(f.h / ".local/share/co.fennelcrag.agent-old/x", "sibling with a longer name");
  // The handler line stands in two groups, next to other programs' lines and one CRLF ending.
  // Removal may take only the line under [Default Applications] and must leave the remaining bytes
  // as they are.
  fc::test::write_file(f.h / ".config/mimeapps.list",
                       "[Default Applications]\r\ntext/html=firefox.desktop\n"
                       "x-scheme-handler/fennelcrag=co.fennelcrag.agent.desktop\n"
                       "x-scheme-handler/other=o.desktop\n\n[Added Associations]\nx-scheme-handler/fennelcrag="
                       "co.fennelcrag.agent.desktop;\n");
  // The app's folders.
  fc::test::write_file(f.data / "treecache/t.bin", std::string(1000, 't'));
  fc::test::write_file(f.data / "webkit/localstorage/db", std::string(300, 'w'));
  fs::create_symlink(footage, f.data / "footage-link");
  fs::create_directories(f.data / "nested");
  fs::create_symlink(footage, f.data / "nested/deeper-link");
  f.pure_library(f.library);
  fs::create_directories(f.tools.parent_path());
  fs::create_symlink(f.h / "no-such-tools", f.tools);  // a dangling link at an item's path
  fc::test::write_file(f.cache / "c.bin", std::string(70, 'c'));
  fc::test::write_file(f.cache / "webkit/cc", std::string(30, 'c'));
  fc::test::write_file(f.state / "agent.state", std::string(5, 's'));
  fc::test::write_file(f.logs / "fennel-crag.log", std::string(40, 'l'));
  fs::create_directories(f.config.parent_path());
  fs::create_symlink(footage, f.config);  // a link at an item's path to the footage
  fc::test::write_file(f.h / ".config/autostart/co.fennelcrag.agent.desktop", "[Desktop Entry]\nExec=x\n");
  fc::test::write_file(f.h / ".local/share/applications/co.fennelcrag.agent.desktop", "[Desktop Entry]\n");
  // Left out of the comparison of before and after. mimeapps.list is among them because it is
  // edited and not removed; its new text is checked separately.
  const std::vector<fs::path> app_places = {f.data,
                                            f.tools,
                                            f.cache,
                                            f.state,
                                            f.config,
                                            f.h / ".config/autostart/co.fennelcrag.agent.desktop",
                                            f.h / ".local/share/applications/co.fennelcrag.agent.desktop",
                                            f.h / ".config/mimeapps.list"};
  auto outside_before = tree(f.h, app_places);

  json s = f.invoke("uninstall_survey");
  ASSERT_TRUE(s.contains("ok")) << s;
  json sv = s["ok"];
  const uint64_t lib_bytes = 2 + 3 + 100;
  // The app data row leaves out what has a row of its own: neither the 105 bytes of the library
  // nor the 300 of webkit are in it. What remains is the tree cache and the two links at their own
  // size.
  const uint64_t lib_link_free = 1000 + 2 * link_size(footage);
  struct Row {
    const char* label;
    fs::path path;
    uint64_t bytes;
    bool exists;
  };
  // The order is part of the result, as the rows are compared by index. Nested folders are not
  // counted twice: the cache row has 70 bytes without the 30 of its webkit folder, and the state
  // row 5 without the 40 of the logs.
  const Row rows[] = {
      {"App data (caches, tree cache, local scans)", f.data, lib_link_free, true},
      {"Downloaded tools (ffmpeg, ffprobe)", f.tools, link_size(f.h / "no-such-tools"), true},
      {"Web data", f.data / "webkit", 300, true},
      {"Caches", f.cache, 70, true},
      {"Stored web data", f.cache / "webkit", 30, true},
      {"Saved window state", f.state, 5, true},
      {"Preferences", f.config, link_size(footage), true},
      {"Logs", f.logs, 40, true},
  };
  ASSERT_EQ(sv["always"].size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    json want = {{"label", rows[i].label},
                 {"path", rows[i].path.string()},
                 {"bytes", rows[i].bytes},
                 {"exists", rows[i].exists}};
    EXPECT_EQ(sv["always"][i], want) << i;
  }
  EXPECT_EQ(
      sv["thumbnails"],
      (json{{"label", "Thumbnail library"}, {"path", f.library.string()}, {"bytes", lib_bytes}, {"exists", true}}));
  // Counts captures, not files: D1/C1 is one, although it holds an index and a frame.
  EXPECT_EQ(sv["thumbnailCaptures"], 1);
  EXPECT_EQ(sv["thumbnailsInsideAppData"], true);
  EXPECT_EQ(sv["pendingSnapshots"], 0);
  EXPECT_EQ(sv["loginItem"], "Fennel Crag launches at login");
  EXPECT_EQ(sv["appBundle"], nullptr);

  json p = f.invoke("perform_uninstall", {{"deleteThumbnails", false}, {"forcePending", false}});
  ASSERT_TRUE(p.contains("ok")) << p;
  EXPECT_EQ(p["ok"]["failed"], json::array());
  EXPECT_EQ(p["ok"]["trashedApp"], false);
  // Nested rows such as the logs do not appear, since they go with the folder around them. The
  // autostart entry is not named either, though the check further down shows it gone.
  EXPECT_EQ(
      p["ok"]["removed"],
      (json{f.data.string() + " (kept the thumbnail library)", f.tools.string(), f.cache.string(), f.state.string(),
            f.config.string(), (f.h / ".local/share/applications/co.fennelcrag.agent.desktop").string(),
            (f.h / ".config/mimeapps.list").string() + " (the x-scheme-handler/fennelcrag line)"}));

  // The library stays whole; the rest of the app's folders are gone; links took nothing along.
  EXPECT_EQ(tree(f.data, {}), (std::map<std::string, std::string>{
                                  {f.library.string(), "dir"},
                                  {(f.library / ".fennelcrag-library.json").string(), "{}"},
                                  {(f.library / "D1").string(), "dir"},
                                  {(f.library / "D1/C1").string(), "dir"},
                                  {(f.library / "D1/C1/index.json").string(), "[1]"},
                                  {(f.library / "D1/C1/f1.jpg").string(), std::string(100, 'j')},
                              }));
  // symlink_status looks at the link itself. fs::exists would follow it, and for the dangling link
  // at `tools` it would say false even if the link were still there.
  for (const fs::path& gone : {f.tools, f.cache, f.state, f.config})
    EXPECT_EQ(fs::symlink_status(gone).type(), fs::file_type::not_found) << gone;
  EXPECT_FALSE(fs::exists(f.h / ".config/autostart/co.fennelcrag.agent.desktop"));
  EXPECT_FALSE(fs::exists(f.h / ".local/share/applications/co.fennelcrag.agent.desktop"));
  // One line is gone; the CRLF of the first line, the blank line and the association in the second
  // group are kept.
  EXPECT_EQ(fc::read_file(f.h / ".config/mimeapps.list").value(),
            "[Default Applications]\r\ntext/html=firefox.desktop\nx-scheme-handler/other=o.desktop\n\n"
            "[Added Associations]\nx-scheme-handler/fennelcrag=co.fennelcrag.agent.desktop;\n");
  // Compares paths and contents of the rest of the home, including the footage the removed links
  // pointed to.
  EXPECT_EQ(tree(f.h, app_places), outside_before);
}

// A queued scan exists nowhere else yet, so removal is refused unless forcePending is set. The
// refusal has to come before the first deletion.
TEST(Uninstall, QueuedScansRefuseWordForWordAndTouchNothing) {
  struct Case {
    const char* index;
    std::string error;
  };
  // The number of elements in the queue's index is the count; one and several need different
  // wording, in the noun and in the verb.
  const Case cases[] = {
      {"[{}]",
       "1 snapshot taken offline has not reached the server yet. Connect and let them sync, or confirm you want to "
       "discard them."},
      {"[{},{},{}]",
       "3 snapshots taken offline have not reached the server yet. Connect and let them sync, or confirm you want to "
       "discard them."},
  };
  for (const Case& c : cases) {
    Home f;
    fc::test::write_file(f.data / "snapshot-queue/index.json", c.index);
    fc::test::write_file(f.cache / "x", "x");
    fc::test::write_file(f.h / ".config/autostart/co.fennelcrag.agent.desktop", "[Desktop Entry]\n");
    // Taken with no exceptions, so the comparison after the refusal covers the app's own folders
    // too.
    auto before = tree(f.h, {});
    EXPECT_EQ(f.invoke("uninstall_survey")["ok"]["pendingSnapshots"], std::string(c.index) == "[{}]" ? 1 : 3);
    // Asking to delete the thumbnails does not stand in for the consent to discard the queue.
    json r = f.invoke("perform_uninstall", {{"deleteThumbnails", true}, {"forcePending", false}});
    EXPECT_EQ(r, (json{{"err", c.error}}));
    EXPECT_EQ(tree(f.h, {}), before);
    json forced = f.invoke("perform_uninstall", {{"deleteThumbnails", true}, {"forcePending", true}});
    ASSERT_TRUE(forced.contains("ok")) << forced;
    EXPECT_FALSE(fs::exists(f.data));
  }
  // An index that parses but is not a list counts as no queued scans, and the survey still
  // succeeds.
  Home odd;
  fc::test::write_file(odd.data / "snapshot-queue/index.json", "{\"not\":\"a list\"}");
  EXPECT_EQ(odd.invoke("uninstall_survey")["ok"]["pendingSnapshots"], 0);
}

// A library with even one foreign file is kept as a whole, although its deletion was asked for.
// The call still succeeds: the refusal is listed under "failed", and the rest of the app data
// goes.
TEST(Uninstall, LibraryHoldingAUsersPhotoIsKeptWhole) {
  Home f;
  f.pure_library(f.library);
  fc::test::write_file(f.library / "holiday.jpg", "a user's photo");
  fc::test::write_file(f.data / "treecache/t.bin", "t");
  json r = f.invoke("perform_uninstall", {{"deleteThumbnails", true}, {"forcePending", false}});
  ASSERT_TRUE(r.contains("ok")) << r;
  EXPECT_EQ(
      r["ok"]["failed"],
      (json{f.library.string() + ": left in place \u2014 it holds files that are not part of a thumbnail library"}));
  EXPECT_EQ(r["ok"]["removed"], (json{f.data.string() + " (kept the thumbnail library)"}));
  EXPECT_EQ(fc::read_file(f.library / "holiday.jpg").value(), "a user's photo");
  EXPECT_TRUE(fs::exists(f.library / "D1/C1/index.json"));
  EXPECT_FALSE(fs::exists(f.data / "treecache"));

  // A pure library the user asked to delete goes first, then the app data whole.
  Home g;
  g.pure_library(g.library);
  json d = g.invoke("perform_uninstall", {{"deleteThumbnails", true}, {"forcePending", false}});
  ASSERT_TRUE(d.contains("ok")) << d;
  // The library has an entry of its own, and the app data follows without the "kept" remark
  // because nothing of it remains.
  EXPECT_EQ(d["ok"]["removed"], (json{g.library.string(), g.data.string()}));
  EXPECT_FALSE(fs::exists(g.data));
}

TEST(Uninstall, LibraryBytesAreCountedOnce) {
  Home f;
  f.pure_library(f.library);
  // ftruncate sets the length without writing data, so files of gigabytes cost next to no disk
  // space. The sizes expected below are therefore file lengths, not occupied blocks.
  auto sparse = [](const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // 2,000,000,000 bytes of library in 2,500,000,000 bytes of app data.
  sparse(f.library / "D1/C1/big.jpg", 2'000'000'000 - 105);
  sparse(f.data / "localscans/big.bin", 500'000'000);
  json s = f.invoke("uninstall_survey")["ok"];
  EXPECT_EQ(s["thumbnails"]["bytes"], 2'000'000'000u);
  // 2,500,000,000 in the folder less 2,000,000,000 of library leaves 500,000,000; the library is
  // reported in its own row.
  EXPECT_EQ(s["always"][0]["bytes"], 500'000'000u);
  // A library that is all the app data holds: the row counts 0.
  Home g;
  g.pure_library(g.library);
  json t = g.invoke("uninstall_survey")["ok"];
  EXPECT_EQ(t["always"][0]["bytes"], 0u);
  // Nothing there: listed, not counted, not reported.
  Home e;
  json u = e.invoke("uninstall_survey")["ok"];
  for (const json& row : u["always"]) {
    EXPECT_EQ(row["exists"], false);
    EXPECT_EQ(row["bytes"], 0);
  }
  EXPECT_EQ(u["thumbnails"], nullptr);
  EXPECT_EQ(u["loginItem"], nullptr);
  json v = e.invoke("perform_uninstall", {{"deleteThumbnails", false}, {"forcePending", false}});
  // Removing from an empty home succeeds with two empty lists; a missing folder is neither removed
  // nor failed.
  EXPECT_EQ(v, (json{{"ok", {{"removed", json::array()}, {"failed", json::array()}, {"trashedApp", false}}}}));
}

TEST(Uninstall, LinksSwappedInMidWalkGoAsLinks) {
  fc::test::TempDir tmp;
  fs::path footage = tmp / "footage";
  fc::test::write_file(footage / "clip.mov", "frames");
  fs::create_symlink(footage, tmp / "link");
  // A link given as the item itself is measured by its target text, not by the 6 bytes of the clip
  // behind it.
  EXPECT_EQ(fc::uninstall::item("x", tmp / "link").bytes, footage.string().size());
  EXPECT_EQ(fc::uninstall::dir_bytes(footage), 6u);
  // While the walk runs, another thread keeps exchanging a folder inside the item with a link
  // to the footage; whatever the walk meets goes as what it is, and the footage stays.
  for (int round = 0; round < 200; ++round) {
    // A fresh item for each round, as the one before has been removed. Many rounds are needed
    // because the exchange has to hit the moment between looking at a path and deleting it.
    fs::path item = tmp / ("item" + std::to_string(round));
    fc::test::write_file(item / "a/b/file", "x");
    fs::create_symlink(footage, item / "swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // RENAME_EXCHANGE swaps the two names in one step, so neither is missing in between. Once
      // the walk has removed one of them the call fails, and that is ignored.
      while (!stop.load())
        (void)::renameat2(AT_FDCWD, (item / "a").c_str(), AT_FDCWD, (item / "swap").c_str(), RENAME_EXCHANGE);
    });
    std::vector<std::string> removed, failed;
    // The two lists are not checked: how far the walk gets depends on the timing of the swaps.
    // What must hold in each round is that the footage is untouched.
    fc::uninstall::remove_path(item, removed, failed);
    // The thread is joined before the ASSERTs, since a failing one returns from the test and
    // destroying a joinable std::thread ends the program.
    stop.store(true);
    swapper.join();
    std::error_code ec;
    // Clears what the walk may have left. remove_all deletes links without following them, and the
    // error code keeps it from throwing.
    fs::remove_all(item, ec);
    ASSERT_EQ(fc::read_file(footage / "clip.mov").value(), "frames") << round;
    ASSERT_TRUE(fs::is_directory(footage)) << round;
  }
}

TEST(Uninstall, BundleGoesToTheTrashUnderAFreeName) {
  Home f;
  // This test calls survey() and perform() within its own process, not through fc-invoke, so the
  // folders must be redirected in the test's own environment.
  fc::test::ScopedEnv home("HOME", f.h.string());
  fc::test::ScopedEnv data("XDG_DATA_HOME", (f.h / ".local/share").string());
  fc::test::ScopedEnv config("XDG_CONFIG_HOME", (f.h / ".config").string());
  fc::test::ScopedEnv state("XDG_STATE_HOME", (f.h / ".local/state").string());
  fc::test::ScopedEnv cache("XDG_CACHE_HOME", (f.h / ".cache").string());
  fs::path trash = f.h / ".local/share/Trash/files";
  fs::path bundle = f.h / "Applications/Fennel Crag.app";
  fc::test::write_file(bundle / "Contents/MacOS/fennel-crag", "bin");
  // The plain name and number 2 are taken, so the bundle must land as "Fennel Crag 3.app" without
  // overwriting either.
  fc::test::write_file(trash / "Fennel Crag.app", "older");
  fc::test::write_file(trash / "Fennel Crag 2.app", "older");
  fc::uninstall::Places places;
  // The bundle is handed in here; in the survey through fc-invoke above, "appBundle" was null.
  places.bundle = bundle;
  auto s = fc::uninstall::survey(places);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value()["appBundle"], bundle.string());
  auto r = fc::uninstall::perform(false, false, places);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["trashedApp"], true);
  EXPECT_EQ(r.value()["removed"].back(), bundle.string() + " \u2192 " + (trash / "Fennel Crag 3.app").string());
  EXPECT_EQ(fc::read_file(trash / "Fennel Crag 3.app/Contents/MacOS/fennel-crag").value(), "bin");
  auto info = fc::read_file(f.h / ".local/share/Trash/info/Fennel Crag 3.app.trashinfo");
  ASSERT_TRUE(info.ok());
  // The trash info file records where the bundle came from, percent-encoded: the space in its name
  // becomes %20. File managers need this to restore it.
  EXPECT_NE(info.value().find("Path=" + (f.h / "Applications/Fennel%20Crag.app").string() + "\n"), std::string::npos);

  // Every name taken.
  fc::test::write_file(bundle / "x", "again");
  // Together with the plain name and number 2 this uses up the names to 99, where the search gives
  // up.
  for (int n = 3; n <= 99; ++n) fc::test::write_file(trash / ("Fennel Crag " + std::to_string(n) + ".app"), "x");
  auto full = fc::uninstall::perform(false, false, places);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value()["trashedApp"], false);
  // The call itself still succeeds; the failed move is reported in the list, and the bundle stays
  // where it was.
  EXPECT_EQ(full.value()["failed"].back(),
            "Couldn't move the app to the Trash (no free name in the Trash) \u2014 drag it there yourself to finish.");
  EXPECT_TRUE(fs::exists(bundle / "x"));
}

}  // namespace
