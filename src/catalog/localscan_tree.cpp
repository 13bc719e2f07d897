// The stored-tree reader (a streaming parser into the compact node store) and the held tree.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// RapidJSON's vector scans of white space and of plain text runs.
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "catalog/localscan.hpp"
#include "catalog/localscan_search.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"

namespace fc::localscan {

size_t StoredFull::memory_bytes() const {
  size_t n = blocks_.size() * (size_t(1) << kShift) * sizeof(ScanNode);
  for (const auto& a : arena_) n += a.capacity();
  return n;
}

// Fills a StoredFull: nodes are appended in pre-order, texts into 1 MiB arena chunks.
class TreeBuilder {
 public:
  explicit TreeBuilder(StoredFull& t) : t_(t) {}

  uint32_t add_node() {
    size_t i = t_.count_;
    if ((i >> StoredFull::kShift) >= t_.blocks_.size())
      t_.blocks_.emplace_back(new ScanNode[size_t(1) << StoredFull::kShift]);
    ++t_.count_;
    return static_cast<uint32_t>(i);
  }
  ScanNode& node(uint32_t i) { return t_.blocks_[i >> StoredFull::kShift][i & StoredFull::kMask]; }
  size_t count() const { return t_.count_; }

  TextRef add_text(std::string_view s) {
    constexpr size_t kChunk = 1 << 20;
    if (t_.arena_.empty() || t_.arena_.back().size() + s.size() > t_.arena_.back().capacity()) {
      t_.arena_.emplace_back();
      t_.arena_.back().reserve(std::max(kChunk, s.size()));
    }
    auto& a = t_.arena_.back();
    TextRef r{(uint64_t(t_.arena_.size() - 1) << 32) | a.size(), static_cast<uint32_t>(s.size())};
    a.append(s);
    return r;
  }
  // Copies the nodes 1.. of `piece` (a store whose node 0 stands for their parent, its texts
  // moved to arena chunks from `arena_at` on) into places [at, at + piece.size() - 1) of `t`,
  // freeing each block of the piece once copied. A block of `t` not made yet is made here:
  // blocks that hold nodes of two pieces are made beforehand, so each other block is only
  // ever touched by the thread of its one piece.
  static void splice_nodes(StoredFull& t, StoredFull& piece, uint32_t at, uint64_t arena_at) {
    for (uint32_t i = 1; i < piece.count_; ++i) {
      ScanNode n = piece.node(i);
      n.end = n.end - 1 + at;
      n.name.off += arena_at << 32;
      n.checksum.off += arena_at << 32;
      n.algo.off += arena_at << 32;
      const size_t g = at + i - 1;
      auto& block = t.blocks_[g >> StoredFull::kShift];
      if (!block) block = std::make_unique<ScanNode[]>(size_t(1) << StoredFull::kShift);
      block[g & StoredFull::kMask] = n;
      if ((i & StoredFull::kMask) == StoredFull::kMask || i + 1 == piece.count_)
        piece.blocks_[i >> StoredFull::kShift].reset();
    }
  }
  // Makes the store `total` nodes long with the blocks not made yet left empty: make_block_of(i)
  // makes the block of node i (a default node in each place) unless it is made.
  void size_nodes(size_t total) {
    t_.blocks_.resize((total + StoredFull::kMask) >> StoredFull::kShift);
    t_.count_ = total;
  }
  void make_block_of(size_t i) {
    auto& block = t_.blocks_[i >> StoredFull::kShift];
    if (!block) block = std::make_unique<ScanNode[]>(size_t(1) << StoredFull::kShift);
  }
  // Moves the texts of `piece` after this store's; answers the arena index its first chunk got.
  uint64_t take_texts(StoredFull& piece) {
    uint64_t at = t_.arena_.size();
    for (auto& a : piece.arena_) t_.arena_.push_back(std::move(a));
    piece.arena_.clear();
    last_shared_.reset();
    return at;
  }
  StoredFull& store() { return t_; }

  // What the search over the text (SearchBuilder) follows; nothing to do for a tree.
  void children_open(uint32_t, bool) {}
  void children_closed(uint32_t) {}
  void closed(uint32_t) {}

  // Texts that repeat from node to node (the checksum algorithm) are stored once.
  TextRef add_shared_text(std::string_view s) {
    if (last_shared_ && t_.text(*last_shared_) == s) return *last_shared_;
    last_shared_ = add_text(s);
    return *last_shared_;
  }

 private:
  StoredFull& t_;
  std::optional<TextRef> last_shared_;
};

namespace {

using rapidjson::SizeType;

// A text of the document is UTF-8 without surrogates (an escaped lone surrogate included).
bool utf8_text(const char* s, size_t n) {
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(s[i]);
  return any < 0x80 || valid_utf8(std::string_view(s, n));
}

// The streaming reader of one stored document, the handler of RapidJSON's iterative reader. It
// checks what the document's records require (types, required and repeated members, node kinds,
// UTF-8 texts) and ignores every other member whole. The nodes go to a Builder: the tree's
// (TreeBuilder), or the name search's over the text, which keeps only the open nodes.
template <class Builder>
class BasicSax final {
 public:
  explicit BasicSax(StoredFull& t) : b_(t), t_(t) {}
  // A reader of children lists' elements, one value at a time: node 0 of `t` stands for their
  // parent.
  struct Piece {};
  BasicSax(StoredFull& t, Piece) : b_(t), t_(t) {
    uint32_t parent = b_.add_node();
    b_.node(parent).kind = NodeKind::Directory;
    top_started_ = true;
    stack_.push_back(Frame{Frame::Kids, parent, 0, Field::None});
  }
  // In piece mode: the value read last was one whole node.
  bool at_piece_level() const { return skip_ == 0 && stack_.size() == 1 && stack_.back().type == Frame::Kids; }
  Builder& builder() { return b_; }

  std::string error;
  bool got_tree = false;

  bool Null() { return scalar(Val::Null); }
  bool Bool(bool v) {
    bool_ = v;
    return scalar(Val::Bool);
  }
  bool Int(int v) {
    int_ = v;
    return scalar(Val::Int);
  }
  bool Int64(int64_t v) {
    int_ = v;
    return scalar(Val::Int);
  }
  bool Uint(unsigned v) {
    uint_ = v;
    return scalar(Val::Uint);
  }
  bool Uint64(uint64_t v) {
    uint_ = v;
    return scalar(Val::Uint);
  }
  bool Double(double) { return scalar(Val::Float); }
  bool RawNumber(const char*, SizeType, bool) { return scalar(Val::Float); }
  bool String(const char* s, SizeType n, bool) {
    if (!utf8_text(s, n)) return fail("The stored tree holds a text that is not UTF-8.");
    str_ = std::string_view(s, n);
    return scalar(Val::Str);
  }

