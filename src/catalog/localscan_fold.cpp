// Folded views, folder listings and name searches over a stored tree. Answers are written
// straight to compact JSON while the tree is held; every walk keeps its own stack.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <queue>
#include <system_error>
#include <thread>

#include "catalog/localscan.hpp"
#include "catalog/localscan_search.hpp"
#include "common/utf8.hpp"

namespace fc::localscan {

namespace {

// Digits are built backwards from the end of buf because the remainders come lowest digit first.
// The do-while makes zero print as "0", and the largest uint64_t has 20 digits, so 24 bytes are
// enough.
void put_u64(std::string& out, uint64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* p = e;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(e - p));
}

using detail::sat_add;
using detail::size_of;

}  // namespace

std::string lower(std::string_view s) { return fc::full_lower(s); }

// The extension is what follows the last dot, lower-cased so that "A.JPG" and "b.jpg" fall under
// one key. "archive.tar.gz" gives "gz"; ".profile", "name." and a name without a dot give an empty
// string, which write_folded prints as an empty key.
std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return lower(name.substr(dot + 1));
}

// ---------------------------------------------------------------- nodes as JSON

void detail::write_file_json(std::string& out, const ScanNode& n, std::string_view name, std::string_view checksum,
                             std::string_view algo) {
  out.append("{\"name\":");
  json_string(out, name);
  out.append(",\"kind\":\"file\"");
  // Optional members appear only when their flag is set, so a recorded size of 0 stays distinct
  // from a size that is absent.
  if (n.has(ScanNode::kHasSize)) {
    out.append(",\"size\":");
    put_u64(out, n.size);
  }
  if (n.has(ScanNode::kHasLastModified)) {
    out.append(",\"lastModified\":");
    put_u64(out, n.last_modified);
  }
  if (n.has(ScanNode::kHasChecksum)) {
    out.append(",\"checksum\":");
    json_string(out, checksum);
  }
  if (n.has(ScanNode::kHasAlgo)) {
    out.append(",\"algo\":");
    json_string(out, algo);
  }
  if (n.has(ScanNode::kHasDataless))
    out.append(n.has(ScanNode::kDataless) ? ",\"dataless\":true" : ",\"dataless\":false");
  out.push_back('}');
}

// Leaves both the object and its children array open. The caller appends the children and closes
// with "]}", or puts further members between the two brackets as fold_view does with "folded".
void detail::write_folder_json_head(std::string& out, const ScanNode& n, std::string_view name) {
  out.append("{\"name\":");
  json_string(out, name);
  out.append(",\"kind\":\"directory\"");
  if (n.has(ScanNode::kHasUnreadable))
    out.append(n.has(ScanNode::kUnreadable) ? ",\"unreadable\":true" : ",\"unreadable\":false");
  out.append(",\"children\":[");
}

