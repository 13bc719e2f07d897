// The stored-tree reader (a streaming parser into the compact node store) and the held tree.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <istream>
#include <mutex>
#include <streambuf>
#include <thread>

#include "catalog/localscan.hpp"
#include "common/atomic_file.hpp"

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

using Sax = nlohmann::json_sax<json>;

// The streaming reader of one stored document. It checks what the document's records require
// (types, required and repeated members, node kinds) and ignores every other member whole.
class StoredSax final : public Sax {
 public:
  explicit StoredSax(StoredFull& t) : b_(t), t_(t) {}

  std::string error;
  bool got_tree = false;

  bool null() override { return scalar(Val::Null); }
  bool boolean(bool v) override {
    bool_ = v;
    return scalar(Val::Bool);
  }
  bool number_integer(number_integer_t v) override {
    int_ = v;
    return scalar(Val::Int);
  }
  bool number_unsigned(number_unsigned_t v) override {
    uint_ = v;
    return scalar(Val::Uint);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Val::Float); }
  bool string(string_t& v) override {
    str_ = &v;
    return scalar(Val::Str);
  }
  bool binary(binary_t&) override { return scalar(Val::Float); }

  bool start_object(std::size_t) override {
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
  bool end_object() override {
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
    return true;
  }
  bool start_array(std::size_t) override {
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
      stack_.push_back(Frame{Frame::Kids, f.node, 0, Field::None});
      return true;
    }
    return type_error(fld, "an array");
  }
  bool end_array() override {
    if (skip_) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    if (skip_) return true;
    Frame& f = stack_.back();
    Field fld = f.type == Frame::Top ? top_field(k) : node_field(k);
    if (fld != Field::Unknown) {
      if (f.seen & bit(fld)) return fail("The stored tree repeats the member `" + k + "`.");
      f.seen |= bit(fld);
    }
    f.pending = fld;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = std::string("The stored tree is not valid JSON: ") + ex.what() + ".";
    return false;
  }

 private:
  enum class Val { Null, Bool, Int, Uint, Float, Str };
  enum class Field : uint8_t {
    None, Unknown,
    // top level
    Tree, FileCount, FolderCount, TotalBytes, DatalessCount, UnreadableFolders, ScannedAt, RootPath,
    // nodes
    Name, Kind, Size, LastModified, Checksum, Algo, Dataless, Unreadable, Children,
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
          dst = *str_;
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
        return text(n.name, *str_);
      case Field::Kind:
        if (v != Val::Str) return type_error(fld, "not a string");
        if (*str_ == "file") n.kind = NodeKind::File;
        else if (*str_ == "directory") n.kind = NodeKind::Directory;
        else return fail("A node of the stored tree has the unknown kind \"" + *str_ + "\".");
        return true;
      case Field::Size:
        n.flags |= ScanNode::kHasSize;
        return unsigned_value(v, fld, n.size);
      case Field::LastModified:
        n.flags |= ScanNode::kHasLastModified;
        return unsigned_value(v, fld, n.last_modified);
      case Field::Checksum:
        if (v != Val::Str) return type_error(fld, "not a string");
        n.flags |= ScanNode::kHasChecksum;
        return text(n.checksum, *str_);
      case Field::Algo:
        if (v != Val::Str) return type_error(fld, "not a string");
        n.flags |= ScanNode::kHasAlgo;
        n.algo = b_.add_shared_text(*str_);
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

  bool text(TextRef& dst, const std::string& s) {
    if (s.size() > UINT32_MAX) return fail("A text of the stored tree is too long.");
    dst = b_.add_text(s);
    return true;
  }

  TreeBuilder b_;
  StoredFull& t_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;
  bool top_started_ = false;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  const std::string* str_ = nullptr;
};

// Input of the parser, filled in chunks by a source; a failing source stops the parse with its
// own sentence.
class ChunkBuf : public std::streambuf {
 public:
  std::optional<std::string> error;

 protected:
  // Fills buf_; answers the count, 0 at the end, or sets `error` and answers 0.
  virtual size_t fill(char* dst, size_t cap) = 0;
  int_type underflow() override {
    if (error) return traits_type::eof();
    size_t n = fill(buf_.get(), kCap);
    if (n == 0) return traits_type::eof();
    setg(buf_.get(), buf_.get(), buf_.get() + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  static constexpr size_t kCap = 1 << 20;
  std::unique_ptr<char[]> buf_{new char[kCap]};
};

class FdBuf final : public ChunkBuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  size_t fill(char* dst, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_, dst, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return 0;
    }
  }

 private:
  int fd_;
};

class GzBuf final : public ChunkBuf {
 public:
  explicit GzBuf(std::string_view gz) {
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    if (!ok_) error = "The gzip decoder could not be started.";
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z_.avail_in = static_cast<uInt>(gz.size());
  }
  ~GzBuf() override {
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

Result<FullPtr> parse_stream(std::istream& in, ChunkBuf* src) {
  auto t = std::make_shared<StoredFull>();
  StoredSax sax(*t);
  bool ok = false;
  try {
    ok = json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (sax.error.empty()) sax.error = std::string("The stored tree cannot be read: ") + e.what() + ".";
  }
  if (src && src->error) return err(*src->error);
  if (!ok || !sax.error.empty()) return err(sax.error.empty() ? "The stored tree is not valid JSON." : sax.error);
  if (!sax.got_tree) return err("The stored tree has no member `tree`.");
  return FullPtr(std::move(t));
}

class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

}  // namespace

Result<FullPtr> parse_stored_full(std::string_view bytes) {
  ViewBuf buf(bytes);
  std::istream in(&buf);
  return parse_stream(in, nullptr);
}

Result<FullPtr> parse_stored_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  FdBuf buf(fd);
  std::istream in(&buf);
  auto r = parse_stream(in, &buf);
  ::close(fd);
  return r;
}

Result<FullPtr> parse_stored_gzip(std::string_view gz) {
  GzBuf buf(gz);
  std::istream in(&buf);
  return parse_stream(in, &buf);
}

// ---------------------------------------------------------------- the held tree

namespace {

struct HeldFull {
  std::string key;
  std::chrono::steady_clock::time_point at;
  FullPtr full;
};

std::mutex FULL_MU;
std::optional<HeldFull> FULL;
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