  bool StartObject() {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (top_started_) return fail("The stored tree has more than one top-level value.");
      top_started_ = true;
      stack_.push_back(Frame{Frame::Top, 0, 0, Field::None});
      return true;
    }
    Frame& f = stack_.back();
    if (f.type == Frame::Kids) return open_node();
    Field fld = f.pending;
    f.pending = Field::None;
    if (fld == Field::Unknown) {
      skip_ = 1;
      return true;
    }
    if (f.type == Frame::Top && fld == Field::Tree) return open_node();
    return type_error(fld, "an object");
  }
  bool EndObject(SizeType) {
    if (skip_) {
      --skip_;
      return true;
    }
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.type == Frame::Top) {
      if (!got_tree) return fail("The stored tree has no member `tree`.");
      return true;
    }
    // A node.
    if (!(f.seen & bit(Field::Name))) return fail("A node of the stored tree has no member `name`.");
    if (!(f.seen & bit(Field::Kind))) return fail("A node of the stored tree has no member `kind`.");
    if (b_.count() > UINT32_MAX) return fail("The stored tree has too many nodes.");
    b_.node(f.node).end = static_cast<uint32_t>(b_.count());
    if (!stack_.empty() && stack_.back().type == Frame::Kids) b_.node(stack_.back().node).child_count++;
    b_.closed(f.node);
    return true;
  }
  bool StartArray() {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) return fail("The stored tree is not a JSON object.");
    Frame& f = stack_.back();
    if (f.type == Frame::Kids) return fail("A child in the stored tree is not an object.");
    Field fld = f.pending;
    f.pending = Field::None;
    if (fld == Field::Unknown) {
      skip_ = 1;
      return true;
    }
    if (f.type == Frame::Node && fld == Field::Children) {
      b_.node(f.node).flags |= ScanNode::kHasChildren;
      b_.children_open(f.node, (f.seen & bit(Field::Name)) && (f.seen & bit(Field::Kind)));
      stack_.push_back(Frame{Frame::Kids, f.node, 0, Field::None});
      return true;
    }
    return type_error(fld, "an array");
  }
  bool EndArray(SizeType) {
    if (skip_) {
      --skip_;
      return true;
    }
    b_.children_closed(stack_.back().node);
    stack_.pop_back();
    return true;
  }
  bool Key(const char* s, SizeType n, bool) {
    if (!utf8_text(s, n)) return fail("The stored tree holds a text that is not UTF-8.");
    if (skip_) return true;
    std::string_view k(s, n);
    Frame& f = stack_.back();
    Field fld = f.type == Frame::Top ? top_field(k) : node_field(k);
    if (fld != Field::Unknown) {
      if (f.seen & bit(fld)) return fail("The stored tree repeats the member `" + std::string(k) + "`.");
      f.seen |= bit(fld);
    }
    f.pending = fld;
    return true;
  }

 private:
  enum class Val { Null, Bool, Int, Uint, Float, Str };
  enum class Field : uint8_t {
    None,
    Unknown,
    // top level
    Tree,
    FileCount,
    FolderCount,
    TotalBytes,
    DatalessCount,
    UnreadableFolders,
    ScannedAt,
    RootPath,
    // nodes
    Name,
    Kind,
    Size,
    LastModified,
    Checksum,
    Algo,
    Dataless,
    Unreadable,
    Children,
  };
  static uint32_t bit(Field f) { return 1u << static_cast<unsigned>(f); }

  struct Frame {
    enum Type : uint8_t { Top, Node, Kids } type;
    uint32_t node;
    uint32_t seen;
    Field pending;
  };

  static Field top_field(std::string_view k) {
    if (k == "tree") return Field::Tree;
    if (k == "fileCount") return Field::FileCount;
    if (k == "folderCount") return Field::FolderCount;
    if (k == "totalBytes") return Field::TotalBytes;
    if (k == "datalessCount") return Field::DatalessCount;
    if (k == "unreadableFolders") return Field::UnreadableFolders;
    if (k == "scannedAt") return Field::ScannedAt;
    if (k == "rootPath") return Field::RootPath;
    return Field::Unknown;
  }
  static Field node_field(std::string_view k) {
    switch (k.size()) {
      case 4:
        if (k == "name") return Field::Name;
        if (k == "kind") return Field::Kind;
        if (k == "size") return Field::Size;
        if (k == "algo") return Field::Algo;
        break;
      case 8:
        if (k == "checksum") return Field::Checksum;
        if (k == "children") return Field::Children;
        if (k == "dataless") return Field::Dataless;
        break;
      case 10:
        if (k == "unreadable") return Field::Unreadable;
        break;
      case 12:
        if (k == "lastModified") return Field::LastModified;
        break;
    }
    return Field::Unknown;
  }
  static const char* field_name(Field f) {
    switch (f) {
      case Field::Tree: return "tree";
      case Field::FileCount: return "fileCount";
      case Field::FolderCount: return "folderCount";
      case Field::TotalBytes: return "totalBytes";
      case Field::DatalessCount: return "datalessCount";
      case Field::UnreadableFolders: return "unreadableFolders";
      case Field::ScannedAt: return "scannedAt";
      case Field::RootPath: return "rootPath";
      case Field::Name: return "name";
      case Field::Kind: return "kind";
      case Field::Size: return "size";
      case Field::LastModified: return "lastModified";
      case Field::Checksum: return "checksum";
      case Field::Algo: return "algo";
      case Field::Dataless: return "dataless";
      case Field::Unreadable: return "unreadable";
      case Field::Children: return "children";
      default: return "?";
    }
  }

  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool type_error(Field f, const char* got) {
    return fail(std::string("The member `") + field_name(f) + "` of the stored tree has the wrong type (" + got + ").");
  }

  bool open_node() {
    if (stack_.back().type == Frame::Top) got_tree = true;
    uint32_t i = b_.add_node();
    stack_.push_back(Frame{Frame::Node, i, 0, Field::None});
    return true;
  }

  bool unsigned_value(Val v, Field f, uint64_t& out) {
    if (v == Val::Uint) {
      out = uint_;
      return true;
    }
    if (v == Val::Int) {
      if (int_ >= 0) {
        out = static_cast<uint64_t>(int_);
        return true;
      }
      return fail(std::string("The member `") + field_name(f) + "` of the stored tree is negative.");
    }
    if (v == Val::Float)
      return fail(std::string("The member `") + field_name(f) + "` of the stored tree is not a whole number.");
    return type_error(f, v == Val::Null ? "null" : v == Val::Bool ? "a boolean" : "a string");
  }

  bool scalar(Val v) {
    if (skip_) return true;
    if (stack_.empty()) return fail("The stored tree is not a JSON object.");
    Frame& f = stack_.back();
    if (f.type == Frame::Kids) return fail("A child in the stored tree is not an object.");
    Field fld = f.pending;
    f.pending = Field::None;
    if (fld == Field::Unknown) return true;
    if (f.type == Frame::Top) {
      ScanHead& h = t_.head;
      switch (fld) {
        case Field::Tree: return type_error(fld, v == Val::Null ? "null" : "not an object");
        case Field::FileCount: return unsigned_value(v, fld, h.file_count);
        case Field::FolderCount: return unsigned_value(v, fld, h.folder_count);
        case Field::TotalBytes: return unsigned_value(v, fld, h.total_bytes);
        case Field::DatalessCount: return unsigned_value(v, fld, h.dataless_count);
        case Field::UnreadableFolders: return unsigned_value(v, fld, h.unreadable_folders);
        case Field::ScannedAt:
        case Field::RootPath: {
          auto& dst = fld == Field::ScannedAt ? h.scanned_at : h.root_path;
          if (v == Val::Null) return true;
          if (v != Val::Str) return type_error(fld, "not a string");
          dst = std::string(str_);
          return true;
        }
        default: return true;
      }
    }
    ScanNode& n = b_.node(f.node);
    if (v == Val::Null) {
      if (fld == Field::Name || fld == Field::Kind) return type_error(fld, "null");
      return true;  // an absent optional member
    }
    switch (fld) {
      case Field::Name:
        if (v != Val::Str) return type_error(fld, "not a string");
        return text(n.name, str_);
      case Field::Kind:
        if (v != Val::Str) return type_error(fld, "not a string");
        if (str_ == "file") n.kind = NodeKind::File;
        else if (str_ == "directory") n.kind = NodeKind::Directory;
        else return fail("A node of the stored tree has the unknown kind \"" + std::string(str_) + "\".");
        return true;
      case Field::Size: n.flags |= ScanNode::kHasSize; return unsigned_value(v, fld, n.size);
      case Field::LastModified: n.flags |= ScanNode::kHasLastModified; return unsigned_value(v, fld, n.last_modified);
      case Field::Checksum:
        if (v != Val::Str) return type_error(fld, "not a string");
        n.flags |= ScanNode::kHasChecksum;
        return text(n.checksum, str_);
      case Field::Algo:
        if (v != Val::Str) return type_error(fld, "not a string");
        n.flags |= ScanNode::kHasAlgo;
        n.algo = b_.add_shared_text(str_);
        return true;
      case Field::Dataless:
      case Field::Unreadable:
        if (v != Val::Bool) return type_error(fld, "not a boolean");
        if (fld == Field::Dataless) n.flags |= ScanNode::kHasDataless | (bool_ ? ScanNode::kDataless : 0);
        else n.flags |= ScanNode::kHasUnreadable | (bool_ ? ScanNode::kUnreadable : 0);
        return true;
      case Field::Children: return type_error(fld, "not an array");
      default: return true;
    }
  }

  bool text(TextRef& dst, std::string_view s) {
    if (s.size() > UINT32_MAX) return fail("A text of the stored tree is too long.");
    dst = b_.add_text(s);
    return true;
  }

  Builder b_;
  StoredFull& t_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;
  bool top_started_ = false;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string_view str_;
};