namespace {

void write_file_out(const StoredFull& t, const ScanNode& n, std::string& out) {
  detail::write_file_json(out, n, t.name(n), t.text(n.checksum), t.text(n.algo));
}

void write_folder_head(const StoredFull& t, const ScanNode& n, std::string& out) {
  detail::write_folder_json_head(out, n, t.name(n));
}

// Tally of the files of one folder that the view leaves out. Each entry of by_ext pairs a file
// count with a byte sum.
struct Folded {
  uint64_t count = 0, bytes = 0, dataless = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> by_ext;  // byte order of the extension
};

void write_folded(const Folded& f, std::string& out) {
  out.append(",\"folded\":{\"count\":");
  put_u64(out, f.count);
  out.append(",\"bytes\":");
  put_u64(out, f.bytes);
  out.append(",\"byExt\":{");
  bool first = true;
  // The map yields its keys in sorted order, so equal tallies give equal text. Two "jpg" files of
  // 10 and 20 bytes come out as "jpg":[2,30].
  for (const auto& [ext, cb] : f.by_ext) {
    if (!first) out.push_back(',');
    first = false;
    json_string(out, ext);
    out.append(":[");
    put_u64(out, cb.first);
    out.push_back(',');
    put_u64(out, cb.second);
    out.push_back(']');
  }
  out.push_back('}');
  if (f.dataless) {
    out.append(",\"dataless\":");
    put_u64(out, f.dataless);
  }
  out.push_back('}');
}

// Kept positions of a folder's file children, ascending; `all` when every file is kept.
struct Kept {
  bool all = true;
  std::vector<uint32_t> pos;
  // The cursor belongs to the caller, starts at 0 and only moves forward, so one pass over the
  // children costs one pass over `pos`. Positions must be asked in ascending order; going back
  // would report a kept file as not kept.
  bool has(uint32_t p, size_t& cursor) const {
    if (all) return true;
    while (cursor < pos.size() && pos[cursor] < p) ++cursor;
    return cursor < pos.size() && pos[cursor] == p;
  }
};

constexpr size_t kKeep = 100;

// Up to kKeep files are all kept; beyond that the largest 100 are, the earlier one winning between
// equal sizes. fold_view, folded_files and kept_files all rely on this one choice, which keeps
// them in agreement about what is folded.
Kept compute_kept(const StoredFull& t, uint32_t folder) {
  struct F {
    uint64_t size;
    uint32_t pos;
  };
  std::vector<F> files;
  const ScanNode& n = t.node(folder);
  uint32_t pos = 0;
  // `pos` counts every child, folders too: in a folder holding a directory and then two files, the
  // files have positions 1 and 2. Whoever passes positions to Kept::has must count the same way.
  for (uint32_t c = t.first_child(folder); c < n.end; c = t.next_sibling(c), ++pos) {
    const ScanNode& k = t.node(c);
    if (k.kind == NodeKind::File) files.push_back({size_of(k), pos});
  }
  Kept out;
  if (files.size() <= kKeep) {
    out.all = true;
    return out;
  }
  out.all = false;
  auto better = [](const F& a, const F& b) { return a.size != b.size ? a.size > b.size : a.pos < b.pos; };
  // Moves the best kKeep files to the front without sorting a large folder in full. More than
  // kKeep files are present here, so the index is valid, and `better` has no ties, so the chosen
  // set is unambiguous.
  std::nth_element(files.begin(), files.begin() + kKeep - 1, files.end(), better);
  files.resize(kKeep);
  out.pos.reserve(kKeep);
  for (const auto& f : files) out.pos.push_back(f.pos);
  // nth_element leaves the front in arbitrary order, but Kept::has needs ascending positions.
  std::sort(out.pos.begin(), out.pos.end());
  return out;
}

}  // namespace

std::vector<uint32_t> kept_files(const StoredFull& t, uint32_t folder) {
  Kept k = compute_kept(t, folder);
  // With `all` set the position list is empty, so the positions of the files are gathered by a
  // second walk below.
  if (!k.all) return k.pos;
  std::vector<uint32_t> out;
  const ScanNode& n = t.node(folder);
  uint32_t pos = 0;
  for (uint32_t c = t.first_child(folder); c < n.end; c = t.next_sibling(c), ++pos)
    if (t.node(c).kind == NodeKind::File) out.push_back(pos);
  return out;
}

// ---------------------------------------------------------------- folded view

