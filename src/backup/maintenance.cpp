// Maintenance of backup drives: repairing a damaged file from a good copy, re-arranging
// folders with a journal written first, listing those journals, and removing the leftovers of
// interrupted copies.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "commands/command.hpp"
#include "power/power.hpp"
#include "backup/backupcopy.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/snapshot.hpp"
#include "snapshots/rungen.hpp"

namespace fc::backupcopy {
namespace fs = std::filesystem;

namespace {

// Splits a file name at its last dot unless that dot is the first character.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  size_t d = name.rfind('.');
  if (d == std::string::npos || d == 0) return {name, ""};
  return {name.substr(0, d), name.substr(d)};
}

// Uses lstat, so a symlink occupies its name even when what it points at is gone.
bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The folder a restore target belongs to: its volume, or the home folder; canonical.
std::optional<std::string> target_area(const std::string& target) {
  std::string vols = dirs::volumes_root();
  if (starts_with_path(target, vols)) {
    // For a target such as /Volumes/A/b/c under a root of /Volumes, the relative path is A/b/c and
    // its first component names the volume. The volumes root itself yields "." and has no area.
    fs::path rel = fs::path(target).lexically_relative(vols);
    auto it = rel.begin();
    if (it == rel.end() || it->empty() || *it == ".") return std::nullopt;
    std::error_code ec;
    fs::path canon = fs::canonical(fs::path(vols) / *it, ec);
    if (ec) return std::nullopt;
    return canon.string();
  }
  if (auto home = dirs::home_dir(); home && starts_with_path(target, *home)) {
    std::error_code ec;
    fs::path canon = fs::canonical(*home, ec);
    if (ec) return std::nullopt;
    return canon.string();
  }
  return std::nullopt;
}

// Undoes the claim on whichever path the function returns. It takes nothing itself, so construct
// it only after claim_copy_gen has succeeded and the power assertion has begun; built earlier, a
// refused run would release a slot held by another.
struct CopyClaim {
  ~CopyClaim() {
    power::power_assert_end();
    snapshot::release_copy_gen();
    snapshot::MY_GEN = 0;
  }
};

}  // namespace

// Picks the name under which the damaged file is kept: clip.mov becomes clip.damaged.mov, then
// clip.damaged-2.mov, and so on up to 99999. A name such as .profile has no extension here and
// becomes .profile.damaged. If the numbers run out, the first name is returned although it is
// taken.
std::string damaged_aside_path(const std::string& target) {
  fs::path folder = fs::path(target).parent_path();
  auto [stem, ext] = split_ext(file_name_of(target));
  std::string first = (folder / (stem + ".damaged" + ext)).string();
  if (!exists_nofollow(first)) return first;
  for (int n = 2; n <= 99999; ++n) {
    std::string name = stem;
    name += ".damaged-";
    name += std::to_string(n);
    name += ext;
    std::string p = (folder / name).string();
    if (!exists_nofollow(p)) return p;
  }
  return first;
}

// Keeps earlier journals by numbering the new one: plan.json, then plan-2.json, then plan-3.json.
// A lookup that ends in an error counts as taken. If nothing up to 9999 is free the plain name
// comes back, and the exclusive create in reorganise has to decide.
std::string unused_journal_path(const std::string& folder, const std::string& name) {
  fs::path plain = fs::path(folder) / name;
  std::error_code ec;
  if (!fs::exists(plain, ec) && !ec) return plain.string();
  std::string stem, ext;
  size_t d = name.rfind('.');
  // Unlike split_ext, a leading dot does start the extension here, so a second .json becomes
  // -2.json and still passes the extension filter in journals_cmd.
  if (d == std::string::npos) stem = name;
  else {
    stem = name.substr(0, d);
    ext = name.substr(d);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string name = stem;
    name += '-';
    name += std::to_string(n);
    name += ext;
    fs::path p = fs::path(folder) / name;
    if (!fs::exists(p, ec) && !ec) return p.string();
  }
  return plain.string();
}