// Input of the reader in RapidJSON's stream form, taken in chunks of up to 1 MiB from a source
// (a gzip member); a failing source stops the read with its own sentence. The reader sees a NUL
// byte as the end of the input, so a chunk holding one is refused: no JSON text holds a raw NUL.
class ChunkStream {
 public:
  using Ch = char;
  std::optional<std::string> error;

  virtual ~ChunkStream() = default;

  Ch Peek() const { return *cur_; }
  Ch Take() {
    Ch c = *cur_;
    if (cur_ < last_) ++cur_;
    else next();
    return c;
  }
  size_t Tell() const { return before_ + static_cast<size_t>(cur_ - buf_.get()); }
  // Writing is never asked of an input stream.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 protected:
  // Fills dst with up to cap bytes; answers the count, 0 at the end, or sets `error` and
  // answers 0.
  virtual size_t fill(char* dst, size_t cap) = 0;
  // Reads the first chunk; called by the source once it is ready.
  void start() { next(); }

 private:
  static constexpr size_t kCap = 1 << 20;

  void next() {
    if (started_) before_ += static_cast<size_t>(last_ - buf_.get()) + 1;
    started_ = true;
    size_t n = error || ended_ ? 0 : fill(buf_.get(), kCap);
    if (n && std::memchr(buf_.get(), 0, n)) {
      error = "The stored tree is not valid JSON: it holds a NUL byte.";
      n = 0;
    }
    if (n == 0) {
      ended_ = true;
      buf_[0] = '\0';
      n = 1;
    }
    cur_ = buf_.get();
    last_ = buf_.get() + n - 1;
  }

  std::unique_ptr<char[]> buf_{new char[kCap]};
  char* cur_ = nullptr;
  char* last_ = nullptr;
  size_t before_ = 0;
  bool started_ = false, ended_ = false;
};

using StoredSax = BasicSax<TreeBuilder>;

class GzStream final : public ChunkStream {
 public:
  explicit GzStream(std::string_view gz) {
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    if (!ok_) error = "The gzip decoder could not be started.";
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z_.avail_in = static_cast<uInt>(gz.size());
    start();
  }
  ~GzStream() override {
    if (ok_) inflateEnd(&z_);
  }

