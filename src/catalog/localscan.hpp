#pragma once
// Stored scan trees: the local-scan store of this machine's own folders, the reader of stored
// trees into a compact node store, the one held tree shared with the tree cache, and the folded
// views and name searches served from it.
//
// A stored tree is one JSON object: `tree` (a node with name, kind, size, lastModified,
// checksum, algo, dataless, unreadable, children) and the totals beside it. Trees run to
// millions of nodes, so they are read by a streaming parser into `StoredFull` (nodes in
// pre-order, texts in one arena) and written by a streaming writer through gzip; no generic
// JSON document of a whole tree is ever built. Every walk over a tree is iterative, so no depth
// of nesting can exhaust the stack.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::snapshot {
struct SnapshotResult;
struct FileNode;
}  // namespace fc::snapshot

namespace fc::localscan {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- file names and gzip

// The app data folder, or the lookup's error sentence.
Result<fs::path> base_dir();
// A volume key or scan id as a file-name part: every character (Unicode scalar value) that is
// not an ASCII letter, digit or "-" becomes one "_"; the empty text becomes "local".
std::string safe_key(std::string_view key);
fs::path volume_dir(const fs::path& base, std::string_view volume_key);
fs::path gz_file(const fs::path& vol, std::string_view id);     // <sid>.json.gz
fs::path plain_file(const fs::path& vol, std::string_view id);  // <sid>.json
fs::path view_file(const fs::path& vol, std::string_view id);   // <sid>.view.json.gz

// A gzip file written whole: one gzip member at level 1 without a file name, streamed through
// a 1 MiB buffer into a unique temporary file beside `path`, synced and renamed over `path`.
// A failure at any step deletes the temporary file and leaves the previous file untouched.
class GzFileWriter {
 public:
  explicit GzFileWriter(fs::path path);
  ~GzFileWriter();  // abandons an unfinished file
  GzFileWriter(const GzFileWriter&) = delete;
  GzFileWriter& operator=(const GzFileWriter&) = delete;

  Status open();
  // Buffers and compresses; the first failure sticks and is answered by `finish`.
  void write(std::string_view bytes);
  // Ends the stream, syncs, closes and renames.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole of `bytes` as one gzip file at `path` (see GzFileWriter).
Status write_gz_bytes(const fs::path& path, std::string_view bytes);

// Decompresses one gzip member held in memory. The output is reserved from the trailer's size
// field, bounded by what the input can expand to and by 256 MiB, so a forged trailer cannot
// make it reserve more. Data that expands beyond `max_out` bytes is refused as soon as it
// does, with the limit in the error sentence. Bytes after the member are ignored; `used`, when
// given, receives how many input bytes the member took.
inline constexpr uint64_t kMaxGunzipBytes = uint64_t(512) << 20;
Result<std::string> gunzip_bytes(std::string_view gz, uint64_t max_out = kMaxGunzipBytes, size_t* used = nullptr);

// ---------------------------------------------------------------- stored trees

enum class NodeKind : uint8_t { File, Directory };

// A text of a StoredFull's arena. Packed to 12 bytes, so that a node fills one 64-byte line.
#pragma pack(push, 4)
struct TextRef {
  uint64_t off = 0;
  uint32_t len = 0;
};
#pragma pack(pop)

// One node. Nodes are stored in pre-order: a node's subtree is the index range [self, end),
// its first child (if any) is self + 1, and each next sibling starts at the previous one's end.
struct ScanNode {
  uint64_t size = 0;
  uint64_t last_modified = 0;
  TextRef name, checksum, algo;
  uint32_t end = 0;
  uint32_t child_count = 0;
  NodeKind kind = NodeKind::File;
  uint16_t flags = 0;