namespace {

// Works in two halves: a partial copy is written, flushed, read back and checked against the
// expected checksum, and only then given the target's name. Keep any new check that can refuse
// before the landing step, because after it the old file has already been set aside.
Result<ojson> restore(const std::string& source, const std::string& target, const std::string& expected_raw) {
  if (source.empty() || source[0] != '/' || target.empty() || target[0] != '/' ||
      pathpolicy::has_parent_component(source) || pathpolicy::has_parent_component(target))
    return err("Refusing that path.");
  FC_TRY(pathpolicy::assert_allowed(target, true));
  FC_TRY(pathpolicy::assert_allowed(source, true));
  // The write must stay on the target's own drive (or in the home folder it names): a link
  // among the target's folders must not lead it elsewhere.
  auto area = target_area(target);
  if (!area || !resolves_inside(*area, target)) return err("Refusing that path: it leads outside its drive.");

  uint64_t gen = snapshot::next_gen();
  // Set before the claim, so the refusal below must reset it by hand; CopyClaim does not exist yet
  // at that point.
  snapshot::MY_GEN = gen;
  if (!snapshot::claim_copy_gen(gen)) {
    snapshot::MY_GEN = 0;
    return err("A copy is running. Try again when it finishes.");
  }
  power::power_assert_begin();
  CopyClaim claim;

  // Surrounding white space is trimmed, so " AB12\n" becomes "AB12". Case is left alone until the
  // comparison, which lowers it.
  std::string expected = expected_raw;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!expected.empty() && ws(expected.back())) expected.pop_back();
  size_t lead = 0;
  while (lead < expected.size() && ws(expected[lead])) ++lead;
  expected = expected.substr(lead);
  // Without a checksum there is nothing to prove the copy good, so blank input is refused before
  // anything is written.
  if (expected.empty()) return err("No last good checksum to verify against.");

  // From here on fs means this file-system object and hides the std::filesystem alias of the same
  // name.
  auto& fs = platform::landing_fs();
  struct stat sst {};
  // stat follows a link at the source, whereas the target is examined with lstat further down, so
  // a link standing at the target is refused instead of being written through.
  if (int e = fs.stat(source, sst)) return err("Couldn't read the copy: " + sys_text(e));
  if (!S_ISREG(sst.st_mode)) return err("The copy is not a file.");
  if (snapshot::is_dataless(source)) return err("The copy is online-only. Download it first.");

  std::string name = file_name_of(target);
  struct stat tst {};
  bool replace = false;
  // An lstat error of whatever kind counts as "nothing there". That is tolerable because the
  // landing for this case is a rename that refuses an occupied name.
  if (fs.lstat(target, tst) == 0) {
    if (!S_ISREG(tst.st_mode)) return err(name + " is not a file.");
    replace = true;
  }

  CopyItem item;
  item.source = source;
  item.dest = target;
  item.rel = name;
  item.size = static_cast<uint64_t>(sst.st_size);
  item.checksum = expected;
  RunCtx ctx(fs, *area);
  ctx.root_dev.reset();
  {
    auto t = platform::fs_type_at(parent_of(target));
    // A file system whose type can't be determined is treated like a native one.
    ctx.tag_all = !t || dest_fs_of(*t) == DestFsKind::native;
  }
  Progress prog(false, 1, item.size, true);
  Timings timings;
  platform::AlignedBuffer buf;
  // The lambda limits the life of the read-ahead to the write; it is gone before the partial is
  // read back.
  WriteResult wr = [&] {
    ReadAhead reader(fs);
    return write_partial(item, 0, prog, timings, ctx, reader);
  }();
  // The order matters: written may be dereferenced only after cancellation and error have been
  // ruled out.
  if (wr.cancelled()) return err("Stopped. Nothing was changed.");
  if (wr.error) return err(wr.error->message());
  Written& w = *wr.written;

