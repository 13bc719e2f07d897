#pragma once
// A property-list value tree and a reader of XML property lists (the output of "ioreg -a"
// and "diskutil info -plist"). The Linux fact layers build the same trees, so the identity
// rules see one shape whatever the source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fc::drives::plist {

struct Value {
  enum class Kind { String, Integer, Real, Bool, Data, Date, Array, Dict };
  Kind kind = Kind::Dict;
  std::string text;               // String, Data (base64 as written), Date
  __int128 integer = 0;           // Integer (valid when !integer_overflow)
  bool integer_overflow = false;  // the written integer does not fit 128 bits
  double real = 0;
  bool flag = false;
  std::vector<Value> items;       // Array elements, or Dict values
  std::vector<std::string> keys;  // Dict keys, parallel to items

  static Value string(std::string s);
  static Value integer_of(__int128 v);
  static Value boolean(bool b);
  static Value array();
  static Value dict();

  bool is_dict() const { return kind == Kind::Dict; }
  bool is_array() const { return kind == Kind::Array; }
  // The value under `key` in a dictionary (the last one when a key repeats); null otherwise.
  const Value* get(std::string_view key) const;
  // Appends to a dictionary or an array; returns the stored value.
  Value& set(std::string key, Value v);
  Value& push(Value v);
};

// Reads an XML property list; nullopt when the text is not one.
std::optional<Value> parse_xml(std::string_view text);

// The value reading rules shared by every registry and volume key:
// text: a string, trimmed, made valid UTF-8; absent when empty or of another type.
std::optional<std::string> text(const Value& dict, std::string_view key);
// number: an integer read as unsigned 64-bit; a negative value within the signed 64-bit
// range reads as 0; anything else is absent.
std::optional<uint64_t> number(const Value& dict, std::string_view key);
// flag: a boolean, else absent.
std::optional<bool> flag(const Value& dict, std::string_view key);

}  // namespace fc::drives::plist