 protected:
  size_t fill(char* dst, size_t cap) override {
    if (done_) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(dst);
    z_.avail_out = static_cast<uInt>(cap);
    while (z_.avail_out == cap) {
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != Z_OK) {
        if (z_.msg) error = std::string("The gzip data is damaged: ") + z_.msg + ".";
        else if (rc == Z_BUF_ERROR) error = "The gzip data ends before its end of stream.";
        else error = "The gzip data is damaged.";
        return 0;
      }
    }
    return cap - z_.avail_out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

const char* const kNulText = "The stored tree is not valid JSON: it holds a NUL byte.";

template <unsigned Flags, class Stream>
Result<FullPtr> parse_stream(Stream& in, const std::optional<std::string>* src_error) {
  auto t = std::make_shared<StoredFull>();
  StoredSax sax(*t);
  rapidjson::Reader reader;
  rapidjson::ParseResult ok;
  try {
    ok = reader.Parse<Flags | rapidjson::kParseIterativeFlag>(in, sax);
  } catch (const std::exception& e) {
    if (sax.error.empty()) sax.error = std::string("The stored tree cannot be read: ") + e.what() + ".";
  }
  if (src_error && *src_error) return err(**src_error);
  if (!sax.error.empty()) return err(sax.error);
  if (!ok) {
    return err("The stored tree is not valid JSON at byte " + std::to_string(ok.Offset()) + ": " +
               rapidjson::GetParseError_En(ok.Code()));
  }
  if (!sax.got_tree) return err("The stored tree has no member `tree`.");
  return FullPtr(std::move(t));
}

// A whole document in one buffer with a NUL after its last byte, decoded in place: texts are
// unescaped where they stand, so nothing is copied on the way to the node store.
Result<FullPtr> parse_in_place(char* text, size_t n) {
  if (std::memchr(text, 0, n)) return err(kNulText);
  text[n] = '\0';
  rapidjson::InsituStringStream in(text);
  return parse_stream<rapidjson::kParseInsituFlag>(in, nullptr);
}

// ---------------------------------------------------------------- the parallel reader
//
// A large document is read in pieces on several threads: the elements of the tree's children
// list are cut into runs of about equal size, each run is read by its own StoredSax into a
// store of its own, the rest of the document (with an empty children list) is read as usual,
// and the runs' nodes are put after the root in their order. JSON's grammar composes, so the
// pieces all read exactly when the whole does, and the joined store is the one the whole
// would give. The first run starts right after the list's "[" and each next one right after
// the comma that ended the one before, so runs that all read as whole elements show that every
// cut stood between two elements of the list and that the last run's "]" closes it: a cut the
// scan misplaces (only a damaged document misleads it) makes a run refuse. On any refusal the
// caller reads the whole again for its error sentence.

constexpr size_t kParallelMinBytes = size_t(8) << 20;
constexpr size_t kParallelMaxParts = 8;

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Runs f(0) .. f(parts - 1), each but f(0) on a thread of its own; those whose thread cannot
// be started run here.
template <class F>
void run_parts(size_t parts, F&& f) {
  std::vector<std::thread> threads;
  size_t k = 1;
  try {
    for (; k < parts; ++k) threads.emplace_back([&f, k] { f(k); });
  } catch (const std::system_error&) {
  }
  for (size_t j = k; j < parts; ++j) f(j);
  if (parts) f(0);
  for (auto& th : threads) th.join();
}

// Runs f(0) .. f(tasks - 1) on `workers` threads (this one included), each taking the next task
// when done with one: on a busy machine a thread that waits for its turn holds up one small
// task, not a share of the whole.
template <class F>
void run_queue(size_t tasks, size_t workers, F&& f) {
  std::atomic<size_t> next{0};
  run_parts(std::min(tasks, std::max<size_t>(workers, 1)), [&](size_t) {
    for (size_t k; (k = next.fetch_add(1)) < tasks;) f(k);
  });
}

// The offset of the "[" of the tree's children list, found by reading the document from its
// start up to it; none when it is not found there (the document is then read whole).
std::optional<size_t> find_tree_children(const char* s, size_t n) {
  enum { FindTree, FindChildren } stage = FindTree;
  size_t depth = 0;
  auto skip_space = [&](size_t j) {
    while (j < n && json_space(s[j])) ++j;
    return j;
  };
  for (size_t i = 0; i < n;) {
    switch (s[i]) {
      case '"': {
        // Texts are short: a byte loop beats a call per text. A backslash escapes the byte after it.
        const size_t from = i + 1;
        size_t j = from;
        while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        if (j >= n) return std::nullopt;
        i = j + 1;
        size_t colon = skip_space(i);
        if (colon >= n || s[colon] != ':') break;
        std::string_view key(s + from, j - from);
        size_t v = skip_space(colon + 1);
        if (stage == FindTree && depth == 1 && key == "tree") {
          if (v >= n || s[v] != '{') return std::nullopt;
          stage = FindChildren;
        } else if (stage == FindChildren && depth == 2 && key == "children") {
          if (v >= n || s[v] != '[') return std::nullopt;
          return v;
        }
        break;
      }
      case '{':
      case '[':
        ++depth;
        ++i;
        break;
      case '}':
      case ']':
        if (depth == 0) return std::nullopt;
        --depth;
        if ((stage == FindChildren && depth < 2) || depth == 0) return std::nullopt;
        ++i;
        break;
      default: ++i;
    }
  }
  return std::nullopt;
}

// What a stretch of text does to the reading state, for both guesses of whether it starts
// inside a text ([0] outside, [1] inside): whether it toggles that (an odd count of unescaped
// quotes), and the change of nesting depth it makes. The stretch starts escaped when an odd
// run of backslashes stands before it. Backslashes are taken as escapes in and out of texts:
// in a valid document they stand only in texts.
struct StretchScan {
  bool toggles = false;
  int64_t depth[2] = {0, 0};
};

bool escaped_at(const char* s, size_t from, size_t i) {
  size_t k = i;
  while (k > from && s[k - 1] == '\\') --k;
  return (i - k) % 2 == 1;
}

// The reading state carried through a stretch: whether the last byte was an escaping
// backslash, whether the guess "outside a text at the start" is now in a text, and the
// depth changes made under each guess.
struct StretchState {
  bool esc = false;
  unsigned in = 0;
  int64_t depth[2] = {0, 0};
};

void scan_bytes(const char* s, size_t a, size_t b, StretchState& st) {
  for (size_t i = a; i < b; ++i) {
    if (st.esc) {
      st.esc = false;
      continue;
    }
    switch (s[i]) {
      case '\\': st.esc = true; break;
      case '"': st.in ^= 1; break;
      case '{':
      case '[': ++st.depth[st.in]; break;
      case '}':
      case ']': --st.depth[st.in]; break;
      default: break;
    }
  }
}

#if defined(__SSE2__)
// 64 bytes at a time: masks of the quotes, backslashes, openers and closers; within a block
// without backslashes the bytes in texts are the running parity of the quotes before them.
[[gnu::always_inline]] inline void scan_blocks_body(const char* s, size_t& i, size_t b, StretchState& st) {
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x20);
  const __m128i opener = _mm_set1_epi8('{'), closer = _mm_set1_epi8('}');
  for (; i + 64 <= b; i += 64) {
    uint64_t q = 0, bs = 0, op = 0, cl = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16 * k));
      __m128i f = _mm_or_si128(v, low);  // '[' and ']' differ from '{' and '}' by 0x20
      const int sh = 16 * k;
      q |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << sh;
      bs |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)))) << sh;
      op |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(f, opener)))) << sh;
      cl |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(f, closer)))) << sh;
    }
    if (bs || st.esc) {
      scan_bytes(s, i, i + 64, st);
      continue;
    }
    uint64_t m = q;
    m ^= m << 1, m ^= m << 2, m ^= m << 4, m ^= m << 8, m ^= m << 16, m ^= m << 32;
    if (st.in) m = ~m;
    // m: the bytes where the "outside at the start" guess is in a text.
    st.depth[0] += __builtin_popcountll(op & ~m) - __builtin_popcountll(cl & ~m);
    st.depth[1] += __builtin_popcountll(op & m) - __builtin_popcountll(cl & m);
    st.in ^= __builtin_popcountll(q) & 1;
  }
}

// The counts of bits in one instruction where the processor has it (a call per count otherwise).
[[gnu::target("popcnt")]] void scan_blocks_popcnt(const char* s, size_t& i, size_t b, StretchState& st) {
  scan_blocks_body(s, i, b, st);
}
void scan_blocks_plain(const char* s, size_t& i, size_t b, StretchState& st) { scan_blocks_body(s, i, b, st); }
void scan_blocks(const char* s, size_t& i, size_t b, StretchState& st) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt) scan_blocks_popcnt(s, i, b, st);
  else scan_blocks_plain(s, i, b, st);
}
#endif

StretchScan scan_stretch(const char* s, size_t from, size_t a, size_t b) {
  StretchState st;
  st.esc = a < b && escaped_at(s, from, a);
  size_t i = a;
#if defined(__SSE2__)
  scan_blocks(s, i, b, st);
#endif
  scan_bytes(s, i, b, st);
  StretchScan out;
  out.toggles = st.in;
  out.depth[0] = st.depth[0];
  out.depth[1] = st.depth[1];
  return out;
}

// The first comma at `depth` 1 (the list's own level) outside texts in [a, limit), reading from
// `a` in the given state; none when there is none or the list ends before.
std::optional<size_t> find_list_comma(const char* s, size_t from, size_t a, size_t limit, bool in, int64_t depth) {
  size_t i = a;
  if (i < limit && escaped_at(s, from, i)) ++i;
  for (; i < limit; ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in = !in;
    } else if (!in) {
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth < 1) return std::nullopt;
      } else if (c == ',' && depth == 1) {
        return i;
      }
    }
  }
  return std::nullopt;
}

// The tree's children list cut into runs of elements: the offset of its "[" and the commas
// between elements at which it is cut. The text after the "[" is cut into stretches scanned
// side by side; the state at each stretch's start then follows from the ones before it, and a
// cut is looked for from the start of every second stretch. None when the list is not found
// or no cut is. A cut that a damaged document misleads is caught by the pieces' reads.
struct ListSplit {
  size_t open = 0;
  std::vector<size_t> cuts;
};

