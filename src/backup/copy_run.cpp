// The command copy_backup_files: destination checks, the plan within the free space, the
// pipeline of writers, flushers and finishers, and the report.
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "commands/command.hpp"
#include "power/power.hpp"
#include "backup/backupcopy.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/volume.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/snapshot.hpp"
#include "snapshots/rungen.hpp"

namespace fc::backupcopy {
namespace fs = std::filesystem;

// Turns a list of requested copies into files on the backup drive and a report on each. Planning
// runs on one thread and either files an item under skipped or failed, or adds a pointer to it to
// a work list whose indices then name it everywhere. Writers claim indices from an atomic counter,
// and two queues carry the written copies on to flushers and finishers. The threads share a record
// of outcomes, a cancel flag and the first run-stopping error, each guarded for concurrent use.
// Once the threads are joined, the outcomes are sorted back into plan order for the report.
void from_json(const json& j, CopyItem& it) {
  j.at("source").get_to(it.source);
  j.at("dest").get_to(it.dest);
  j.at("rel").get_to(it.rel);
  const json& sz = j.at("size");
  // A size parsed as a signed integer passes when it is not negative. Without this test the
  // conversion below would quietly turn -1 into 18446744073709551615 and cut fractions off.
  if (!sz.is_number_unsigned() && !(sz.is_number_integer() && sz.get<int64_t>() >= 0))
    throw std::invalid_argument("invalid type for size: expected u64");
  it.size = sz.get<uint64_t>();
  // For these three fields an explicit null counts the same as a missing key: the default stays.
  if (auto c = j.find("checksum"); c != j.end() && !c->is_null()) it.checksum = c->get<std::string>();
  if (auto r = j.find("replace_existing"); r != j.end() && !r->is_null()) it.replace_existing = r->get<bool>();
  if (auto s = j.find("superseded_to"); s != j.end() && !s->is_null()) it.superseded_to = s->get<std::string>();
}

namespace {

// Bytes the plan leaves free on the destination. With 5 GiB free it may spend 3 GiB; with 2 GiB or
// less nothing is copied, since even an empty file is charged 4096 bytes.
constexpr uint64_t kReserve = 2147483648ull;
constexpr size_t kFlushers = 8;  // flushes in flight at once, at the least
// How far the writing may run ahead of the landings: written copies not yet landed (or
// failed). A stop leaves at most this much to be flushed and finished.
constexpr size_t kAheadFiles = 256;
constexpr uint64_t kAheadBytes = 1073741824ull;

// Sticks at the maximum instead of wrapping, so an enormous sum can't come out small and pass a
// space check.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Brings a path to one Unicode spelling, so that an e followed by a combining accent equals the
// single accented letter. If ICU reports an error, the input comes back unchanged.
std::string nfc(const std::string& s, bool lower) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec)) return s;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  icu::UnicodeString v = n->normalize(u, ec);
  if (U_FAILURE(ec)) return s;
  if (lower) {
    v.toLower();
    // Lowercasing can leave a sequence that is no longer composed, hence the second pass.
    v = n->normalize(v, ec);
    if (U_FAILURE(ec)) return s;
  }
  std::string out;
  v.toUTF8String(out);
  return out;
}

// The mount point holding a path: the highest ancestor on the same device.
std::optional<std::string> mount_point_of(const std::string& path) {
  fs::path cur = path;
  struct stat st {};
  // The path itself may not exist, so this climbs to the nearest ancestor that can be read.
  // Reaching the top without one gives none.
  while (::stat(cur.c_str(), &st) != 0) {
    fs::path up = cur.parent_path();
    if (up.empty() || up == cur) return std::nullopt;
    cur = up;
  }
  dev_t dev = st.st_dev;
  for (;;) {
    fs::path up = cur.parent_path();
    if (up.empty() || up == cur) return cur.string();
    struct stat ust {};
    // A change of device number marks the mount boundary, so the last folder on the old device is
    // the answer. An ancestor that can't be read ends the climb the same way.
    if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != dev) return cur.string();
    cur = up;
  }
}

