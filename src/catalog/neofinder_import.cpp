#include "catalog/neofinder_import.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <system_error>
#include <thread>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "commands/command.hpp"
#include "camera/exif_meta.hpp"
#include "common/meta_text.hpp"
#include "catalog/localscan.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/snapshot.hpp"
#include "camera/clip_meta.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::neofinder {

namespace {

constexpr const char* kDefaultDefaults = "/usr/bin/defaults";
std::mutex g_defaults_mu;
std::string g_defaults = kDefaultDefaults;

std::string defaults_program() {
  std::lock_guard lk(g_defaults_mu);
  return g_defaults;
}

bool valid_minutes(uint32_t m) { return m >= 1 && m <= kMaxMinutes; }
int64_t local_seconds(uint32_t m) { return int64_t(m) * 60 - kEpoch1960Offset; }

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The bytes of a catalogue file, read straight into memory of their own that is mapped in one
// go: a catalogue of a million items is over 100 MB, and faulting that in page by page (or
// copying it through a small buffer) costs more than reading it. (Huge pages are not asked
// for: on a busy machine the kernel compacts memory to find them, which costs far more.)
class CatalogBytes {
 public:
  CatalogBytes() = default;
  CatalogBytes(CatalogBytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  CatalogBytes& operator=(CatalogBytes&&) = delete;
  ~CatalogBytes() {
    if (p_) ::munmap(p_, cap_);
  }
  std::string_view view() const { return {p_, size_}; }

  // Room for at least `bytes`, keeping what was read; false when no memory.
  bool reserve(size_t bytes) {
    constexpr size_t kStep = 1u << 16;
    size_t cap = (bytes + kStep - 1) / kStep * kStep;
    if (cap <= cap_) return true;
    void* p = p_ ? ::mremap(p_, cap_, cap, MREMAP_MAYMOVE)
                 : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return false;
    p_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }
  char* end() { return p_ + size_; }
  size_t room() const { return cap_ - size_; }
  void grew(size_t n) { size_ += n; }

 private:
  char* p_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

Error cannot_open(const std::string& why) { return err("This catalog couldn't be opened: " + why + "."); }

// An open catalogue file and its size when opened.
struct CatalogFile {
  int fd = -1;
  uint64_t size = 0;
  CatalogFile() = default;
  CatalogFile(CatalogFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  CatalogFile& operator=(CatalogFile&&) = delete;
  ~CatalogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The catalogue file opened, or the could-not-open sentence. Only a regular file of at most
// kMaxCatalogBytes is opened, without blocking (the checks and texts of read_regular_file).
Result<CatalogFile> open_catalog(const std::string& path) {
  if (path.find('\0') != std::string::npos) return cannot_open("path contains a NUL byte");
  CatalogFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.fd < 0) return cannot_open(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return cannot_open(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return cannot_open("not a regular file");
  f.size = static_cast<uint64_t>(st.st_size);
  if (f.size > kMaxCatalogBytes)
    return cannot_open("file is larger than " + std::to_string(kMaxCatalogBytes) + " bytes");
  return f;
}

// The catalogue file's bytes, or the could-not-open sentence.
Result<CatalogBytes> read_catalog(const std::string& path) {
  auto f = open_catalog(path);
  if (!f) return err(f.error());
  CatalogBytes b;
  // One byte more than the size, so a file that grew is seen and read on.
  if (!b.reserve(static_cast<size_t>(f->size) + 1)) return cannot_open(os_error_text(ENOMEM));
  for (;;) {
    if (b.room() == 0 && !b.reserve(b.view().size() * 2)) return cannot_open(os_error_text(ENOMEM));
    ssize_t n = ::read(f->fd, b.end(), std::min<size_t>(b.room(), 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_open(os_error_text(errno));
    }
    if (n == 0) break;
    b.grew(static_cast<size_t>(n));
    if (b.view().size() > kMaxCatalogBytes)
      return cannot_open("file is larger than " + std::to_string(kMaxCatalogBytes) + " bytes");
  }
  return b;
}

// A catalogue file read a piece at a time through one buffer, for the summaries: they need the
// header, the item records, the names and the thumbnail list, but not the thumbnails' data nor
// the other detail blocks' contents, which are most of a large catalogue.
class FileWindow {
 public:
  FileWindow(int fd, uint64_t size) : fd_(fd), size_(size) {}

  // The `len` bytes at `at` when they are in the buffer already, else null.
  const char* buffered(uint64_t at, size_t len) const {
    if (at >= base_ && at - base_ <= have_ && len <= have_ - (at - base_)) return buf_.get() + (at - base_);
    return nullptr;
  }

  // The `len` bytes at `at`, which the caller has checked to lie inside the size the file had
  // when opened; valid until the next call. A file that has since become shorter is damaged.
  Result<std::string_view> get(uint64_t at, size_t len) {
    if (at >= base_ && at - base_ <= have_ && len <= have_ - (at - base_))
      return std::string_view(buf_.get() + (at - base_), len);
    size_t want = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(len, kChunk), size_ - at));
    if (cap_ < want) {
      buf_ = std::make_unique_for_overwrite<char[]>(want);
      cap_ = want;
    }
    base_ = at;
    have_ = 0;
    while (have_ < want) {
      ssize_t got = ::pread(fd_, buf_.get() + have_, want - have_, static_cast<off_t>(at + have_));
      if (got < 0) {
        if (errno == EINTR) continue;
        have_ = 0;
        return cannot_open(os_error_text(errno));
      }
      if (got == 0) {
        have_ = 0;
        return err(refusal("the file is damaged or incomplete"));
      }
      have_ += static_cast<size_t>(got);
    }
    return std::string_view(buf_.get(), len);
  }

 private:
  static constexpr size_t kChunk = 1u << 20;
  int fd_;
  uint64_t size_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  uint64_t base_ = 0;
  size_t have_ = 0;
};

inline uint32_t le32_at(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
inline uint32_t le32_at(std::string_view s, size_t at) { return le32_at(s.data() + at); }

// What a summary tells of a catalogue: its header words, thumbnail list and closing section
// (no items), and the kept items' counts.
struct Scanned {
  Catalog c;
  uint64_t files = 0, folders = 0, total_bytes = 0;
};

// The summary's part of a catalogue file, with the checks of a names-only decode in the same
// order and with the same sentences, so a catalogue that decode refuses is refused alike.
Result<Scanned> scan_for_summary(const CatalogFile& f) {
  const uint64_t n = f.size;
  FileWindow w(f.fd, n);
  auto refuse = [](std::string_view why) { return err(refusal(why)); };
  constexpr std::string_view kDamaged = "the file is damaged or incomplete";
  Scanned r;
  Catalog& c = r.c;
  {
    auto head = w.get(0, static_cast<size_t>(std::min<uint64_t>(n, 200)));
    if (!head) return err(head.error());
    if (n < 8 || head->substr(0, 8) != kMagic) return err(std::string(kNotCatalog));
    if (n < 160) return refuse(kDamaged);
    for (size_t i = 0; i < c.header.size(); ++i) c.header[i] = le32_at(*head, 8 + 4 * i);
  }
  if (c.word(8) != 2)
    return refuse("it uses a NeoFinder catalog format this version of Fennel Crag doesn't read (format " +
                  std::to_string(c.word(8)) + ")");
  const uint64_t count = c.word(56);
  const uint64_t items_end = 200 + 36 * count;
  if (n < items_end) return refuse(kDamaged);

  // The item records: parents, sizes and folder bits, read a window at a time. When every
  // parent comes before its children (as catalogues are written), depths follow in one pass.
  std::vector<uint32_t> parent(count);
  std::vector<uint64_t> size(count);
  std::vector<uint8_t> folder(count);
  std::vector<uint16_t> depth(count);
  bool ordered = true;
  uint32_t deepest = 0;
  uint64_t files = 0, folders = 0;
  constexpr uint64_t kPerRead = (1u << 20) / 36;
  for (uint64_t k0 = 0; k0 < count; k0 += kPerRead) {
    const uint64_t m = std::min(kPerRead, count - k0);
    auto recs = w.get(200 + 36 * k0, static_cast<size_t>(36 * m));
    if (!recs) return err(recs.error());
    for (uint64_t j = 0; j < m; ++j) {
      const uint64_t k = k0 + j;
      const char* rec = recs->data() + 36 * j;
      if (le32_at(rec) != k + 1) return refuse("its item list is out of order");
      const uint32_t p = le32_at(rec + 4);
      if (p > count) return refuse("an item belongs to a folder that isn't in the catalog");
      parent[k] = p;
      size[k] = uint64_t(le32_at(rec + 8)) | uint64_t(le32_at(rec + 12)) << 32;
      folder[k] = (le32_at(rec + 16) & 0x80000000u) != 0;
      (folder[k] ? folders : files) += 1;
      if (ordered && p <= k) {
        uint32_t d = p == 0 ? 1 : depth[p - 1] + 1u;
        depth[k] = static_cast<uint16_t>(std::min<uint32_t>(d, kMaxDepth + 1));
        deepest = std::max(deepest, d);
      } else {
        ordered = false;
      }
    }
  }
  if (files != c.word(16) || folders != c.word(24))
    return refuse("its file and folder counts don't match its item list");
  for (uint64_t k = 0; k < count; ++k)
    if (parent[k] != 0 && !folder[parent[k] - 1])
      return refuse("an item is filed inside something that isn't a folder");

  constexpr std::string_view kLoop = "its folders contain each other in a loop";
  constexpr std::string_view kTooDeep = "its folders are nested more than 512 levels deep";
  if (ordered) {
    if (deepest > kMaxDepth) return refuse(kTooDeep);
  } else {
    // Depths as decode finds them: the same walk, so the same loop or nesting sentence.
    constexpr uint16_t kUnknown = 0, kInProgress = UINT16_MAX;
    std::fill(depth.begin(), depth.end(), kUnknown);
    std::vector<uint32_t> path;
    for (uint64_t i = 0; i < count; ++i) {
      if (depth[i] != kUnknown) continue;
      path.clear();
      uint32_t base = 0;
      uint64_t cur = i;
      for (;;) {
        if (depth[cur] == kInProgress) return refuse(kLoop);
        if (depth[cur] != kUnknown) {
          base = depth[cur];
          break;
        }
        depth[cur] = kInProgress;
        path.push_back(static_cast<uint32_t>(cur));
        if (parent[cur] == 0) break;
        cur = parent[cur] - 1;
      }
      for (size_t k = path.size(); k-- > 0;) {
        uint64_t d = uint64_t(base) + (path.size() - k);
        if (d > kMaxDepth) return refuse(kTooDeep);
        depth[path[k]] = static_cast<uint16_t>(d);
      }
    }
  }

  // The blocks up to the thumbnail marker: of their contents only the names are read.
  std::vector<uint8_t> skipped(count, 0);
  uint64_t pos = items_end;
  for (;;) {
    // The marker or a block's header.
    const size_t head = static_cast<size_t>(std::min<uint64_t>(n - pos, 12));
    const char* h = w.buffered(pos, head);
    if (!h) {
      auto got = w.get(pos, head);
      if (!got) return err(got.error());
      h = got->data();
    }
    if (head >= kThumbMarker.size() && std::string_view(h, kThumbMarker.size()) == kThumbMarker) break;
    if (head < 12) return refuse(kDamaged);
    uint64_t id = le32_at(h), len = le32_at(h + 4);
    uint32_t type = le32_at(h + 8);
    uint64_t data_at = pos + 12;
    if (id < 1 || id > count || data_at + len > n) return refuse("an item's details point outside the catalog");
    if (type == 1 && len > 0) {
      // The name as written: one that is not valid UTF-8 is never one of the (ASCII) names
      // left out, repaired or not; those all begin with a dot.
      const char* name = w.buffered(data_at, static_cast<size_t>(len));
      if (!name) {
        auto got = w.get(data_at, static_cast<size_t>(len));
        if (!got) return err(got.error());
        name = got->data();
      }
      skipped[id - 1] = name[0] == '.' && snapshot::is_skipped(std::string_view(name, static_cast<size_t>(len)));
    } else if (type == 1) {
      skipped[id - 1] = snapshot::is_skipped({});
    }
    pos = data_at + len;
  }

  // The thumbnail list without the thumbnails' data: the list's part of the file is all that
  // parse_thumbs reads, and its checks against the file's end come out the same on that part.
  {
    uint64_t list_end = n;
    if (n - pos >= 20) {
      auto h = w.get(pos, 20);
      if (!h) return err(h.error());
      list_end = std::min<uint64_t>(n, pos + 16436 + 12 * uint64_t(le32_at(*h, 16)));
    }
    auto list = w.get(pos, static_cast<size_t>(list_end - pos));
    if (!list) return err(list.error());
    auto thumbs = parse_thumbs(*list, 0);
    if (!thumbs) return err(thumbs.error());
    c.thumbs = std::move(thumbs->first);
    for (Thumb& t : c.thumbs) t.offset += pos;
    pos += thumbs->second;
  }
  if (pos > n) return refuse("its closing section is damaged");
  {
    auto rest = w.get(pos, static_cast<size_t>(n - pos));
    if (!rest) return err(rest.error());
    auto trailer = parse_trailer(*rest, 0);
    if (!trailer) return err(trailer.error());
    c.trailer = std::move(*trailer);
  }

  // The kept items, parents before their children.
  auto visit = [&](uint64_t i) {
    bool keep = !skipped[i] && (parent[i] == 0 || skipped[parent[i] - 1] == 2);
    skipped[i] = keep ? 2 : 1;  // from here on: 2 kept, 1 not
    if (!keep) return;
    if (folder[i]) {
      ++r.folders;
    } else {
      ++r.files;
      r.total_bytes += size[i];
    }
  };
  if (ordered) {
    for (uint64_t i = 0; i < count; ++i) visit(i);
  } else {
    std::vector<uint32_t> at(kMaxDepth + 2, 0);
    for (uint16_t d : depth) ++at[d];
    for (size_t d = 1; d < at.size(); ++d) at[d] += at[d - 1];
    std::vector<uint32_t> order(count);
    for (uint64_t i = count; i-- > 0;) order[--at[depth[i]]] = uint32_t(i);
    for (uint32_t i : order) visit(i);
  }
  return r;
}

// Texts from a catalogue: Unicode white space trimmed, empty counts as absent.
std::optional<std::string> clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = metatext::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

template <class... T>
std::optional<std::string> first_of(const T&... s) {
  std::optional<std::string> out;
  ((out ? void() : void(out = clean(s))), ...);
  return out;
}

void join_into(std::string& out, const std::optional<std::string>& s) {
  auto c = clean(s);
  if (!c) return;
  if (!out.empty()) out += ", ";
  out += *c;
}

std::optional<std::string> keywords(const Iptc& ip) {
  std::string out;
  for (int k : {14, 19}) {
    if (!ip.texts[k]) continue;
    std::string t = *ip.texts[k];
    std::replace(t.begin(), t.end(), '\r', '\n');
    size_t a = 0;
    while (a <= t.size()) {
      size_t b = t.find('\n', a);
      if (b == std::string::npos) b = t.size();
      join_into(out, t.substr(a, b - a));
      a = b + 1;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string shutter_text(const Rational& r) {
  double x = r.value();
  if (x < 1) return fmt::format("1/{} s", static_cast<int64_t>(std::round(1 / x)));
  if (std::fabs(x - std::round(x)) <= 0.000001) return fmt::format("{} s", static_cast<int64_t>(std::round(x)));
  return fmt::format("{:.1f} s", x);
}

void append_name(std::string& out, const Item& it) {
  if (!it.name) return;
  for (char c : *it.name) out += c == '/' ? ':' : c;
}

// Milliseconds since 1970 of minute stamps, remembered: a catalogue's items share few distinct
// stamps, and each look-up asks the time zone several times.
class StampCache {
 public:
  std::optional<int64_t> operator()(uint32_t minutes) {
    Slot& s = slots_[minutes % kSlots];
    if (!s.used || s.minutes != minutes) s = {true, minutes, epoch_ms(minutes)};
    return s.ms;
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct Slot {
    bool used = false;
    uint32_t minutes = 0;
    std::optional<int64_t> ms;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// An item's name as it appears in the tree ("/" becomes ":"); `scratch` holds it when it changes.
std::string_view tree_name(const Item& it, std::string& scratch) {
  std::string_view n = it.name.value_or(std::string_view());
  if (n.find('/') == std::string_view::npos) return n;
  scratch.clear();
  append_name(scratch, it);
  return scratch;
}

// f(0) to f(runs - 1), each on a thread of its own but the first, which runs here (as do those
// for which no thread can be had); the first failure is thrown once all have ended.
template <class F>
void in_parallel(size_t runs, F f) {
  std::vector<std::exception_ptr> failed(runs);
  auto run = [&](size_t r) {
    try {
      f(r);
    } catch (...) {
      failed[r] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t r = 1; r < runs; ++r) {
    try {
      threads.emplace_back(run, r);
    } catch (const std::system_error&) {
      run(r);
    }
  }
  run(0);
  for (auto& th : threads) th.join();
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// The kept items as a tree: each kept folder's (and the root's) kept children, folders first,
// then by lower-cased name, equal keys in reverse catalogue order.
struct Tree {
  std::vector<uint32_t> start;  // by item id (0 the root): children at list[start[id]..start[id + 1])
  std::vector<uint32_t> list;   // item indices
};

Tree kept_tree(const Catalog& c, const Kept& k) {
  const size_t n = c.items.size();
  Tree t;
  t.start.assign(n + 2, 0);
  for (size_t i = 0; i < n; ++i)
    if (k.kept[i]) ++t.start[c.items[i].parent + 1];
  for (size_t id = 1; id < t.start.size(); ++id) t.start[id] += t.start[id - 1];
  t.list.resize(t.start[n + 1]);
  std::vector<uint32_t> fill(t.start.begin(), t.start.end() - 1);
  for (size_t i = n; i-- > 0;)
    if (k.kept[i]) t.list[fill[c.items[i].parent]++] = uint32_t(i);

  struct Key {
    bool file;
    uint32_t off, len;  // of the lower-cased name in `lower`
    uint32_t pos;
    uint32_t item;
  };
  // The folders from `from` to `to` (ids) sorted, each on its own.
  auto sort_folders = [&](size_t from, size_t to) {
    std::vector<Key> keys;
    std::string lower, scratch;
    for (size_t id = from; id < to; ++id) {
      uint32_t a = t.start[id], b = t.start[id + 1];
      if (b - a < 2) continue;
      keys.clear();
      lower.clear();
      for (uint32_t p = a; p < b; ++p) {
        const Item& it = c.items[t.list[p]];
        size_t off = lower.size();
        append_full_lower(lower, tree_name(it, scratch));
        keys.push_back({!it.is_folder(), uint32_t(off), uint32_t(lower.size() - off), p - a, t.list[p]});
      }
      const std::string_view low = lower;
      std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        if (x.file != y.file) return !x.file;
        if (int r = low.substr(x.off, x.len).compare(low.substr(y.off, y.len)); r != 0) return r < 0;
        return x.pos < y.pos;
      });
      for (uint32_t p = a; p < b; ++p) t.list[p] = keys[p - a].item;
    }
  };
  // In runs of folders with about as many children each, on threads of their own.
  const size_t total = t.list.size();
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  const size_t runs = std::clamp<size_t>(total / (1u << 16), 1, threads);
  std::vector<size_t> edge(runs + 1, n + 1);
  edge[0] = 0;
  for (size_t r = 1; r < runs; ++r)
    edge[r] =
        size_t(std::lower_bound(t.start.begin(), t.start.end() - 1, uint32_t(total * r / runs)) - t.start.begin());
  in_parallel(runs, [&](size_t r) { sort_folders(edge[r], edge[r + 1]); });
  return t;
}

// Milliseconds since 1970 of the kept files' stamps, by item index; kNoStamp for none.
constexpr int64_t kNoStamp = INT64_MIN;
struct Stamps {
  std::vector<int64_t> modified, created;
};

template <class Int>
void put_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The tree as compact JSON, written without recursion.
void write_tree(const Catalog& c, const Tree& t, const Stamps& stamps, const std::string& root_name, std::string& out) {
  std::string scratch;
  struct Frame {
    uint32_t begin, next, end;
  };
  std::vector<Frame> stack;
  auto open = [&](uint32_t id) {  // 0: the root
    const Item* it = id ? &c.items[id - 1] : nullptr;
    out += "{\"name\":";
    json_string(out, it ? tree_name(*it, scratch) : std::string_view(root_name));
    if (!it || it->is_folder()) {
      out += ",\"kind\":\"directory\",\"children\":[";
      stack.push_back({t.start[id], t.start[id], t.start[id + 1]});
      return;
    }
    out += ",\"kind\":\"file\",\"size\":";
    put_int(out, it->size);
    if (int64_t m = stamps.modified[id - 1]; m != kNoStamp) {
      out += ",\"lastModified\":";
      put_int(out, m);
    }
    if (int64_t m = stamps.created[id - 1]; m != kNoStamp) {
      out += ",\"created\":";
      put_int(out, m);
    }
    out += '}';
  };
  open(0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      out += "]}";
      stack.pop_back();
      continue;
    }
    if (f.next > f.begin) out += ',';
    uint32_t item = t.list[f.next++];
    open(item + 1);  // may grow the stack; `f` is not used after this
  }
}

}  // namespace

// ---------------------------------------------------------------- local times

int64_t utc_offset_at(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

int64_t resolve_offset(int64_t local) {
  int64_t o1 = utc_offset_at(local);
  int64_t c = local - o1;
  int64_t o2 = utc_offset_at(c);
  if (o1 == o2) {
    int64_t o3 = utc_offset_at(c - 86400);
    if (o3 == o1) return o2;  // the offset at c
    o2 = o3;
  } else {
    c = std::max(c, local - o2);
  }
  if (utc_offset_at(local - o2) == o2) c = local - o2;
  return utc_offset_at(c);
}

std::string naive_iso(int64_t s, char sep) {
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", y, m, d, sep, rem / 3600, rem / 60 % 60, rem % 60);
}

std::optional<std::string> local_rfc3339(uint32_t minutes) {
  if (!valid_minutes(minutes)) return std::nullopt;
  int64_t l = local_seconds(minutes);
  int64_t off = resolve_offset(l);
  int64_t a = off < 0 ? -off : off;
  std::string out = naive_iso(l, 'T') + (off < 0 ? "-" : "+") + fmt::format("{:02}:{:02}", a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

std::optional<int64_t> epoch_ms(uint32_t minutes) {
  if (!valid_minutes(minutes)) return std::nullopt;
  int64_t l = local_seconds(minutes);
  int64_t utc = l - resolve_offset(l);
  if (utc < 0) return std::nullopt;
  return utc * 1000;
}

std::string now_iso() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) ms = 0;
  return naive_iso(ms / 1000, 'T') + fmt::format(".{:03}Z", ms % 1000);
}

// ---------------------------------------------------------------- discovery and summaries

void set_defaults_program(std::string path) {
  std::lock_guard lk(g_defaults_mu);
  g_defaults = path.empty() ? kDefaultDefaults : std::move(path);
}

std::vector<std::string> find_catalogs(const fs::path& top) {
  std::vector<std::string> found;
  // Folders still to read, with their depth; the last pushed is read first, so each folder's
  // entries are pushed in reverse name order.
  struct Pending {
    fs::path dir;
    int depth;
    size_t next;
    std::vector<std::pair<std::string, fs::file_type>> entries;
  };
  std::vector<Pending> stack;
  auto list = [](const fs::path& dir, int depth) {
    Pending p{dir, depth, 0, {}};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      fs::file_status st = it->symlink_status(tec);
      if (tec) continue;
      p.entries.emplace_back(it->path().filename().string(), st.type());
    }
    std::sort(p.entries.begin(), p.entries.end());
    return p;
  };
  stack.push_back(list(top, 0));
  while (!stack.empty()) {
    Pending& p = stack.back();
    if (p.next == p.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto [name, type] = p.entries[p.next++];
    fs::path child = p.dir / name;
    if (type == fs::file_type::regular) {
      size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0 && iequals_ascii(std::string_view(name).substr(dot + 1), "neofinder7"))
        found.push_back(child.string());
    } else if (type == fs::file_type::directory && name != "Shared.Database.Information" &&
               p.depth + 1 <= kMaxSearchDepth) {
      int depth = p.depth + 1;
      stack.push_back(list(child, depth));  // `p` is not used after this
    }
  }
  return found;
}

json summary_of(const std::string& path) {
  fs::path p(path);
  std::string file_name = p.filename().string();
  std::string stem = p.stem().string();
  json s = json::object();
  s["path"] = path;
  s["fileName"] = file_name;
  s["catalogName"] = stem;
  s["volumeName"] = nullptr;
  s["folderCatalog"] = false;
  s["folderPath"] = nullptr;
  s["files"] = 0;
  s["folders"] = 0;
  s["totalBytes"] = 0;
  s["volumeSize"] = nullptr;
  s["freeSpace"] = nullptr;
  s["fileSystem"] = nullptr;
  s["createdAt"] = nullptr;
  s["updatedAt"] = nullptr;
  s["writerVersion"] = nullptr;
  s["catalogUuid"] = nullptr;
  s["thumbCount"] = 0;
  s["thumbBytes"] = 0;
  s["error"] = nullptr;
  auto file = open_catalog(path);
  if (!file) {
    s["error"] = file.error();
    return s;
  }
  auto scanned = scan_for_summary(*file);
  if (!scanned) {
    s["error"] = scanned.error();
    return s;
  }
  const Catalog* c = &scanned->c;
  const Trailer& t = c->trailer;
  if (t.catalog_name && !t.catalog_name->empty()) s["catalogName"] = *t.catalog_name;
  if (t.volume_name) s["volumeName"] = *t.volume_name;
  s["folderCatalog"] = c->folder_catalog();
  if (c->folder_catalog() && t.folder_path) s["folderPath"] = *t.folder_path;
  s["files"] = scanned->files;
  s["folders"] = scanned->folders;
  s["totalBytes"] = scanned->total_bytes;
  s["volumeSize"] = c->volume_size();
  s["freeSpace"] = c->free_space();
  if (c->file_system() == 0) s["fileSystem"] = "HFS+ (Macintosh Extended)";
  else if (c->file_system() == 31) s["fileSystem"] = "APFS";
  if (auto v = local_rfc3339(c->created())) s["createdAt"] = *v;
  if (auto v = local_rfc3339(c->updated())) s["updatedAt"] = *v;
  uint32_t w = c->writer_version();
  if ((w >> 24) == 0x4D) s["writerVersion"] = fmt::format("{}.{}.{}", (w >> 16) & 0xff, (w >> 8) & 0xff, w & 0xff);
  if (t.uuid) s["catalogUuid"] = *t.uuid;
  uint64_t count = 0, total = 0;
  for (const Thumb& th : c->thumbs)
    if (th.kind == kThumbJpegKind) ++count, total += th.length;
  s["thumbCount"] = count;
  s["thumbBytes"] = total;
  return s;
}

json summaries_for(const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  for (const auto& p : paths) {
    std::error_code ec;
    if (p.find('\0') == std::string::npos && fs::is_directory(p, ec)) {
      for (auto& f : find_catalogs(p)) all.push_back(std::move(f));
    } else {
      all.push_back(p);
    }
  }
  json out = json::array();
  for (const auto& p : all) out.push_back(summary_of(p));
  return out;
}

std::optional<fs::path> database_folder() {
  std::optional<fs::path> folder;
  auto r = run_process({defaults_program(), "read", kPrefsDomain, kPrefsKey});
  if (r && r->exit_code == 0 && r->signal == 0 && !r->timed_out) {
    std::string text(trim_ascii(utf8_lossy(r->out)));
    std::error_code ec;
    if (!text.empty() && fs::is_directory(text, ec)) folder = text;
  }
  if (!folder) {
    if (const char* home = std::getenv("HOME"); home && *home) {
      fs::path d = fs::path(home) / "Library/Application Support/NeoFinder/NeoFinder Database";
      std::error_code ec;
      if (fs::is_directory(d, ec)) folder = d;
    }
  }
  return folder;
}

std::vector<std::string> named_folders() {
  auto folder = database_folder();
  if (!folder) return {};
  return {folder->string()};
}

json library() {
  auto folder = database_folder();
  json out = json::object();
  out["folder"] = nullptr;
  out["catalogs"] = json::array();
  if (!folder) return out;
  out["folder"] = folder->string();
  for (const auto& p : find_catalogs(*folder)) out["catalogs"].push_back(summary_of(p));
  return out;
}

// ---------------------------------------------------------------- tree and clip metadata

std::vector<uint32_t> by_depth(const Catalog& c) {
  std::vector<uint32_t> count(kMaxDepth + 2, 0);
  for (uint32_t d : c.depth) ++count[std::min<uint32_t>(d, kMaxDepth + 1)];
  std::vector<uint32_t> start(count.size(), 0);
  for (size_t d = 1; d < count.size(); ++d) start[d] = start[d - 1] + count[d - 1];
  std::vector<uint32_t> order(c.items.size());
  for (uint32_t i = 0; i < c.items.size(); ++i) order[start[std::min<uint32_t>(c.depth[i], kMaxDepth + 1)]++] = i;
  return order;
}

Kept kept(const Catalog& c) {
  Kept k;
  k.kept.assign(c.items.size(), false);
  for (uint32_t i : by_depth(c)) {
    const Item& it = c.items[i];
    bool parent_kept = it.parent == 0 || k.kept[it.parent - 1];
    if (!parent_kept || snapshot::is_skipped(it.name.value_or(std::string_view()))) continue;
    k.kept[i] = true;
    if (it.is_folder()) {
      ++k.folders;
    } else {
      ++k.files;
      k.total_bytes += it.size;
    }
  }
  return k;
}

std::vector<std::string> tree_paths(const Catalog& c, const std::string& root_name) {
  std::vector<std::string> paths(c.items.size());
  for (uint32_t i : by_depth(c)) {
    const Item& it = c.items[i];
    std::string p = it.parent == 0 ? root_name : paths[it.parent - 1];
    p += '/';
    append_name(p, it);
    paths[i] = std::move(p);
  }
  return paths;
}

std::optional<std::string> clip_meta(const Item& it) {
  if (it.label() == 0 && !it.meta) return std::nullopt;
  thumbnail::ClipMeta cm;
  bool any = false;
  auto set = [&](auto& field, auto value) {
    if (!value) return;
    field = std::move(*value);
    any = true;
  };
  static const char* const kLabels[] = {"", "Orange", "Red", "Yellow", "Blue", "Purple", "Green", "Gray"};
  uint32_t label = it.label();
  if (label >= 1 && label <= 7) set(cm.label, std::optional<std::string>(kLabels[label]));
  else if (label >= 8) set(cm.label, std::optional<std::string>("Label " + std::to_string(label)));
  if (it.meta) {
    const Meta& m = *it.meta;
    if (m.media) {
      if (m.media->width.value_or(0) != 0) set(cm.width, m.media->width);
      if (m.media->height.value_or(0) != 0) set(cm.height, m.media->height);
      if (m.media->duration_s.value_or(0) != 0) set(cm.durationS, std::optional<double>(*m.media->duration_s));
      set(cm.codec, clean(m.media->codec));
    }
    if (m.fps && std::isfinite(*m.fps) && *m.fps > 0) set(cm.fps, m.fps);
    std::optional<uint32_t> kbps = m.bitrate_kbps ? m.bitrate_kbps : m.media ? m.media->bitrate_kbps : std::nullopt;
    if (kbps.value_or(0) != 0) set(cm.bitrate, std::optional<uint64_t>(uint64_t(*kbps) * 1000));
    if (m.audio_channels.value_or(0) != 0) set(cm.audioChannels, m.audio_channels);
    set(cm.audioCodec, clean(m.audio_codec));
    set(cm.timecode, clean(m.timecode));
    set(cm.lens, clean(m.lens));
    const Exif* ex = m.exif.get();
    const Iptc* ip = m.iptc.get();
    static const std::optional<std::string> kNone;
    auto iptc = [&](int k) -> const std::optional<std::string>& { return ip ? ip->texts[k] : kNone; };
    auto exif = [&](int k) -> const std::optional<std::string>& { return ex ? ex->texts[k] : kNone; };
    auto id3 = [&](int k) -> const std::optional<std::string>& {
      return m.id3 ? (k == 0 ? m.id3->text0 : m.id3->text1) : kNone;
    };
    if (ex) {
      set(cm.camera, exif_meta::compose_camera(clean(ex->texts[1]), clean(ex->texts[2])));
      if (ex->iso != 0) set(cm.iso, std::optional<std::string>(std::to_string(ex->iso)));
      if (ex->f_number) set(cm.aperture, std::optional<std::string>(fmt::format("f/{}", *ex->f_number)));
      if (ex->exposure) set(cm.shutter, std::optional<std::string>(shutter_text(*ex->exposure)));
      if (ex->focal_mm != 0) set(cm.focalLength, std::optional<std::string>(std::to_string(ex->focal_mm) + " mm"));
      if (ex->gps && (ex->latitude != 0 || ex->longitude != 0)) {
        set(cm.gps, std::optional<std::string>(fmt::format("{:.6f}, {:.6f}", ex->latitude, ex->longitude)));
        if (ex->altitude != 0) set(cm.altitude, std::optional<double>(std::round(ex->altitude * 10) / 10));
        if (ex->heading != 0) set(cm.heading, std::optional<double>(ex->heading));
      }
    }
    if (m.date) {
      const DateTime& d = *m.date;
      set(cm.dateTaken, std::optional<std::string>(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month,
                                                               d.day, d.hour, d.minute, d.second)));
    } else if (ex && valid_minutes(ex->date_minutes)) {
      set(cm.dateTaken, std::optional<std::string>(naive_iso(local_seconds(ex->date_minutes), ' ').substr(0, 16)));
    }
    set(cm.title, first_of(iptc(3), iptc(1), id3(0)));
    set(cm.caption, first_of(iptc(0), m.caption, exif(0)));
    if (ip) set(cm.keywords, keywords(*ip));
    set(cm.creator, first_of(iptc(5), exif(4), id3(1)));
    set(cm.copyright, first_of(iptc(15), exif(5)));
    set(cm.credit, clean(iptc(7)));
    if (ip && ip->rating >= 1 && ip->rating <= 5) set(cm.rating, std::optional<int8_t>(int8_t(ip->rating)));
    set(cm.usageTerms, clean(iptc(18)));
    std::string place;
    for (int k : {17, 9, 10, 11}) join_into(place, iptc(k));
    if (!place.empty()) set(cm.place, std::optional<std::string>(place));
    std::string contact;
    for (const auto& t : m.contact) join_into(contact, t);
    if (!contact.empty()) set(cm.creatorContact, std::optional<std::string>(contact));
    set(cm.comment, clean(m.comment));
    if (m.digest && !m.digest->empty()) {
      std::string hex;
      for (unsigned char b : *m.digest) hex += fmt::format("{:02x}", b);
      set(cm.md5, std::optional<std::string>(hex));
    }
  }
  if (!any) return std::nullopt;
  cm.metaSource = "neofinder";
  return thumbnail::to_json_text(cm);
}

namespace {

// The JSON-escaped tree paths of folders ("\"Drive/Top" with its opening quote and without a
// closing one), made when first asked for. Escaping is byte by byte, so a path's escaped text
// is its folder's followed by the escaped "/name".
class FolderKeys {
 public:
  FolderKeys(const Catalog& c, const std::string& root_name) : c_(c) {
    json_string(text_, root_name);
    text_.pop_back();
    at_.emplace(0, std::pair<size_t, size_t>{0, text_.size()});
  }
  std::string_view operator()(uint32_t id) {
    auto found = at_.find(id);
    if (found == at_.end()) {
      climb_.clear();
      for (uint32_t f = id; !at_.count(f); f = c_.items[f - 1].parent) climb_.push_back(f);
      for (size_t j = climb_.size(); j-- > 0;) {
        uint32_t f = climb_[j];
        auto [from, len] = at_.at(c_.items[f - 1].parent);
        size_t start = text_.size();
        text_.resize(start + len);
        std::copy_n(text_.data() + from, len, text_.data() + start);
        append_slash_name(text_, c_.items[f - 1]);
        found = at_.emplace(f, std::pair<size_t, size_t>{start, text_.size() - start}).first;
      }
    }
    return std::string_view(text_).substr(found->second.first, found->second.second);
  }
  // The escaped "/name" of an item, without quotes.
  void append_slash_name(std::string& out, const Item& it) {
    name_.assign("/");
    append_name(name_, it);
    size_t from = out.size();
    json_string(out, name_);
    out.erase(from, 1);  // the opening quote
    out.pop_back();      // the closing one
  }

 private:
  const Catalog& c_;
  std::string text_;
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> at_;  // folder id: its key in text_
  std::vector<uint32_t> climb_;
  std::string name_;
};

// Keys seen, to find a repeated one.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t cap = 64;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, {});
  }
  // False when the key (never empty: keys are quoted) was added before.
  bool add(std::string_view key) {
    size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      if (slots_[i].empty()) {
        slots_[i] = key;
        return true;
      }
      if (slots_[i] == key) return false;
    }
  }

 private:
  std::vector<std::string_view> slots_;
};

// The clip metadata of a run of items as the clipMeta object's members, each with a comma
// before it: `,"Drive/Top/clip.mov":{...}`.
struct MetaRun {
  std::string text;
  struct Entry {
    size_t key_at, key_len, end;  // the quoted key, and the end of the member
  };
  std::vector<Entry> entries;
  std::exception_ptr failed;
};

bool may_have_meta(const Item& it) { return !it.is_folder() && (it.meta || it.label() != 0); }

// The clip metadata of the kept files in one run of the catalogue's items.
void meta_run(const Catalog& c, const Kept& k, const std::string& root_name, size_t from, size_t to, MetaRun& run) {
  try {
    // Room for all of the run at once, as for the answer: growing by copies would hold two
    // copies for a while, and room that is not written costs no memory.
    uint64_t room = 0;
    for (size_t i = from; i < to; ++i) {
      const Item& it = c.items[i];
      if (k.kept[i] && may_have_meta(it)) room += 2048 + 4 * (it.name ? it.name->size() : 0) + 6 * root_name.size();
    }
    run.text.reserve(static_cast<size_t>(room));
    FolderKeys folder_key(c, root_name);
    for (size_t i = from; i < to; ++i) {
      const Item& it = c.items[i];
      if (!k.kept[i] || !may_have_meta(it)) continue;
      auto m = clip_meta(it);
      if (!m) continue;
      run.text += ',';
      size_t key_at = run.text.size();
      run.text += folder_key(it.parent);
      folder_key.append_slash_name(run.text, it);
      run.text += '"';
      size_t key_len = run.text.size() - key_at;
      run.text += ':';
      run.text += *m;
      run.entries.push_back({key_at, key_len, run.text.size()});
    }
  } catch (...) {
    run.failed = std::current_exception();
  }
}

// The files' stamps, worked out on a thread of their own while the catalogue is decoded: they
// come straight from the item records, which decode checks (its answer is awaited before the
// stamps are used). The time zone look-ups are serialised by the C library, so one thread.
class StampWork {
 public:
  explicit StampWork(std::string_view bytes) {
    auto work = [this, bytes] {
      try {
        compute(bytes);
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      thread_ = std::thread(work);
    } catch (const std::system_error&) {
      work();  // no thread to be had: done here
    }
  }
  StampWork(const StampWork&) = delete;
  StampWork& operator=(const StampWork&) = delete;
  ~StampWork() {
    stop_ = true;  // not wanted after all (the catalogue was refused)
    if (thread_.joinable()) thread_.join();
  }
  const Stamps& wait() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(failed_);
    return stamps_;
  }

 private:
  void compute(std::string_view s) {
    if (s.size() < 200) return;
    const uint64_t count = le32_at(s, 56);
    if (s.size() < 200 + 36 * count) return;  // decode refuses it
    stamps_.modified.assign(count, kNoStamp);
    stamps_.created.assign(count, kNoStamp);
    StampCache stamp;
    for (uint64_t k = 0; k < count; ++k) {
      if (k % 4096 == 0 && stop_) return;
      const char* rec = s.data() + 200 + 36 * k;
      if (le32_at(rec + 16) & 0x80000000u) continue;  // a folder
      if (auto m = stamp(le32_at(rec + 28))) stamps_.created[k] = *m;
      if (auto m = stamp(le32_at(rec + 32))) stamps_.modified[k] = *m;
    }
  }
  Stamps stamps_;
  std::exception_ptr failed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Threads that work beside the tree's sorting and writing: the kept files' clip metadata, in
// runs of the catalogue.
class MetaWork {
 public:
  MetaWork(const Catalog& c, const Kept& k, const std::string& root_name) {
    const size_t n = c.items.size();
    constexpr size_t kPerRun = 1u << 16;
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    size_t runs = std::clamp<size_t>(n / kPerRun, 1, std::min<size_t>(hw, 8));
    runs_.resize(runs);
    for (size_t r = 0; r < runs; ++r) {
      auto work = [&c, &k, &root_name, this, r, from = n * r / runs, to = n * (r + 1) / runs] {
        meta_run(c, k, root_name, from, to, runs_[r]);
      };
      try {
        threads_.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // no thread to be had: done here
      }
    }
  }
  MetaWork(const MetaWork&) = delete;
  MetaWork& operator=(const MetaWork&) = delete;
  ~MetaWork() { join(); }

  // Waits for the work; hands over the runs, in catalogue order.
  std::vector<MetaRun> wait() {
    join();
    for (const auto& r : runs_)
      if (r.failed) std::rethrow_exception(r.failed);
    return std::move(runs_);
  }

 private:
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<MetaRun> runs_;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<std::string> parse_path(const std::string& path, const std::string& root_name) {
  std::string out;
  std::vector<MetaRun> runs;
  Kept k;
  {
    // The catalogue's bytes and decoded form are let go once the tree is written and the clip
    // metadata made, before that is joined onto the answer.
    auto bytes = read_catalog(path);
    if (!bytes) return err(bytes.error());
    StampWork stamps(bytes->view());
    auto c = decode(bytes->view(), true);
    if (!c) return err(c.error());
    k = kept(*c);
    const size_t n = c->items.size();
    MetaWork metas(*c, k, root_name);

    // Room for the whole answer at once, so it is never copied while it grows (room that is
    // not written costs no memory): the tree's names and fixed text, and a guess for the clip
    // metadata.
    uint64_t room = 256 + 6 * root_name.size();
    for (size_t i = 0; i < n; ++i) {
      if (!k.kept[i]) continue;
      const Item& it = c->items[i];
      uint64_t name = it.name ? it.name->size() : 0;
      room += it.is_folder() ? name + 64 : name + 128;
      if (!it.is_folder() && (it.meta || it.label() != 0)) room += 2048 + 2 * name;
    }
    out.reserve(static_cast<size_t>(room));
    out += "{\"tree\":";
    Tree tree = kept_tree(*c, k);
    write_tree(*c, tree, stamps.wait(), root_name, out);
    runs = metas.wait();
  }

  // Clip metadata by tree path, in catalogue order; a later item with the same path replaces
  // the earlier record (rare: then the members are gathered by path first).
  out += ",\"clipMeta\":{";
  const size_t meta_at = out.size();
  size_t entries = 0;
  for (const auto& r : runs) entries += r.entries.size();
  KeySet seen(entries);
  bool repeated = false;
  for (const auto& r : runs) {
    for (const auto& e : r.entries)
      if (!seen.add(std::string_view(r.text).substr(e.key_at, e.key_len))) repeated = true;
    if (repeated) break;
  }
  if (!repeated) {
    for (auto& r : runs) {
      out.append(r.text, out.size() > meta_at || r.text.empty() ? 0 : 1);
      std::string().swap(r.text);  // its memory, back as soon as it is copied
    }
  } else {
    std::unordered_map<std::string_view, size_t> at;
    std::vector<std::pair<std::string_view, std::string_view>> members;  // key, value
    for (const auto& r : runs) {
      const std::string_view text = r.text;
      for (const auto& e : r.entries) {
        const size_t value_at = e.key_at + e.key_len + 1;
        std::string_view key = text.substr(e.key_at, e.key_len), value = text.substr(value_at, e.end - value_at);
        auto [pos, fresh] = at.try_emplace(key, members.size());
        if (fresh) members.emplace_back(key, value);
        else members[pos->second].second = value;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out += members[i].first;
      out += ':';
      out += members[i].second;
    }
  }
  out += "},\"fileCount\":" + std::to_string(k.files) + ",\"folderCount\":" + std::to_string(k.folders) +
         ",\"totalBytes\":" + std::to_string(k.total_bytes) + "}";
  return out;
}

// ---------------------------------------------------------------- stills

Result<json> write_thumbs_into(const fs::path& root, const std::string& path, const std::string& root_name,
                               const std::string& drive_id, const std::string& capture_id,
                               const std::optional<std::string>& scan_id) {
  auto bytes = read_catalog(path);
  if (!bytes) return err(bytes.error());
  auto c = decode(bytes->view(), true);
  if (!c) return err(c.error());
  Kept k = kept(*c);
  FC_TRY(thumbstore::ensure_root(root));
  fs::path folder = thumbstore::capture_dir(root, drive_id, capture_id);
  thumbstore::ActiveCapture active(folder);
  return thumbstore::with_index_lock(folder, [&]() -> Result<json> {
    auto existing = thumbstore::read_capture_index_strict(folder);
    if (!existing) return err(existing.error());
    std::unordered_set<std::string> protected_paths;
    if (*existing)
      for (const auto& e : (*existing)->clips)
        if (e.origin != "neofinder") protected_paths.insert(e.path);

    std::vector<std::string> paths = tree_paths(*c, root_name);
    std::vector<bool> claimed(c->items.size(), false);
    std::vector<thumbstore::ClipEntry> entries;
    uint64_t written = 0, total = 0;
    const std::string_view all = bytes->view();
    for (const Thumb& t : c->thumbs) {
      if (t.kind != kThumbJpegKind) continue;
      if (t.item < 1 || t.item > c->items.size()) continue;
      uint32_t i = t.item - 1;
      if (!k.kept[i] || claimed[i]) continue;
      claimed[i] = true;
      if (t.offset > all.size() || t.length > all.size() - t.offset) continue;
      const Item& it = c->items[i];
      if (it.is_folder()) continue;
      std::string_view data = all.substr(t.offset, t.length);
      if (data.size() < 2 || uint8_t(data[0]) != 0xFF || uint8_t(data[1]) != 0xD8) continue;
      if (protected_paths.count(paths[i])) continue;
      std::optional<int64_t> mtime = epoch_ms(it.modified);
      std::string key = thumbstore::clip_key(drive_id, paths[i], it.size, mtime.value_or(0));
      FC_TRY(thumbstore::write_frame(folder, key, 0, data));
      thumbstore::ClipEntry e;
      e.path = paths[i];
      e.key = key;
      e.frames = 1;
      e.size = it.size;
      if (mtime) e.mtime = double(*mtime);
      if (auto m = clip_meta(it)) e.meta = ojson::parse(*m);
      e.origin = "neofinder";
      entries.push_back(std::move(e));
      ++written;
      total += data.size();
    }
    auto merged = thumbstore::merge_into_capture(folder, std::move(entries), {}, false);
    if (!merged) return err(merged.error());
    thumbstore::CaptureIndex idx;
    idx.version = 2;
    idx.capture_id = capture_id;
    idx.drive_id = drive_id;
    const thumbstore::CaptureIndex* old = *existing ? &**existing : nullptr;
    idx.scan_id = scan_id ? scan_id : old ? old->scan_id : std::nullopt;
    idx.captured_at = old && old->captured_at ? old->captured_at : std::optional<std::string>(now_iso());
    idx.frames_per_clip = old ? std::max<uint32_t>(old->frames_per_clip, 1) : 1;
    idx.luts = std::move(merged->luts);
    idx.clips = std::move(merged->clips);
    idx.slate_detected = old && old->slate_detected;
    idx.partial = old && old->partial;
    idx.started_by_replace = old && old->started_by_replace;
    FC_TRY(thumbstore::write_capture_index(folder, idx));
    json out = json::object();
    out["written"] = written;
    out["bytes"] = total;
    return out;
  });
}

// ---------------------------------------------------------------- commands

namespace {

app::CommandResult library_cmd(const app::Call&) { return library(); }

// The pages name catalogue files on the volumes, in the app's folders, in the places the user
// chose, or in the NeoFinder database folder (path_policy.hpp); a path elsewhere gets a summary
// that holds only its names and the refusal.
app::CommandResult summaries_cmd(const app::Call& c) {
  const auto named = named_folders();
  json out = json::array();
  for (const auto& p : c.arg<std::vector<std::string>>("paths")) {
    if (Status s = pathpolicy::assert_readable(p, named); !s.ok()) {
      json one = summary_of("");
      fs::path fp(p);
      one["path"] = p;
      one["fileName"] = fp.filename().string();
      one["catalogName"] = fp.stem().string();
      one["error"] = s.error();
      out.push_back(std::move(one));
      continue;
    }
    for (auto& one : summaries_for({p})) out.push_back(std::move(one));
  }
  return out;
}

app::CommandResult parse_cmd(const app::Call& c) {
  FC_TRY(pathpolicy::assert_readable(c.arg<std::string>("path"), named_folders()));
  auto r = parse_path(c.arg<std::string>("path"), c.arg<std::string>("rootName"));
  if (!r) return err(r.error());
  return app::prewritten(std::vector<uint8_t>(r->begin(), r->end()));
}

app::CommandResult write_thumbs_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  auto root_name = c.arg<std::string>("rootName");
  auto drive = c.arg<std::string>("driveId");
  auto capture = c.arg<std::string>("captureId");
  auto scan = c.arg<std::optional<std::string>>("scanId");
  FC_TRY(pathpolicy::assert_readable(path, named_folders()));
  auto root = thumbstore::resolved_root(c.host);
  if (!root) return err(root.error());
  auto r = write_thumbs_into(*root, path, root_name, drive, capture, scan);
  if (!r) return err(r.error());
  return std::move(*r);
}

}  // namespace

FC_COMMANDS({{"neofinder_library", library_cmd, app::kBackground},
             {"neofinder_summaries", summaries_cmd, app::kBackground},
             {"neofinder_parse", parse_cmd, app::kBackground},
             {"neofinder_write_thumbs", write_thumbs_cmd, app::kBackground}});

}  // namespace fc::neofinder
