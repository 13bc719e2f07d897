// Finding NeoFinder catalogues and their summaries for a preview.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "catalog/neofinder_file.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "snapshots/snapshot.hpp"

namespace fc::neofinder {

namespace {

constexpr const char* kDefaultDefaults = "/usr/bin/defaults";
std::mutex g_defaults_mu;
std::string g_defaults = kDefaultDefaults;

std::string defaults_program() {
  std::lock_guard lk(g_defaults_mu);
  return g_defaults;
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

}  // namespace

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

}  // namespace fc::neofinder