// How one work item ended. A finished copy need not have landed: one that failed a checksum test
// is finished with landed false, and bytes_ok then tells which test it was. The default kind is
// failed, so an outcome has to be marked as a success on purpose.
struct Outcome {
  enum class Kind { finished, cancelled, failed } kind = Kind::failed;
  std::optional<int64_t> src_mtime_ms, dest_mtime_ms;
  std::string checksum;
  std::optional<std::string> superseded;
  uint64_t bytes = 0;
  bool landed = false, bytes_ok = true, metadata_ok = false, time_kept = true;
  FileErr error;
};

struct Shared {
  std::mutex out_mu;
  // Pairs of work index and outcome, in order of completion; copy_inner sorts them after the
  // threads have ended.
  std::vector<std::pair<size_t, Outcome>> outcomes;
  std::atomic<bool> cancel{false};
  std::mutex stop_mu;
  std::optional<std::string> stop;
  void set_stop(const std::string& rel, const FileErr& e) {
    std::lock_guard lk(stop_mu);
    // The first run-stopping error is kept. Later ones are often consequences of it and would hide
    // the cause in the report.
    if (!stop) stop = rel + ": " + e.message();
  }
  bool stopped() {
    std::lock_guard lk(stop_mu);
    return stop.has_value();
  }
  void add(size_t i, Outcome o) {
    std::lock_guard lk(out_mu);
    outcomes.emplace_back(i, std::move(o));
  }
};

Outcome failed(FileErr e) {
  Outcome o;
  o.kind = Outcome::Kind::failed;
  o.error = std::move(e);
  return o;
}

// The read-back of one flushed copy: none when it read back (bytes_ok tells whether its bytes
// are the ones written), else the outcome that ends the file.
std::optional<Outcome> read_back_one(const CopyItem& item, Written& w, Progress& prog, Timings& t, RunCtx& ctx,
                                     platform::AlignedBuffer& buf, bool& bytes_ok) {
  // Three answers are possible: an error, no checksum at all, which means the reading was
  // cancelled, or a checksum to compare.
  HashResult h = timed(t.read_back, [&] { return hash_file_uncached(ctx.fs, w.partial, prog, item.rel, buf); });
  if (h.error) {
    // The file will not end up as copied, so its bytes come off the progress again. The other
    // failing paths after the writing do the same.
    prog.bytes_done.fetch_sub(w.bytes);
    return failed(*h.error);
  }
  if (!h.checksum) {
    prog.bytes_done.fetch_sub(w.bytes);
    Outcome o;
    o.kind = Outcome::Kind::cancelled;
    return o;
  }
  // Different bytes are not an error here: the file goes on to land_one, which keeps it as
  // unverified.
  bytes_ok = *h.checksum == w.checksum;
  return std::nullopt;
}

// Lands one flushed (and, with read-back, read back) copy.
Outcome land_one(const CopyItem& item, Written& w, Progress& prog, Timings& t, RunCtx& ctx, bool bytes_ok) {
  auto& fs = ctx.fs;
  bool verified = bytes_ok;
  // A checksum supplied with the item must also match what was hashed while writing. Letter case
  // is ignored, so AB12 equals ab12, and an empty checksum counts as none supplied.
  if (verified && item.checksum && !item.checksum->empty() && !iequals_ascii(*item.checksum, w.checksum))
    verified = false;
  // Asked right before landing, because the drive may have been unplugged since the file was
  // written, and its mount folder could then lie on another disk.
  if (auto e = ctx.check_root(item.rel)) {
    prog.bytes_done.fetch_sub(w.bytes);
    return failed(*e);
  }
  Result<Landed> r = err("");
  if (verified) {
    // A replacement has an older version to deal with, while a plain landing does not. A copy that
    // failed a test takes neither route, so it can't displace an existing file.
    r = item.replace_existing ? land_replacing_item(fs, w, item, t, ctx) : land_plain(fs, w, item, t);
  } else {
    r = land_unverified(fs, w, item, t);
  }
  if (!r.ok()) {
    prog.bytes_done.fetch_sub(w.bytes);
    return failed(FileErr::plain(r.error()));
  }
  Outcome o;
  o.kind = Outcome::Kind::finished;
  o.src_mtime_ms = r->src_mtime_ms;
  // Reported for verified copies alone, as an unverified one does not stand at its planned
  // destination.
  o.dest_mtime_ms = verified ? r->dest_mtime_ms : std::nullopt;
  o.checksum = w.checksum;
  o.superseded = r->superseded;
  o.bytes = w.bytes;
  o.landed = verified;
  o.bytes_ok = bytes_ok;
  o.metadata_ok = r->metadata_ok;
  o.time_kept = r->time_kept;
  return o;
}