std::optional<ListSplit> split_tree_children(const char* s, size_t n, size_t parts, size_t workers = 0) {
  if (workers == 0) workers = parts * 2;
  auto open = find_tree_children(s, n);
  if (!open || parts < 2) return std::nullopt;
  ListSplit out;
  out.open = *open;
  const size_t from = *open + 1;
  const size_t stretches = parts * 2;
  const size_t step = (n - from) / stretches;
  if (step == 0) return std::nullopt;
  std::vector<size_t> at(stretches + 1);
  for (size_t k = 0; k < stretches; ++k) at[k] = from + step * k;
  at[stretches] = n;
  std::vector<StretchScan> scans(stretches);
  run_queue(stretches, workers, [&](size_t k) { scans[k] = scan_stretch(s, from, at[k], at[k + 1]); });
  // The state at each stretch's start: outside a text at depth 1 right after the "[".
  std::vector<unsigned char> in(stretches + 1);
  std::vector<int64_t> depth(stretches + 1);
  depth[0] = 1;
  for (size_t k = 0; k < stretches; ++k) {
    in[k + 1] = in[k] ^ scans[k].toggles;
    depth[k + 1] = depth[k] + scans[k].depth[in[k]];
  }
  std::vector<std::optional<size_t>> found(parts);
  run_queue(parts - 1, workers, [&](size_t k) {
    const size_t j = (k + 1) * 2;
    if (depth[j] >= 1) found[k] = find_list_comma(s, from, at[j], at[j + 2], in[j], depth[j]);
  });
  for (size_t k = 0; k + 1 < parts; ++k)
    if (found[k] && (out.cuts.empty() || *found[k] > out.cuts.back())) out.cuts.push_back(*found[k]);
  if (out.cuts.empty()) return std::nullopt;
  return out;
}

// Reads the elements of [p, end) into `sax`, one value after another, through `Stream` (the
// in-place stream decodes the text as it goes; the plain one leaves it as it is, and the text
// need not end at `end` as long as the whole ends with a NUL). The last run (`close` given) ends
// at the "]" that closes the list, whose offset from `base` it answers.
template <unsigned kFlags, class Stream, class Ch, class Sax>
bool read_elements(Ch* p, const char* end, Sax& sax, const char* base, size_t* close) {
  try {
    rapidjson::Reader reader;
    for (;;) {
      Stream in(p);
      auto ok = reader.Parse<kFlags | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(in, sax);
      if (!ok || !sax.error.empty() || !sax.at_piece_level()) return false;
      p = in.src_;
      while (p < end && json_space(*p)) ++p;
      if (p > end) return false;
      if (p == end) return close == nullptr;
      if (close && *p == ']') {
        *close = static_cast<size_t>(p - base);
        return true;
      }
      if (*p != ',') return false;
      ++p;
    }
  } catch (const std::exception&) {
    return false;
  }
}

// Reads the elements of [p, end) (end holds a NUL) into `t`, decoding in place.
bool read_piece(char* p, char* end, StoredFull& t, const char* base = nullptr, size_t* close = nullptr) {
  try {
    StoredSax sax(t, StoredSax::Piece{});
    return read_elements<rapidjson::kParseInsituFlag, rapidjson::InsituStringStream>(p, end, sax, base, close);
  } catch (const std::exception&) {
    return false;
  }
}

Result<FullPtr> parse_in_place(char* text, size_t n);

// The parallel read of a text without NUL bytes (its buffer holds one byte more, for a NUL);
// none when the document is to be read whole.
// `touched` tells whether the text was decoded in place (it then no longer holds the document).
size_t parallel_parts() {
  return std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), kParallelMaxParts);
}

// The runs of elements between a split's cuts: from after its "[" to the end of the text.
std::vector<std::pair<size_t, size_t>> piece_ranges(const ListSplit& split, size_t n) {
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(split.cuts.size() + 1);
  size_t from = split.open + 1;
  for (size_t c : split.cuts) {
    ranges.emplace_back(from, c);
    from = c + 1;
  }
  ranges.emplace_back(from, n);
  return ranges;
}

// The rest of a document read in pieces: the text but its children list, from the "[" at
// `open` to the "]" at `close`, read as the whole read reads it. None unless it reads as one node.
std::optional<FullPtr> read_rest(const char* text, size_t n, size_t open, size_t close) {
  const size_t skel_n = open + 1 + (n - close);
  std::unique_ptr<char[]> skel(new char[skel_n + 1 + 16]());
  std::memcpy(skel.get(), text, open + 1);
  std::memcpy(skel.get() + open + 1, text + close, n - close);
  Result<FullPtr> top = parse_in_place(skel.get(), skel_n);
  if (!top.ok() || (*top)->size() != 1) return std::nullopt;
  return std::move(*top);
}

std::optional<FullPtr> join_pieces(const char* text, size_t n, size_t open, size_t close,
                                   std::vector<StoredFull>& pieces);

std::optional<FullPtr> parse_parallel(char* text, size_t n, bool& touched, size_t parts = parallel_parts()) {
  touched = false;
  if (parts < 2 || n < kParallelMinBytes) return std::nullopt;
  auto split = split_tree_children(text, n, parts);
  if (!split) return std::nullopt;
  touched = true;

  text[n] = '\0';
  const auto ranges = piece_ranges(*split, n);
  for (const auto& r : ranges) text[r.second] = '\0';

  std::vector<StoredFull> pieces(ranges.size());
  std::unique_ptr<bool[]> read(new bool[ranges.size()]());
  size_t close = 0;
  run_parts(ranges.size(), [&](size_t k) {
    const bool last = k + 1 == ranges.size();
    read[k] = read_piece(text + ranges[k].first, text + ranges[k].second, pieces[k], text, last ? &close : nullptr);
  });
  for (size_t k = 0; k < ranges.size(); ++k)
    if (!read[k]) return std::nullopt;
  return join_pieces(text, n, split->open, close, pieces);
}

// The tree of a document read in pieces: the rest of the document (the text but the children
// list from its "[" at `open` to its "]" at `close`) is read here, then the pieces' nodes are
// put after its root.
std::optional<FullPtr> join_pieces(const char* text, size_t n, size_t open, size_t close,
                                   std::vector<StoredFull>& pieces) {
  auto top = read_rest(text, n, open, close);
  if (!top) return std::nullopt;
  uint64_t total = 1;
  const size_t parts = pieces.size();
  for (size_t k = 0; k < parts; ++k) total += pieces[k].size() - 1;
  if (total > UINT32_MAX) return std::nullopt;

  // The root as the rest of the document read it, then the pieces' nodes after it.
  const StoredFull& rest = **top;
  auto t = std::make_shared<StoredFull>();
  t->head = rest.head;
  TreeBuilder b(*t);
  ScanNode root = rest.node(StoredFull::kRoot);
  root.name = b.add_text(rest.text(root.name));
  root.checksum = b.add_text(rest.text(root.checksum));
  root.algo = b.add_text(rest.text(root.algo));
  b.node(b.add_node()) = root;
  b.size_nodes(static_cast<size_t>(total));
  std::vector<uint32_t> at(parts);
  std::vector<uint64_t> arena_at(parts);
  uint32_t next = 1, kids = 0;
  for (size_t k = 0; k < parts; ++k) {
    at[k] = next;
    next += static_cast<uint32_t>(pieces[k].size() - 1);
    kids += pieces[k].node(0).child_count;
    arena_at[k] = b.take_texts(pieces[k]);
  }
  // The blocks at the pieces' ends here, the others (made and faulted in) on the threads.
  for (size_t k = 0; k < parts; ++k) {
    if (pieces[k].size() < 2) continue;
    b.make_block_of(at[k]);
    b.make_block_of(at[k] + pieces[k].size() - 2);
  }
  run_parts(parts, [&](size_t k) { TreeBuilder::splice_nodes(*t, pieces[k], at[k], arena_at[k]); });
  ScanNode& r = b.node(StoredFull::kRoot);
  r.end = static_cast<uint32_t>(total);
  r.child_count += kids;
  return FullPtr(std::move(t));
}

