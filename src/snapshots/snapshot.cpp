#include "snapshots/snapshot.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "commands/command.hpp"
#include "power/power.hpp"
#include "common/atomic_file.hpp"
#include "common/events.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/volume.hpp"
#include "platform/file_probe.hpp"
#include "platform/mountinfo.hpp"
#include "snapshots/hash_phase.hpp"
#include "config/version.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/rungen.hpp"

namespace fc::snapshot {

using bulkdir::Entry;

// ---------------------------------------------------------------- names and placeholders

bool is_skipped(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".Trashes",
                                                  ".DS_Store",
                                                  ".fseventsd",
                                                  ".Spotlight-V100",
                                                  ".TemporaryItems",
                                                  ".DocumentRevisions-V100",
                                                  ".PKInstallSandboxManager",
                                                  ".PKInstallSandboxManager-SystemSoftware",
                                                  ".com.apple.timemachine.donotpresent"};
  for (auto s : kSkipped)
    if (name == s) return true;
  return false;
}

bool is_dataless(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto& p = platform::probe();
  if (p.reports_flags() && (p.flags(path) & platform::kFlagDataless)) return true;
  if (st.st_blocks != 0) return false;
  return p.has_xattr(path, "com.dropbox.placeholder");
}

bool entry_is_dataless(uint32_t flags, uint64_t blocks, uint64_t size, const std::string& path, bool in_dropbox) {
  if (flags & platform::kFlagDataless) return true;
  if (in_dropbox && (flags & platform::kFlagCompressed) && blocks == 0 && size == 0) return true;
  if (blocks != 0) return false;
  return platform::probe().has_xattr(path, "com.dropbox.placeholder");
}

