// Deep verification: the hashing phase of the walk, the reading of one file and the resume
// journal.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <thread>

#include "commands/command.hpp"
#include "platform/fs_type.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/events.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/hash_phase.hpp"
#include "snapshots/rungen.hpp"

namespace fc::snapshot {

namespace {

// Bytes handled per pass of the hash loop. It also bounds how long a cancel waits, because
// cancelled() is asked once per pass, and it is the smallest range mark_resident halves down to.
constexpr size_t kReadBuf = 1 << 20;
constexpr size_t kPiece = 128 << 10;
constexpr uint64_t kWindow = 256ULL << 20;  // residency window, a multiple of kReadBuf
// 4 MiB. On the file systems picked in run_hash_phase, a file of this size or more goes to the
// serial list.
constexpr uint64_t kBigFile = 4194304;
// 48 hours in milliseconds, measured from the journal's first line, so appending entries does not
// extend its life.
constexpr uint64_t kJournalWindowMs = 172800000;
constexpr long kSysCachestat = 451;  // the same number on every Linux architecture

// Guards g_hook, which the worker threads read while set_before_hash_hook may replace it.
std::mutex g_hook_mu;
std::function<void(const std::string&)> g_hook;

// Copies the hook under the lock and calls the copy outside it, so a slow hook does not hold up
// other workers and a hook may replace itself without deadlock.
void run_hook(const std::string& rel) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lk(g_hook_mu);
    h = g_hook;
  }
  if (h) h(rel);
}

// Pages of [start, start + len) of fd that the page cache holds, by the cachestat call (Linux
// 6.5 and later); none where the call is missing or refused.
std::optional<uint64_t> cached_pages(int fd, uint64_t start, uint64_t len) {
  struct Range {
    uint64_t off, len;
  } range{start, len};
  // The kernel fills in all five counters, so the struct keeps its full layout although only
  // nr_cache is read.
  struct Stat {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } st{};
  // Shared by all threads. After one ENOSYS, later calls skip the system call; other errors may
  // concern just one file, so they are not remembered.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return std::nullopt;
  if (::syscall(kSysCachestat, fd, &range, &st, 0) != 0) {
    if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return st.nr_cache;
}

}  // namespace

namespace detail {
void set_before_hash_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(g_hook_mu);
  g_hook = std::move(hook);
}
}  // namespace detail

// Lists the files in tree order and skips those already marked dataless. Each target keeps a
// pointer to its node, so the children vectors must not grow or move until run_hash_phase has
// written the outcomes back.
void collect_files(FileNode& node, const std::string& abs, const std::string& rel, std::vector<HashTarget>& out) {
  for (auto& c : node.children) {
    // Two paths per entry: `a` is built from the stored name and is the one opened, `r` from
    // name_text and is the one used for reports and journal keys.
    std::string a = detail::join_path(abs, c.name);
    std::string r = detail::join_rel(rel, fc::name_text(c.name));
    if (c.is_dir) {
      collect_files(c, a, r, out);
    } else if (!c.dataless) {
      out.push_back({c.last_modified, std::move(a), std::move(r), c.size, &c});
    }
  }
}