// ---------------------------------------------------------------- the first search, from the text
//
// The first search of a large stored file is answered while no tree is held: the file's
// mapping is read in the parallel reader's pieces by the same checks as the tree's read
// (BasicSax), but into a SearchBuilder, which keeps only the nodes still open and matches
// each file as it closes. The pieces then accept exactly the documents the tree's read
// accepts, and their node counts give each node the index it has in the tree, so the kept
// matches and the pruned tree come out as the held tree's search would give them. Whatever
// the pieces do not vouch for (a refused piece, a folder whose name or kind follows its
// children) leaves the answer to the tree's read.

using detail::Hit;
using detail::SearchPart;

// The open nodes of one piece and the search over them.
class SearchBuilder {
 public:
  explicit SearchBuilder(StoredFull&) {}

  const std::vector<std::string>* terms = nullptr;
  size_t limit = 0;
  SearchPart part;
  std::vector<std::string> hit_json;  // by slot
  std::vector<uint32_t> hit_parent;   // by slot: the folder the hit is in (0: the piece's parent)
  struct Folder {
    uint32_t parent;
    std::string head;  // its write_folder_json_head
  };
  std::unordered_map<uint32_t, Folder> folders;  // the searched folders, by index
  bool unordered = false;                        // a folder's name or kind came after its children

  uint32_t add_node() {
    const uint32_t i = static_cast<uint32_t>(count_++);
    open_.push_back(Open{ScanNode{}, i, texts_.size(), 0, i == 0});
    return i;
  }
  ScanNode& node(uint32_t i) {
    for (size_t j = open_.size(); j-- > 1;)
      if (open_[j].index == i) return open_[j].n;
    return open_[0].n;
  }
  size_t count() const { return count_; }
  TextRef add_text(std::string_view s) {
    TextRef r{texts_.size(), static_cast<uint32_t>(s.size())};
    texts_.append(s);
    return r;
  }
  TextRef add_shared_text(std::string_view s) { return add_text(s); }

  void children_open(uint32_t i, bool name_and_kind) {
    if (open_.size() < 2 || open_.back().index != i) return;
    Open& o = open_.back();
    if (!open_[open_.size() - 2].searched) return;
    if (!name_and_kind) {
      unordered = true;
      return;
    }
    if (o.n.kind != NodeKind::Directory) return;
    o.searched = true;
    o.path_at = path_.size();
    path_.push_back('/');
    fc::append_full_lower(path_, text(o.n.name));
  }
  void children_closed(uint32_t i) {
    if (open_.size() < 2 || open_.back().index != i || !open_.back().searched) return;
    path_.resize(open_.back().path_at);
  }
  void closed(uint32_t i) {
    if (open_.size() < 2 || open_.back().index != i) return;
    const Open& o = open_.back();
    const Open& parent = open_[open_.size() - 2];
    if (parent.searched) {
      std::string_view name = text(o.n.name);
      if (o.n.kind == NodeKind::Directory) {
        if (o.searched) {
          Folder f{parent.index, {}};
          detail::write_folder_json_head(f.head, o.n, name);
          folders.emplace(i, std::move(f));
        }
      } else if (!detail::hidden_pair(o.n.kind, name)) {
        const size_t before = path_.size();
        path_.push_back('/');
        fc::append_full_lower(path_, name);
        if (detail::file_matches(path_, before + 1, *terms)) {
          long slot = part.add(Hit{detail::size_of(o.n), i}, limit);
          if (slot >= 0) {
            if (static_cast<size_t>(slot) == hit_json.size()) {
              hit_json.emplace_back();
              hit_parent.push_back(0);
            }
            auto& js = hit_json[static_cast<size_t>(slot)];
            js.clear();
            detail::write_file_json(js, o.n, name, text(o.n.checksum), text(o.n.algo));
            hit_parent[static_cast<size_t>(slot)] = parent.index;
          }
        }
        path_.resize(before);
      }
    }
    texts_.resize(o.texts_at);
    open_.pop_back();
  }

 private:
  struct Open {
    ScanNode n;
    uint32_t index;
    size_t texts_at;  // the length of texts_ before this node's texts
    size_t path_at;   // the length of path_ before this folder's part, when searched
    bool searched;    // its children are searched: a folder whose parents all are
  };
  std::string_view text(TextRef r) const { return std::string_view(texts_).substr(r.off, r.len); }

  std::vector<Open> open_;
  std::string texts_;  // the open nodes' texts, in the order of the nodes
  std::string path_;   // "/" + lower-cased name of each searched folder below the piece's parent
  size_t count_ = 0;
};

using SearchSax = BasicSax<SearchBuilder>;

constexpr size_t kPiecesPerWorker = 4;

// Reads the elements of [p, end) into `sax` from text that stays as it is.
template <class Sax>
bool read_piece_text(const char* p, const char* end, Sax& sax, const char* base, size_t* close) {
  return read_elements<rapidjson::kParseNoFlags, rapidjson::StringStream>(p, end, sax, base, close);
}

// The tree of a text read in pieces as parse_parallel reads it, from text that stays as it is;
// none when the pieces refuse it (the caller then reads it whole).
std::optional<FullPtr> tree_from_text(const char* text, size_t n, size_t parts) {
  if (parts < 2) return std::nullopt;
  auto split = split_tree_children(text, n, parts);
  if (!split) return std::nullopt;
  const auto ranges = piece_ranges(*split, n);
  std::vector<StoredFull> pieces(ranges.size());
  std::unique_ptr<bool[]> read(new bool[ranges.size()]());
  size_t close = 0;
  run_parts(ranges.size(), [&](size_t k) {
    StoredSax sax(pieces[k], StoredSax::Piece{});
    const bool last = k + 1 == ranges.size();
    read[k] = read_piece_text(text + ranges[k].first, text + ranges[k].second, sax, text, last ? &close : nullptr);
  });
  for (size_t k = 0; k < ranges.size(); ++k)
    if (!read[k]) return std::nullopt;
  return join_pieces(text, n, split->open, close, pieces);
}