// Calls f with 0 to n-1, one thread each, and returns when they have all ended. That wait is what
// makes capturing f, and the caller's locals inside it, by reference valid. f must not let an
// exception out, since that would end the process.
template <class F>
void run_threads(size_t n, F&& f) {
  std::vector<std::thread> ts;
  ts.reserve(n);
  for (size_t i = 0; i < n; ++i) ts.emplace_back([&f, i] { f(i); });
  for (auto& t : ts) t.join();
}

// The written copies in flight between their writing and their outcome.
class InFlight {
 public:
  // Waits for room for one more file, or until `give_up` answers true (checked every 50 ms).
  template <class F>
  void wait_for_room(F&& give_up) {
    std::unique_lock lk(mu_);
    // Either limit is enough to wait: 3 files with 1.2 GiB in flight hold the writers back
    // although 3 is far below 256, and once 0.5 GiB of that is done they go on. A cancellation or
    // stop does not signal this condition variable, hence the timed wait. give_up runs with mu_
    // held and may lock the stop mutex, so code holding the stop mutex must not call into this
    // class.
    while (files_ > 0 && (files_ >= kAheadFiles || bytes_ >= kAheadBytes) && !give_up())
      cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  void add(uint64_t bytes) {
    std::lock_guard lk(mu_);
    ++files_;
    bytes_ += bytes;
  }
  void done(uint64_t bytes) {
    {
      std::lock_guard lk(mu_);
      --files_;
      bytes_ -= bytes;
    }
    // Wakes the waiting writers together, since one big file leaving can make room for several.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t files_ = 0;
  uint64_t bytes_ = 0;
};

// Written copies handed from one stage of the pipeline to the next. `pop` waits for a copy and
// answers none once every producer has finished and nothing is left.
class Handoff {
 public:
  // The count must equal the number of threads that will call producer_done, once each. Too high
  // and pop would wait forever at the end; too low and consumers could leave while copies are
  // still coming.
  explicit Handoff(size_t producers) : producers_(producers) {}
  void push(Written w) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(w));
    }
    cv_.notify_one();
  }
  void producer_done() {
    {
      std::lock_guard lk(mu_);
      --producers_;
    }
    // Each sleeping consumer has to see the end for itself; waking a single one would leave the
    // others asleep and the final join hanging.
    cv_.notify_all();
  }
  std::optional<Written> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || producers_ == 0; });
    // An empty queue at this point means the producers are done. While copies remain they are
    // still handed out, even after the last producer has left.
    if (q_.empty()) return std::nullopt;
    Written w = std::move(q_.front());
    q_.pop_front();
    return w;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Written> q_;
  size_t producers_;
};