namespace detail {

std::string join_path(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string join_rel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string p;
  p.reserve(rel.size() + 1 + name.size());
  p = rel;
  p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace detail

namespace {

bool is_dropbox_listing(const std::vector<Entry>& es) {
  bool a = false, b = false;
  for (const auto& e : es) {
    if (e.name == ".dropbox") a = true;
    else if (e.name == ".dropbox.cache") b = true;
  }
  return a && b;
}

}  // namespace

namespace {

// sort_key(raw_name) appended to `out`.
void append_sort_key(std::string& out, std::string_view raw_name) {
  bool ascii =
      std::all_of(raw_name.begin(), raw_name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    append_full_lower(out, fc::name_text(raw_name));
    return;
  }
  for (char c : raw_name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

std::string sort_key(std::string_view raw_name) {
  std::string k;
  append_sort_key(k, raw_name);
  return k;
}

// ---------------------------------------------------------------- JSON forms

namespace {

// An object with room for `n` keys. Ordered objects are vectors of (const key, value) pairs,
// which a reallocation copies rather than moves: without room, adding keys after a large
// value (the tree) would copy that value whole each time the vector grows.
template <class J>
J object_with_room(size_t n) {
  J o = J::object();
  auto& m = o.template get_ref<typename J::object_t&>();
  if constexpr (requires { m.reserve(n); }) m.reserve(n);
  return o;
}

// With `consume`, each folder's children are released once converted, so a large tree and its
// JSON form are never both whole in memory.
template <class J, bool consume = false>
J node_to(std::conditional_t<consume, FileNode&, const FileNode&> n) {
  J o = object_with_room<J>(n.is_dir ? 4 : 9);
  o["name"] = fc::name_text(n.name);
  o["kind"] = n.is_dir ? "directory" : "file";
  if (!n.is_dir) {
    o["size"] = n.size;
    if (n.last_modified) o["lastModified"] = *n.last_modified;
    if (n.created) o["created"] = *n.created;
    if (n.checksum) {
      o["checksum"] = hex16(*n.checksum);
      o["algo"] = "xxhash64";
    }
    if (n.dataless) o["dataless"] = true;
  } else if (n.unreadable) {
    o["unreadable"] = true;
  }
  if (!n.is_dir && !n.partial_of.empty()) o["partialOf"] = std::string(n.partial_of.view());
  if (n.is_dir) {
    J kids = J::array();
    kids.template get_ref<typename J::array_t&>().reserve(n.children.size());
    for (auto& c : n.children) kids.push_back(node_to<J, consume>(c));
    if constexpr (consume) std::vector<FileNode>().swap(n.children);
    o["children"] = std::move(kids);
  }
  return o;
}

template <class J, bool consume = false>
J result_to(std::conditional_t<consume, SnapshotResult&, const SnapshotResult&> r) {
  J o = object_with_room<J>(22);
  o["tree"] = node_to<J, consume>(r.tree);
  o["fileCount"] = r.file_count;
  o["folderCount"] = r.folder_count;
  o["totalBytes"] = r.total_bytes;
  o["datalessCount"] = r.dataless_count;
  o["rollupHash"] = r.rollup_hash;
  o["algo"] = "xxhash64";
  o["agentVersion"] = config::kVersion;
  o["verified"] = r.verified;
  o["unreadableCount"] = r.unreadable_count;
  o["unreadable"] = r.unreadable;
  o["unreadableReasons"] = r.unreadable_reasons;
  o["unreadableFolders"] = r.unreadable_folders;
  o["unreadableFolderPaths"] = r.unreadable_folder_paths;
  o["removedCount"] = r.removed_count;
  o["removed"] = r.removed;
  o["changedCount"] = r.changed_count;
  o["changed"] = r.changed;
  o["cancelled"] = r.cancelled;
  o["volumeGone"] = r.volume_gone;
  o["resumedCount"] = r.resumed_count;
  o["serialCount"] = r.serial_count;
  return o;
}

}  // namespace

FileNodes::FileNodes(std::vector<FileNode>&& v) noexcept : std::vector<FileNode>(std::move(v)) {}

FileNodes::~FileNodes() {
  std::vector<FileNode> pending;
  for (auto& c : *this)
    if (!c.children.empty()) pending.push_back(std::move(c));
  while (!pending.empty()) {
    FileNode n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n.children)
      if (!c.children.empty()) pending.push_back(std::move(c));
    n.children.clear();
  }
}

void to_json(json& j, const FileNode& n) { j = node_to<json>(n); }
void to_json(json& j, const SnapshotResult& r) { j = result_to<json>(r); }
void to_json(json& j, SnapshotResult&& r) { j = result_to<json, true>(r); }

// ---------------------------------------------------------------- answer text

namespace {

// Where the answer text goes: counted (to size the buffer), into a string (small pieces), or
// into its place in the answer buffer.
struct CountSink {
  size_t n = 0;
  void put(const char*, size_t k) { n += k; }
  void put1(char) { ++n; }
};
struct StringSink {
  std::string s;
  void put(const char* p, size_t k) { s.append(p, k); }
  void put1(char c) { s.push_back(c); }
};
struct PlaceSink {
  char* p;
  void put(const char* s, size_t k) {
    std::memcpy(p, s, k);
    p += k;
  }
  void put1(char c) { *p++ = c; }
};

// Compact JSON text exactly as dump_compact writes it: no spaces, strings escaped as
// nlohmann does ('"', '\\', \b \f \n \r \t, other bytes below 0x20 as \u00xx in lower case,
// everything else as it is), integers in decimal.
template <class Sink>
class TextOut {
 public:
  Sink out;

  void raw(std::string_view s) { out.put(s.data(), s.size()); }
  void ch(char c) { out.put1(c); }

  // A string known to be valid UTF-8, or any string (then checked; text that is not valid
  // UTF-8 goes through the JSON library's own replacement).
  void str(std::string_view s, bool known_valid = false) {
    if (!known_valid && !ascii(s) && !fc::valid_utf8(s)) {
      raw(dump_compact(json(std::string(s))));
      return;
    }
    ch('"');
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      raw(s.substr(from, i - from));
      from = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          raw(std::string_view(u, 6));
        }
      }
    }
    raw(s.substr(from));
    ch('"');
  }
  // The lossy text of a raw name.
  void name(const std::string& raw_name) {
    if (ascii(raw_name) || fc::valid_utf8(raw_name)) str(raw_name, true);
    else str(fc::name_text(raw_name), true);
  }
  template <class I>
  void num(I v) {
    char b[24];
    raw(std::string_view(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b)));
  }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void strings(const std::vector<std::string>& v) {
    ch('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) ch(',');
      str(v[i]);
    }
    ch(']');
  }

  // A folder's text up to its first child, and after its last.
  void open_dir(const FileNode& n) {
    raw("{\"name\":");
    name(n.name);
    raw(",\"kind\":\"directory\"");
    if (n.unreadable) raw(",\"unreadable\":true");
    raw(",\"children\":[");
  }
  void close_dir() { raw("]}"); }

  // Writes the node; with `consume`, releases each folder's children once written.
  template <bool consume>
  void node(std::conditional_t<consume, FileNode&, const FileNode&> n) {
    if (n.is_dir) {
      open_dir(n);
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i) ch(',');
        node<consume>(n.children[i]);
      }
      close_dir();
      if constexpr (consume) std::vector<FileNode>().swap(n.children);
      return;
    }
    raw("{\"name\":");
    name(n.name);
    raw(",\"kind\":\"file\",\"size\":");
    num(n.size);
    if (n.last_modified) {
      raw(",\"lastModified\":");
      num(*n.last_modified);
    }
    if (n.created) {
      raw(",\"created\":");
      num(*n.created);
    }
    if (n.checksum) {
      raw(",\"checksum\":\"");
      raw(hex16(*n.checksum));
      raw("\",\"algo\":\"xxhash64\"");
    }
    if (n.dataless) raw(",\"dataless\":true");
    if (!n.partial_of.empty()) {
      raw(",\"partialOf\":");
      str(n.partial_of);
    }
    ch('}');
  }

  // Everything after the tree.
  void tail(const SnapshotResult& r) {
    raw(",\"fileCount\":");
    num(r.file_count);
    raw(",\"folderCount\":");
    num(r.folder_count);
    raw(",\"totalBytes\":");
    num(r.total_bytes);
    raw(",\"datalessCount\":");
    num(r.dataless_count);
    raw(",\"rollupHash\":");
    str(r.rollup_hash);
    raw(",\"algo\":\"xxhash64\",\"agentVersion\":");
    str(config::kVersion);
    raw(",\"verified\":");
    boolean(r.verified);
    raw(",\"unreadableCount\":");
    num(r.unreadable_count);
    raw(",\"unreadable\":");
    strings(r.unreadable);
    raw(",\"unreadableReasons\":");
    strings(r.unreadable_reasons);
    raw(",\"unreadableFolders\":");
    num(r.unreadable_folders);
    raw(",\"unreadableFolderPaths\":");
    strings(r.unreadable_folder_paths);
    raw(",\"removedCount\":");
    num(r.removed_count);
    raw(",\"removed\":");
    strings(r.removed);
    raw(",\"changedCount\":");
    num(r.changed_count);
    raw(",\"changed\":");
    strings(r.changed);
    raw(",\"cancelled\":");
    boolean(r.cancelled);
    raw(",\"volumeGone\":");
    boolean(r.volume_gone);
    raw(",\"resumedCount\":");
    num(r.resumed_count);
    raw(",\"serialCount\":");
    num(r.serial_count);
    ch('}');
  }

 private:
  static bool ascii(std::string_view s) {
    unsigned char acc = 0;
    for (char c : s) acc |= static_cast<unsigned char>(c);
    return acc < 0x80;
  }
};