  {
    // The data is flushed before the partial takes the target's name, so that a power cut after
    // the rename doesn't leave that name on unwritten contents. The flush also precedes the
    // read-back below.
    int fd = -1;
    int e = fs.open_read(w.partial, fd);
    if (e == 0) {
      e = fs.full_fsync(fd, w.partial);
      fs.close(fd);
    }
    if (e) return err("Couldn't flush " + name + ": " + sys_text(e));
  }
  HashResult h = hash_file_uncached(fs, w.partial, prog, name, buf);
  if (h.error) return err(h.error->message());
  // No error and no checksum means the hashing was stopped.
  if (!h.checksum) return err("Stopped. Nothing was changed.");
  // Two links of one chain: what the drive gives back equals what was written, and what was
  // written equals the last good checksum. Only the expected value is lowered, so "AB12" matches a
  // written "ab12".
  bool match = *h.checksum == w.checksum && ascii_lower(expected) == w.checksum;
  if (!match) return err("The copy of " + name + " did not match the last good checksum. Nothing was changed.");

  std::optional<std::string> aside;
  if (replace) {
    // Chosen as late as possible, since the name is only known to be free at the moment of the
    // lookup.
    aside = damaged_aside_path(target);
    if (auto e = land_replacing(fs, w.partial, target, *aside, name, w.guard)) {
      if (e->kind == FileErr::Kind::placeholder) return err(kPlaceholderSentence);
      return err(e->message());
    }
  } else {
    // Three outcomes: an error, a false value when something has appeared at the target since the
    // lstat above, or success.
    auto r = rename_no_replace(fs, w.partial, target);
    if (!r.ok()) return err("Couldn't finish " + name + ": " + r.error());
    if (!*r) return err("Something else is now at " + name + ".");
    // Disarmed only after the rename, when the partial's path no longer belongs to this run. In
    // the replacing branch the guard is handed to land_replacing instead.
    w.guard.disarm();
  }
  // The file is already in place and verified; nothing from here on turns the restore into a
  // failure result.
  untag_landed(fs, target);
  carry_metadata(fs, source, target, w.src_mtime);

  ojson out;
  out["restored"] = target;
  out["damaged_kept_at"] = opt(aside);
  out["checksum"] = w.checksum;
  out["bytes"] = w.bytes;
  return out;
}

app::CommandResult restore_cmd(const app::Call& c) {
  auto source = c.arg<std::string>("source");
  auto target = c.arg<std::string>("target");
  auto expected = c.arg<std::string>("expectedChecksum");
  auto r = restore(source, target, expected);
  if (!r.ok()) return err(r.error());
  return json(*r);
}

struct MoveItem {
  std::string from, to;
};
void from_json(const json& j, MoveItem& m) {
  // at() throws on a missing key, so a move lacking either path isn't taken as one with an empty
  // path.
  j.at("from").get_to(m.from);
  j.at("to").get_to(m.to);
}