namespace {

// Checks nothing: the caller must pass hex digits, and beyond 16 of them the first ones are
// shifted out. "1f" gives 1, then 1 << 4 | 15 = 31; the | 0x20 folds 'A'..'F' onto 'a'..'f'.
uint64_t parse_hex64(const std::string& s) {
  uint64_t v = 0;
  for (char c : s) {
    v <<= 4;
    v |= static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Calls f for the non-folder nodes below `node`, with relative paths built as in collect_files, so
// the keys of both agree.
template <class F>
void each_file(FileNode& node, const std::string& rel, F&& f) {
  for (auto& c : node.children) {
    std::string r = detail::join_rel(rel, fc::name_text(c.name));
    if (c.is_dir) each_file(c, r, f);
    else f(c, r);
  }
}

}  // namespace

// Nodes whose path is not in `sums` keep the checksum they have. The values go to parse_hex64
// unchecked, so they must be hex.
void apply_checksums(FileNode& tree, const std::unordered_map<std::string, std::string>& sums) {
  if (sums.empty()) return;
  each_file(tree, "", [&](FileNode& n, const std::string& rel) {
    auto it = sums.find(rel);
    if (it != sums.end()) n.checksum = parse_hex64(it->second);
  });
}

void mark_dataless(FileNode& tree, const std::unordered_set<std::string>& rels) {
  if (rels.empty()) return;
  each_file(tree, "", [&](FileNode& n, const std::string& rel) {
    if (rels.count(rel)) n.dataless = true;
  });
}

// Digests the file front to back while noting which pages were cached beforehand, then compares
// the file's state before and after. `buf` can be reused from file to file, and `bytes` grows
// during the read, so it also includes bytes of a file that later fails or is cancelled.
// expect_mtime counts only when expect_size is given.
HashRead hash_file_into(const std::string& path, std::atomic<uint64_t>* bytes, platform::AlignedBuffer& buf,
                        std::optional<uint64_t> expect_size, std::optional<int64_t> expect_mtime) {
  HashRead out;
  // Takes errno by value before the closer and the unmapper run, so their calls cannot overwrite
  // it.
  auto fail = [&](int e) {
    out.kind = HashRead::Error;
    out.error = e;
    return out;
  };
  // O_NONBLOCK keeps the open from waiting when the path has become a FIFO without a writer, and
  // O_NOCTTY keeps a terminal device from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Uncached reads: pages that were in the page cache before this read are used as they are;
  // the pages this read brings in from the drive (its own read-ahead included) are dropped
  // again once digested, so a verification never pushes other files out of the cache.
  // Residency is taken (counts of cached pages, and mincore through a mapping that is never
  // touched where a range is only partly cached) for a window of the file before the reads, or
  // their read-ahead, can reach it.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Serves twice: its size bounds the residency look-up and the mapping, and its size and time are
  // the baseline for the change test at the end.
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail(errno);
  buf.grow(kReadBuf);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t mapped = before.st_size > 0 ? static_cast<uint64_t>(before.st_size) : 0;
  void* map = MAP_FAILED;  // taken on the first range that is partly cached
  // Holds a reference to `map`, not a copy, because the mapping is made later, inside
  // mark_resident, if at all.
  struct Unmap {
    void*& p;
    uint64_t n;
    ~Unmap() {
      if (p != MAP_FAILED) ::munmap(p, n);
    }
  } unmap{map, mapped};
  // Marks the pages of [start, start + len) that the page cache holds in out[0..]. A range held
  // whole, or not at all, is answered by one count without the page-by-page look-up (the common
  // case of a verification of cached files); a range partly held is halved down to one step,
  // where mincore looks at each page.
  auto mark_resident = [&](auto& self, uint64_t start, uint64_t len, unsigned char* out) -> void {
    // Rounds up to cover a partial last page: 5000 bytes with 4096-byte pages make 2 pages.
    uint64_t pages = (len + page - 1) / page;
    if (auto n = cached_pages(fd, start, len)) {
      if (*n == 0) return;
      if (*n >= pages) {
        std::fill(out, out + pages, 1);
        return;
      }
      if (len > kReadBuf) {
        // The first half is rounded up to whole steps, which keeps the second start page-aligned
        // as mincore requires. 3 MiB splits into 2 MiB and 1 MiB; since len exceeds one step, the
        // second part is never empty.
        uint64_t half = (len / 2 + kReadBuf - 1) / kReadBuf * kReadBuf;
        self(self, start, half, out);
        self(self, start + half, len - half, out + half / page);
        return;
      }
    }
    if (map == MAP_FAILED) map = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    // Without a mapping the entries stay 0, so these pages count as not cached and are dropped
    // after the read.
    if (map == MAP_FAILED) return;
    // A failed mincore may have filled part of the range, so the entries are reset.
    if (::mincore(static_cast<char*>(map) + start, static_cast<size_t>(len), out) != 0) std::fill(out, out + pages, 0);
  };
  // Window w covers bytes [w * kWindow, (w + 1) * kWindow); a page outside the mapping counts
  // as not resident.
  auto residency = [&](uint64_t w, std::vector<unsigned char>& v) {
    // Zeroes the marks left from the vector's previous window. With 4096-byte pages a window has
    // 65536 entries.
    v.assign(kWindow / page, 0);
    uint64_t start = w * kWindow;
    // Also covers an empty file, so mmap is never asked for a length of 0.
    if (start >= mapped) return;
    mark_resident(mark_resident, start, std::min<uint64_t>(kWindow, mapped - start), v.data());
  };
  std::vector<unsigned char> cur, next;
  uint64_t cur_window = 0;
  residency(0, cur);
  // The following window is sampled early too; otherwise read-ahead near the end of the current
  // one would make its first pages look as if they had been cached all along.
  residency(1, next);
  Xxh64Stream h;
  uint64_t total = 0;
  bool at_end = false;
  while (!at_end) {
    if (cancelled()) {
      out.kind = HashRead::Cancelled;
      return out;
    }
    const uint64_t step_start = total;  // a multiple of 1 MiB until the last step
    // At 256 MiB the marks of window 1, taken earlier, become current and window 2 is sampled. As
    // a window is a whole number of steps, no step spans two windows and `cur` is enough for the
    // drop below.
    if (step_start / kWindow != cur_window) {
      cur_window = step_start / kWindow;
      cur.swap(next);
      residency(cur_window + 1, next);
    }
    // One 1 MiB step, read and digested in pieces small enough to stay in the CPU cache.
    size_t step = 0;
    // A pread may return less than asked, so the loop goes on until the step is full or the file
    // ends; `want` shrinks with it and never passes the end of the buffer.
    while (step < kReadBuf) {
      char* p = buf.data() + step;
      size_t want = std::min(kPiece, kReadBuf - step);
      ssize_t n = ::pread(fd, p, want, static_cast<off_t>(total));
      if (n < 0) {
        // A signal arrived before any data was read; nothing has advanced, so the same read is
        // repeated.
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      h.update(p, static_cast<size_t>(n));
      if (bytes) bytes->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      total += static_cast<uint64_t>(n);
      step += static_cast<size_t>(n);
    }
    // Drop the runs of pages of this step that were not resident before the read.
    uint64_t first = (step_start % kWindow) / page;
    // Rounded up so that the partial last page of the file is dropped too. A step that read
    // nothing has 0 pages and skips the loop.
    uint64_t pages = (step + page - 1) / page;
    for (uint64_t i = 0; i < pages;) {
      // Only the lowest bit of a mincore byte has a defined meaning.
      if (first + i < cur.size() && (cur[first + i] & 1)) {
        ++i;
        continue;
      }
      // Extends the run to the next page that was cached before, giving one call per run. If only
      // page 2 of 4 was cached, the runs are pages 0-1 and page 3.
      uint64_t j = i;
      while (j < pages && !(first + j < cur.size() && (cur[first + j] & 1))) ++j;
      ::posix_fadvise(fd, static_cast<off_t>(step_start + i * page), static_cast<off_t>((j - i) * page),
                      POSIX_FADV_DONTNEED);
      i = j;
    }
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return fail(errno);
  auto mt_before = bulkdir::mtime_ms(before), mt_after = bulkdir::mtime_ms(after);
  // The byte count is compared as well, which catches a read that ended early or ran past the size
  // seen at the start.
  bool unchanged =
      after.st_size == before.st_size && mt_after == mt_before && total == static_cast<uint64_t>(before.st_size);
  // Compares with what the walk saw, so a file altered between the walk and this read also counts
  // as changed. An expected time with no readable time now counts as changed too.
  if (expect_size) {
    unchanged = unchanged && *expect_size == static_cast<uint64_t>(before.st_size);
    if (expect_mtime) unchanged = unchanged && mt_after && *mt_after == *expect_mtime;
  }
  // A changed file still returns Checksum with a digest; outcome_of is what turns the `changed`
  // flag into its own outcome.
  out.kind = HashRead::Checksum;
  out.checksum = hex16(h.digest());
  out.changed = !unchanged;
  return out;
}

// Reduces a read to one outcome. Errors leave the first switch and are sorted by errno in the
// second, where codes not listed, EIO for instance, count as UnreadableMedia.
Outcome outcome_of(const HashRead& r) {
  switch (r.kind) {
    case HashRead::Cancelled: return Outcome::Cancelled;
    case HashRead::Checksum: return r.changed ? Outcome::Changed : Outcome::Checksum;
    case HashRead::Error: break;
  }
  switch (r.error) {
    case EPERM:
    case EACCES: return Outcome::UnreadablePermission;
    case ENOENT:
    case ENOTDIR: return Outcome::Missing;
    case EDEADLK: return Outcome::Placeholder;
    default: return Outcome::UnreadableMedia;
  }
}

// ---------------------------------------------------------------- resume journal

namespace {

// The key becomes a file name in open_in, so letters, digits and '-' are the whole alphabet: no
// slash or dot can lead to another folder.
bool valid_key(const std::string& k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5 fits
    // exactly, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Journal checksums pass through here because parse_hex64 later decodes them without a check of
// its own.
bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The entries of a journal text that is still valid at `now`; none when it is not taken over.
std::optional<std::unordered_map<std::string, Resume::Entry>> parse_journal(std::string_view text, uint64_t now) {
  if (!fc::valid_utf8(text)) return std::nullopt;
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  constexpr std::string_view kMagic = "FCRESUME1\t";
  if (first.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  auto start = parse_u64(trim_ascii(first.substr(kMagic.size())));
  // A start in the future is refused first, which also keeps the unsigned subtraction from
  // wrapping.
  if (!start || *start > now || now - *start > kJournalWindowMs) return std::nullopt;
  std::unordered_map<std::string, Resume::Entry> entries;
  size_t pos = nl == std::string_view::npos ? text.size() : nl + 1;
  // Reads lines of size, time, checksum and path split by tabs, as record writes them. A line with
  // a missing or malformed field is skipped without giving up the rest.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    size_t t3 = line.find('\t', t2 + 1);
    if (t3 == std::string_view::npos) continue;
    auto size = parse_u64(line.substr(0, t1));
    auto mtime = parse_u64(line.substr(t1 + 1, t2 - t1 - 1));
    std::string_view sum = line.substr(t2 + 1, t3 - t2 - 1);
    // The path is everything after the third tab, so it may contain tabs itself.
    std::string_view rel = line.substr(t3 + 1);
    if (!size || !mtime || !is_hex16(sum) || rel.empty()) continue;
    // When a path occurs twice, the later line wins.
    entries[std::string(rel)] = Resume::Entry{*size, *mtime, std::string(sum)};
  }
  return entries;
}

}  // namespace

std::unique_ptr<Resume> Resume::open(const std::string& key, uint64_t now_ms) {
  auto data = dirs::app_data_dir();
  if (!data) return nullptr;
  return open_in((*data / "verify-resume").string(), key, now_ms);
}

// Reads the old journal before opening it for writing, because mode "w" empties it. A null result
// means no journal can be kept.
std::unique_ptr<Resume> Resume::open_in(const std::string& dir, const std::string& key, uint64_t now_ms) {
  if (!valid_key(key)) return nullptr;
  std::unique_ptr<Resume> r(new Resume());
  r->path_ = dir + "/" + key + ".log";
  bool taken = false;
  if (auto text = read_file(r->path_); text.ok()) {
    if (auto entries = parse_journal(*text, now_ms)) {
      r->entries_ = std::move(*entries);
      taken = true;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return nullptr;
  // Appends to a journal that was taken over and starts afresh otherwise; the 'e' closes the
  // descriptor on exec.
  r->file_ = std::fopen(r->path_.c_str(), taken ? "ae" : "we");
  if (!r->file_) return nullptr;
  // Must come before the first write to the stream. The buffer belongs to the object, so the file
  // has to be closed before the object's storage goes, which the destructor does.
  std::setvbuf(r->file_, r->buf_, _IOFBF, sizeof r->buf_);
  // Flushed at once so that a full or read-only drive shows up here and not during hashing.
  if (!taken) {
    std::string first = "FCRESUME1\t" + std::to_string(now_ms) + "\n";
    if (std::fputs(first.c_str(), r->file_) == EOF || std::fflush(r->file_) != 0) {
      std::fclose(r->file_);
      r->file_ = nullptr;
      return nullptr;
    }
  }
  r->last_flush_ = std::chrono::steady_clock::now();
  if (taken && !r->entries_.empty())
    std::cerr << "[deep_verify] resuming: " << r->entries_.size() << " file(s) carried from a stopped attempt\n";
  return r;
}

Resume::~Resume() {
  if (file_) std::fclose(file_);
}

// Called by several workers at once. Entries without a usable time are dropped since a later run
// could not match them, and paths with line breaks because they would split the line.
void Resume::record(const std::string& rel, uint64_t size, std::optional<int64_t> mtime_ms,
                    const std::string& checksum) {
  if (!mtime_ms || *mtime_ms < 0 || rel.find_first_of("\n\r") != std::string::npos) return;
  std::lock_guard lk(mu_);
  if (!file_) return;
  std::string line = std::to_string(size) + "\t" + std::to_string(*mtime_ms) + "\t" + checksum + "\t" + rel + "\n";
  // After a failed write the journal is closed for good; later calls return at the file_ test and
  // hashing goes on without it.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::ferror(file_)) {
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // Writes through at most every two seconds, so an abrupt stop loses little and small files do
  // not cost a write each. The time is checked only when a new entry arrives.
  if (now - last_flush_ >= std::chrono::seconds(2)) {
    std::fflush(file_);
    last_flush_ = now;
  }
}

void Resume::flush() {
  std::lock_guard lk(mu_);
  if (file_) std::fflush(file_);
}

// Keeping leaves the entries for a later attempt. Otherwise the file is closed under the lock
// before it is removed, so a late record finds no stream and does nothing.
void Resume::settle(bool keep) {
  if (keep) {
    flush();
    return;
  }
  std::lock_guard lk(mu_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  ::unlink(path_.c_str());
}

// ---------------------------------------------------------------- the hashing phase

namespace internal {

void push_capped(std::vector<std::string>& list, const std::string& p) {
  if (list.size() < 200) list.push_back(p);
}

namespace {

// Starts as Cancelled, so a target no worker reached is told apart from a finished one without
// extra bookkeeping.
struct Slot {
  Outcome outcome = Outcome::Cancelled;
  std::string checksum;
};

// State shared by the workers, the ticker and run_hash_phase. slots[i] belongs to targets[i] and
// is written by the one worker that drew i, so slots need no lock; they are read only after the
// threads are joined.
struct HashRun {
  std::vector<HashTarget> targets;
  std::vector<Slot> slots;
  Resume* resume = nullptr;
  std::string root;
  std::optional<dev_t> dev;
  uint64_t gen = 0;
  std::atomic<uint64_t> files_done{0}, bytes_read{0};
  std::mutex cur_mu;
  std::string cur;
  std::atomic<bool> stop{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  // True when the root cannot be reached or another device now stands at its path. With an unknown
  // device it cannot tell and answers false.
  bool volume_changed() const {
    if (!dev) return false;
    struct stat st {};
    return ::stat(root.c_str(), &st) != 0 || st.st_dev != *dev;
  }

  void worker(const std::vector<size_t>& list, std::atomic<size_t>& cursor) {
    // cancelled() takes no argument, so the run's number has to be set before the first call.
    MY_GEN = gen;
    platform::AlignedBuffer buf;
    while (!cancelled() && !stop.load()) {
      // Each fetch_add hands out a different position, so no two workers read the same file.
      size_t i = cursor.fetch_add(1);
      if (i >= list.size()) break;
      size_t ti = list[i];
      const HashTarget& t = targets[ti];
      {
        std::lock_guard lk(cur_mu);
        cur = t.rel;
      }
      run_hook(t.rel);
      Slot s;
      // Asked again since the walk, and before the file is opened, so a file that has become a
      // placeholder meanwhile is not read.
      if (is_dataless(t.path)) {
        s.outcome = Outcome::Placeholder;
      } else {
        HashRead hr = hash_file_into(t.path, &bytes_read, buf, t.size, t.mtime_ms);
        s.outcome = outcome_of(hr);
        if (s.outcome == Outcome::Checksum) s.checksum = std::move(hr.checksum);
      }
      // Changed files stay out of the journal, so a resumed run reads them again.
      if (s.outcome == Outcome::Checksum && resume) resume->record(t.rel, t.size, t.mtime_ms, s.checksum);
      // One bad file does not end the run, but if the volume has gone, the rest would fail as
      // well; `stop` then keeps the workers from taking further files.
      if ((s.outcome == Outcome::UnreadablePermission || s.outcome == Outcome::UnreadableMedia ||
           s.outcome == Outcome::Missing) &&
          volume_changed())
        stop.store(true);
      slots[ti] = std::move(s);
      files_done.fetch_add(1);
    }
  }

  void ticker() {
    std::unique_lock lk(done_mu);
    while (!done_cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return done; })) {
      std::lock_guard ck(cur_mu);
      Progress p{files_done.load(), 0, bytes_read.load(), cur, "hash"};
      events::emit("snapshot://progress", json(p));
    }
  }

  // The cursor lives on this stack frame and the threads hold references to it, so they are joined
  // before returning. n = 0 starts none.
  void run_list(const std::vector<size_t>& list, size_t n) {
    std::atomic<size_t> cursor{0};
    std::vector<std::thread> ts;
    for (size_t k = 0; k < n; ++k) ts.emplace_back([&] { worker(list, cursor); });
    for (auto& t : ts) t.join();
  }
};

}  // namespace

void run_hash_phase(SnapshotResult& r, const std::string& root, std::optional<dev_t> dev, uint32_t workers,
                    Resume* resume, bool emit_progress, uint64_t gen) {
  auto h = std::make_unique<HashRun>();
  h->resume = resume;
  h->root = root;
  h->dev = dev;
  h->gen = gen;
  collect_files(r.tree, root, "", h->targets);

  bool serial = false;
  // With a single worker the reads are already one at a time, so the file system is not looked up.
  // An unknown type is treated as parallel.
  if (workers >= 2) {
    auto type = platform::fs_type_at(root);
    serial = type && (*type == "exfat" || *type == "msdos");
  }
  // Sized before the threads start, because a resize would move slots while workers write to them.
  h->slots.resize(h->targets.size());
  std::vector<size_t> parallel, serial_list;
  uint64_t resumed = 0, resumed_bytes = 0;
  for (size_t i = 0; i < h->targets.size(); ++i) {
    const auto& t = h->targets[i];
    // A journal entry counts only if size and time both match exactly; negative times are never
    // recorded, so the cast to unsigned loses nothing.
    if (resume && t.mtime_ms && *t.mtime_ms >= 0) {
      auto it = resume->entries().find(t.rel);
      if (it != resume->entries().end() && it->second.size == t.size &&
          it->second.mtime_ms == static_cast<uint64_t>(*t.mtime_ms)) {
        h->slots[i].outcome = Outcome::Checksum;
        h->slots[i].checksum = it->second.checksum;
        ++resumed;
        resumed_bytes += t.size;
        continue;
      }
    }
    if (serial && t.size >= kBigFile) serial_list.push_back(i);
    else parallel.push_back(i);
  }
  // Progress starts from the resumed files, so the totals still add up to the whole tree.
  h->files_done = resumed;
  h->bytes_read = resumed_bytes;

  {
    std::thread tick;
    if (emit_progress) tick = std::thread([&] { h->ticker(); });
    // At least one thread, but no more than there are files: 6 workers and 3 files give 3 threads,
    // 0 workers give 1, an empty list gives none.
    h->run_list(parallel, std::min<size_t>(std::max<uint32_t>(workers, 1), parallel.size()));
    // Starts after the parallel list is joined, so each of these large files is read with no other
    // worker running.
    h->run_list(serial_list, std::min<size_t>(1, serial_list.size()));
    {
      std::lock_guard lk(h->done_mu);
      // Set under the lock, so the ticker cannot miss the wake-up between testing `done` and going
      // to sleep.
      h->done = true;
    }
    h->done_cv.notify_all();
    if (tick.joinable()) tick.join();
  }
  if (resume) resume->flush();

  // Checked once more because the volume may have vanished without a failed read to reveal it.
  bool gone = h->stop.load() || h->volume_changed();
  for (size_t i = 0; i < h->targets.size(); ++i) {
    const auto& t = h->targets[i];
    auto& s = h->slots[i];
    switch (s.outcome) {
      case Outcome::Checksum: t.node->checksum = parse_hex64(s.checksum); break;
      case Outcome::UnreadablePermission:
      case Outcome::UnreadableMedia:
        ++r.unreadable_count;
        // Path and reason are added together, so equal positions in the two lists belong together.
        // The counter keeps rising after the lists are full.
        if (r.unreadable.size() < 200) {
          r.unreadable.push_back(t.rel);
          r.unreadable_reasons.emplace_back(s.outcome == Outcome::UnreadablePermission ? "permission" : "media");
        }
        break;
      case Outcome::Missing:
        ++r.removed_count;
        push_capped(r.removed, t.rel);
        break;
      case Outcome::Changed:
        ++r.changed_count;
        push_capped(r.changed, t.rel);
        break;
      case Outcome::Placeholder:
        t.node->dataless = true;
        ++r.dataless_count;
        break;
      case Outcome::Cancelled: break;
    }
  }
  r.resumed_count = resumed;
  r.serial_count = serial_list.size();
  r.volume_gone = gone;
}

}  // namespace internal

// ---------------------------------------------------------------- command

namespace {

app::CommandResult deep_verify_cmd(const app::Call& c) {
  auto path = pathpolicy::raw_volume_path(c.arg<std::string>("path"));
  auto workers = c.arg<std::optional<uint32_t>>("workers");
  auto key = c.arg<std::optional<std::string>>("resumeKey");
  FC_TRY(pathpolicy::assert_source(path));
  TaskRun run = begin_task_run();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  uint64_t now = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  std::unique_ptr<Resume> resume;
  // If no journal can be opened this stays null and the verification runs without resuming.
  if (key) resume = Resume::open(*key, now);
  RunOptions o;
  o.path = path;
  o.emit_progress = true;
  o.hash = true;
  o.workers = workers.value_or(6);
  // A borrowed pointer: `resume` must stay alive until run_with returns.
  o.resume = resume.get();
  auto r = run_with(o);
  // Closes the journal on success and failure alike, before the possibly long serialization.
  resume.reset();
  if (!r.ok()) return err(r.error());
  return app::prewritten(to_json_text(std::move(*r)));
}

}  // namespace

FC_COMMANDS({{"deep_verify", deep_verify_cmd, app::kBackground}});

}  // namespace fc::snapshot
