// The copy run on real files: what lands, with which checksum and metadata; the plan's rules;
// the one-copy-at-a-time slot; cancellation; sources that change; unfinished-copy names.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "power/power.hpp"
#include "backup_env.hpp"
#include "common/events.hpp"
#include "common/utf8.hpp"
#include "common/process.hpp"
#include "fault_fs.hpp"
#include "platform/file_probe.hpp"
#include "support/invoke.hpp"

using namespace fc;
using namespace fc::test;
namespace fs = std::filesystem;

namespace {

// Hashes with the external xxhsum tool, so the product's own hash code is not checked against
// itself. The digest is the text before the first space. If the tool can't run, the returned text
// matches no checksum and the comparison fails.
std::string xxhsum(const std::string& path) {
  auto r = run_process({"xxhsum", "-H64", path});
  if (!r.ok() || r->exit_code != 0) return "xxhsum failed";
  return r->out.substr(0, r->out.find(' '));
}

// Builds the items argument of copy_backup_files. Optional fields are left out when unset, so the
// command sees them as absent and not as null or false. Item keys use underscores, unlike the
// command's own arguments such as destRoot.
json to_args(const std::vector<backupcopy::CopyItem>& items) {
  json a = json::array();
  for (const auto& it : items) {
    json j = {{"source", it.source}, {"dest", it.dest}, {"rel", it.rel}, {"size", it.size}};
    if (it.checksum) j["checksum"] = *it.checksum;
    if (it.replace_existing) j["replace_existing"] = true;
    if (it.superseded_to) j["superseded_to"] = *it.superseded_to;
    a.push_back(j);
  }
  return a;
}

}  // namespace