// The run as one pipeline: writers read (with a reader ahead of each), hash and write each file
// and start its bytes towards the disk; flushers commit each written copy to the disk and drop
// its cached pages while the next files are written; finishers read each flushed copy back
// from the medium and land it while later files are still being written and flushed. Several
// flushes in flight share the volume's journal commits. The writing runs at most
// kAheadFiles/kAheadBytes ahead of the landings. Once it stops (the end, a cancellation or a
// run-stopping error), what was written is still flushed and finished.
void run_pipeline(const std::vector<const CopyItem*>& work, size_t workers, bool read_back, uint64_t gen, Shared& sh,
                  Progress& prog, Timings& t, RunCtx& ctx, uint64_t& write_wall, uint64_t& finish_wall) {
  auto& fs = ctx.fs;
  const char* phase = read_back ? "verify" : "copy";
  // At least 8, however few the writers: 2 workers give 2 writers, 8 flushers and 2 finishers, 12
  // threads in total.
  const size_t flushers = std::max<size_t>(workers, kFlushers);
  // Each queue is told how many threads feed it: the writers feed this one, the flushers the next.
  Handoff to_flush(workers);
  Handoff to_finish(flushers);
  std::atomic<size_t> next{0};
  // Counts the writers still running, so that the last one can note when the writing ended.
  std::atomic<size_t> writing{workers};
  uint64_t w0 = mono_ns();
  std::atomic<uint64_t> w1{0};

  InFlight in_flight;

  auto writer = [&] {
    snapshot::MY_GEN = gen;
    ReadAhead reader(fs);
    for (;;) {
      in_flight.wait_for_room([&] { return snapshot::cancelled() || sh.cancel.load() || sh.stopped(); });
      // Checked again after the wait, which may have ended by giving up. It comes before an index
      // is claimed, so an item that was never started has no outcome, and the report relies on
      // that to list it as not attempted.
      if (snapshot::cancelled() || sh.cancel.load()) {
        sh.cancel.store(true);
        break;
      }
      if (sh.stopped()) break;
      // The atomic increment gives each index to exactly one writer. Numbers past the end of the
      // list just end the loop.
      size_t i = next.fetch_add(1);
      if (i >= work.size()) break;
      const CopyItem& item = *work[i];
      WriteResult r = write_partial(item, i, prog, t, ctx, reader);
      if (r.written) {
        // Counted before the push. The other way round, a finisher could call done first and take
        // the unsigned counters below zero.
        in_flight.add(r.written->bytes);
        to_flush.push(std::move(*r.written));
      } else if (r.error) {
        // What looks like a fault of one file may be a vanished drive. escalate finds that out,
        // and a fatal result stops the writers from starting further files.
        FileErr e = ctx.escalate(*r.error, item.source);
        if (e.is_fatal()) sh.set_stop(item.rel, e);
        prog.files_done.fetch_add(1);
        sh.add(i, failed(e));
      } else {
        // Neither a copy nor an error means the writing was cancelled, so the other writers are
        // told through the shared flag.
        sh.cancel.store(true);
        Outcome o;
        o.kind = Outcome::Kind::cancelled;
        sh.add(i, std::move(o));
        break;
      }
    }
    snapshot::MY_GEN = 0;
    // fetch_sub returns the value before the subtraction, so 1 identifies the last writer.
    if (writing.fetch_sub(1) == 1) w1.store(mono_ns());
    to_flush.producer_done();
  };
  auto flusher = [&] {
    while (auto w = to_flush.pop()) {
      // Returns 0 or the errno of the failed step. The time goes to file_sync for big files and to
      // batch_sync for the rest.
      int e = timed(w->big ? t.file_sync : t.batch_sync, [&] {
        int fd = -1;
        int rc = fs.open_read(w->partial, fd);
        if (rc == 0) {
          rc = fs.full_fsync(fd, w->partial);
          // The cached pages are dropped after a successful sync, so that the read-back has to
          // fetch the bytes from the drive and does not merely compare memory with itself.
          if (rc == 0) fs.drop_cache(fd);
          fs.close(fd);
        }
        return rc;
      });
      if (e) {
        const CopyItem& item = *work[w->index];
        const std::string& rel = item.rel;
        // The final false says this was not a read, so EDEADLK is not taken for a placeholder
        // source. A full or vanished drive is fatal by its errno alone, even without escalate.
        FileErr fe = w->big ? ctx.escalate(io_err(e, "Couldn't flush " + rel + ": " + sys_text(e), false), item.source)
                            : io_err(e, "Couldn't flush " + w->partial + ": " + sys_text(e), false);
        prog.bytes_done.fetch_sub(w->bytes);
        prog.files_done.fetch_add(1);
        if (fe.is_fatal()) sh.set_stop(rel, fe);
        sh.add(w->index, failed(fe));
        // Whatever was added to in_flight must be taken out on each way out, here and in the
        // finisher. A missed call would use up room for good and could leave the writers waiting.
        in_flight.done(w->bytes);
        continue;  // the guard deletes the unfinished copy
      }
      to_finish.push(std::move(*w));
    }
    to_finish.producer_done();
  };
  auto finisher = [&] {
    platform::AlignedBuffer buf;
    while (auto w = to_finish.pop()) {
      const CopyItem& item = *work[w->index];
      // Work on items of kBigFile or more runs under this run's generation, smaller ones under 0.
      // It is reset after each item so that it doesn't carry over to the next.
      snapshot::MY_GEN = item.size >= kBigFile ? gen : 0;
      bool bytes_ok = true;
      std::optional<Outcome> o;
      if (read_back) o = read_back_one(item, *w, prog, t, ctx, buf, bytes_ok);
      // A read-back that failed or was cancelled has already set the outcome, and such a copy must
      // not land.
      if (!o) o = land_one(item, *w, prog, t, ctx, bytes_ok);
      snapshot::MY_GEN = 0;
      if (o->kind == Outcome::Kind::failed) {
        o->error = ctx.escalate(o->error, item.source);
        if (o->error.is_fatal()) sh.set_stop(item.rel, o->error);
      }
      if (o->kind == Outcome::Kind::cancelled) sh.cancel.store(true);
      prog.files_done.fetch_add(1);
      timed(t.emit, [&] { prog.send_limited(item.rel, phase); });
      sh.add(w->index, std::move(*o));
      in_flight.done(w->bytes);
    }
  };
  // The thread number picks the role: with 2 workers, 0 and 1 write, 2 to 9 flush, and 10 and 11
  // finish.
  run_threads(workers + flushers + workers, [&](size_t k) {
    if (k < workers) writer();
    else if (k < workers + flushers) flusher();
    else finisher();
  });
  uint64_t end = mono_ns();
  // The two spans meet at the moment the last writer ended, so together they make up the wall time
  // of the pipeline.
  uint64_t wrote = w1.load() ? w1.load() : end;
  write_wall += wrote - w0;
  finish_wall += end - wrote;
  timed(t.emit, [&] { prog.send("", phase); });
}

}  // namespace