void fold_view(const StoredFull& t, uint32_t root, std::string& out) {
  const ScanNode& r = t.node(root);
  // Without children there is nothing to walk: a directory gets an empty array, and a root of
  // another kind is written as a file.
  if (!r.has(ScanNode::kHasChildren)) {
    if (r.kind == NodeKind::Directory) {
      write_folder_head(t, r, out);
      out.append("]}");
    } else {
      write_file_out(t, r, out);
    }
    return;
  }
  // A frame is a folder whose head is already in `out` and whose closing brackets are still owed.
  // `cursor` is the node index of the next child, `pos` its position among the children as
  // compute_kept counts it.
  struct Frame {
    uint32_t node, cursor, pos = 0;
    bool first = true;
    Kept kept;
    size_t kept_cursor = 0;
    Folded folded;
  };
  std::vector<Frame> stack;
  auto open = [&](uint32_t i) {
    write_folder_head(t, t.node(i), out);
    stack.push_back(Frame{i, t.first_child(i), 0, true, compute_kept(t, i), 0, {}});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ScanNode& n = t.node(f.node);
    // The tally is complete only once the last child has been passed, so "folded" follows the
    // children array. It is left out when no file was folded.
    if (f.cursor >= n.end) {
      out.push_back(']');
      if (f.folded.count) write_folded(f.folded, out);
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    uint32_t c = f.cursor;
    const ScanNode& k = t.node(c);
    // Jumping to k.end steps over the whole subtree of c, which gets its own frame if it is
    // opened. The cursor, position and comma state are all updated before open(c), since its
    // push_back may move the frames.
    f.cursor = k.end;
    uint32_t pos = f.pos++;
    if (k.kind == NodeKind::Directory) {
      if (!f.first) out.push_back(',');
      f.first = false;
      if (k.has(ScanNode::kHasChildren)) {
        open(c);  // invalidates f
      } else {
        write_folder_head(t, k, out);
        out.append("]}");
      }
      continue;
    }
    if (f.kept.has(pos, f.kept_cursor)) {
      if (!f.first) out.push_back(',');
      f.first = false;
      write_file_out(t, k, out);
      continue;
    }
    // A folded file adds to the tally and writes no text, so `first` stays as it is and no stray
    // comma appears.
    uint64_t sz = size_of(k);
    f.folded.count++;
    f.folded.bytes = sat_add(f.folded.bytes, sz);
    if (k.has(ScanNode::kDataless)) f.folded.dataless++;
    auto& e = f.folded.by_ext[extension_of(t.name(k))];
    e.first++;
    e.second = sat_add(e.second, sz);
  }
}

std::string view_payload(const StoredFull& t) {
  std::string out;
  out.append("{\"tree\":");
  // A tree of size 0 has no root node to read, hence JSON null.
  if (t.size()) fold_view(t, StoredFull::kRoot, out);
  else out.append("null");
  // The counts are copied from the stored head; nothing is added up during the walk. The two
  // optional texts are omitted when absent.
  const ScanHead& h = t.head;
  out.append(",\"fileCount\":");
  put_u64(out, h.file_count);
  out.append(",\"folderCount\":");
  put_u64(out, h.folder_count);
  out.append(",\"totalBytes\":");
  put_u64(out, h.total_bytes);
  out.append(",\"datalessCount\":");
  put_u64(out, h.dataless_count);
  out.append(",\"unreadableFolders\":");
  put_u64(out, h.unreadable_folders);
  if (h.scanned_at) {
    out.append(",\"scannedAt\":");
    json_string(out, *h.scanned_at);
  }
  if (h.root_path) {
    out.append(",\"rootPath\":");
    json_string(out, *h.root_path);
  }
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------- folded files of a folder

std::string folded_files(const StoredFull& t, std::string_view path) {
  if (!t.size()) return "[]";
  size_t start = 0;
  // The path starts with the root's own name: "Disk/a/b" compares "Disk" with the root, then looks
  // for "a" among its children and "b" among those of "a". Names must match byte for byte, with no
  // lower-casing.
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  if (first != t.name(t.node(StoredFull::kRoot))) return "[]";
  uint32_t cur = StoredFull::kRoot;
  while (slash != std::string_view::npos) {
    start = slash + 1;
    slash = path.find('/', start);
    std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const ScanNode& n = t.node(cur);
    // An empty component, as in "Disk//a" or after a trailing slash, matches nothing. A failed
    // lookup answers "[]", the same as a folder with nothing folded.
    if (comp.empty() || !n.has(ScanNode::kHasChildren)) return "[]";
    uint32_t found = UINT32_MAX;
    for (uint32_t c = t.first_child(cur); c < n.end; c = t.next_sibling(c)) {
      if (t.name(t.node(c)) == comp) {
        found = c;
        break;
      }
    }
    if (found == UINT32_MAX) return "[]";
    cur = found;
  }
  const ScanNode& n = t.node(cur);
  if (!n.has(ScanNode::kHasChildren)) return "[]";
  Kept kept = compute_kept(t, cur);
  if (kept.all) return "[]";
  std::vector<uint32_t> out_nodes;
  size_t kc = 0;
  uint32_t pos = 0;
  // `pos` advances in the loop header, so a skipped folder is still counted and the positions
  // agree with compute_kept.
  for (uint32_t c = t.first_child(cur); c < n.end; c = t.next_sibling(c), ++pos) {
    if (t.node(c).kind != NodeKind::File) continue;
    if (!kept.has(pos, kc)) out_nodes.push_back(c);
  }
  // Largest first; the stable sort leaves files of equal size in tree order, the order in which
  // they were gathered.
  std::stable_sort(out_nodes.begin(), out_nodes.end(),
                   [&](uint32_t a, uint32_t b) { return size_of(t.node(a)) > size_of(t.node(b)); });
  std::string out = "[";
  for (size_t i = 0; i < out_nodes.size(); ++i) {
    if (i) out.push_back(',');
    write_file_out(t, t.node(out_nodes[i]), out);
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------- search

std::vector<std::string> detail::search_terms(std::string_view query) {
  std::string q = lower(query);
  std::vector<std::string> terms;
  std::string cur;
  int32_t i = 0;
  // U8_NEXT works with int32_t offsets, so the length is capped to that range.
  const int32_t len = static_cast<int32_t>(std::min<size_t>(q.size(), INT32_MAX));
  while (i < len) {
    int32_t at = i;
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(q.data()), i, len, cp);
    // A malformed sequence gives a negative cp; it is not tested for white space and its bytes
    // join the current term unchanged. A query of "Foo", a tab and "bar" gives "foo" and "bar".
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      if (!cur.empty()) terms.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // term.
      cur.clear();
    } else {
      cur.append(q.data() + at, static_cast<size_t>(i - at));
    }
  }
  if (!cur.empty()) terms.push_back(std::move(cur));
  return terms;
}

bool detail::file_matches(const std::string& path, size_t name_at, const std::vector<std::string>& terms) {
  std::string_view lname = std::string_view(path).substr(name_at);
  bool in_name = false;
  // With the terms "photos" and "cat", "/photos/cat.jpg" (name_at 8) matches, as "cat" is in the
  // name and both are in the path. "/photos/cat/x.jpg" does not, because neither term is in
  // "x.jpg". An empty term list matches nothing.
  for (const auto& term : terms)
    if (lname.find(term) != std::string_view::npos) {
      in_name = true;
      break;
    }
  if (!in_name) return false;
  for (const auto& term : terms)
    if (path.find(term) == std::string::npos) return false;
  return true;
}

std::string detail::search_answer(const std::string* tree, uint64_t total, uint64_t bytes) {
  std::string out = "{\"tree\":";
  out.append(tree ? *tree : std::string("null"));
  out.append(",\"total\":");
  put_u64(out, total);
  out.append(",\"bytes\":");
  put_u64(out, bytes);
  out.push_back('}');
  return out;
}

namespace {

using detail::better;
using detail::file_matches;
using detail::Hit;
using detail::SearchPart;

bool hidden_pair(const ScanNode& k, std::string_view name) { return detail::hidden_pair(k.kind, name); }

// Searches the subtree below folder `dir`, whose lower-cased position path is `path`.
void search_below(const StoredFull& t, uint32_t dir, std::string path, const std::vector<std::string>& terms,
                  size_t limit, SearchPart& part) {
  // `path_len` is the length to cut `path` back to when the folder is left. For a pushed folder
  // that is its parent's length, so the slash and the name go together.
  struct Frame {
    uint32_t node, cursor;
    size_t path_len;
  };
  std::vector<Frame> stack{{dir, t.first_child(dir), path.size()}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.cursor >= t.node(f.node).end) {
      path.resize(f.path_len);
      stack.pop_back();
      continue;
    }
    uint32_t c = f.cursor;
    const ScanNode& k = t.node(c);
    f.cursor = k.end;
    std::string_view name = t.name(k);
    if (hidden_pair(k, name)) continue;
    // One buffer serves the whole walk. At "/a" (length 2) a child "b" makes it "/a/b" with the
    // name at before + 1 = 3; a file is cut off again at once, a folder when its frame is popped.
    size_t before = path.size();
    path.push_back('/');
    fc::append_full_lower(path, name);
    if (k.kind == NodeKind::Directory) {
      stack.push_back(Frame{c, t.first_child(c), before});  // invalidates f
      continue;
    }
    if (file_matches(path, before + 1, terms)) part.add(Hit{size_of(k), c}, limit);
    path.resize(before);
  }
}

// Trees from this many nodes are searched on several threads.
constexpr size_t kParallelSearchNodes = 100000;
constexpr size_t kSearchThreads = 8;

}  // namespace

namespace {
std::string search_with(const StoredFull& t, std::string_view query, size_t limit, size_t max_threads);
}

std::string search(const StoredFull& t, std::string_view query, size_t limit) {
  return search_with(t, query, limit, kSearchThreads);
}

namespace detail {
// With a limit of one thread the tree is neither split nor given a pool. The answer equals that of
// search, because the merge does not depend on how the tree was divided.
std::string search_on_one_thread(const StoredFull& t, std::string_view query, size_t limit) {
  return search_with(t, query, limit, 1);
}
}  // namespace detail

namespace {

std::string search_with(const StoredFull& t, std::string_view query, size_t limit, size_t max_threads) {
  auto terms = detail::search_terms(query);
  uint64_t total = 0, bytes = 0;
  auto answer = [&](const std::string* tree) { return detail::search_answer(tree, total, bytes); };
  if (terms.empty() || !t.size()) return answer(nullptr);

  // The folders to search apart: the root, or in a large tree the folders a few levels down
  // (the files passed on the way are searched here).
  struct Task {
    uint32_t dir;
    std::string path;
  };
  // The starting path is empty, so the root's own name takes no part in matching; a file directly
  // below it has the path "/name".
  std::vector<Task> tasks{{StoredFull::kRoot, std::string()}};
  SearchPart here;
  const size_t threads = t.size() >= kParallelSearchNodes
                             ? std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), max_threads)
                             : 1;
  // Each round replaces the folders by their subfolders, until there are eight tasks per thread
  // (64 for 8 threads) or four levels are done. Having more tasks than threads evens out folders
  // of unequal size. The subtrees do not overlap, so no file is counted twice.
  for (int level = 0; threads > 1 && level < 4 && tasks.size() < threads * 8; ++level) {
    std::vector<Task> next;
    bool any_folder = false;
    for (const auto& task : tasks) {
      for (uint32_t c = t.first_child(task.dir); c < t.node(task.dir).end; c = t.next_sibling(c)) {
        const ScanNode& k = t.node(c);
        std::string_view name = t.name(k);
        if (hidden_pair(k, name)) continue;
        std::string path = task.path;
        path.push_back('/');
        fc::append_full_lower(path, name);
        if (k.kind == NodeKind::Directory) {
          next.push_back(Task{c, std::move(path)});
          any_folder = true;
        } else if (file_matches(path, task.path.size() + 1, terms)) {
          here.add(Hit{size_of(k), c}, limit);
        }
      }
    }
    tasks = std::move(next);
    // With no subfolder found, `tasks` is now empty and every file has already been tested into
    // `here`.
    if (!any_folder) break;
  }

  // One result slot per task, allocated before any thread starts. fetch_add hands out each index
  // once, so a thread touches only its own part and its own task path, and no lock is needed; the
  // results are read after the joins.
  std::vector<SearchPart> parts(tasks.size());
  std::atomic<size_t> next_task{0};
  auto work = [&] {
    for (size_t i; (i = next_task.fetch_add(1)) < tasks.size();)
      search_below(t, tasks[i].dir, std::move(tasks[i].path), terms, limit, parts[i]);
  };
  {
    std::vector<std::thread> pool;
    try {
      // Counting starts at 1 because the calling thread runs work() as well.
      for (size_t i = 1; i < std::min(threads, tasks.size()); ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // fewer threads: the rest is searched here
    }
    work();
    for (auto& th : pool) th.join();
  }
  std::vector<Hit> all = std::move(here.kept);
  total = here.total;
  bytes = here.bytes;
  // Each part holds its own best `limit` hits, so every hit of the overall best is among them. The
  // totals also count the matches that were dropped.
  for (auto& p : parts) {
    total += p.total;
    bytes = sat_add(bytes, p.bytes);
    all.insert(all.end(), p.kept.begin(), p.kept.end());
  }
  if (all.size() > limit) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit), all.end(), better);
    all.resize(limit);
  }
  // A limit of 0 also ends here: no tree, but with the totals of all matches.
  if (all.empty()) return answer(nullptr);

  std::vector<uint32_t> hits;
  hits.reserve(all.size());
  for (const auto& h : all) hits.push_back(h.node);
  // Nodes are in pre-order, so a subtree covers the indices from its folder up to `end`. Sorted by
  // index, the hits of one subtree lie next to each other.
  std::sort(hits.begin(), hits.end());
  // Rebuild the pruned tree: at each folder, step through its children and descend only into
  // those whose subtree holds the next hits.
  std::string tree;
  // [lo, hi) is the range of hits inside this folder that are not yet written; the folder is
  // closed when it is empty.
  struct Build {
    uint32_t node, cursor;
    size_t lo, hi;
    bool first;
  };
  std::vector<Build> bs;
  write_folder_head(t, t.node(StoredFull::kRoot), tree);
  bs.push_back(Build{StoredFull::kRoot, t.first_child(StoredFull::kRoot), 0, hits.size(), true});
  while (!bs.empty()) {
    Build& b = bs.back();
    if (b.lo >= b.hi) {
      tree.append("]}");
      bs.pop_back();
      continue;
    }
    // With hits 5 and 9 and a child 4 whose end is 8, the child is chosen since 8 > 5. `mid` stops
    // at 9, so the child takes only the first hit and 9 stays for a later sibling.
    uint32_t target = hits[b.lo];
    uint32_t c = b.cursor;
    while (t.node(c).end <= target) c = t.next_sibling(c);
    const ScanNode& k = t.node(c);
    b.cursor = k.end;
    size_t mid = b.lo;
    while (mid < b.hi && hits[mid] < k.end) ++mid;
    size_t lo = b.lo;
    b.lo = mid;
    if (!b.first) tree.push_back(',');
    b.first = false;
    // Hits are files, so a child that is itself the hit is written whole; otherwise the hit lies
    // deeper and the child is a folder to open.
    if (hits[lo] == c) {
      write_file_out(t, k, tree);
    } else {
      write_folder_head(t, k, tree);
      bs.push_back(Build{c, t.first_child(c), lo, mid, true});  // invalidates b
    }
  }
  return answer(&tree);
}

}  // namespace

}  // namespace fc::localscan