// Runs in a fixed order: claim the slot, check the whole plan, write the journal, then move. One
// bad entry therefore rejects the plan before a folder has moved, whereas a failure during the
// moves is recorded and the rest continue.
Result<ojson> reorganise(const std::string& root, const std::vector<MoveItem>& moves, const std::string& journal,
                         const std::string& journal_name) {
  // The re-arrangement holds the one-copy slot for its whole run, as a copy does: copies,
  // restores and leftover removal are refused meanwhile, the volume watch holds its changes,
  // and cancel_backup_copy stops it between two moves.
  uint64_t gen = snapshot::next_gen();
  if (!snapshot::claim_copy_gen(gen)) return err("A copy is running. Folders can be re-arranged once it finishes.");
  // Set only after the claim succeeded, so the refusal above has nothing to reset.
  snapshot::MY_GEN = gen;
  power::power_assert_begin();
  CopyClaim claim;
  FC_TRY(pathpolicy::assert_writable_dir(root));
  FC_TRY(refuse_network(root));
  // The name must be a single path component, otherwise the journal could land outside its own
  // folder.
  if (journal_name.empty() || journal_name == "." || journal_name == ".." ||
      journal_name.find('/') != std::string::npos || journal_name.find('\0') != std::string::npos)
    return err("That plan has a bad name.");
  auto& fs = platform::landing_fs();
  std::string canon;
  if (int e = fs.realpath(root, canon)) return err("Can't resolve " + root + ": " + sys_text(e));
  for (const auto& m : moves) {
    FC_TRY(pathpolicy::assert_allowed(m.from, true));
    FC_TRY(pathpolicy::assert_allowed(m.to, true));
    // Both ends are tested twice: by their text against the root as given, and resolved against
    // the canonical root. With root /Volumes/A, a path /Volumes/A/link/x passes the first test,
    // but fails the second if link leads to another drive.
    if (!starts_with_path(m.from, root) || !starts_with_path(m.to, root) || !resolves_inside(canon, m.from) ||
        !resolves_inside(canon, m.to))
      return err("That plan moves something outside the copy.");
  }

  // journals_cmd builds the same folder name separately; change both together or the journals will
  // no longer be listed.
  std::string folder = (fs::path(root) / ".fennelcrag-reorganise").string();
  std::string jpath;
  {
    if (int e = fs.mkdirs(folder)) return err("Couldn't write the plan: " + sys_text(e));
    jpath = unused_journal_path(folder, journal_name);
    int fd = -1;
    // The exclusive create settles the gap between looking for an unused name and taking it.
    if (int e = fs.create_excl(jpath, 0666, fd)) return err("Couldn't write the plan: " + sys_text(e));
    int e = fs.write_all(fd, journal.data(), journal.size());
    if (!e) e = fs.full_fsync(fd, jpath);
    // The close runs even after a failed write, and its error is reported only if nothing failed
    // earlier, so the first cause is the one shown.
    int ce = fs.close(fd);
    if (!e) e = ce;
    if (e) {
      fs.unlink(jpath);  // ours, created just now: a torn plan must not be offered for undoing
      return err("Couldn't write the plan: " + sys_text(e));
    }
    // The folder is synced too, so that the journal's name as well as its contents is on the drive
    // before the first move.
    sync_dir(folder);
  }

  uint64_t moved = 0;
  std::vector<SkippedFile> blocked, failed;
  Progress prog(true, moves.size(), 0, false);
  bool cancelled = false;
  for (size_t i = 0; i < moves.size(); ++i) {
    // Moves already made stay in place when the run is cancelled; the journal remains and its path
    // is returned.
    if (snapshot::is_cancelled(gen)) {
      cancelled = true;
      break;
    }
    const auto& m = moves[i];
    struct stat st {};
    // A source that can't be found is passed over without a record, so moved, blocked and failed
    // may add up to less than the plan's size.
    if (fs.stat(m.from, st) != 0) continue;
    fs::path parent = fs::path(m.to).parent_path();
    if (!parent.empty()) {
      if (int e = fs.mkdirs(parent.string())) {
        failed.push_back({m.from, sys_text(e)});
        continue;
      }
      // Resolved again although the plan was checked at the start: the parent may have been
      // created only now, and earlier moves may have changed where the path leads.
      std::string pc;
      if (int e = fs.realpath(parent.string(), pc)) {
        failed.push_back({m.from, sys_text(e)});
        continue;
      }
      if (!starts_with_path(pc, canon)) {
        failed.push_back({m.from, "That destination is outside the backup."});
        continue;
      }
    }
    auto r = rename_no_replace(fs, m.from, m.to);
    if (!r.ok()) {
      failed.push_back({m.from, r.error()});
    } else if (!*r) {
      blocked.push_back({m.from, "Something is already there. Left alone."});
    } else {
      ++moved;
      // Reports the position in the plan, not the number moved: if the first of three sources is
      // missing, the second one's success shows 2 while moved is 1.
      prog.files_done.store(i + 1);
      prog.send(m.to, "reorganise");
    }
  }
  auto list = [](const std::vector<SkippedFile>& v) {
    ojson a = ojson::array();
    for (const auto& s : v) a.push_back(json(s));
    return a;
  };
  ojson out;
  out["moved"] = moved;
  out["blocked"] = list(blocked);
  out["failed"] = list(failed);
  out["journal"] = jpath;
  out["cancelled"] = cancelled;
  return out;
}