// The answer cut into pieces written side by side: each piece is a whole subtree, or the text
// between subtrees (the heads and ends of the folders too large to be one piece).
struct Piece {
  FileNode* node = nullptr;  // a subtree, else `glue`
  std::string glue;
  size_t at = 0, size = 0;  // its place in the answer
};

// Nodes in the subtree of `n`; folders with more than `limit` are noted in `large`.
size_t count_nodes(const FileNode& n, size_t limit, std::unordered_map<const FileNode*, size_t>& large) {
  size_t c = 1;
  for (const auto& k : n.children) c += count_nodes(k, limit, large);
  if (c > limit) large.emplace(&n, c);
  return c;
}

void cut(FileNode& n, const std::unordered_map<const FileNode*, size_t>& large, std::vector<Piece>& pieces) {
  auto glue = [&]() -> std::string& {
    if (pieces.empty() || pieces.back().node) pieces.emplace_back();
    return pieces.back().glue;
  };
  if (!n.is_dir || !large.count(&n)) {
    pieces.push_back({&n, {}});
    return;
  }
  TextOut<StringSink> t;
  t.open_dir(n);
  glue() += t.out.s;
  for (size_t i = 0; i < n.children.size(); ++i) {
    if (i) glue() += ',';
    cut(n.children[i], large, pieces);
  }
  glue() += "]}";
}

// Runs `each(i)` for i in [0, n) on up to `threads` threads (this one among them).
template <class F>
void side_by_side(size_t n, size_t threads, F&& each) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) each(i);
  };
  std::vector<std::thread> ts;
  for (size_t t = 1; t < std::min(threads, n); ++t) ts.emplace_back(run);
  run();
  for (auto& t : ts) t.join();
}

constexpr size_t kTextThreads = 8;
constexpr size_t kRollupRunNodes = 4096;  // a folder group larger than this is cut further
constexpr size_t kWaveBytes = size_t{4} << 20;
constexpr size_t kMinPieceNodes = 256;

}  // namespace

std::vector<uint8_t> to_json_text(SnapshotResult&& r) {
  // Small enough pieces to share the work out evenly, large enough that the cutting costs
  // nothing beside the writing.
  std::unordered_map<const FileNode*, size_t> large;
  const size_t limit = std::max<size_t>(kMinPieceNodes, (r.file_count + r.folder_count + 1) / (kTextThreads * 8));
  count_nodes(r.tree, limit, large);
  std::vector<Piece> pieces;
  pieces.push_back({nullptr, "{\"tree\":"});
  cut(r.tree, large, pieces);
  {
    TextOut<StringSink> t;
    t.tail(r);
    if (pieces.back().node) pieces.emplace_back();
    pieces.back().glue += t.out.s;
  }
  const size_t threads =
      large.empty() ? 1 : std::min<size_t>(kTextThreads, std::max(1u, std::thread::hardware_concurrency()));
  side_by_side(pieces.size(), threads, [&](size_t i) {
    Piece& p = pieces[i];
    if (!p.node) {
      p.size = p.glue.size();
      return;
    }
    TextOut<CountSink> t;
    t.node<false>(*p.node);
    p.size = t.out.n;
  });
  size_t size = 0;
  for (auto& p : pieces) {
    p.at = size;
    size += p.size;
  }
  // The text is written a few pieces at a time, each wave side by side: the buffer grows
  // (zero-filled) just ahead of the writers while the nodes written are released behind them.
  std::vector<uint8_t> text;
  text.reserve(size);
  char* base = reinterpret_cast<char*>(text.data());
  for (size_t from = 0; from < pieces.size();) {
    size_t to = from, bytes = 0;
    while (to < pieces.size() && (to - from < threads || bytes < kWaveBytes)) bytes += pieces[to++].size;
    text.resize(pieces[to - 1].at + pieces[to - 1].size);
    side_by_side(to - from, threads, [&](size_t i) {
      Piece& p = pieces[from + i];
      if (!p.node) {
        std::memcpy(base + p.at, p.glue.data(), p.glue.size());
        return;
      }
      TextOut<PlaceSink> t{PlaceSink{base + p.at}};
      t.node<true>(*p.node);
    });
    if (bytes >= kWaveBytes) ::malloc_trim(0);
    from = to;
  }
  FileNodes().swap(r.tree.children);
  return text;
}

void to_json(json& o, const Progress& p) {
  o = json::object();
  o["files"] = p.files;
  o["folders"] = p.folders;
  o["bytes"] = p.bytes;
  o["currentPath"] = p.current_path;
  o["phase"] = p.phase;
}

