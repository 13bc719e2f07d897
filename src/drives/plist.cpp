/*
 * Builds and reads property-list trees. parse_xml runs a single-pass recursive reader over the
 * text, which either yields one complete value or gives nullopt at the first thing it doesn't
 * accept. Dictionaries hold keys and values in two parallel vectors, filled through set and
 * searched by get. The free functions text, number and flag sit on top of get and turn a missing
 * key or a wrong type into an absent result, so callers need not look at kinds.
 */
#include "drives/plist.hpp"

#include <cstdlib>

#include "common/utf8.hpp"
#include "drives/text.hpp"

namespace fc::drives::plist {

Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
Value Value::integer_of(__int128 i) {
  Value v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
Value Value::boolean(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}
Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}
// A default Value already has the kind Dict, so nothing needs setting.
Value Value::dict() { return Value{}; }

// The scan runs from the back so that a later entry wins: after "a" = 1 and "a" = 2 it finds 2. On
// a value that isn't a dictionary it gives null, so lookups need no kind check first.
const Value* Value::get(std::string_view key) const {
  if (kind != Kind::Dict) return nullptr;
  for (size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

// Appends without looking for an existing key; get settles repeats. Both vectors must grow
// together, as an index in one is used in the other. The returned reference lasts only until the
// next set or push, which may move the items.
Value& Value::set(std::string key, Value v) {
  keys.push_back(std::move(key));
  items.push_back(std::move(v));
  return items.back();
}

// Leaves `keys` alone, so it suits arrays only; on a dictionary it would break the pairing of keys
// and items.
Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return items.back();
}

namespace {

// A cursor over text it does not own: the view must outlive the reader. Methods move pos_ forward
// as they accept input, and a failure is passed straight up, with no attempt to resume.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::optional<Value> document() {
    skip_misc();
    std::string name;
    bool self_closing = false;
    if (!open_tag(name, self_closing)) return std::nullopt;
    if (name != "plist") return std::nullopt;
    if (self_closing) return std::nullopt;
    skip_misc();
    auto v = value();
    if (!v) return std::nullopt;
    skip_misc();
    if (!close_tag("plist")) return std::nullopt;
    skip_misc();
    // Anything but white space, comments and the like after the closing tag refuses the whole
    // document.
    if (pos_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  std::string_view t_;
  size_t pos_ = 0;
  int depth_ = 0;

  // substr shortens at the end of the text, so a marker cut off there simply doesn't match. It
  // needs pos_ to stay within the text size.
  bool starts(std::string_view s) const { return t_.substr(pos_, s.size()) == s; }

  void skip_ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }

  // White space, the XML declaration, processing instructions, comments and the doctype.
  void skip_misc() {
    // Loops because these items may follow each other in any order. One left unterminated moves
    // pos_ to the end, where the next tag read fails.
    for (;;) {
      skip_ws();
      if (starts("<?")) {
        auto e = t_.find("?>", pos_);
        pos_ = e == std::string_view::npos ? t_.size() : e + 2;
      } else if (starts("<!--")) {
        // Tested before the plain "<!" case, since a comment starts the same way and may hold a
        // '>' of its own.
        auto e = t_.find("-->", pos_);
        pos_ = e == std::string_view::npos ? t_.size() : e + 3;
      } else if (starts("<!")) {
        auto e = t_.find('>', pos_);
        pos_ = e == std::string_view::npos ? t_.size() : e + 1;
      } else {
        return;
      }
    }
  }

  // Reads a start tag and drops its attributes: <plist version="1.0"> gives "plist", and <dict/>
  // gives "dict" with self_closing set. A closing tag is refused with the position unchanged.
  bool open_tag(std::string& name, bool& self_closing) {
    if (!starts("<") || starts("</")) return false;
    auto e = t_.find('>', pos_);
    if (e == std::string_view::npos) return false;
    std::string_view inner = t_.substr(pos_ + 1, e - pos_ - 1);
    pos_ = e + 1;
    self_closing = !inner.empty() && inner.back() == '/';
    if (self_closing) inner.remove_suffix(1);
    size_t n = 0;
    while (n < inner.size() && inner[n] != ' ' && inner[n] != '\t' && inner[n] != '\n' && inner[n] != '\r') ++n;
    name = std::string(inner.substr(0, n));
    return !name.empty();
  }

  // Moves past the tag only when the name matches. White space before the '>' is allowed, as in
  // "</dict >".
  bool close_tag(std::string_view name) {
    if (!starts("</")) return false;
    auto e = t_.find('>', pos_);
    if (e == std::string_view::npos) return false;
    std::string_view inner = t_.substr(pos_ + 2, e - pos_ - 2);
    while (!inner.empty() &&
           (inner.back() == ' ' || inner.back() == '\n' || inner.back() == '\t' || inner.back() == '\r'))
      inner.remove_suffix(1);
    if (inner != name) return false;
    pos_ = e + 1;
    return true;
  }

  // Character data up to the closing tag, with entities and CDATA decoded.
  std::optional<std::string> chars(std::string_view name) {
    std::string out;
    for (;;) {
      if (pos_ >= t_.size()) return std::nullopt;
      if (starts("<![CDATA[")) {
        auto e = t_.find("]]>", pos_);
        if (e == std::string_view::npos) return std::nullopt;
        // 9 is the length of "<![CDATA[". The content is copied raw, so an '&' inside it is not
        // decoded.
        out.append(t_.substr(pos_ + 9, e - pos_ - 9));
        pos_ = e + 3;
        continue;
      }
      if (starts("<!--")) {
        auto e = t_.find("-->", pos_);
        if (e == std::string_view::npos) return std::nullopt;
        pos_ = e + 3;
        continue;
      }
      // Other markup ends the text, and close_tag then has to match; an element nested in a string
      // therefore fails the parse.
      if (t_[pos_] == '<') break;
      if (t_[pos_] == '&') {
        auto e = t_.find(';', pos_);
        // The length bound stops a stray '&' from pairing with a distant ';'. The longest plain
        // form, "&#x10FFFF;", has its ';' only 9 characters on.
        if (e == std::string_view::npos || e - pos_ > 12) return std::nullopt;
        std::string_view ent = t_.substr(pos_ + 1, e - pos_ - 1);
        pos_ = e + 1;
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
          bool hex = ent[1] == 'x' || ent[1] == 'X';
          std::string digits(ent.substr(hex ? 2 : 1));
          if (digits.empty()) return std::nullopt;
          char* end = nullptr;
          unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          // Refuses leftover non-digits, zero, surrogates and values past the Unicode range, none
          // of which may be encoded. "&#x41;" passes as 65 and gives "A".
          if (*end || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
          append_utf8(out, static_cast<char32_t>(cp));
        } else {
          return std::nullopt;
        }
        continue;
      }
      out += t_[pos_++];
    }
    if (!close_tag(name)) return std::nullopt;
    return out;
  }

  // Accepts an optional sign and an optional 0x prefix: "-0x1F" is read as 1 * 16 + 15 = 31, then
  // negated to -31.
  static std::optional<Value> integer_from(const std::string& raw) {
    std::string s = trim(raw);
    Value v;
    v.kind = Value::Kind::Integer;
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    int base = 10;
    if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
    // Catches empty text, a lone sign and a bare "0x".
    if (i >= s.size()) return std::nullopt;
    unsigned __int128 mag = 0;
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 126);
    for (; i < s.size(); ++i) {
      int d;
      char c = s[i];
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      if (mag >= limit) v.integer_overflow = true;
      else mag = mag * base + d;
    }
    v.integer = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
    return v;
  }

  std::optional<Value> value() {
    // Nested containers recurse, so the limit keeps deep input from exhausting the stack: 512
    // levels are read, the next is refused. Returning before the guard exists leaves the count
    // raised, which is harmless because the whole parse fails.
    if (++depth_ > 512) return std::nullopt;
    struct Guard {
      int& d;
      ~Guard() { --d; }
    } guard{depth_};
    std::string name;
    bool sc = false;
    if (!open_tag(name, sc)) return std::nullopt;
    Value v;
    if (name == "dict") {
      v.kind = Value::Kind::Dict;
      if (sc) return v;
      for (;;) {
        skip_misc();
        if (starts("</")) break;
        std::string kn;
        bool ksc = false;
        // Keys and values must alternate strictly. A key without a value also fails, as value()
        // then meets a closing tag.
        if (!open_tag(kn, ksc) || kn != "key") return std::nullopt;
        std::string key;
        // A self-closing key counts as the empty key.
        if (!ksc) {
          auto k = chars("key");
          if (!k) return std::nullopt;
          key = std::move(*k);
        }
        skip_misc();
        auto item = value();
        if (!item) return std::nullopt;
        v.set(std::move(key), std::move(*item));
      }
      if (!close_tag("dict")) return std::nullopt;
      return v;
    }
    if (name == "array") {
      v.kind = Value::Kind::Array;
      if (sc) return v;
      for (;;) {
        skip_misc();
        if (starts("</")) break;
        auto item = value();
        if (!item) return std::nullopt;
        v.push(std::move(*item));
      }
      if (!close_tag("array")) return std::nullopt;
      return v;
    }
    if (name == "true" || name == "false") {
      v.kind = Value::Kind::Bool;
      v.flag = name == "true";
      // The long form <true></true> is taken too, with nothing between the tags.
      if (!sc && !close_tag(name)) return std::nullopt;
      return v;
    }
    // The remaining kinds share one body. A self-closing tag leaves it empty, which is fine for
    // string, data and date but refused for integer and real.
    std::string body;
    if (!sc) {
      auto c = chars(name);
      if (!c) return std::nullopt;
      body = std::move(*c);
    }
    if (name == "string") {
      v.kind = Value::Kind::String;
      v.text = std::move(body);
      return v;
    }
    if (name == "integer") return integer_from(body);
    if (name == "real") {
      v.kind = Value::Kind::Real;
      std::string s = trim(body);
      char* end = nullptr;
      v.real = std::strtod(s.c_str(), &end);
      // Text left over after the number, as in "1.5x", refuses the value.
      if (s.empty() || *end) return std::nullopt;
      return v;
    }
    if (name == "data" || name == "date") {
      v.kind = name == "data" ? Value::Kind::Data : Value::Kind::Date;
      v.text = std::move(body);
      return v;
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<Value> parse_xml(std::string_view text) { return Reader(text).document(); }

std::optional<std::string> text(const Value& dict, std::string_view key) {
  const Value* v = dict.get(key);
  if (!v || v->kind != Value::Kind::String) return std::nullopt;
  // Bytes are repaired before the trim, and a string of blanks only then reads as absent.
  std::string t = trim(utf8_lossy(v->text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<uint64_t> number(const Value& dict, std::string_view key) {
  const Value* v = dict.get(key);
  if (!v || v->kind != Value::Kind::Integer || v->integer_overflow) return std::nullopt;
  // The stored integer is wider than the result, so the bounds are checked by hand: -5 gives 0,
  // 2^64 is absent, and so is anything below -2^63.
  const __int128 u64max = static_cast<__int128>(~static_cast<uint64_t>(0));
  const __int128 i64min = -(static_cast<__int128>(1) << 63);
  if (v->integer >= 0 && v->integer <= u64max) return static_cast<uint64_t>(v->integer);
  if (v->integer < 0 && v->integer >= i64min) return 0;
  return std::nullopt;
}

// Integers are not converted: a 1 under the key is absent, not true.
std::optional<bool> flag(const Value& dict, std::string_view key) {
  const Value* v = dict.get(key);
  if (!v || v->kind != Value::Kind::Bool) return std::nullopt;
  return v->flag;
}

}  // namespace fc::drives::plist