app::CommandResult reorganise_cmd(const app::Call& c) {
  auto root = c.arg<std::string>("destRoot");
  auto moves = c.arg<std::vector<MoveItem>>("moves");
  auto journal = c.arg<std::string>("journal");
  auto name = c.arg<std::string>("journalName");
  auto r = reorganise(root, moves, journal, name);
  if (!r.ok()) return err(r.error());
  return json(*r);
}

app::CommandResult journals_cmd(const app::Call& c) {
  auto root = c.arg<std::string>("destRoot");
  FC_TRY(pathpolicy::assert_writable_dir(root));
  fs::path folder = fs::path(root) / ".fennelcrag-reorganise";
  struct Entry {
    struct timespec mtime;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that can't be opened, for instance because nothing was ever re-arranged here, gives
  // an empty list and not an error.
  if (ec) return json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Files of 64 MiB (67108864 bytes) or more are left out, since the contents are later read
    // whole into memory.
    if (static_cast<uint64_t>(st.st_size) >= 67108864ull) continue;
    if (p.extension() != ".json") continue;
    entries.push_back({st.st_mtim, p});
  }
  // Oldest first, comparing seconds, then nanoseconds; the path breaks ties so that the order is
  // repeatable.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  // Keeps the newest 20: of 23 entries the first three are dropped.
  if (entries.size() > 20) entries.erase(entries.begin(), entries.end() - 20);
  json out = json::array();
  for (const auto& e : entries) {
    auto text = read_file(e.path);
    // Text that isn't valid UTF-8 can't be carried in a JSON string. This skip comes after the cut
    // to 20, so fewer than 20 may be returned even when older journals exist.
    if (!text.ok() || !valid_utf8(*text)) continue;
    json j;
    j["name"] = e.path.filename().string();
    j["contents"] = *text;
    out.push_back(std::move(j));
  }
  return out;
}

// Handles each path on its own: a refusal or error is added to failed with its reason and the loop
// goes on. The suffix test comes first, so a path with another ending is rejected before the disk
// is touched.
app::CommandResult leftovers_cmd(const app::Call& c) {
  auto paths = c.arg<std::vector<std::string>>("paths");
  if (snapshot::COPY_GEN.load() != 0) return err("A copy is running. Leftovers can be removed once it finishes.");
  uint64_t removed = 0, freed = 0;
  std::vector<SkippedFile> failed;
  auto ends = [](const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  for (const auto& p : paths) {
    if (!ends(p, ".fcpartial") && !ends(p, ".unverified")) {
      failed.push_back({p, "Not a leftover of ours."});
      continue;
    }
    if (auto s = pathpolicy::assert_allowed(p, true); !s.ok()) {
      failed.push_back({p, s.error()});
      continue;
    }
    struct stat st {};
    // lstat examines the name itself, so a link with a fitting suffix is reported as not regular
    // and left in place.
    if (::lstat(p.c_str(), &st) != 0) {
      failed.push_back({p, sys_text(errno)});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      failed.push_back({p, "Not a regular file."});
      continue;
    }
    if (::unlink(p.c_str()) != 0) {
      failed.push_back({p, sys_text(errno)});
      continue;
    }
    ++removed;
    // Uses the size read before the unlink, when there was still a file to ask about.
    freed += static_cast<uint64_t>(st.st_size);
  }
  ojson out;
  out["removed"] = removed;
  out["bytes_freed"] = freed;
  ojson f = ojson::array();
  for (const auto& s : failed) f.push_back(json(s));
  out["failed"] = std::move(f);
  return json(out);
}

}  // namespace

FC_COMMANDS({{"restore_damaged_file", restore_cmd, app::kBackground},
             {"reorganise_copy", reorganise_cmd, app::kBackground},
             {"read_reorganise_journals", journals_cmd, app::kBackground},
             {"remove_copy_leftovers", leftovers_cmd, app::kBackground}});

}  // namespace fc::backupcopy