void to_json(json& o, const TreeReadProgress& p) {
  o = json::object();
  o["readId"] = p.read_id;
  o["files"] = p.files;
  o["listed"] = p.listed;
}

// ---------------------------------------------------------------- fingerprint

namespace {

// Items are ordered by relative path (bytes), then size, then text. A folder's items all
// share the prefix "name/", so sorting each folder's children once by their name (a folder's
// name read with its "/") gives that order without building any path: a name can never hold
// "/", so no other child's key starts with a folder's key. Folders whose names read alike
// once invalid bytes are replaced share one prefix, and their items are merged.
struct Kid {
  std::string_view key;  // the name as text
  const FileNode* node;
};

// The item text of a file, into `buf` (at least 48 bytes); its length.
size_t item_text(const FileNode& f, char* buf) {
  size_t n;
  if (f.checksum) {
    std::string h = hex16(*f.checksum);
    std::memcpy(buf, h.data(), h.size());
    n = h.size();
  } else {
    n = static_cast<size_t>(std::to_chars(buf, buf + 24, f.last_modified.value_or(0)).ptr - buf);
  }
  if (f.dataless && !f.checksum) {
    std::memcpy(buf + n, ":cloud", 6);
    n += 6;
  }
  return n;
}

// <0, 0 or >0 as a's key sorts before, with or after b's (a folder's key ends in "/").
int key_order(const Kid& a, const Kid& b) {
  size_t common = std::min(a.key.size(), b.key.size());
  if (int c = common ? std::memcmp(a.key.data(), b.key.data(), common) : 0) return c;
  auto next = [](const Kid& k, size_t i) -> int {
    if (i < k.key.size()) return static_cast<unsigned char>(k.key[i]);
    return k.node->is_dir ? '/' : -1;  // a file's key ends here
  };
  if (a.key.size() == b.key.size()) return (a.node->is_dir ? 1 : 0) - (b.node->is_dir ? 1 : 0);
  return next(a, common) - next(b, common);
}

bool kid_before(const Kid& a, const Kid& b) {
  if (int c = key_order(a, b)) return c < 0;
  if (a.node->is_dir) return false;  // alike folders: merged, their order does not matter
  if (a.node->size != b.node->size) return a.node->size < b.node->size;
  char ta[48], tb[48];
  std::string_view sa(ta, item_text(*a.node, ta)), sb(tb, item_text(*b.node, tb));
  return sa < sb;
}

// A run of the digest's input: the items of a folder group fed on its own (`group` with the
// folders' relative path `prefix`), or bytes already gathered (`group` empty).
struct Run {
  std::vector<const FileNode*> group;
  std::string prefix;
  std::string bytes;
};

struct Feeder {
  Xxh64Stream h;
  std::string prefix;             // relative path of the folders being fed, with its "/"
  std::deque<std::string> texts;  // replaced names, alive while their keys are in use
  // Items are gathered and digested a buffer at a time: the digest runs fastest on long input.
  static constexpr size_t kBuffer = 65536;
  std::string pending;
  // Digest: items go into the digest. Gather: they stay in `pending`. Cut: the folder groups
  // that are not `large` become runs of `runs`, fed later side by side, and the items between
  // them runs of bytes.
  enum Mode { Digest, Gather, Cut } mode = Digest;
  std::vector<Run>* runs = nullptr;
  const std::unordered_map<const FileNode*, size_t>* large = nullptr;

  void put(const void* p, size_t n) {
    pending.append(static_cast<const char*>(p), n);
    if (mode == Digest && pending.size() >= kBuffer) flush();
  }
  void flush() {
    if (mode == Cut) {
      if (!pending.empty()) runs->push_back({{}, {}, std::move(pending)});
      pending.clear();
      return;
    }
    h.update(pending.data(), pending.size());
    pending.clear();
  }

  // Feeds the items below `folders`, which all have the relative path `prefix`.
  void feed(const std::vector<const FileNode*>& folders) {
    std::vector<Kid> kids;
    size_t n = 0;
    for (const FileNode* d : folders) n += d->children.size();
    kids.reserve(n);
    size_t texts_before = texts.size();
    for (const FileNode* d : folders) {
      for (const auto& c : d->children) {
        if (fc::valid_utf8(c.name)) {
          kids.push_back({c.name, &c});
        } else {
          texts.push_back(fc::name_text(c.name));
          kids.push_back({texts.back(), &c});
        }
      }
    }
    std::sort(kids.begin(), kids.end(), kid_before);
    std::vector<const FileNode*> group;
    for (size_t i = 0; i < kids.size();) {
      const Kid& k = kids[i];
      if (k.node->is_dir) {
        group.clear();
        size_t j = i;
        for (; j < kids.size() && key_order(kids[j], k) == 0; ++j) group.push_back(kids[j].node);
        size_t len = prefix.size();
        prefix.append(k.key);
        prefix.push_back('/');
        if (mode == Cut &&
            std::none_of(group.begin(), group.end(), [&](const FileNode* g) { return large->count(g); })) {
          flush();
          runs->push_back({group, prefix, {}});
        } else {
          feed(group);
        }
        prefix.resize(len);
        i = j;
        continue;
      }
      put(prefix.data(), prefix.size());
      put(k.key.data(), k.key.size());
      unsigned char le[8];
      for (int b = 0; b < 8; ++b) le[b] = static_cast<unsigned char>(k.node->size >> (8 * b));
      put(le, 8);
      char text[48];
      put(text, item_text(*k.node, text));
      ++i;
    }
    texts.resize(texts_before);
  }
};

}  // namespace

