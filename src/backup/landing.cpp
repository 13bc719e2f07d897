// Writing one file into its unfinished copy, reading it back from the medium, and landing it
// under its destination name (never overwriting), a replacing name pair, or ".unverified".
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "backup/backupcopy.hpp"
#include "common/hash.hpp"
#include "snapshots/rungen.hpp"

namespace fc::backupcopy {
namespace fs = std::filesystem;
using platform::LandingFs;

namespace {

constexpr size_t kChunk = 4194304;
// Chunks a source is read ahead of its writer: 32 MiB, one writeback step.
constexpr size_t kAheadChunks = 8;
// The written bytes of a copy start towards the disk every 32 MiB (and at its end), so its flush
// finds most of them written and the disk works while the source is read.
constexpr uint64_t kWritebackStep = 33554432;

// A descriptor closed through the layer when it goes out of scope.
struct Fd {
  LandingFs& fs;
  int fd = -1;
  ~Fd() { reset(); }
  int reset() {
    int rc = 0;
    if (fd >= 0) rc = fs.close(fd);
    fd = -1;
    return rc;
  }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// Size and mtime must match before and after, and the bytes copied must equal the size. A file
// that grew from 100 to 120 bytes fails on the size; one rewritten at the same length shows only
// in its mtime, compared to the nanosecond.
bool changed_while_copying(const struct stat& before, const struct stat& after, uint64_t bytes) {
  if (before.st_size != after.st_size) return true;
  if (static_cast<uint64_t>(after.st_size) != bytes) return true;
  return !same_mtime(before, after);
}

std::optional<FileId> file_id(LandingFs& fs, const std::string& path) {
  struct stat st {};
  if (fs.lstat(path, st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// One thread serves file after file, sleeping between end() and the next begin(). The buffers are
// grown before it starts, as it reads into them without the lock.
ReadAhead::ReadAhead(LandingFs& fs) : fs_(fs), bufs_(kAheadChunks), slots_(kAheadChunks) {
  for (auto& b : bufs_) b.grow(kChunk);
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// fd and read_ns must stay valid until end() returns, since the thread uses both. The previous
// file must have been ended first, or its last read could land in the reset slots.
void ReadAhead::begin(int fd, std::atomic<uint64_t>& read_ns) {
  {
    std::lock_guard lk(mu_);
    fd_ = fd;
    read_ns_ = &read_ns;
    filled_ = taken_ = 0;
    holding_ = at_end_ = false;
    active_ = true;
  }
  cv_.notify_all();
}

// The chunk handed out points into a buffer and holds until the following next() or end(). After a
// chunk with an error or size 0 this must not be called again for that file: the thread has
// stopped reading and the wait would not end.
ReadAhead::Chunk ReadAhead::next() {
  std::unique_lock lk(mu_);
  // Only now is the caller done with the previous chunk, so only now is its slot given back for
  // reading.
  if (holding_) {
    ++taken_;
    holding_ = false;
    cv_.notify_all();
  }
  cv_.wait(lk, [&] { return filled_ > taken_; });
  holding_ = true;
  return slots_[taken_ % kAheadChunks];
}

void ReadAhead::end() {
  std::unique_lock lk(mu_);
  // Clearing active_ first stops new reads; the wait then lets a read in progress finish. After
  // that the caller can close the descriptor.
  active_ = false;
  cv_.wait(lk, [&] { return !busy_; });
  fd_ = -1;
  filled_ = taken_ = 0;
  holding_ = false;
}

void ReadAhead::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // A chunk the caller still holds is not yet counted in taken_, so its slot stays off limits.
    // With 8 filled and none taken the thread sleeps; once one is taken, the ninth chunk goes into
    // slot 0.
    cv_.wait(lk, [&] { return quit_ || (active_ && !at_end_ && filled_ - taken_ < kAheadChunks); });
    if (quit_) return;
    size_t slot = filled_ % kAheadChunks;
    int fd = fd_;
    std::atomic<uint64_t>& acc = *read_ns_;
    busy_ = true;
    // The read runs without the lock, so next() can hand out finished chunks meanwhile. What it
    // needs was copied above, and busy_ makes end() wait for it.
    lk.unlock();
    size_t got = 0;
    int e = timed(acc, [&] { return fs_.read(fd, bufs_[slot].data(), kChunk, got); });
    lk.lock();
    busy_ = false;
    // A read that finishes after end() cleared active_ is dropped. An error or a read of 0 bytes
    // is queued as the last chunk, so the writer meets it after the data that came before.
    if (active_) {
      slots_[slot] = Chunk{bufs_[slot].data(), e ? 0 : got, e};
      ++filled_;
      if (e || got == 0) at_end_ = true;
    }
    cv_.notify_all();
  }
}

// Sets written on success and error on failure; with neither set the run was cancelled. The
// checksum is taken from the same chunks that are written, so it stands for the source when the
// copy is read back.
WriteResult write_partial(const CopyItem& item, size_t index, Progress& prog, Timings& t, RunCtx& ctx,
                          ReadAhead& reader) {
  LandingFs& fs = ctx.fs;
  const std::string& rel = item.rel;
  WriteResult out;
  auto fail = [&](FileErr e) {
    out.error = std::move(e);
    return std::move(out);
  };
  std::string partial = partial_path_for(item.dest);
  if (auto e = ctx.check_root(rel)) return fail(*e);

  Fd src{fs};
  struct stat before {};
  {
    StepTimer st{t.open};
    if (int e = fs.open_read(item.source, src.fd))
      return fail(io_err(e, "Couldn't read " + rel + ": " + sys_text(e), true));
    if (int e = fs.fstat(src.fd, before)) return fail(io_err(e, "Couldn't read " + rel + ": " + sys_text(e), true));
    if (auto e = ctx.ensure_dir(parent_of(item.dest))) return fail(*e);
    struct stat pst {};
    // A regular file under the partial name is taken as a leftover and deleted; a folder, a link
    // or anything else is refused. lstat keeps a link from being judged by its target.
    int le = fs.lstat(partial, pst);
    if (le == 0) {
      if (!S_ISREG(pst.st_mode))
        return fail(io_err(
            0, "Couldn't start writing " + rel + ": something that is not one of our unfinished copies is in the way",
            false));
      if (int e = fs.unlink(partial))
        return fail(io_err(e, "Couldn't start writing " + rel + ": " + sys_text(e), false));
    } else if (le != ENOENT) {
      return fail(io_err(le, "Couldn't start writing " + rel + ": " + sys_text(le), false));
    }
  }
  Fd dst{fs};
  {
    StepTimer st{t.open};
    if (int e = fs.create_excl(partial, 0666, dst.fd))
      return fail(io_err(e, "Couldn't start writing " + rel + ": " + sys_text(e), false));
  }
  // Armed only once the file has been created here, so a failed creation doesn't delete what holds
  // the name.
  PartialGuard guard(&fs, partial);
  if (ctx.tag_all || item.size >= kBigFile) fs.set_xattr(dst.fd, partial_attr(), file_name_of(item.dest));

  Xxh64Stream hash;
  uint64_t total = 0;
  uint64_t queued = 0;  // bytes whose writing to the disk has been started
  // bytes_done lives in prog, beyond this one file, so a file that fails or is cancelled takes
  // back what it added.
  auto undo = [&] { prog.bytes_done.fetch_sub(total); };
  // The reader lets go of the source before it is closed, whichever way this ends.
  struct Reading {
    ReadAhead& r;
    ~Reading() { r.end(); }
  } reading{reader};
  reader.begin(src.fd, t.read);
  for (;;) {
    if (snapshot::cancelled()) {
      dst.reset();
      undo();
      return out;  // cancelled; the guard deletes the unfinished copy
    }
    ReadAhead::Chunk c = reader.next();
    if (c.error) {
      undo();
      return fail(io_err(c.error, "Couldn't read " + rel + ": " + sys_text(c.error), true));
    }
    size_t got = c.size;
    if (got == 0) break;
    int we = timed(t.write, [&] { return fs.write_all(dst.fd, c.data, got); });
    if (we) {
      undo();
      return fail(io_err(we, "Couldn't write " + rel + ": " + sys_text(we), false));
    }
    timed(t.hash, [&] { hash.update(c.data, got); });
    prog.bytes_done.fetch_add(got);
    total += got;
    // With full 4 MiB chunks this fires on each eighth: a 100 MiB file starts writeback at 32, 64
    // and 96 MiB, and the last 4 MiB follow after the loop.
    if (total - queued >= kWritebackStep) {
      fs.start_writeback(dst.fd, queued, total - queued);
      queued = total;
    }
    timed(t.emit, [&] { prog.send_limited(rel, "copy"); });
  }
  if (total > queued) fs.start_writeback(dst.fd, queued, total - queued);
  struct stat after {};
  if (int e = fs.fstat(src.fd, after)) {
    undo();
    return fail(io_err(e, "Couldn't read " + rel + ": " + sys_text(e), true));
  }
  if (changed_while_copying(before, after, total)) {
    undo();
    return fail(FileErr::plain(rel + " changed while it was being copied. Copy it again once it is finished."));
  }
  bool big = item.size >= kBigFile;
  // A failing close can be the first report of a lost write (network and FUSE volumes).
  if (int e = dst.reset()) {
    undo();
    return fail(io_err(e, "Couldn't write " + rel + ": " + sys_text(e), false));
  }
  prog.files_written.fetch_add(1);
  timed(t.emit, [&] { prog.send_limited(rel, "copy"); });

  Written w;
  w.partial = partial;
  w.checksum = hex16(hash.digest());
  // The duty to delete the unfinished copy moves along with w, until a landing disarms the guard.
  w.guard = std::move(guard);
  w.src_mtime = before.st_mtim;
  w.index = index;
  w.bytes = total;
  w.big = big;
  out.written = std::move(w);
  return out;
}

// As in write_partial, a cancelled run leaves both checksum and error unset. bytes_verified then
// gives back what this file added, as it does on a read error.
HashResult hash_file_uncached(LandingFs& fs, const std::string& path, Progress& prog, const std::string& current,
                              platform::AlignedBuffer& buf) {
  HashResult out;
  platform::ReadBackFile f;
  if (int e = fs.open_read_back(path, f)) {
    out.error = io_err(e, "Couldn't read back " + current + ": " + sys_text(e), false);
    return out;
  }
  Fd holder{fs, f.fd};
  buf.grow(kChunk);
  Xxh64Stream hash;
  uint64_t counted = 0;
  for (;;) {
    if (snapshot::cancelled()) {
      prog.bytes_verified.fetch_sub(counted);
      return out;
    }
    size_t got = 0;
    if (int e = fs.read_back(f, buf.data(), buf.size(), got)) {
      prog.bytes_verified.fetch_sub(counted);
      out.error = io_err(e, "Couldn't read back " + current + ": " + sys_text(e), false);
      return out;
    }
    holder.fd = f.fd;
    if (got == 0) {
      prog.send_limited(current, "verify");
      out.checksum = hex16(hash.digest());
      return out;
    }
    hash.update(buf.data(), got);
    prog.bytes_verified.fetch_add(got);
    counted += got;
    prog.send_limited(current, "verify");
  }
}

Result<bool> rename_no_replace(LandingFs& fs, const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return err("Bad path.");
  int e = fs.rename_noreplace(from, to);
  if (e == 0) return true;
  if (e == EEXIST || e == ENOTEMPTY) return false;
  if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
    // No exclusive rename on this volume. Where hard links work, a link is the exclusive
    // step (it fails when the name is taken); elsewhere test, then rename.
    int le = fs.link(from, to);
    if (le == 0) {
      fs.unlink(from);
      return true;
    }
    if (le == EEXIST) return false;
    struct stat st {};
    if (fs.stat(to, st) == 0 || fs.lstat(to, st) == 0) return false;
    int re = fs.rename_plain(from, to);
    if (re == 0) return true;
    return err(sys_text(re));
  }
  return err(sys_text(e));
}

// For volumes without hard links or an exchanging rename. dest is absent between the two renames,
// so when the second fails the older version is put back, and the message says where it lies if
// that fails too.
std::optional<FileErr> land_two_step(LandingFs& fs, const std::string& partial, const std::string& dest,
                                     const std::string& superseded, const std::string& rel, PartialGuard& guard) {
  auto moved = rename_no_replace(fs, dest, superseded);
  if (!moved.ok()) return FileErr::plain("Couldn't set aside the older " + rel + ": " + moved.error());
  if (!*moved) return FileErr::plain(rel + ": something is already at the superseded path.");
  auto landed = rename_no_replace(fs, partial, dest);
  if (landed.ok() && *landed) {
    guard.disarm();
    return std::nullopt;
  }
  if (landed.ok())
    return FileErr::plain(rel + " already exists at the destination. The older version is at " + superseded + ".");
  auto back = rename_no_replace(fs, superseded, dest);
  std::string note = back.ok() && *back ? "" : " The older version is at " + superseded + ".";
  return FileErr::plain("Couldn't finish " + rel + ": " + landed.error() + "." + note);
}

// The older version gets a second name at superseded, the new copy is swapped in, and the partial
// name, which then holds the older version, is deleted. The swap leaves no moment without a file
// at dest, which land_two_step can't offer.
std::optional<FileErr> land_replacing(LandingFs& fs, const std::string& partial, const std::string& dest,
                                      const std::string& superseded, const std::string& rel, PartialGuard& guard) {
  if (has_nul(dest) || has_nul(superseded) || has_nul(partial)) return FileErr::plain("Bad path.");
  int le = fs.link(dest, superseded);
  if (le == EPERM || le == EXDEV || le == EMLINK || le == ENOTSUP || le == EOPNOTSUPP || le == ENOSYS)
    return land_two_step(fs, partial, dest, superseded, rel, guard);
  if (le == EEXIST) return FileErr::plain(rel + ": something is already at the superseded path.");
  if (le) return io_err(le, "Couldn't set aside the older " + rel + ": " + sys_text(le), false);
  auto id = file_id(fs, superseded);
  int se = fs.rename_exchange(partial, dest);
  if (se) {
    // Removes the second name only while dest is still that same file, so the older version keeps
    // a name. It also frees superseded, which land_two_step needs empty.
    if (id && file_id(fs, dest) == id) fs.unlink(superseded);
    if (se == EINVAL || se == ENOTSUP || se == EOPNOTSUPP || se == ENOSYS)
      return land_two_step(fs, partial, dest, superseded, rel, guard);
    return io_err(se, "Couldn't finish " + rel + ": " + sys_text(se) + ".", false);
  }
  // The same file at partial and superseded proves that the swap brought out the version that was
  // linked, so deleting the partial name loses nothing.
  if (id && file_id(fs, partial) == id) {
    guard.disarm();
    fs.unlink(partial);  // only a second name of the older version now
    return std::nullopt;
  }
  // The backup file changed between the link and the swap: put things back.
  if (fs.rename_exchange(partial, dest) == 0)
    return FileErr::plain(
        rel + " changed on the backup while it was being replaced. Left as it is; the older version is also at " +
        superseded + ".");
  // partial now holds a file that was put at dest in the meantime; an armed guard would delete it.
  guard.disarm();
  return FileErr::plain(rel + " changed on the backup while it was being replaced. The file that was there is at " +
                        partial + "; the older version is at " + superseded + ".");
}

void untag_landed(LandingFs& fs, const std::string& path) { fs.remove_xattr(path, partial_attr()); }

bool carry_metadata(LandingFs& fs, const std::string& source, const std::string& landed,
                    const std::optional<struct timespec>& src_mtime) {
  // The marker is never carried over, so a landed copy stays untagged even when its source
  // is itself an unfinished copy somewhere.
  bool ok = fs.copy_metadata(source, landed, partial_attr()) == 0;
  // The time recorded at the copy is preferred: a source edited since then would otherwise give
  // the backup a time newer than its bytes.
  std::optional<struct timespec> mt = src_mtime;
  if (!mt) {
    struct stat st {};
    if (fs.stat(source, st) == 0) mt = st.st_mtim;
  }
  if (mt) fs.set_mtime(landed, *mt);
  return ok;
}

// None when the probe couldn't be created or its time not set or read, so unknown stays apart from
// a plain no. The process id and counter keep probes of parallel calls from sharing a name.
std::optional<bool> keeps_times(LandingFs& fs, const std::string& dir) {
  static std::atomic<uint64_t> n{0};
  std::string probe =
      dir + "/.fennelcrag-times-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".fcpartial";
  int fd = -1;
  if (fs.create_excl(probe, 0600, fd) != 0) return std::nullopt;
  fs.close(fd);
  // A time long past can't be mistaken for the moment of writing on a volume that ignores the
  // call.
  const struct timespec past { 1000000000, 0 };  // 2001-09-09
  std::optional<bool> kept;
  struct stat st {};
  if (fs.set_mtime(probe, past) == 0 && fs.lstat(probe, st) == 0) {
    auto got = to_ms(st.st_mtim);
    kept = got && std::llabs(*got - *to_ms(past)) < kTimeSlackMs;
  }
  fs.unlink(probe);
  return kept;
}

namespace {

Landed after_landing(LandingFs& fs, Written& w, const CopyItem& item, const std::string& landed, Timings& t,
                     bool read_dest_mtime) {
  Landed l;
  l.path = landed;
  untag_landed(fs, landed);
  l.metadata_ok = timed(t.metadata, [&] { return carry_metadata(fs, item.source, landed, w.src_mtime); });
  if (w.src_mtime) l.src_mtime_ms = to_ms(*w.src_mtime);
  // Some file systems take the time without keeping it (the copy keeps the time of its
  // writing): the time is read back, not trusted.
  struct stat st {};
  if (fs.lstat(landed, st) == 0) {
    auto got = to_ms(st.st_mtim);
    if (read_dest_mtime) l.dest_mtime_ms = got;
    // time_kept goes false only when both times are known and lie kTimeSlackMs or more apart; an
    // unknown time leaves it alone. read_dest_mtime governs just whether the time is reported.
    if (l.src_mtime_ms && got && std::llabs(*got - *l.src_mtime_ms) >= kTimeSlackMs) l.time_kept = false;
  }
  return l;
}

}  // namespace

// A taken name is an error here, and the guard stays armed, so the unfinished copy goes away with
// w.
Result<Landed> land_plain(LandingFs& fs, Written& w, const CopyItem& item, Timings& t) {
  auto r = timed(t.rename, [&] { return rename_no_replace(fs, w.partial, item.dest); });
  if (!r.ok()) return err("Couldn't finish " + item.rel + ": " + r.error() + ".");
  if (!*r) return err(item.rel + " already exists at the destination.");
  w.guard.disarm();
  return after_landing(fs, w, item, item.dest, t, true);
}

Result<Landed> land_replacing_item(LandingFs& fs, Written& w, const CopyItem& item, Timings& t, RunCtx& ctx) {
  struct stat st {};
  // If the older file has gone since, there is nothing to set aside and a plain landing is enough.
  if (fs.lstat(item.dest, st) != 0) return land_plain(fs, w, item, t);
  if (!item.superseded_to || item.superseded_to->empty())
    return err(item.rel + ": nowhere to put the version being replaced.");
  const std::string& sup = *item.superseded_to;
  if (fs.lstat(sup, st) == 0) return err(item.rel + ": something is already at the superseded path.");
  if (auto e = ctx.ensure_dir(parent_of(sup))) return err(e->message());
  auto e = timed(t.rename, [&] { return land_replacing(fs, w.partial, item.dest, sup, item.rel, w.guard); });
  if (e) return err(e->message());
  Landed l = after_landing(fs, w, item, item.dest, t, true);
  l.superseded = sup;
  return l;
}

// 11 is the length of ".unverified", and the result stays within 255 bytes. "a.txt" gives
// "a.txt.unverified" for k 1 and "a.txt-2.unverified" for k 2. A 245-byte name is cut to at most
// 235 bytes, then "~", 8 hex digits and the ending make up to 255.
std::string unverified_name(const std::string& name, int k) {
  std::string suffix = k == 1 ? "" : "-" + std::to_string(k);
  if (name.size() + suffix.size() + 11 < 256) return name + suffix + ".unverified";
  char hx[9];
  std::snprintf(hx, sizeof hx, "%08x", static_cast<unsigned>(xxh64(name) & 0xFFFFFFFFu));
  std::string tail = std::string("~") + hx + suffix;
  // The loop below steps back over UTF-8 continuation bytes, so the cut doesn't split a character.
  size_t keep = std::min(244 - tail.size(), name.size());
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tail + ".unverified";
}

Result<Landed> land_unverified(LandingFs& fs, Written& w, const CopyItem& item, Timings& t) {
  std::string name = file_name_of(item.dest);
  fs::path folder = fs::path(item.dest).parent_path();
  for (int k = 1; k <= 1000; ++k) {
    std::string target = (folder / unverified_name(name, k)).string();
    auto r = timed(t.rename, [&] { return rename_no_replace(fs, w.partial, target); });
    if (!r.ok()) return err("Couldn't finish " + item.rel + ": " + r.error() + ".");
    if (!*r) continue;
    w.guard.disarm();
    return after_landing(fs, w, item, target, t, false);
  }
  // Disarmed though nothing landed, so that the guard doesn't delete the bytes the message speaks
  // of.
  w.guard.disarm();
  return err(item.rel + " did not verify, and no .unverified name was free. Its bytes are left as an unfinished copy.");
}

}  // namespace fc::backupcopy