TEST(CopyRun, AMixedTreeLandsWithTheRightBytesChecksumsAndMetadata) {
  BackupWorld w;
  std::vector<backupcopy::CopyItem> items;
  items.push_back(w.source("empty.txt", ""));
  for (int i = 0; i < 40; ++i)
    items.push_back(w.source("DCIM/100/" + std::to_string(i) + ".jpg", random_bytes(100 + 997 * i, i)));
  // Three bytes over 9 MiB, so the size is no round multiple of a block. This is the one item that
  // carries a checksum, which the verified_against_source check below relies on.
  items.push_back(w.source("A001/clip.mov", random_bytes(9 * 1024 * 1024 + 3, 99), true));
  items.push_back(w.source("deep/a/b/c/d/note.txt", "note"));
  // Index 41 is the clip: empty.txt is 0 and the forty pictures are 1 to 40. Adding an item before
  // it shifts this.
  std::string src_clip = items[41].source;
  ::setxattr(src_clip.c_str(), "user.camera", "A", 1, 0);
  // A source that is itself tagged as an unfinished copy: the tag must not come along.
  ::setxattr(src_clip.c_str(), backupcopy::partial_attr().c_str(), "x", 1, 0);
  // Done after the bytes are written, since writing would reset the time. Two hours back can't be
  // mistaken for the moment of the copy.
  set_mtime_ago(src_clip, 7200);
  fs::permissions(src_clip, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  ojson rep = w.copy(items, 3, true);
  ASSERT_EQ(rep.at("copied").size(), items.size()) << rep.dump();
  EXPECT_TRUE(rep.at("failed").empty());
  EXPECT_EQ(rep.at("timings").at("workers"), 3);
  for (const auto& c : rep.at("copied")) {
    std::string dest = c.at("dest");
    EXPECT_EQ(c.at("checksum"), xxhsum(dest)) << dest;
    EXPECT_EQ(slurp(dest), slurp(w.src() + "/" + c.at("rel").get<std::string>()));
    EXPECT_EQ(c.at("src_mtime_ms"), c.at("dest_mtime_ms"));
  }
  const ojson* clip = find_rel(rep.at("copied"), "A001/clip.mov");
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->at("verified_against_source").get<bool>());
  std::string dclip = w.dst() + "/A001/clip.mov";
  char v[16];
  // lgetxattr answers the length of the value, so 1 stands for "A", and a negative result means
  // that the attribute is absent. The temporary folder's filesystem must support user attributes
  // for this to hold.
  EXPECT_EQ(::lgetxattr(dclip.c_str(), "user.camera", v, sizeof v), 1);
  EXPECT_LT(::lgetxattr(dclip.c_str(), backupcopy::partial_attr().c_str(), v, sizeof v), 0);
  EXPECT_EQ(fs::status(dclip).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(partials_below(w.dst()).empty());
  // The run's total and the timing section must report the same byte count.
  EXPECT_EQ(rep.at("bytes_copied"), rep.at("timings").at("bytes"));
}

TEST(CopyRun, PlanRules) {
  BackupWorld w;
  std::vector<backupcopy::CopyItem> items;
  // source() gives each item a valid destination on the backup, and the lines after it break one
  // rule at a time. All items go into a single run, so this also shows that one refused item does
  // not stop the others.
  auto outside = w.source("o.mov", "x");
  outside.dest = w.vols() + "/Other/o.mov";  // under the volumes root but not under the backup
  fs::create_directories(w.vols() + "/Other");
  items.push_back(outside);
  auto home_src = w.source("h.mov", "x");
  write_file(w.home() + "/h.mov", "x");
  home_src.source = w.home() + "/h.mov";  // a source outside every volume is not read
  items.push_back(home_src);
  auto there = w.source("there.mov", "new");
  write_file(there.dest, "old");
  // A file already at the destination, with no request to replace it, is a skip and not a failure.
  items.push_back(there);
  auto no_aside = w.source("noaside.mov", "new");
  write_file(no_aside.dest, "old");
  // Asking for a replacement without naming a place for the old version must fail, because the old
  // bytes would otherwise be lost.
  no_aside.replace_existing = true;
  items.push_back(no_aside);
  // Equal sizes, the backup older: a checksum-proven replacement lands.
  auto same_size = w.source("same.mov", "NEWBYTES");
  w.older_backup(same_size, "oldbytes");
  items.push_back(same_size);
  // The backup already carries the source's time: nothing to replace.
  auto updated = w.source("updated.mov", "NEWBYTES2");
  w.older_backup(updated, "oldbytes2");
  fs::last_write_time(updated.dest, fs::last_write_time(updated.source));
  items.push_back(updated);
  // The same visible name in two spellings: here the accented letter is one character (C3 A9),
  // below it is a plain e followed by a combining accent (CC 81). The first in the list gets the
  // name and the second is refused, so their order matters.
  auto composed = w.source("caf\xC3\xA9.mov", "1");
  items.push_back(composed);
  auto decomposed = w.source("cafe\xCC\x81.mov", "2");
  items.push_back(decomposed);
  auto long_name = w.source("ok.mov", "x");
  // 256 bytes is one over the 255 that the name limit allows.
  long_name.dest = w.dst() + "/" + std::string(256, 'n');
  items.push_back(long_name);

  auto huge = w.source("huge.mov", "x");
  huge.size = UINT64_MAX;  // the space need saturates instead of wrapping round to "fits"
  items.push_back(huge);

  ojson rep = w.copy(items, 1, false);
  // Looks up the reason in one list of the report. An item that landed in another list gives "(not
  // listed)", so a failed check says what went wrong instead of dereferencing null.
  auto reason = [&](const char* list, const std::string& rel) -> std::string {
    const ojson* e = find_rel(rep.at(list), rel);
    return e ? e->at("reason").get<std::string>() : "(not listed)";
  };
  EXPECT_EQ(reason("failed", "o.mov"), "That destination is outside the backup.");
  EXPECT_EQ(reason("failed", "h.mov"), "Refusing to read outside a mounted volume.");
  EXPECT_EQ(reason("skipped", "there.mov"), "Already on the backup.");
  EXPECT_EQ(slurp(there.dest), "old");
  EXPECT_EQ(reason("failed", "noaside.mov"), "Nowhere to put the version being replaced.");
  ASSERT_TRUE(find_rel(rep.at("replaced"), "same.mov")) << rep.dump();
  EXPECT_EQ(slurp(same_size.dest), "NEWBYTES");
  // The replaced version has to survive under the superseded folder with its old bytes.
  EXPECT_EQ(slurp(*same_size.superseded_to), "oldbytes");
  EXPECT_EQ(reason("skipped", "updated.mov"), "The copy's version is no longer the older one. Left alone.");
  EXPECT_EQ(slurp(updated.dest), "oldbytes2");
  EXPECT_TRUE(find_rel(rep.at("copied"), composed.rel));
  EXPECT_EQ(reason("failed", decomposed.rel),
            "Another file in this copy has the same name on the backup (it differs only in letter case, accents, or "
            "a character this drive can't store).");
  EXPECT_EQ(reason("failed", "ok.mov"), "Name too long for this drive (over 255 bytes). Not copied.");
  EXPECT_EQ(reason("skipped", "huge.mov"), "Not enough room on the backup.");
  // The item that is too large counts alone. The small files in the same run still find room.
  EXPECT_EQ(rep.at("skipped_for_space"), 1);
}

TEST(CopyRun, WorkerCountsAndChecksumVerdicts) {
  struct Case {
    uint32_t asked;
    int files;
    int expect;
  } cases[] = {{0, 2, 1}, {10, 3, 3}, {10, 100, 6}};
  for (const auto& c : cases) {
    BackupWorld w;
    std::vector<backupcopy::CopyItem> items;
    items.reserve(items.size() + c.files);
    for (int i = 0; i < c.files; ++i) items.push_back(w.source("f" + std::to_string(i), "x"));
    ojson rep = w.copy(items, c.asked, false);
    EXPECT_EQ(rep.at("timings").at("workers"), c.expect) << c.asked << " " << c.files;
  }
  BackupWorld w;
  auto good = w.source("upper.mov", "abc", true);
  // A checksum written in capitals must still count as a match.
  for (char& ch : *good.checksum) ch = static_cast<char>(std::toupper(ch));
  auto bad = w.source("bad.mov", "abc");
  bad.checksum = "0123456789abcdef";
  // The plain .unverified name and the -2 name are both taken, so the rejected copy must go to -3
  // and leave the earlier files untouched.
  write_file(w.dst() + "/bad.mov.unverified", "earlier");
  write_file(w.dst() + "/bad.mov-2.unverified", "earlier");
  ojson rep = w.copy({good, bad}, 1, false);
  EXPECT_TRUE(find_rel(rep.at("copied"), "upper.mov"));
  ASSERT_EQ(rep.at("unverified").size(), 1u) << rep.dump();
  // The checksum in the message is that of the bytes that were copied, not the wrong one the item
  // asked for.
  EXPECT_EQ(rep.at("unverified")[0].at("reason"),
            "Copied, but the checksum did not match the source (" + hex16(xxh64("abc")) + "). Kept as .unverified.");
  EXPECT_EQ(slurp(w.dst() + "/bad.mov-3.unverified"), "abc");
  EXPECT_EQ(slurp(w.dst() + "/bad.mov.unverified"), "earlier");
}

TEST(CopyRun, EachCopyIsFlushedThenReadBackUncachedBeforeItLands) {
  // Many files through two writers, so flushes, read-backs and landings of some files run
  // while others are still being written.
  BackupWorld w;
  std::vector<backupcopy::CopyItem> items;
  items.reserve(30);
  // Every third file, starting with the first, is a little over 6 MiB, and the others are between
  // 41000 and 69000 bytes. The mix keeps small files finishing while large ones are still being
  // written.
  for (int i = 0; i < 30; ++i)
    items.push_back(w.source("f" + std::to_string(i), random_bytes(i % 3 ? 40000 + 1000 * i : 6 * 1024 * 1024 + i, i)));
  FaultFs ff;
  ojson rep;
  {
    ScopedLandingFs use(ff);
    rep = w.copy(items, 2, true);
  }
  ASSERT_EQ(rep.at("copied").size(), items.size()) << rep.dump();
  std::vector<std::string> log = ff.log();
  for (const auto& it : items) {
    SCOPED_TRACE(it.rel);
    std::string partial = backupcopy::partial_path_for(it.dest);
    auto at = [&](const std::string& call) {
      std::string line = call + " ";
      line += partial;
      // A call that is not in the log gives the log's size. The chain below ends with land under
      // that size, so it also proves that the flush, the cache drop and the read-back took place.
      return std::find(log.begin(), log.end(), line) - log.begin();
    };
    // Searching backwards gives one past the last write: a write at index 7 makes this 8. The
    // comparison with the flush therefore also needs another logged call in between.
    auto last_write = log.rend() - std::find(log.rbegin(), log.rend(), "write " + partial);
    auto flush = at("full_fsync"), drop = at("drop_cache"), back = at("open_read_back"), land = at("rename_noreplace");
    ASSERT_LT(land, static_cast<long>(log.size()));
    EXPECT_LT(last_write, flush);
    EXPECT_LT(flush, drop);
    EXPECT_LT(drop, back);
    EXPECT_LT(back, land);
    EXPECT_EQ(slurp(it.dest), slurp(it.source));
  }
}

TEST(CopyRun, UnverifiedNamesStayWithinTheNameLimit) {
  std::string name250(250, 'a');
  std::string first = backupcopy::unverified_name(name250, 1);
  // 235 bytes of the old name, a 9-byte tag that starts with ~ and the 11 bytes of ".unverified"
  // make exactly 255.
  EXPECT_EQ(first.size(), 235u + 9 + 11);
  EXPECT_EQ(first.substr(0, 235), std::string(235, 'a'));
  EXPECT_EQ(first[235], '~');
  std::string second = backupcopy::unverified_name(name250, 2);
  EXPECT_EQ(second.substr(second.size() - 13), "-2.unverified");
  EXPECT_LE(second.size(), 255u);
  // The cut never splits a character.
  std::string accents;
  while (accents.size() < 250) accents += "\xC3\xA9";
  std::string cut = backupcopy::unverified_name(accents, 1);
  // Each character here takes two bytes, so a clean cut puts the ~ at an even offset. If there
  // were no ~ at all, find() would give npos, which is odd, and the check would fail too.
  EXPECT_EQ(cut.find('~') % 2, 0u);
  // A name that is short enough gets the number and the ending, without the tag.
  EXPECT_EQ(backupcopy::unverified_name("clip.mov", 3), "clip.mov-3.unverified");
}

TEST(CopyRun, CancellingStopsNewFilesAndDeletesTheOneBeingWritten) {
  BackupWorld w;
  std::vector<backupcopy::CopyItem> items;
  items.reserve(items.size() + 3);
  for (int i = 0; i < 3; ++i) items.push_back(w.source("c" + std::to_string(i), random_bytes(10 * 1024 * 1024, i)));
  FaultFs ff;
  // The hook has to know the run's number before the copy starts. BackupWorld::copy() draws its
  // own, so this test calls copy_inner() directly and sets and clears MY_GEN in the same way.
  uint64_t gen = snapshot::next_gen();
  // Cancel while the second file is being written.
  ff.before(
      Op::Read, [&](const std::string&) { snapshot::mark_cancelled(gen); }, "/Src/c1");
  ScopedLandingFs use(ff);
  snapshot::MY_GEN = gen;
  auto r = backupcopy::copy_inner(false, items, w.dst(), 1, true, gen);
  snapshot::MY_GEN = 0;
  // A cancelled run still answers with a report and not an error, so the caller learns what had
  // landed by then.
  ASSERT_TRUE(r.ok());
  ojson rep = *r;
  EXPECT_TRUE(rep.at("cancelled").get<bool>());
  ASSERT_EQ(rep.at("copied").size(), 1u) << rep.dump();
  EXPECT_EQ(rep.at("copied")[0].at("rel"), "c0");
  // The file that was cut off is neither copied nor failed. With one worker, c0 is done, c1 is
  // dropped in mid-read and c2 is never started.
  EXPECT_TRUE(rep.at("failed").empty()) << rep.dump();
  EXPECT_FALSE(fs::exists(w.dst() + "/c1"));
  EXPECT_FALSE(fs::exists(w.dst() + "/c2"));
  EXPECT_TRUE(partials_below(w.dst()).empty());
}

TEST(CopyRun, AStopDuringTheLandingsEndsTheRunBeforeEveryFileIsCopied) {
  // The writing runs only a bounded way ahead of the landings, so a stop pressed once the
  // first copy lands still leaves files uncopied, and nothing half-done behind.
  BackupWorld w;
  std::vector<backupcopy::CopyItem> items;
  items.reserve(items.size() + 800);
  for (int i = 0; i < 800; ++i) items.push_back(w.source("m/" + std::to_string(i), random_bytes(1024, i)));
  FaultFs ff;
  uint64_t gen = snapshot::next_gen();
  // The first landing waits (up to 2 s) for the writing to get through every file, then stops.
  ff.before(Op::RenameNoReplace, [&](const std::string&) {
    // 200 waits of 10 ms give the writer time to run as far ahead as it is able to. If nothing
    // held it back it would create all 800 files here, and the upper bound on the copied count
    // below would fail.
    for (int k = 0; k < 200 && ff.calls(Op::CreateExcl) < static_cast<int>(items.size()); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    snapshot::mark_cancelled(gen);
  });
  ScopedLandingFs use(ff);
  snapshot::MY_GEN = gen;
  auto r = backupcopy::copy_inner(false, items, w.dst(), 1, true, gen);
  snapshot::MY_GEN = 0;
  ASSERT_TRUE(r.ok());
  const ojson& rep = *r;
  EXPECT_TRUE(rep.at("cancelled").get<bool>());
  EXPECT_TRUE(rep.at("failed").empty()) << rep.dump();
  size_t copied = rep.at("copied").size();
  EXPECT_GE(copied, 1u);
  EXPECT_LT(copied, items.size() / 2);
  // The disk and the report must agree in both directions: a landed file is listed, and an
  // unlisted one left nothing at its destination.
  for (const auto& it : items) EXPECT_EQ(fs::exists(it.dest), find_rel(rep.at("copied"), it.rel) != nullptr) << it.rel;
  EXPECT_TRUE(partials_below(w.dst()).empty());
}

TEST(CopyRun, ASourceThatChangesWhileCopiedIsNotLanded) {
  BackupWorld w;
  auto it = w.source("growing.mov", random_bytes(9 * 1024 * 1024, 5));
  FaultFs ff;
  ff.before(
      Op::Read,
      [&](const std::string&) {
        // The stream closes when the hook returns, so the added bytes are in the file before the
        // read goes on.
        std::ofstream f(it.source, std::ios::app | std::ios::binary);
        f << "more";
      },
      "/Src/growing.mov");
  ScopedLandingFs use(ff);
  ojson rep = w.copy({it}, 1, true);
  const ojson* f = find_rel(rep.at("failed"), "growing.mov");
  ASSERT_TRUE(f) << rep.dump();
  EXPECT_EQ(f->at("reason"), "growing.mov changed while it was being copied. Copy it again once it is finished.");
  EXPECT_FALSE(fs::exists(it.dest));
  EXPECT_TRUE(partials_below(w.dst()).empty());
}

TEST(CopyRun, UnfinishedCopyNames) {
  BackupWorld w;
  auto it = w.source("x/clip.mov", "bytes");
  std::string partial = backupcopy::partial_path_for(it.dest);
  std::string name = fs::path(partial).filename().string();
  // The prefix takes 5 characters and the .fcpartial ending 10, which leaves 12 between them. The
  // length does not grow with the destination's name, so a long name can't push the unfinished
  // copy over the limit.
  EXPECT_EQ(name.size(), 27u);
  EXPECT_EQ(name.substr(0, 5), ".fcp-");
  // The unfinished copy lies beside its destination, so landing it is a rename within one folder
  // and needs no second copy of the data.
  EXPECT_EQ(fs::path(partial).parent_path(), fs::path(it.dest).parent_path());
  EXPECT_EQ(backupcopy::partial_name_for("plain"), backupcopy::partial_path_for("plain"));
  // A stale leftover of the same destination is replaced; a folder in the way is not.
  write_file(partial, "stale");
  ojson rep = w.copy({it}, 1, true);
  EXPECT_EQ(slurp(it.dest), "bytes");
  auto it2 = w.source("y/clip.mov", "bytes");
  // A folder now stands where the unfinished copy would go. It must be reported and left alone,
  // not cleared away like the stale file above.
  fs::create_directories(backupcopy::partial_path_for(it2.dest));
  rep = w.copy({it2}, 1, true);
  ASSERT_EQ(rep.at("failed").size(), 1u);
  EXPECT_EQ(rep.at("failed")[0].at("reason"),
            "Couldn't start writing y/clip.mov: something that is not one of our unfinished copies is in the way");
}

TEST(CopyRun, OneCopyAtATimeAndItsEvents) {
  BackupWorld w;
  auto it = w.source("a.mov", "abc");
  // While a copy (or restore) holds the slot, everything else that needs it is refused.
  uint64_t g = snapshot::next_gen();
  // Takes the slot by hand to play the part of a running copy. The four commands below must be
  // refused for that reason, before their arguments matter: the restore's checksum "00", for one,
  // is never complained about.
  ASSERT_TRUE(snapshot::claim_copy_gen(g));
  auto second = invoke("copy_backup_files", {{"items", to_args({it})}, {"destRoot", w.dst()}});
  EXPECT_EQ(second.result.error(), "A copy is already running. Wait for it to finish, or stop it.");
  auto restore =
      invoke("restore_damaged_file", {{"source", it.source}, {"target", it.dest}, {"expectedChecksum", "00"}});
  EXPECT_EQ(restore.result.error(), "A copy is running. Try again when it finishes.");
  auto reorg = invoke("reorganise_copy",
                      {{"destRoot", w.dst()}, {"moves", json::array()}, {"journal", "{}"}, {"journalName", "p.json"}});
  EXPECT_EQ(reorg.result.error(), "A copy is running. Folders can be re-arranged once it finishes.");
  auto left = invoke("remove_copy_leftovers", {{"paths", json::array()}});
  EXPECT_EQ(left.result.error(), "A copy is running. Leftovers can be removed once it finishes.");
  snapshot::release_copy_gen();
  // The refused copy must not have touched the backup.
  EXPECT_FALSE(fs::exists(it.dest));

  std::mutex mu;
  std::vector<json> events;
  events::set_sink([&](std::string_view name, const json& p) {
    if (name != "backupcopy://progress") return;
    // Progress may be reported from more than one thread, so the list is guarded.
    std::lock_guard lk(mu);
    events.push_back(p);
  });
  FaultFs ff;
  bool held = false;
  // Samples the power hold at the moment a file is opened for reading, which is inside the run.
  // Checking after the command returns could only show that the hold was released.
  ff.before(Op::OpenRead, [&](const std::string&) { held = power::is_held(); });
  {
    ScopedLandingFs use(ff);
    auto r = invoke("copy_backup_files", {{"items", to_args({it})}, {"destRoot", w.dst()}});
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.result->at("copied").size(), 1u);
    // The request does not mention readBack, so this shows that reading back is the default.
    EXPECT_TRUE(r.result->at("read_back").get<bool>());
  }
  // The sink refers to local variables of this test, so it has to go before they do.
  events::set_sink({});
  EXPECT_TRUE(held);
  EXPECT_FALSE(power::is_held());
  // Zero means that the slot is free again, and a later copy can claim it.
  EXPECT_EQ(snapshot::COPY_GEN.load(), 0u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().at("phase"), "copy");
  EXPECT_EQ(events.front().at("files_total"), 1);
  EXPECT_EQ(events.front().at("files_done"), 0);
  EXPECT_EQ(events.back().at("phase"), "verify");
  EXPECT_EQ(events.back().at("files_done"), 1);
  // The three bytes of "abc", counted once more while reading back.
  EXPECT_EQ(events.back().at("bytes_verified"), 3);

  auto bad = invoke("copy_backup_files", {{"items", json::array({{{"source", "/x"}}})}, {"destRoot", w.dst()}});
  EXPECT_FALSE(bad.result.ok());
  auto net = invoke("copy_backup_files", {{"items", json::array()}, {"destRoot", w.home() + "/missing"}});
  // Compares just the start of the message, because the system's own error text follows it. The
  // missing folder is refused even though the list of items is empty.
  EXPECT_EQ(net.result.error().rfind("Can't resolve " + w.home() + "/missing: ", 0), 0u);
}

namespace {
// Marks one path as a cloud placeholder and answers 0 for the rest, so other sources in the same
// run are treated as ordinary files.
class PlaceholderProbe : public platform::FileProbe {
 public:
  explicit PlaceholderProbe(std::string p) : path_(std::move(p)) {}
  bool reports_flags() const override { return true; }
  uint32_t flags(const std::string& path) override { return path == path_ ? platform::kFlagDataless : 0; }

 private:
  std::string path_;
};
}  // namespace

TEST(CopyRun, CloudPlaceholdersAreNeverCopied) {
  BackupWorld w;
  auto cloud = w.source("cloud.mov", "not really here");
  auto deadlock = w.source("deadlock.mov", "read refused");
  PlaceholderProbe probe(cloud.source);
  // The probe is installed as a pointer to a local object. It is taken out again before the first
  // assertion, since a failing ASSERT returns at once and would leave the pointer dangling.
  platform::set_probe(&probe);
  FaultFs ff;
  // This file has no placeholder flag and is recognised only by the error of its read. It must end
  // in the same skipped list, with the same reason, as the flagged one.
  ff.fail(Op::Read, EDEADLK, "/Src/deadlock.mov");  // what a read of an online-only file gives
  ojson rep;
  {
    ScopedLandingFs use(ff);
    rep = w.copy({cloud, deadlock}, 1, true);
  }
  std::string e;
  auto r =
      invoke("restore_damaged_file", {{"source", cloud.source}, {"target", cloud.dest}, {"expectedChecksum", "00"}});
  platform::set_probe(nullptr);
  EXPECT_EQ(rep.at("skipped_placeholders"), 2) << rep.dump();
  for (const char* rel : {"cloud.mov", "deadlock.mov"}) {
    const ojson* s = find_rel(rep.at("skipped"), rel);
    ASSERT_TRUE(s) << rel;
    EXPECT_EQ(s->at("reason"), "A cloud placeholder. Its contents are not on this drive.");
  }
  EXPECT_TRUE(partials_below(w.dst()).empty());
  EXPECT_EQ(r.result.error(), "The copy is online-only. Download it first.");
}

namespace {
// The first node of a tree whose kind is `kind`, depth first.
const json* first_of_kind(const json& node, const std::string& kind) {
  // A node is tested before its children, so the root itself can match. The result points into the
  // given tree and is valid only as long as that tree is.
  if (node.value("kind", "") == kind) return &node;
  if (auto it = node.find("children"); it != node.end() && it->is_array())
    for (const auto& c : *it)
      if (auto f = first_of_kind(c, kind)) return f;
  return nullptr;
}
}  // namespace

// Names other systems write in other bytes reach the pages as text and come back to the same
// bytes in every command: the walk names them, the copy finds and lands them, the list check
// reads them on the backup and a restore puts the card's file back.
TEST(CopyRun, NamesInOtherBytesAreWalkedCopiedVerifiedAndRestoredByTheirText) {
  BackupWorld w;
  // E9 and E0 are accented letters in Latin-1, and FF and FE can't occur in UTF-8 at all. Neither
  // name is valid UTF-8, so JSON can't carry the raw bytes as they are.
  const std::string raw_dir = "D\xE9j\xE0", raw_file = "bad\xFF\xFE name.mov";
  const std::string bytes = random_bytes(70000, 53);
  write_file(w.src() + "/" + raw_dir + "/" + raw_file, bytes);

  auto walk = invoke("snapshot_and_hash", {{"path", w.src()}});
  ASSERT_TRUE(walk.result.ok()) << walk.result.error();
  const json& tree = walk.result->at("tree");
  const json* folder = nullptr;
  for (const auto& c : tree.at("children"))
    if (c.value("kind", "") == "directory") folder = &c;
  const json* file = folder ? first_of_kind(*folder, "file") : nullptr;
  ASSERT_TRUE(folder && file) << tree.dump();
  const std::string dir_text = folder->at("name"), file_text = file->at("name");
  EXPECT_EQ(dir_text, fc::name_text(raw_dir));
  EXPECT_EQ(file_text, fc::name_text(raw_file));
  // The replacement character would stand for any bad byte alike, and the way back to the original
  // bytes would be lost.
  EXPECT_EQ(file_text.find("\xEF\xBF\xBD"), std::string::npos);

  const std::string rel = dir_text + "/" + file_text;
  // From here on the commands get the text form of the names, as a page would send it. The checks
  // on disk use the raw bytes, which proves that the text was turned back.
  json items = json::array(
      {{{"source", w.src() + "/" + rel}, {"dest", w.dst() + "/" + rel}, {"rel", rel}, {"size", bytes.size()}}});
  auto copy =
      invoke("copy_backup_files", {{"items", items}, {"destRoot", w.dst()}, {"workers", 1}, {"readBack", true}});
  ASSERT_TRUE(copy.result.ok()) << copy.result.error();
  ASSERT_EQ(copy.result->at("copied").size(), 1u) << copy.result->dump();
  const json& copied = copy.result->at("copied")[0];
  EXPECT_EQ(copied.at("rel"), rel);
  EXPECT_EQ(copied.at("dest"), w.dst() + "/" + rel);
  const std::string sum = copied.at("checksum");
  EXPECT_EQ(sum, hex16(xxh64(bytes)));
  EXPECT_EQ(slurp(w.dst() + "/" + raw_dir + "/" + raw_file), bytes);

  auto check = invoke("verify_mhl", {{"mountPoint", w.dst()},
                                     {"baseDir", w.dst()},
                                     {"workers", 1},
                                     {"expected", json::array({{{"path", rel}, {"xxhash64", sum}}})}});
  ASSERT_TRUE(check.result.ok()) << check.result.error();
  EXPECT_EQ(check.result->at("ok"), 1) << check.result->dump();

  // Damages the card's file with other bytes of the same length, so its size gives nothing away.
  // The restore then runs the other way round: the backup is the source, and the checksum from the
  // copy run says what the content must be.
  write_file(w.src() + "/" + raw_dir + "/" + raw_file, random_bytes(70000, 54));
  auto restore = invoke("restore_damaged_file",
                        {{"source", w.dst() + "/" + rel}, {"target", w.src() + "/" + rel}, {"expectedChecksum", sum}});
  ASSERT_TRUE(restore.result.ok()) << restore.result.error();
  EXPECT_EQ(slurp(w.src() + "/" + raw_dir + "/" + raw_file), bytes);
}