std::string rollup_hash(const FileNode& root) {
  std::unordered_map<const FileNode*, size_t> large;
  count_nodes(root, kRollupRunNodes, large);
  if (large.empty()) {
    Feeder f;
    f.pending.reserve(Feeder::kBuffer + 4096);
    f.feed({&root});
    f.flush();
    return hex16(f.h.digest());
  }
  // A large tree: its folder groups are gathered side by side, a wave at a time (so that
  // only a wave's bytes are held), and digested in their order.
  std::vector<Run> runs;
  {
    Feeder cut;
    cut.mode = Feeder::Cut;
    cut.runs = &runs;
    cut.large = &large;
    cut.feed({&root});
    cut.flush();
  }
  const size_t threads = std::min<size_t>(kTextThreads, std::max(1u, std::thread::hardware_concurrency()));
  Xxh64Stream h;
  for (size_t from = 0; from < runs.size();) {
    size_t to = std::min(runs.size(), from + 4 * threads);
    side_by_side(to - from, threads, [&](size_t i) {
      Run& r = runs[from + i];
      if (r.group.empty()) return;
      Feeder f;
      f.mode = Feeder::Gather;
      f.prefix = std::move(r.prefix);
      f.feed(r.group);
      r.bytes = std::move(f.pending);
    });
    for (size_t i = from; i < to; ++i) {
      h.update(runs[i].bytes.data(), runs[i].bytes.size());
      std::string().swap(runs[i].bytes);
    }
    from = to;
  }
  return hex16(h.digest());
}

// ---------------------------------------------------------------- the walk

namespace {

// Listing is mostly waiting on the file system's metadata calls, which run in parallel: eight
// workers keep a cached volume's listing beside the tree pass without starving the machine.
constexpr int kListingWorkers = 8;
constexpr uint32_t kMaxDepth = 512;

std::mutex g_list_hook_mu;
std::function<void(const std::string&)> g_list_hook;

void before_list(const std::string& path) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lk(g_list_hook_mu);
    h = g_list_hook;
  }
  if (h) h(path);
}

// The file number and allocated blocks of a folder's children, beside them (local mode).
using Allocation = std::pair<uint64_t, uint64_t>;

// A folder's children built from its listing: skipped names and other kinds left out, folders
// first, then files, each group by its sort key (equal keys in listing order). Files get their
// size, times, cloud state and unfinished-copy name; with `allocations`, each child's file
// number and blocks go beside it.
void build_children(std::vector<Entry>& es, const std::string& dir, bool dropbox, FileNodes& out,
                    std::vector<Allocation>* allocations) {
  struct Key {
    uint32_t at, len, index;
    bool file;
  };
  thread_local std::string key_text;
  thread_local std::vector<Key> keys;
  key_text.clear();
  keys.clear();
  keys.reserve(es.size());
  for (size_t i = 0; i < es.size(); ++i) {
    const Entry& e = es[i];
    if (e.kind == bulkdir::kOther || is_skipped(e.name)) continue;
    auto at = static_cast<uint32_t>(key_text.size());
    append_sort_key(key_text, e.name);
    keys.push_back(
        {at, static_cast<uint32_t>(key_text.size() - at), static_cast<uint32_t>(i), e.kind == bulkdir::kFile});
  }
  const char* base = key_text.data();
  std::stable_sort(keys.begin(), keys.end(), [base](const Key& a, const Key& b) {
    if (a.file != b.file) return b.file;
    return std::string_view(base + a.at, a.len) < std::string_view(base + b.at, b.len);
  });
  out.reserve(keys.size());
  if (allocations) allocations->reserve(keys.size());
  for (const Key& k : keys) {
    Entry& e = es[k.index];
    FileNode& n = out.emplace_back();
    if (allocations) allocations->emplace_back(e.file_id, e.blocks);
    if (!k.file) {
      n.name = std::move(e.name);
      n.is_dir = true;
      continue;
    }
    bool cloud;
    if (e.flags & platform::kFlagDataless) cloud = true;
    else if (e.blocks != 0 && !(dropbox && (e.flags & platform::kFlagCompressed) && e.size == 0)) cloud = false;
    else cloud = entry_is_dataless(e.flags, e.blocks, e.size, detail::join_path(dir, e.name), dropbox);
    n.dataless = cloud;
    if (e.name.size() >= 10 && e.name.compare(e.name.size() - 10, 10, ".fcpartial") == 0) {
      auto v = platform::probe().get_xattr(detail::join_path(dir, e.name), "com.fennelcrag.partial-of", 1024);
      if (v && !v->empty() && v->size() <= 255 && fc::valid_utf8(*v) && v->find('/') == std::string::npos)
        n.partial_of = *v;
    }
    n.name = std::move(e.name);
    n.size = e.size;
    n.last_modified = e.mtime_ms;
    n.created = e.crtime_ms;
  }
}