  enum : uint16_t {
    kHasSize = 1,
    kHasLastModified = 2,
    kHasChecksum = 4,
    kHasAlgo = 8,
    kHasDataless = 16,
    kDataless = 32,
    kHasUnreadable = 64,
    kUnreadable = 128,
    kHasChildren = 256,  // a children list was stored (possibly empty)
  };
  bool has(uint16_t f) const { return (flags & f) != 0; }
};
static_assert(sizeof(ScanNode) == 64);

// The totals stored beside a tree.
struct ScanHead {
  uint64_t file_count = 0, folder_count = 0, total_bytes = 0, dataless_count = 0, unreadable_folders = 0;
  std::optional<std::string> scanned_at, root_path;
};

// One stored document, read-only once read and shared by all its users.
class StoredFull {
 public:
  ScanHead head;

  static constexpr uint32_t kRoot = 0;
  size_t size() const { return count_; }
  const ScanNode& node(uint32_t i) const { return blocks_[i >> kShift][i & kMask]; }
  std::string_view text(TextRef r) const {
    if (r.len == 0) return {};
    return std::string_view(arena_[r.off >> 32].data() + (r.off & 0xffffffffu), r.len);
  }
  std::string_view name(const ScanNode& n) const { return text(n.name); }
  // Children of node i: first_child(i), then next_sibling(c) while below node(i).end.
  uint32_t first_child(uint32_t i) const { return i + 1; }
  uint32_t next_sibling(uint32_t c) const { return node(c).end; }
  // Approximate bytes held.
  size_t memory_bytes() const;

 private:
  friend class TreeBuilder;
  static constexpr uint32_t kShift = 14, kMask = (1u << kShift) - 1;
  std::vector<std::unique_ptr<ScanNode[]>> blocks_;
  std::vector<std::string> arena_;  // chunks of up to 1 MiB, never reallocated once filled
  size_t count_ = 0;
};

using FullPtr = std::shared_ptr<const StoredFull>;

// Parses a stored document; fails with the JSON reader's (or the file's, or the decompressor's)
// sentence.
Result<FullPtr> parse_stored_full(std::string_view bytes);
Result<FullPtr> parse_stored_file(const fs::path& path);  // plain JSON, read whole, then parsed
Result<FullPtr> parse_stored_gzip(std::string_view gz);   // one gzip member held in memory

// ---------------------------------------------------------------- the held tree

// Loads a local scan: <sid>.json.gz in `vol`, else <sid>.json; held under vol + "::" + id.
Result<FullPtr> full_tree(const fs::path& vol, const std::string& id);
// Loads a tree-cache entry: folder / (name + ".json"); held under `key`.
Result<FullPtr> held_full(const std::string& key, const fs::path& folder, const std::string& name);
void hold_full(const std::string& key, FullPtr tree);
// Drops the held tree when its key equals `key` byte for byte.
void forget_full(const std::string& key);
// Drops the held tree when its key begins with `prefix`.
void forget_full_prefix(const std::string& prefix);
// Whether a tree is held under `key` (its last use is not renewed).
bool is_held(const std::string& key);

// A large stored file (plain JSON) mapped for reading, so that a first search is answered from
// its text while no tree is held, and the tree is then built from the same text.
class StoredText {
 public:
  // None when the file is not one to answer from its text (missing, smaller than the parallel
  // reader's least size, or filling its last page whole).
  static std::shared_ptr<const StoredText> map(const fs::path& path);
  ~StoredText();
  StoredText(const StoredText&) = delete;
  StoredText& operator=(const StoredText&) = delete;

  // Exactly the answer `search` gives on the tree that the text reads as; none when the text
  // alone does not vouch for it (any text the tree's read refuses, a folder whose name or kind
  // follows its children, a query without terms): the caller then reads the tree.
  std::optional<std::string> search(std::string_view query, size_t limit) const;
  // The tree, exactly as parse_stored_file reads the file.
  Result<FullPtr> tree() const;

