/*
 * Reads JSON text into nlohmann values through RapidJSON's in-place event reader, and also reads
 * descriptors and writes JSON strings and base64. read_json copies its text into a padded buffer
 * for read_json_taking, which has Builder make the value from the reader's events and then gives
 * the buffer itself to the longest large string. Builder enforces depth, UTF-8 and key rules by
 * returning false, which stops the reader, and keeps the cause for the error sentence.
 * peek_top_level_unsigned runs its own parse and builds no value.
 */
#include "common/json.hpp"

// RapidJSON's vector scans of white space and of plain text runs.
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/utf8.hpp"

namespace fc {

namespace {

using rapidjson::SizeType;

// Valid UTF-8, with runs of ASCII taken eight bytes at a time (texts of hundreds of megabytes
// pass through here).
bool utf8_ok(const char* s, size_t n) {
  const std::string_view all(s, n);
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order; the byte
      // loop below then steps up to it.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i >= n) break;
    char32_t cp;
    size_t len = decode_utf8(all, i, cp);
    // A length of 0 marks an invalid sequence; otherwise i moves past the whole character.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Why a Builder callback returned false. The reader itself would report just that it was stopped.
enum class Refusal { None, Depth, Utf8, Repeated };

// Builds the value straight from the reader's events, one container open per level.
class Builder {
 public:
  using Members = json::object_t::Container;
  // Texts shorter than this are copied at once and never take over the source's storage.
  static constexpr size_t kLongText = size_t{1} << 20;
  // Objects with fewer members are searched by a plain scan; from this many on, find builds a hash
  // index.
  static constexpr size_t kIndexFrom = 32;

  Builder(const char* base, bool strict) : base_(base), strict_(strict) {}

  bool Null() { return put(json(nullptr)) != nullptr; }
  bool Bool(bool b) { return put(json(b)) != nullptr; }
  bool Int(int i) { return put(json(static_cast<json::number_integer_t>(i))) != nullptr; }
  bool Uint(unsigned u) { return put(json(static_cast<json::number_unsigned_t>(u))) != nullptr; }
  bool Int64(int64_t i) { return put(json(static_cast<json::number_integer_t>(i))) != nullptr; }
  bool Uint64(uint64_t u) { return put(json(static_cast<json::number_unsigned_t>(u))) != nullptr; }
  bool Double(double d) { return put(json(d)) != nullptr; }
  // The reader calls this only when told to keep numbers as strings, which is not asked for here.
  bool RawNumber(const char*, SizeType, bool) { return false; }

  bool String(const char* s, SizeType n, bool) {
    if (!utf8_ok(s, n)) return refuse(Refusal::Utf8);
    // Just a text of at least 1 MiB that is strictly longer than the one now held goes on; of two
    // equally long ones the first keeps the claim.
    if (!base_ || n < kLongText || n <= long_len_ || no_donation_) return put(json(std::string(s, n))) != nullptr;
    // The longest text so far: it will take the source's storage at the end. The one it
    // replaces as the longest gets its own copy now.
    materialize_long();
    // An empty string holds the place until finish. Its position is kept as indexes, not as a
    // pointer, because the containers around it may still move as they grow.
    json* placed = put(json(std::string()));
    if (!placed) return false;
    long_path_.clear();
    if (!frames_.empty()) {
      // The root frame has no place in a parent, so the path starts at frame 1. For {"a":[1,LONG]}
      // it is 0, then 1: first member, second element.
      for (size_t i = 1; i < frames_.size(); ++i) long_path_.push_back(frames_[i].in_parent);
      long_path_.push_back(last_index_);
    }
    // The parse is in place, so s points into the source, at the already unescaped text, and n is
    // its unescaped length.
    long_off_ = static_cast<size_t>(s - base_);
    long_len_ = n;
    return true;
  }

  bool Key(const char* s, SizeType n, bool) {
    if (!utf8_ok(s, n)) return refuse(Refusal::Utf8);
    // Kept until the member's value arrives, since put needs both.
    key_.assign(s, n);
    return true;
  }

  bool StartObject() { return open(json::object()); }
  bool StartArray() { return open(json::array()); }
  bool EndObject(SizeType) { return close(); }
  bool EndArray(SizeType) { return close(); }

  Refusal refusal() const { return refusal_; }
  json take_root() { return std::move(root_); }

  // Gives the longest text the source's storage (the source must be what base_ points into).
  void finish(std::string& source) {
    // Zero means no text is waiting, and the source is left alone. Must run before take_root,
    // because the path is walked from root_.
    if (long_len_ == 0) return;
    json* node = at(long_path_);
    if (!node || !node->is_string()) return;
    // Moves the text to the front of the same storage and cuts off the rest, so no second buffer
    // is needed.
    source.erase(0, long_off_);
    source.resize(long_len_);
    node->get_ref<std::string&>() = std::move(source);
  }

 private:
  struct Frame {
    // Stays valid while the frame is open: the parent takes no further value until this container
    // closes, so its storage does not move.
    json* node;
    // The container's index in its parent, from which String builds long_path_.
    size_t in_parent;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  bool refuse(Refusal r) {
    refusal_ = r;
    return false;
  }

  // Follows indexes down from the root; an object's index counts its members in insertion order.
  // Gives nullptr if the path runs through a value that is not a container.
  json* at(const std::vector<size_t>& path) {
    json* node = &root_;
    for (size_t i : path) {
      if (node->is_array()) node = &node->get_ref<json::array_t&>()[i];
      else if (node->is_object()) node = &static_cast<Members&>(node->get_ref<json::object_t&>())[i].second;
      else return nullptr;
    }
    return node;
  }

  // Replaces the placeholder with a real copy taken from the source, and gives up the claim on the
  // source's storage.
  void materialize_long() {
    if (long_len_ == 0) return;
    if (json* node = at(long_path_); node && node->is_string()) *node = std::string(base_ + long_off_, long_len_);
    long_len_ = 0;
  }

  // Places a value in the open container (or as the document); nullptr when refused.
  json* put(json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      last_index_ = 0;
      return &root_;
    }
    Frame& f = frames_.back();
    // An element's index is the array's size before the push, which String and open read from
    // last_index_ right after put.
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<json::array_t&>();
      last_index_ = arr.size();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& members = static_cast<Members&>(f.node->get_ref<json::object_t&>());
    if (auto seen = find(f, members)) {
      // Strict reading stops at the first repeat; the nullptr makes the calling event return false
      // to the reader.
      if (strict_) {
        refuse(Refusal::Repeated);
        return nullptr;
      }
      // The first key keeps its place and takes the last value.
      materialize_long();
      // The value about to be replaced may contain the placeholder, so the waiting text was given
      // its copy first. From here on, later long texts are copied as they come.
      no_donation_ = true;
      last_index_ = *seen;
      members[*seen].second = std::move(v);
      return &members[*seen].second;
    }
    last_index_ = members.size();
    // The index needs the key before it is moved into the member below.
    if (f.index) f.index->emplace(key_, last_index_);
    // Growing beforehand means emplace_back never has to reallocate by itself.
    if (members.size() == members.capacity()) grow(members);
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  // A member's key is const, so the vector's own growth would copy every value with it; here
  // the values move and only the keys are copied.
  static void grow(Members& members) {
    Members grown;
    // Capacity goes 4, 8, 16 and so on, so adding many members stays linear overall.
    grown.reserve(members.empty() ? 4 : members.size() * 2);
    for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
    members.swap(grown);
  }

  std::optional<size_t> find(Frame& f, const Members& members) {
    // Built once, when a key is looked up in an object that already has 32 members; put then adds
    // each new key to it. An entry's value is the member's position, which never changes, as no
    // member is removed.
    if (!f.index && members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    if (f.index) {
      auto it = f.index->find(key_);
      if (it == f.index->end()) return std::nullopt;
      return it->second;
    }
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key_) return i;
    return std::nullopt;
  }

  bool open(json&& container) {
    // Checked before the container is placed: 2048 may be open at once, and the next one is
    // refused.
    if (frames_.size() >= kMaxJsonDepth) return refuse(Refusal::Depth);
    json* placed = put(std::move(container));
    if (!placed) return false;
    // last_index_ is still the place put has just given this container.
    frames_.push_back(Frame{placed, last_index_, nullptr});
    return true;
  }

  bool close() {
    // The parent becomes the open container again. last_index_ need not be restored, because put
    // sets it before it is read.
    frames_.pop_back();
    return true;
  }

  const char* base_;
  bool strict_;
  json root_;
  std::vector<Frame> frames_;
  std::string key_;
  size_t last_index_ = 0;
  Refusal refusal_ = Refusal::None;
  bool no_donation_ = false;
  std::vector<size_t> long_path_;
  size_t long_off_ = 0;
  size_t long_len_ = 0;
};

std::string sentence(const JsonRead& how, std::string_view rest) {
  std::string out(how.subject);
  out += ' ';
  out += rest;
  return out;
}

// Makes the reader's message fit inside a sentence: "Invalid value." becomes "invalid value".
std::string reader_reason(rapidjson::ParseErrorCode code) {
  std::string r = rapidjson::GetParseError_En(code);
  while (!r.empty() && r.back() == '.') r.pop_back();
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

}  // namespace

// The reader's vector scans load 16 aligned bytes at a time and can look up to 15 bytes past
// the text's end: those bytes must lie inside the buffer.
constexpr size_t kScanPad = kJsonReadRoom;

Result<json> read_json_taking(std::string&& text, const JsonRead& how) {
  if (text.size() > kMaxJsonBytes) return err(sentence(how, "larger than 1 GiB."));
  // May move the text, so it has to come before any pointer into the buffer is taken.
  if (text.capacity() < text.size() + kScanPad) text.reserve(text.size() + kScanPad);
  // A UTF-8 byte order mark is skipped, and the error offsets add it back so that they count from
  // the start of the text.
  size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  char* start = text.data() + skip;
  const size_t length = text.size() - skip;
  // The base is the buffer's start, not the parse's, because finish cuts the buffer by offsets
  // from there.
  Builder b(text.data(), how.strict);
  rapidjson::InsituStringStream in(start);
  rapidjson::Reader reader;
  // This parse recurses for each nesting level, so Builder's depth limit also bounds the stack it
  // uses.
  rapidjson::ParseResult r = reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseFullPrecisionFlag>(in, b);
  if (r.IsError()) {
    // Builder's own cause goes first; without one, the fault is in the JSON syntax and the
    // reader's code describes it.
    switch (b.refusal()) {
      case Refusal::Depth:
        return err(sentence(how, "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep."));
      case Refusal::Utf8: return err(sentence(how, "not valid UTF-8."));
      case Refusal::Repeated: return err(sentence(how, "not valid JSON: a key appears twice in one object."));
      case Refusal::None: break;
    }
    return err(sentence(
        how, "not valid JSON (" + reader_reason(r.Code()) + " at byte " + std::to_string(r.Offset() + skip) + ")."));
  }
  // A zero byte ends the reader's view of the text; anything after it is still text.
  if (in.Tell() != length)
    return err(sentence(how, "not valid JSON (" + reader_reason(rapidjson::kParseErrorDocumentRootNotSingular) +
                                 " at byte " + std::to_string(in.Tell() + skip) + ")."));
  // Before take_root moves the root away. After this the text's storage may belong to the value.
  b.finish(text);
  return b.take_root();
}

Result<json> read_json(std::string_view text, const JsonRead& how) {
  if (text.size() > kMaxJsonBytes) return err(sentence(how, "larger than 1 GiB."));
  std::string copy;
  copy.reserve(text.size() + kScanPad);
  advise_huge_pages(copy.data(), copy.capacity());
  // Fits the capacity reserved above, so read_json_taking finds its scan room and does not
  // reallocate.
  copy.assign(text);
  return read_json_taking(std::move(copy), how);
}

std::optional<uint64_t> peek_top_level_unsigned(std::string_view text, std::string_view key) {
  // Stops the parse at the first match by returning false. With key "id", {"id":7,"x":[[ gives 7
  // although the text is cut short, while an "id" inside a nested object is passed over.
  struct Peek : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Peek> {
    std::string_view want;
    size_t depth = 0;
    bool at_key = false;
    std::optional<uint64_t> found;
    // Receives the events not handled below, such as strings, negative numbers and fractions: the
    // key's value was not unsigned, so the search goes on.
    bool Default() {
      at_key = false;
      return true;
    }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Uint64(uint64_t u) {
      if (at_key) {
        found = u;
        return false;
      }
      return true;
    }
    bool Key(const char* s, SizeType n, bool) {
      // Depth 1 is inside the outermost container, and keys come only from objects, so a top-level
      // array never matches.
      at_key = depth == 1 && std::string_view(s, n) == want;
      return true;
    }
    bool StartObject() { return open(); }
    bool StartArray() { return open(); }
    bool EndObject(SizeType) { return close(); }
    bool EndArray(SizeType) { return close(); }
    bool open() {
      // The key's value is a container, so numbers inside it must not be taken for the key's own.
      at_key = false;
      return ++depth <= kMaxJsonDepth;
    }
    bool close() {
      --depth;
      return true;
    }
  } peek;
  peek.want = key;
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::Reader reader;
  // The iterative parse keeps its state off the call stack. Its result is ignored, since both a
  // match and broken text end it with an error.
  reader.Parse<rapidjson::kParseIterativeFlag>(in, peek);
  return peek.found;
}

std::optional<json> parse_json(std::string_view text) {
  auto r = read_json(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

std::optional<ojson> parse_ojson_strict(std::string_view text) {
  auto r = read_json(text, JsonRead{.strict = true});
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace fc

namespace fc {

// The file's size is a first guess and the read loop decides: a file that shrank from 100 bytes to
// 60 while being read gives 60. Pipes and files of reported size 0 start with an empty buffer and
// grow through spare.
template <class Buf>
std::optional<Buf> read_descriptor(int fd) {
  using Byte = typename Buf::value_type;
  Buf out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // With room for the JSON reader's scan pad, so a text read whole is parsed in its own
    // buffer rather than copied into a larger one first.
    out.reserve(static_cast<size_t>(st.st_size) + kScanPad);
    advise_huge_pages(out.data(), out.capacity());
    out.resize(static_cast<size_t>(st.st_size));
  }
  size_t got = 0;
  for (;;) {
    Byte spare[1 << 16];
    // Once out is full, reads go to spare. At the end of a file of the expected size that read
    // returns 0, and nothing has been added to out.
    const bool into_out = got < out.size();
    ssize_t n = into_out ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, spare, sizeof spare);
    if (n < 0) {
      // A signal interrupted the read before any data came; that is no error.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (!into_out) out.insert(out.end(), spare, spare + n);
    got += static_cast<size_t>(n);
  }
  // Drops the zero-filled tail when the file turned out shorter than its reported size.
  out.resize(got);
  return out;
}
// The template is defined in this source file, so each buffer type used elsewhere has to be
// instantiated here.
template std::optional<std::string> read_descriptor<std::string>(int);
template std::optional<std::vector<uint8_t>> read_descriptor<std::vector<uint8_t>>(int);

void advise_huge_pages(void* data, size_t size) {
  if (size < (size_t{8} << 20)) return;
  const uintptr_t page = uintptr_t{2} << 20;
  // madvise wants an aligned start, so the range shrinks inward to whole 2 MiB pages: 8 MiB
  // starting at 3 MiB becomes 4 to 10 MiB.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t b = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned part of the text's own memory
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

void append_base64(std::string& out, const void* data, size_t size) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two output characters for each 12 bits of input.
  static const auto pairs = [] {
    std::array<char, 4096 * 2> t{};
    for (int i = 0; i < 4096; ++i) {
      t[2 * i] = abc[i >> 6];
      t[2 * i + 1] = abc[i & 63];
    }
    return t;
  }();
  const auto* in = static_cast<const uint8_t*>(data);
  const size_t at = out.size();
  // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize(at + (size + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    // Three bytes form 24 bits, looked up as two halves of 12: "Man" is 0x4D616E, whose halves
    // 0x4D6 and 0x16E give "TW" and "Fu".
    uint32_t n = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, &pairs[2 * (n >> 12)], 2);
    std::memcpy(o + 2, &pairs[2 * (n & 4095)], 2);
  }
  // One or two bytes left over are padded with zero bits: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (size_t rest = size - i) {
    uint32_t n = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    o[0] = abc[n >> 18];
    o[1] = abc[(n >> 12) & 63];
    o[2] = rest == 2 ? abc[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

void json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet written; plain stretches are appended in one piece when an escape
  // or the end is reached.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace fc