// One folder's children as the listing workers leave them for the tree pass. `kids` runs
// beside the leading folders of `children` (or is empty): the slot of each subfolder the worker
// queued, null for the rest. Each slot is written by the one worker that lists its folder,
// which then sets `ready`; the tree pass, running beside the workers, reads a slot once it is
// ready or the workers are all joined.
struct Slot {
  FileNodes children;
  std::vector<std::unique_ptr<Slot>> kids;
  std::vector<Allocation> allocations;  // local mode
  bool listed = false;                  // a worker listed the folder (listed == false: the tree pass lists it)
  bool failed = false;                  // that listing failed
  bool dropbox = false;                 // the folder lies inside a Dropbox folder
  std::atomic<bool> ready{false};
};

struct Walk {
  // options
  std::string root;
  bool local = false;
  bool emit = false;
  std::optional<std::string> read_id;
  uint64_t gen = 0;
  std::unordered_set<std::string> excluded;
  // The volume of the walked folder as the walk began; a listing that fails makes the walk
  // look again, and a volume that went away stops every worker.
  std::optional<volume::Identity> vol;
  std::atomic<bool> gone{false};

  bool volume_still_there() {
    if (gone.load()) return false;
    if (vol && !volume::still_same_volume(root, *vol)) gone.store(true);
    return !gone.load();
  }

  // listing phase
  struct Item {
    std::string path;
    Slot* slot;
    uint32_t depth;
    bool dropbox;
  };
  std::mutex qmu;
  std::condition_variable qcv;
  std::vector<Item> queue;
  size_t working = 0;
  std::atomic<uint64_t> files{0}, folders{0}, bytes{0};
  std::mutex cur_mu;
  std::string cur;
  Slot root_slot;
  std::vector<std::unique_ptr<Slot>> unvisited;  // the tree pass's leftovers, freed after the join
  std::atomic<uint64_t> listed_count{0}, failed_count{0};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<uint32_t> listed_tick{0};   // moves on with every slot made ready
  std::atomic<bool> listing_over{false};  // every worker has stopped
  std::atomic<int> live_workers{0};

  // tree pass
  uint64_t t_files = 0, t_folders = 0, t_bytes = 0, t_dataless = 0, t_unreadable = 0;
  std::vector<std::string> unreadable_paths;
  std::unordered_set<uint64_t> seen_ids;