 private:
  StoredText() = default;
  const char* p_ = nullptr;
  size_t n_ = 0;
};

namespace detail {
// search on one thread (tests compare the two).
std::string search_on_one_thread(const StoredFull& t, std::string_view query, size_t limit);
// parse_stored_full reading the whole document on one thread (tests compare the two).
Result<FullPtr> parse_stored_whole(std::string_view bytes);
// The read of parse_stored_full in `parts` pieces alone; "read whole" when the pieces refuse
// the document (tests check that good documents are read in pieces).
Result<FullPtr> parse_stored_in_pieces(std::string_view bytes, size_t parts);
// The janitor's check at `now`: frees a tree unused for more than 120 s. True when it freed one.
bool janitor_sweep(std::chrono::steady_clock::time_point now);
// StoredText::search on `parts` threads (four pieces each) and StoredText::tree in `parts`
// pieces over a text in memory, whatever its size (tests compare them with the tree's read and
// search); the tree's read answers "read whole" when the pieces refuse the text.
std::optional<std::string> search_stored_text(std::string_view text, std::string_view query, size_t limit,
                                              size_t parts);
Result<FullPtr> tree_from_text(std::string_view text, size_t parts);
// Key and last use of the held tree (tests).
std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> held();
}  // namespace detail

// ---------------------------------------------------------------- folds and search

// Full Unicode lower case (the root locale's, as the pages' toLowerCase).
std::string lower(std::string_view utf8);
// The lower-cased text after the last "." of a file name; empty for none, a leading-only dot or
// a trailing dot.
std::string extension_of(std::string_view name);

// Positions (indices in the children list) of the kept files among a folder's children: all
// files when there are at most 100, else the 100 largest (earlier wins a tie), ascending.
std::vector<uint32_t> kept_files(const StoredFull& t, uint32_t folder);

// The folded view of node i as the compact JSON of its OutNode.
void fold_view(const StoredFull& t, uint32_t i, std::string& out);
// The ViewPayload: the folded root with the document's head.
std::string view_payload(const StoredFull& t);
// The JSON array of the files the folded view of the folder at `path` leaves out, largest first.
std::string folded_files(const StoredFull& t, std::string_view path);
// The JSON SearchResult of a name search keeping at most `limit` largest matches.
std::string search(const StoredFull& t, std::string_view query, size_t limit);

// ---------------------------------------------------------------- the local-scan store

struct LocalScanMeta {
  std::string id;
  std::string scanned_at;
  uint64_t file_count = 0, folder_count = 0, total_bytes = 0;
  std::string root_path;
  std::optional<uint64_t> volume_used_bytes;
};
void to_json(json& j, const LocalScanMeta& m);

// Rows of "index.json" / "history.json"; a missing or damaged file reads as no rows.
std::vector<LocalScanMeta> read_rows(const fs::path& file);
Status write_rows(const fs::path& file, const std::vector<LocalScanMeta>& rows);
std::vector<LocalScanMeta> read_index(const fs::path& vol);
Status write_index(const fs::path& vol, const std::vector<LocalScanMeta>& rows);
// Keeps rows[0], deletes the files of the others and moves them into the history (newest first,
// at most 500 rows). True when anything was retired.
Result<bool> retire_beyond_cap(const fs::path& vol, std::vector<LocalScanMeta>& rows);
// Used bytes of the volume holding `path`; none for a NUL byte or a failing statfs.
std::optional<uint64_t> used_bytes(const std::string& path);

// The stored full scan of a walk: the SnapshotResult's keys, then scannedAt and rootPath.
Status write_scan_file(const fs::path& file, const snapshot::SnapshotResult& r, const std::string& scanned_at,
                       const std::string& root_path);
// The compact JSON of a walked FileNode tree, exactly as the snapshot engine's JSON form.
void write_file_node(const snapshot::FileNode& n, std::string& out, const std::function<void(std::string&)>& flush);

// The whole save (the command analyze_and_save), without the command's argument taking.
// Answers the new row, or none after a cancelled walk.
Result<std::optional<LocalScanMeta>> analyze_and_save(const std::string& path, const std::string& volume_key,
                                                      const std::string& id, const std::string& scanned_at);

}  // namespace fc::localscan