std::optional<std::string> search_text(const char* text, size_t n, const std::vector<std::string>& terms, size_t limit,
                                       size_t workers) {
  if (workers < 2 || limit == 0 || limit > UINT32_MAX) return std::nullopt;
  // More pieces than threads, taken in turn, so that no thread's wait holds up a large share.
  auto split = split_tree_children(text, n, workers * kPiecesPerWorker, workers);
  if (!split) return std::nullopt;
  const auto ranges = piece_ranges(*split, n);

  struct PieceOut {
    StoredFull unused;
    std::unique_ptr<SearchSax> sax;
    bool read = false;
  };
  std::vector<PieceOut> pieces(ranges.size());
  for (auto& pc : pieces) {
    pc.sax = std::make_unique<SearchSax>(pc.unused, SearchSax::Piece{});
    pc.sax->builder().terms = &terms;
    pc.sax->builder().limit = limit;
  }
  size_t close = 0;
  run_queue(ranges.size(), workers, [&](size_t k) {
    const bool last = k + 1 == ranges.size();
    pieces[k].read =
        read_piece_text(text + ranges[k].first, text + ranges[k].second, *pieces[k].sax, text, last ? &close : nullptr);
  });
  for (auto& pc : pieces)
    if (!pc.read || pc.sax->builder().unordered) return std::nullopt;
  auto top = read_rest(text, n, split->open, close);
  if (!top) return std::nullopt;

  // Each piece's node i > 0 is node at[k] + i - 1 of the tree; its node 0 stands for the root.
  std::vector<uint64_t> at(pieces.size());
  uint64_t next = 1;
  for (size_t k = 0; k < pieces.size(); ++k) {
    at[k] = next;
    next += pieces[k].sax->builder().count() - 1;
  }
  if (next > UINT32_MAX) return std::nullopt;
  auto global = [&](size_t k, uint32_t i) { return i == 0 ? 0u : static_cast<uint32_t>(at[k] + i - 1); };

  struct Kept {
    Hit hit;
    size_t piece;
    uint32_t slot;
  };
  std::vector<Kept> all;
  uint64_t total = 0, bytes = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const SearchPart& part = pieces[k].sax->builder().part;
    total += part.total;
    bytes = detail::sat_add(bytes, part.bytes);
    for (const Hit& h : part.kept) all.push_back(Kept{Hit{h.size, global(k, h.node), h.slot}, k, h.slot});
  }
  auto better_kept = [](const Kept& a, const Kept& b) { return detail::better(a.hit, b.hit); };
  if (all.size() > limit) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit), all.end(), better_kept);
    all.resize(limit);
  }
  if (all.empty()) return detail::search_answer(nullptr, total, bytes);
  std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) { return a.hit.node < b.hit.node; });

  // The pruned tree: each hit below the folders on its way from the root, opened as the hits
  // in tree order first need them and closed when a hit lies outside them.
  const StoredFull& rest = **top;
  const ScanNode& root = rest.node(StoredFull::kRoot);
  std::string tree;
  detail::write_folder_json_head(tree, root, rest.text(root.name));
  std::vector<uint32_t> open;     // global indices of the folders open below the root
  std::vector<bool> first{true};  // per open level, the root's first: no child written yet
  std::vector<std::pair<uint32_t, const SearchBuilder::Folder*>> chain;
  for (const Kept& kept : all) {
    const SearchBuilder& b = pieces[kept.piece].sax->builder();
    chain.clear();
    for (uint32_t f = b.hit_parent[kept.slot]; f != 0;) {
      const SearchBuilder::Folder& rec = b.folders.at(f);
      chain.emplace_back(global(kept.piece, f), &rec);
      f = rec.parent;
    }
    std::reverse(chain.begin(), chain.end());
    size_t same = 0;
    while (same < open.size() && same < chain.size() && open[same] == chain[same].first) ++same;
    while (open.size() > same) {
      tree.append("]}");
      open.pop_back();
      first.pop_back();
    }
    for (size_t j = same; j < chain.size(); ++j) {
      if (!first.back()) tree.push_back(',');
      first.back() = false;
      tree.append(chain[j].second->head);
      open.push_back(chain[j].first);
      first.push_back(true);
    }
    if (!first.back()) tree.push_back(',');
    first.back() = false;
    tree.append(b.hit_json[kept.slot]);
  }
  for (size_t j = 0; j <= open.size(); ++j) tree.append("]}");
  return detail::search_answer(&tree, total, bytes);
}
}  // namespace

std::shared_ptr<const StoredText> StoredText::map(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  const long page = ::sysconf(_SC_PAGESIZE);
  // The reader needs a NUL after the text: the rest of the last page, read as zeros.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) < kParallelMinBytes || page <= 0 || st.st_size % page == 0)
    return nullptr;
  const size_t n = static_cast<size_t>(st.st_size);
  // Not populated here: the pieces' threads fault their parts in side by side.
  void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  auto out = std::shared_ptr<StoredText>(new StoredText);
  out->p_ = static_cast<const char*>(m);
  out->n_ = n;
  return out;
}

StoredText::~StoredText() {
  if (p_) ::munmap(const_cast<char*>(p_), n_);
}

std::optional<std::string> StoredText::search(std::string_view query, size_t limit) const {
  auto terms = detail::search_terms(query);
  if (terms.empty()) return std::nullopt;
  return search_text(p_, n_, terms, limit, parallel_parts());
}

Result<FullPtr> StoredText::tree() const {
  if (auto t = tree_from_text(p_, n_, parallel_parts())) return std::move(*t);
  return parse_stored_full(std::string_view(p_, n_));
}

namespace detail {
std::optional<std::string> search_stored_text(std::string_view bytes, std::string_view query, size_t limit,
                                              size_t parts) {
  auto terms = search_terms(query);
  if (terms.empty()) return std::nullopt;
  std::unique_ptr<char[]> text(new char[bytes.size() + 1]());
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  return search_text(text.get(), bytes.size(), terms, limit, parts);
}

Result<FullPtr> tree_from_text(std::string_view bytes, size_t parts) {
  std::unique_ptr<char[]> text(new char[bytes.size() + 1]());
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  if (auto t = fc::localscan::tree_from_text(text.get(), bytes.size(), parts)) return std::move(*t);
  return err("read whole");
}
}  // namespace detail

Result<FullPtr> parse_stored_full(std::string_view bytes) {
  // The reader's vector scan loads whole aligned 16-byte blocks, so the buffer runs 16 bytes past
  // the NUL, whatever the alignment of its start.
  std::unique_ptr<char[]> text(new char[bytes.size() + 1 + 16]());
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  if (!std::memchr(text.get(), 0, bytes.size())) {
    bool touched = false;
    if (auto t = parse_parallel(text.get(), bytes.size(), touched)) return std::move(*t);
    if (touched) std::memcpy(text.get(), bytes.data(), bytes.size());
  }
  return parse_in_place(text.get(), bytes.size());
}

namespace detail {
Result<FullPtr> parse_stored_whole(std::string_view bytes) {
  std::unique_ptr<char[]> text(new char[bytes.size() + 1 + 16]());
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  return parse_in_place(text.get(), bytes.size());
}

Result<FullPtr> parse_stored_in_pieces(std::string_view bytes, size_t parts) {
  std::unique_ptr<char[]> text(new char[bytes.size() + 1 + 16]());
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  bool touched = false;
  if (std::memchr(text.get(), 0, bytes.size())) return err("read whole");
  if (auto t = parse_parallel(text.get(), bytes.size(), touched, parts)) return std::move(*t);
  return err("read whole");
}
}  // namespace detail

namespace {

constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE

// A page-aligned text buffer: the kernel's copy into a buffer that starts off a page boundary
// runs several times slower.
struct PageText {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  static constexpr size_t kHuge = 2 << 20;
  std::unique_ptr<char, Free> p;
  size_t cap = 0;       // bytes of text it can hold, one more for the NUL
  size_t align = 4096;  // of its start and its size