  std::string rel_of(const std::string& dir) const {
    if (dir == root) return "";
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
      size_t skip = root.size();
      if (root.back() != '/') ++skip;
      return fc::name_text(std::string_view(dir).substr(skip));
    }
    return fc::name_text(dir);
  }

  bool is_excluded(const std::string& path) const { return !excluded.empty() && excluded.count(path); }

  void list_worker() {
    MY_GEN = gen;
    std::vector<Item> found;
    for (;;) {
      Item item;
      {
        std::unique_lock lk(qmu);
        for (;;) {
          if (cancelled() || gone.load()) {
            qcv.notify_all();
            return;
          }
          if (!queue.empty()) {
            item = std::move(queue.back());
            queue.pop_back();
            ++working;
            break;
          }
          if (working == 0) {
            qcv.notify_all();
            return;
          }
          qcv.wait(lk);
        }
      }
      before_list(item.path);
      auto listing = bulkdir::list_dir(item.path);
      Slot& slot = *item.slot;
      if (!listing.listed) {
        slot.failed = true;
        failed_count.fetch_add(1, std::memory_order_relaxed);
        volume_still_there();
      }
      bool dropbox = item.dropbox || is_dropbox_listing(listing.entries);
      build_children(listing.entries, item.path, dropbox, slot.children, local ? &slot.allocations : nullptr);
      std::vector<Entry>().swap(listing.entries);
      found.clear();
      uint64_t f = 0, d = 0, b = 0;
      for (size_t i = 0; i < slot.children.size(); ++i) {
        const FileNode& c = slot.children[i];
        if (!c.is_dir) {
          ++f;
          b += c.size;
          continue;
        }
        ++d;
        uint32_t depth = item.depth + 1;
        if (depth >= kMaxDepth) continue;
        std::string p = detail::join_path(item.path, c.name);
        if (is_excluded(p)) continue;
        if (slot.kids.empty()) {  // folders come first: room for them alone
          size_t dirs = 0;
          while (dirs < slot.children.size() && slot.children[dirs].is_dir) ++dirs;
          slot.kids.resize(dirs);
        }
        slot.kids[i] = std::make_unique<Slot>();
        found.push_back({std::move(p), slot.kids[i].get(), depth, dropbox});
      }
      files.fetch_add(f, std::memory_order_relaxed);
      folders.fetch_add(d, std::memory_order_relaxed);
      bytes.fetch_add(b, std::memory_order_relaxed);
      if (emit) {
        std::unique_lock lk(cur_mu, std::try_to_lock);
        if (lk.owns_lock()) cur = rel_of(item.path);
      }
      slot.dropbox = dropbox;
      slot.listed = true;
      listed_count.fetch_add(1, std::memory_order_relaxed);
      bool over;
      {
        std::lock_guard lk(qmu);
        // The queue is taken from its back: the first subfolder goes last, so folders are
        // listed in about the order the tree pass, running beside, asks for them.
        for (auto it = found.rbegin(); it != found.rend(); ++it) queue.push_back(std::move(*it));
        --working;
        over = queue.empty() && working == 0;
      }
      // Waiting workers are woken for new folders only (this one takes the next itself), and
      // all of them once nothing is left, so that they stop.
      if (over || found.size() > 2) qcv.notify_all();
      else if (found.size() == 2) qcv.notify_one();
      slot.ready.store(true, std::memory_order_release);
      listed_tick.fetch_add(1, std::memory_order_release);
      listed_tick.notify_all();
    }
  }

  bool wait_done(std::chrono::milliseconds d) {
    std::unique_lock lk(done_mu);
    return done_cv.wait_for(lk, d, [&] { return done; });
  }

  void walk_ticker() {
    {
      std::lock_guard lk(done_mu);
      if (done) return;
    }
    while (!wait_done(std::chrono::milliseconds(250))) {
      std::lock_guard lk(cur_mu);
      Progress p{files.load(), folders.load(), bytes.load(), cur, "walk"};
      events::emit("snapshot://progress", json(p));
    }
  }

  // After the first event (sent before any folder is listed), one every 200 ms while the
  // listing runs and a last one once it is done.
  void tree_read_ticker() {
    for (;;) {
      const bool d = wait_done(std::chrono::milliseconds(200));
      events::emit("tree-read://progress", json(TreeReadProgress{*read_id, files.load(), d}));
      if (d) return;
    }
  }

  // The last worker to stop (its queue empty, or the run cancelled or its volume gone) says
  // so: a slot that is not ready by then never will be, and the tree pass lists it itself.
  void worker_stopped() {
    if (live_workers.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    listing_over.store(true, std::memory_order_release);
    listed_tick.fetch_add(1, std::memory_order_release);
    listed_tick.notify_all();
  }

  // Waits until a worker has listed the slot's folder, or every worker has stopped.
  void wait_ready(const Slot& s) {
    for (;;) {
      uint32_t tick = listed_tick.load(std::memory_order_acquire);
      if (s.ready.load(std::memory_order_acquire) || listing_over.load(std::memory_order_acquire)) return;
      listed_tick.wait(tick, std::memory_order_acquire);
    }
  }

  // Lists the tree on the workers while `beside` (the tree pass) runs on this thread.
  template <class F>
  void listing_phase(F&& beside) {
    queue.push_back({root, &root_slot, 0, false});
    std::vector<std::thread> threads;
    if (emit) threads.emplace_back([this] { walk_ticker(); });
    if (read_id) {
      // Sent here, not by the ticker: a small tree can be listed before the ticker's thread runs.
      events::emit("tree-read://progress", json(TreeReadProgress{*read_id, 0, false}));
      threads.emplace_back([this] { tree_read_ticker(); });
    }
    std::vector<std::thread> workers;
    workers.reserve(kListingWorkers);
    live_workers.store(kListingWorkers);
    for (int i = 0; i < kListingWorkers; ++i)
      workers.emplace_back([this] {
        list_worker();
        worker_stopped();
      });
    struct JoinAfter {  // the workers are joined however the pass ends
      std::vector<std::thread>& ts;
      ~JoinAfter() {
        for (auto& t : ts)
          if (t.joinable()) t.join();
      }
    };
    {
      JoinAfter j{workers};
      beside();
    }
    unvisited.clear();
    {
      std::lock_guard lk(done_mu);
      done = true;
    }
    done_cv.notify_all();
    for (auto& t : threads) t.join();
  }

  // Builds the node of the folder at `abs` (a buffer the pass extends and restores) from its
  // slot's children, or from a listing made now when no worker listed it (no slot, or not
  // listed), and walks its subfolders in their order.
  void tree_pass(Slot* slot, std::string& abs, uint32_t depth, bool parent_dropbox, FileNode& node) {
    node.is_dir = true;
    std::vector<std::unique_ptr<Slot>> kids;
    std::vector<Allocation> allocations;
    bool unreadable = false;
    bool dropbox = parent_dropbox;
    if (slot) wait_ready(*slot);
    if (slot && slot->listed) {
      node.children = std::move(slot->children);
      kids = std::move(slot->kids);
      allocations = std::move(slot->allocations);
      unreadable = slot->failed;
      dropbox = dropbox || slot->dropbox;
    } else {
      auto l = bulkdir::list_dir(abs);
      if (!l.listed) {
        ++t_unreadable;
        unreadable = true;
        volume_still_there();
      }
      dropbox = dropbox || is_dropbox_listing(l.entries);
      build_children(l.entries, abs, dropbox, node.children, local ? &allocations : nullptr);
    }
    if (unreadable) {
      node.unreadable = true;
      if (unreadable_paths.size() < 200) {
        std::string rel = rel_of(abs);
        unreadable_paths.push_back(rel.empty() ? "/" : std::move(rel));
      }
    }
    const size_t abs_len = abs.size();
    auto& cs = node.children;
    size_t reached = cs.size();
    for (size_t i = 0; i < cs.size(); ++i) {
      if (cancelled() || gone.load()) {
        reached = i;  // a stopped walk leaves out what it did not reach
        break;
      }
      FileNode& c = cs[i];
      if (c.is_dir) {
        ++t_folders;
        if (depth + 1 > kMaxDepth - 1) continue;
        Slot* kid = i < kids.size() ? kids[i].get() : nullptr;
        abs.resize(abs_len);
        if (abs.empty() || abs.back() != '/') abs.push_back('/');
        abs.append(c.name);
        if (kid || !is_excluded(abs)) tree_pass(kid, abs, depth + 1, dropbox, c);
        if (kid) kids[i].reset();
        continue;
      }
      if (local) c.size = seen_ids.insert(allocations[i].first).second ? allocations[i].second * 512 : 0;
      ++t_files;
      t_bytes += c.size;
      if (c.dataless) ++t_dataless;
    }
    if (reached < cs.size()) cs.erase(cs.begin() + static_cast<ptrdiff_t>(reached), cs.end());
    abs.resize(abs_len);
    // A folder left unvisited (the run stopped, the volume went) may still be in a worker's
    // hands: its slot is kept until the workers have been joined.
    for (auto& k : kids)
      if (k) unvisited.push_back(std::move(k));
  }
};