// An error is returned just for trouble with the backup folder itself, before any item is looked
// at. From then on a problem with one file goes into its list and the run continues.
Result<ojson> copy_inner(bool emit, const std::vector<CopyItem>& items, const std::string& root, uint32_t workers_arg,
                         bool read_back, uint64_t gen) {
  uint64_t wall0 = mono_ns();
  Timings t;
  auto& fs = platform::landing_fs();

  FC_TRY(pathpolicy::assert_writable_dir(root));
  FC_TRY(refuse_network(root));
  std::string canon;
  // The root with its symbolic links resolved, against which resolved destinations are compared.
  if (int e = fs.realpath(root, canon)) return err("Can't resolve " + root + ": " + sys_text(e));
  auto space = space_at(root);
  FC_TRY(space);
  uint64_t free_before = space->free;
  DestFsKind kind = dest_fs_of(space->fs_type);
  // At least 1, because the space calculation below divides by it.
  uint64_t block = std::max<uint64_t>(space->block_size, 1);
  bool ci = case_insensitive_type(space->fs_type);

  std::vector<SkippedFile> skipped, failed_list, unverified;
  // Points into items, which must therefore stay alive and unchanged until the report is built.
  std::vector<const CopyItem*> work;
  uint64_t skipped_for_space = 0, skipped_placeholders = 0;
  {
    StepTimer pt{t.plan};
    uint64_t budget = free_before > kReserve ? free_before - kReserve : 0;
    std::map<std::string, bool> inside_cache;
    // Resolving a path costs file system calls, so the answer is remembered per parent folder: a
    // thousand files in one folder resolve it once.
    auto inside = [&](const std::string& p) {
      std::string parent = parent_of(p);
      auto it = inside_cache.find(parent);
      if (it != inside_cache.end()) return it->second;
      bool v = resolves_inside(canon, p);
      inside_cache.emplace(parent, v);
      return v;
    };
    std::unordered_set<std::string> keys;
    std::optional<bool> dest_times;  // probed at the first replacement
    for (const CopyItem& it : items) {
      if (auto s = pathpolicy::assert_allowed(it.dest, true); !s.ok()) {
        failed_list.push_back({it.rel, s.error()});
        continue;
      }
      // A source is read like every other path a file command receives.
      if (auto s = pathpolicy::assert_allowed(it.source, false); !s.ok()) {
        failed_list.push_back({it.rel, s.error()});
        continue;
      }
      // The first test compares the path as text. The second follows links, and so catches a
      // folder inside the backup that leads somewhere else.
      if (!starts_with_path(it.dest, root) || !inside(it.dest)) {
        failed_list.push_back({it.rel, "That destination is outside the backup."});
        continue;
      }
      std::optional<size_t> extra;
      if (it.superseded_to) extra = it.superseded_to->size();
      if (auto u = unwritable_reason(kind, root, it.dest, it.size, extra)) {
        failed_list.push_back({it.rel, u->reason});
        continue;
      }
      // On macOS, reading a dataless file makes the system fetch its content first, so it is
      // skipped here rather than opened.
      if (snapshot::is_dataless(it.source)) {
        skipped.push_back({it.rel, kPlaceholderSentence});
        ++skipped_placeholders;
        continue;
      }
      struct stat st {};
      // lstat does not follow links, so even a dangling symbolic link at the destination counts as
      // something already there.
      bool exists = ::lstat(it.dest.c_str(), &st) == 0;
      if (exists && !it.replace_existing) {
        skipped.push_back({it.rel, "Already on the backup."});
        continue;
      }
      if (it.replace_existing) {
        const auto& sup = it.superseded_to;
        // Without a valid place inside the backup for the older version, the replacement is
        // refused and that version stays where it is.
        if (!sup || sup->empty() || !starts_with_path(*sup, root) || !inside(*sup)) {
          failed_list.push_back({it.rel, "Nowhere to put the version being replaced."});
          continue;
        }
        if (auto s = pathpolicy::assert_allowed(*sup, true); !s.ok()) {
          failed_list.push_back({it.rel, s.error()});
          continue;
        }
        // Probed once at most, and never in a run without replacements. If the probe gives no
        // answer, times are assumed to hold.
        if (!dest_times) dest_times = keeps_times(fs, root).value_or(true);
        // Files may have changed since the request was made, so the case for replacing is checked
        // again: an error fails the item, a plain no skips it.
        auto w = replace_still_warranted(it, *dest_times);
        if (!w.ok()) {
          failed_list.push_back({it.rel, w.error()});
          continue;
        }
        if (!*w) {
          skipped.push_back({it.rel, "The copy's version is no longer the older one. Left alone."});
          continue;
        }
      }
      // On a drive that ignores case, Photo.JPG and photo.jpg in one folder give the same key;
      // elsewhere just the Unicode spelling is evened out. The first item keeps the name, since
      // two would end up on the same file.
      std::string key = ci ? nfc(nfc(it.dest, false), true) : nfc(it.dest, false);
      if (!keys.insert(key).second) {
        failed_list.push_back({it.rel,
                               "Another file in this copy has the same name on the backup (it differs only in letter "
                               "case, accents, or a character this drive can't store)."});
        continue;
      }
      // Whole blocks, rounded up, plus 4096 bytes per file: with 4096-byte blocks, 10000 bytes
      // take 3 blocks, so 12288 + 4096 = 16384.
      uint64_t blocks = it.size / block + (it.size % block ? 1 : 0);
      // The division tests for overflow before the multiplication takes place. A size that would
      // wrap needs the maximum instead, which fits no budget.
      uint64_t need = blocks > (UINT64_MAX - 4096) / block ? UINT64_MAX : sat_add(blocks * block, 4096);
      // One file that doesn't fit doesn't end the planning: the budget stays as it was, and a
      // smaller file further on may still go in.
      if (need > budget) {
        skipped.push_back({it.rel, "Not enough room on the backup."});
        ++skipped_for_space;
        continue;
      }
      budget -= need;
      work.push_back(&it);
    }
  }

  uint64_t bytes_total = 0;
  for (auto* w : work) bytes_total = sat_add(bytes_total, w->size);
  Progress prog(emit, work.size(), bytes_total, read_back);
  prog.send("", "copy");

  // Between 1 and 6, and no more than there are files: 8 requested for 3 files gives 3, for 100
  // files gives 6, and 0 gives 1.
  size_t workers = workers_arg == 0 ? 1 : std::min<size_t>({workers_arg, std::max<size_t>(work.size(), 1), 6});

  RunCtx ctx(fs, canon);
  {
    auto t2 = platform::fs_type_at(canon);
    // A file system type that can't be read is treated like a native one.
    ctx.tag_all = !t2 || dest_fs_of(*t2) == DestFsKind::native;
  }
  std::set<std::string> seen_mounts;
  for (auto* w : work) {
    auto mp = mount_point_of(w->source);
    // Each source mount is recorded once, with its device number from before the copying.
    // RunCtx::escalate compares against that number to tell an unplugged source drive from an
    // ordinary read error.
    if (!mp || !seen_mounts.insert(*mp).second) continue;
    struct stat st {};
    if (::stat(mp->c_str(), &st) == 0) ctx.source_mounts.emplace_back(*mp, st.st_dev);
  }

  Shared sh;
  uint64_t write_wall = 0, finish_wall = 0;
  run_pipeline(work, workers, read_back, gen, sh, prog, t, ctx, write_wall, finish_wall);

  std::sort(sh.outcomes.begin(), sh.outcomes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson copied = ojson::array(), replaced = ojson::array();
  uint64_t bytes_copied = 0;
  size_t files = 0;
  bool times_kept = true;
  std::vector<bool> has_outcome(work.size(), false);
  for (auto& [i, o] : sh.outcomes) {
    has_outcome[i] = true;
    const CopyItem& item = *work[i];
    // A file cut short by a cancellation appears in none of the lists; the cancelled flag of the
    // report covers it.
    if (o.kind == Outcome::Kind::cancelled) continue;
    if (o.kind == Outcome::Kind::failed) {
      // A source can turn out to be a placeholder during the copying too. It then counts as
      // skipped, just as when the planning finds it.
      if (o.error.kind == FileErr::Kind::placeholder) {
        skipped.push_back({item.rel, kPlaceholderSentence});
        ++skipped_placeholders;
      } else {
        failed_list.push_back({item.rel, o.error.message()});
      }
      continue;
    }
    if (!o.landed) {
      // Reaching this with good bytes means that the checksum supplied with the item was the one
      // that differed.
      if (o.bytes_ok)
        unverified.push_back(
            {item.rel, "Copied, but the checksum did not match the source (" + o.checksum + "). Kept as .unverified."});
      else
        unverified.push_back({item.rel,
                              "Copied, but reading it back from the drive gave different bytes. Kept as .unverified; "
                              "check the drive and the cable."});
      continue;
    }
    ojson c;
    c["rel"] = item.rel;
    c["dest"] = item.dest;
    c["size"] = o.bytes;
    c["checksum"] = o.checksum;
    // True when a checksum was supplied. It must have matched, because a mismatch would have left
    // landed false above.
    c["verified_against_source"] = item.checksum && !item.checksum->empty();
    c["src_mtime_ms"] = opt(o.src_mtime_ms);
    c["dest_mtime_ms"] = opt(o.dest_mtime_ms);
    c["time_kept"] = o.time_kept;
    if (!o.time_kept) times_kept = false;
    copied.push_back(std::move(c));
    if (o.superseded) {
      ojson r;
      r["rel"] = item.rel;
      r["dest"] = item.dest;
      r["size"] = o.bytes;
      r["superseded_to"] = *o.superseded;
      replaced.push_back(std::move(r));
    }
    bytes_copied += o.bytes;
    ++files;
  }
  // No lock is needed, as the threads have been joined. Items without an outcome are listed just
  // for a stop; after a mere cancellation they go unmentioned.
  if (sh.stop) {
    for (size_t i = 0; i < work.size(); ++i)
      if (!has_outcome[i]) failed_list.push_back({work[i]->rel, "Not attempted. The copy stopped at " + *sh.stop});
  }

  uint64_t wall_ms = (mono_ns() - wall0) / 1000000;
  // The step times are added up over the threads, so with several at work their sum can exceed
  // wall_ms.
  auto ms = [](const std::atomic<uint64_t>& a) { return a.load() / 1000000; };
  ojson tj;
  tj["wall_ms"] = wall_ms;
  tj["plan_ms"] = ms(t.plan);
  tj["open_ms"] = ms(t.open);
  tj["read_ms"] = ms(t.read);
  tj["write_ms"] = ms(t.write);
  tj["hash_ms"] = ms(t.hash);
  tj["file_sync_ms"] = ms(t.file_sync);
  tj["batch_sync_ms"] = ms(t.batch_sync);
  tj["read_back_ms"] = ms(t.read_back);
  tj["rename_ms"] = ms(t.rename);
  tj["metadata_ms"] = ms(t.metadata);
  tj["emit_ms"] = ms(t.emit);
  tj["write_wall_ms"] = write_wall / 1000000;
  tj["finish_wall_ms"] = finish_wall / 1000000;
  tj["workers"] = workers;
  tj["files"] = files;
  tj["bytes"] = bytes_copied;

  auto list = [](const std::vector<SkippedFile>& v) {
    ojson a = ojson::array();
    for (const auto& s : v) a.push_back(json(s));
    return a;
  };
  ojson rep;
  rep["copied"] = std::move(copied);
  rep["replaced"] = std::move(replaced);
  rep["skipped"] = list(skipped);
  rep["failed"] = list(failed_list);
  rep["unverified"] = list(unverified);
  rep["bytes_copied"] = bytes_copied;
  rep["cancelled"] = sh.cancel.load();
  rep["free_bytes_before"] = free_before;
  rep["skipped_for_space"] = skipped_for_space;
  rep["read_back"] = read_back;
  rep["skipped_placeholders"] = skipped_placeholders;
  // False when a landed copy's modification time did not hold: the drive keeps the time of
  // the copy, so only checksums tell its files from their sources.
  rep["times_kept"] = times_kept;
  rep["timings"] = std::move(tj);

  // The floor of one millisecond keeps the speed in the log line from dividing by zero.
  double secs = std::max(static_cast<double>(wall_ms) / 1000.0, 0.001);
  char line[512];
  std::snprintf(
      line, sizeof line,
      "backupcopy: %zu files, %.1f GB in %.1fs = %.1f MB/s (workers %zu) | plan %llums open %llums read %llums "
      "write %llums hash %llums fsync %llums sync %llums readback %llums rename %llums meta %llums emit %llums",
      files, static_cast<double>(bytes_copied) / 1e9, secs, static_cast<double>(bytes_copied) / 1e6 / secs, workers,
      (unsigned long long)ms(t.plan), (unsigned long long)ms(t.open), (unsigned long long)ms(t.read),
      (unsigned long long)ms(t.write), (unsigned long long)ms(t.hash), (unsigned long long)ms(t.file_sync),
      (unsigned long long)ms(t.batch_sync), (unsigned long long)ms(t.read_back), (unsigned long long)ms(t.rename),
      (unsigned long long)ms(t.metadata), (unsigned long long)ms(t.emit));
  log::info("fennel_crag_lib::backupcopy", line);
  return rep;
}

namespace {

app::CommandResult copy_backup_files_cmd(const app::Call& c) {
  auto items = c.arg<std::vector<CopyItem>>("items");
  auto root = c.arg<std::string>("destRoot");
  auto workers = c.arg<std::optional<uint32_t>>("workers").value_or(1);
  auto read_back = c.arg<std::optional<bool>>("readBack").value_or(true);
  // The backup's volume as the flow found it: a drive pulled since leaves its mount folder
  // behind on this machine's own disk, and nothing is copied there.
  if (auto token = c.arg<std::optional<std::string>>("volume")) {
    // A token that can't be parsed is handled like a missing drive, so a damaged one can't switch
    // the check off.
    auto id = volume::from_token(*token);
    if (!id || !volume::still_same_volume(root, *id)) return err("The backup drive went away. Nothing was copied.");
  }
  uint64_t gen = snapshot::next_gen();
  snapshot::MY_GEN = gen;
  // Claiming fails while another copy holds the claim. This returns before Release exists, so the
  // running copy keeps its claim and its power assertion.
  if (!snapshot::claim_copy_gen(gen)) {
    snapshot::MY_GEN = 0;
    return err("A copy is already running. Wait for it to finish, or stop it.");
  }
  power::power_assert_begin();
  // Undoes the three steps above on each way out from here, exceptions included.
  struct Release {
    ~Release() {
      power::power_assert_end();
      snapshot::release_copy_gen();
      snapshot::MY_GEN = 0;
    }
  } release;
  try {
    auto r = copy_inner(true, items, root, workers, read_back, gen);
    if (!r.ok()) return err(r.error());
    return json(*r);
  } catch (const std::exception& e) {
    return err(std::string("The copy failed: ") + e.what());
  }
}

}  // namespace

FC_COMMANDS({{"copy_backup_files", copy_backup_files_cmd, app::kBackground}});

}  // namespace fc::backupcopy