  // `populate` false leaves the faulting in to the reads (each thread's of its own part).
  bool reserve(size_t n, size_t keep, bool populate = true) {
    // Large texts in huge pages where the system offers them: a fifth of the reading time
    // otherwise goes to faulting in and clearing 4 KiB pages.
    align = n >= kHuge ? kHuge : 4096;
    size_t bytes = (n + 1 + align - 1) / align * align;
    char* q = static_cast<char*>(std::aligned_alloc(align, bytes));
    if (!q) return false;
    if (align == kHuge) ::madvise(q, bytes, MADV_HUGEPAGE);
    // Fault the whole buffer in with one call (Linux 5.14 and later; elsewhere a no-op): the
    // read's copy then runs without taking a page fault at each new page.
    if (populate) ::madvise(q, bytes, kPopulateWrite);
    if (keep) std::memcpy(q, p.get(), keep);
    p.reset(q);
    cap = bytes - 1;
    return true;
  }
};

}  // namespace

namespace {
Result<FullPtr> parse_file(const fs::path& path, bool parallel);

// Reads bytes [0, n) of the file into `dst` in parts on several threads, each faulting in its
// own part of the buffer: the kernel's copies then run side by side. False when a part could
// not be read whole (an error, or a file that shrank): the caller reads it again in one piece.
bool read_parts(int fd, char* dst, size_t n, size_t align) {
  const size_t parts = parallel_parts();
  std::unique_ptr<bool[]> ok(new bool[parts]());
  // Parts start on the buffer's page boundaries: the kernel faults in only whole pages from a
  // page-aligned address and refuses any other.
  auto edge = [&](size_t k) { return k == parts ? n : std::min(n, n / parts * k / align * align); };
  auto part = [&](size_t k) {
    size_t from = edge(k), to = edge(k + 1);
    if (from < to) ::madvise(dst + from, (to - from + align - 1) / align * align, kPopulateWrite);
    while (from < to) {
      ssize_t r = ::pread(fd, dst + from, to - from, static_cast<off_t>(from));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      from += static_cast<size_t>(r);
    }
    ok[k] = true;
  };
  run_parts(parts, part);
  for (size_t j = 0; j < parts; ++j)
    if (!ok[j]) return false;
  return true;
}

}  // namespace

Result<FullPtr> parse_stored_file(const fs::path& path) { return parse_file(path, true); }

namespace {

Result<FullPtr> parse_file(const fs::path& path, bool parallel) {
  // Read whole into one buffer (held only while the tree is built): parsing a contiguous text
  // is several times faster than feeding the reader through a stream.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
  PageText text;
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  const bool split = parallel && size >= kParallelMinBytes;
  if (!text.reserve(size, 0, !split)) return err(os_error_text(ENOMEM));
  size_t got = 0;
  if (split && read_parts(fd, text.p.get(), size, text.align)) {
    got = size;
    if (::lseek(fd, static_cast<off_t>(got), SEEK_SET) < 0) got = 0;
  }
  if (got == 0 && ::lseek(fd, 0, SEEK_SET) < 0) return err(os_error_text(errno));
  for (;;) {
    // The file grew since fstat: keep reading.
    if (got == text.cap && !text.reserve(text.cap + std::max<size_t>(text.cap / 2, 1 << 16), got))
      return err(os_error_text(ENOMEM));
    ssize_t n = ::read(fd, text.p.get() + got, text.cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (parallel && !std::memchr(text.p.get(), 0, got)) {
    bool touched = false;
    if (auto t = parse_parallel(text.p.get(), got, touched)) return std::move(*t);
    // A text decoded in place is read again for the whole read's answer.
    if (touched) return parse_file(path, false);
  }
  return parse_in_place(text.p.get(), got);
}

}  // namespace

Result<FullPtr> parse_stored_gzip(std::string_view gz) {
  GzStream in(gz);
  return parse_stream<0>(in, &in.error);
}

// ---------------------------------------------------------------- the held tree

namespace {

struct HeldFull {
  std::string key;
  std::chrono::steady_clock::time_point at;
  FullPtr full;
};

// Never destroyed: a tree read on a thread of its own may be held while the process exits.
std::mutex& FULL_MU = *new std::mutex;
std::optional<HeldFull>& FULL = *new std::optional<HeldFull>;
std::once_flag JANITOR;

std::optional<FullPtr> hit(const std::string& key) {
  std::lock_guard lk(FULL_MU);
  if (FULL && FULL->key == key) {
    FULL->at = std::chrono::steady_clock::now();
    return FULL->full;
  }
  return std::nullopt;
}

void release_memory() { ::malloc_trim(0); }

}  // namespace

namespace detail {
bool janitor_sweep(std::chrono::steady_clock::time_point now) {
  std::optional<HeldFull> out;
  {
    std::lock_guard lk(FULL_MU);
    if (FULL && now - FULL->at > std::chrono::seconds(120)) {
      out = std::move(FULL);
      FULL.reset();
    }
  }
  if (!out) return false;
  out.reset();
  release_memory();
  return true;
}

std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> held() {
  std::lock_guard lk(FULL_MU);
  if (!FULL) return std::nullopt;
  return std::make_pair(FULL->key, FULL->at);
}
}  // namespace detail

void hold_full(const std::string& key, FullPtr tree) {
  HeldFull h{key, std::chrono::steady_clock::now(), std::move(tree)};
  std::optional<HeldFull> old;
  {
    std::lock_guard lk(FULL_MU);
    old = std::move(FULL);
    FULL = std::move(h);
  }
  old.reset();  // the replaced tree is freed outside the lock
  std::call_once(JANITOR, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        detail::janitor_sweep(std::chrono::steady_clock::now());
      }
    }).detach();
  });
}

void forget_full(const std::string& key) {
  std::optional<HeldFull> old;
  {
    std::lock_guard lk(FULL_MU);
    if (FULL && FULL->key == key) {
      old = std::move(FULL);
      FULL.reset();
    }
  }
}

bool is_held(const std::string& key) {
  std::lock_guard lk(FULL_MU);
  return FULL && FULL->key == key;
}

void forget_full_prefix(const std::string& prefix) {
  std::optional<HeldFull> old;
  {
    std::lock_guard lk(FULL_MU);
    if (FULL && FULL->key.compare(0, prefix.size(), prefix) == 0) {
      old = std::move(FULL);
      FULL.reset();
    }
  }
}

Result<FullPtr> full_tree(const fs::path& vol, const std::string& id) {
  std::string key = vol.string() + "::" + id;
  if (auto h = hit(key)) return *h;
  auto gz = read_file(gz_file(vol, id));
  Result<FullPtr> r = err("");
  if (gz.ok()) {
    r = parse_stored_gzip(*gz);
  } else {
    r = parse_stored_file(plain_file(vol, id));
  }
  if (!r.ok()) return r;
  hold_full(key, *r);
  return r;
}

Result<FullPtr> held_full(const std::string& key, const fs::path& folder, const std::string& name) {
  if (auto h = hit(key)) return *h;
  auto r = parse_stored_file(folder / (name + ".json"));
  if (!r.ok()) return r;
  hold_full(key, *r);
  return r;
}

}  // namespace fc::localscan