std::string root_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  return last.empty() ? path : last;
}

// Mount points strictly below `root` (local mode leaves other volumes out).
std::unordered_set<std::string> mounts_below(const std::string& root) {
  std::unordered_set<std::string> out;
  for (const auto& m : platform::read_mountinfo()) {
    if (pathpolicy::path_within(m.mount_point, root) &&
        std::filesystem::path(m.mount_point).lexically_normal() != std::filesystem::path(root).lexically_normal())
      out.insert(m.mount_point);
  }
  return out;
}

}  // namespace

namespace detail {
void set_before_list_hook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lk(g_list_hook_mu);
  g_list_hook = std::move(hook);
}
}  // namespace detail

Result<SnapshotResult> run_with(const RunOptions& opts) {
  struct stat st {};
  if (::stat(opts.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err("Not a directory: " + fc::name_text(opts.path));
  std::optional<dev_t> dev = st.st_dev;

  auto w = std::make_unique<Walk>();
  w->root = opts.path;
  w->local = opts.local;
  w->emit = opts.emit_progress;
  w->read_id = opts.read_id;
  w->gen = MY_GEN;
  if (opts.local) w->excluded = mounts_below(opts.path);
  w->vol = volume::identity_of(opts.path);

  auto t0 = std::chrono::steady_clock::now();
  SnapshotResult r;
  r.tree.name = root_name(opts.path);
  std::string abs = opts.path;
  // The tree is built while the workers list: each folder as soon as its listing is ready.
  w->listing_phase([&] { w->tree_pass(&w->root_slot, abs, 0, false, r.tree); });
  if (opts.local && std::getenv("FC_LOCALSCAN_TIMING")) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char buf[128];
    std::snprintf(buf, sizeof buf, "[localscan] listing and tree %.2fs (%llu folders)", secs,
                  static_cast<unsigned long long>(w->listed_count.load()));
    log::info("desktop_lib::snapshot", buf);
  }
  w->t_unreadable += w->failed_count.load();

  // The listings were made on the workers' own heaps and are all released now: hand those
  // pages back before the answer is built on this thread's heap.
  ::malloc_trim(0);
  r.file_count = w->t_files;
  r.folder_count = w->t_folders;
  r.total_bytes = w->t_bytes;
  r.dataless_count = w->t_dataless;
  r.unreadable_folders = w->t_unreadable;
  r.unreadable_folder_paths = std::move(w->unreadable_paths);
  r.verified = opts.hash;

  Progress fin{r.file_count, r.folder_count, r.total_bytes, "", "walk"};
  if (opts.emit_progress) events::emit("snapshot://progress", json(fin));

  // A walk whose volume went away is no snapshot of it: the folders it could not list were
  // never the drive's.
  bool walk_gone = !w->volume_still_there();
  if (opts.hash && !cancelled() && !walk_gone) {
    uint32_t workers = std::min(opts.workers, kMaxWorkers);
    internal::run_hash_phase(r, opts.path, dev, workers, opts.resume, opts.emit_progress, w->gen);
  }
  if (walk_gone || (w->vol && !volume::still_same_volume(opts.path, *w->vol))) r.volume_gone = true;
  r.cancelled = cancelled() || r.volume_gone;
  if (opts.resume) opts.resume->settle(r.cancelled);
  if (!opts.local) r.rollup_hash = rollup_hash(r.tree);
  if (opts.emit_progress) events::emit("snapshot://progress", json(fin));
  return r;
}

// ---------------------------------------------------------------- commands

namespace {

app::CommandResult snapshot_and_hash_cmd(const app::Call& c) {
  auto path = pathpolicy::raw_volume_path(c.arg<std::string>("path"));
  FC_TRY(pathpolicy::assert_source(path));
  TaskRun run = begin_task_run();
  RunOptions o;
  o.path = path;
  o.emit_progress = true;
  auto r = run_with(o);
  if (!r.ok()) return err(r.error());
  return app::prewritten(to_json_text(std::move(*r)));
}

app::CommandResult read_tree_now_cmd(const app::Call& c) {
  auto path = pathpolicy::raw_volume_path(c.arg<std::string>("path"));
  auto read_id = c.arg<std::optional<std::string>>("readId");
  FC_TRY(pathpolicy::assert_source(path));
  MY_GEN = 0;
  power::power_assert_begin();
  struct Release {
    ~Release() { power::power_assert_end(); }
  } release;
  RunOptions o;
  o.path = path;
  o.read_id = read_id;
  auto r = run_with(o);
  if (!r.ok()) return err(r.error());
  return app::prewritten(to_json_text(std::move(*r)));
}

}  // namespace

FC_COMMANDS({{"snapshot_and_hash", snapshot_and_hash_cmd, app::kBackground},
             {"read_tree_now", read_tree_now_cmd, app::kBackground}});

}  // namespace fc::snapshot
