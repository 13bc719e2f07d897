#pragma once
// JSON helpers shared by every module.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace fc {

// Objects keep their keys in insertion order everywhere, so every record and answer is
// written with its fields in the order the record gives them.
using json = nlohmann::ordered_json;
using ojson = json;

// Compact form, as stored files and answers are written.
inline std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every JSON text read from outside (a page's message, fc-invoke's arguments, a file, a tool's
// output) is read within these limits: deeper nesting would exhaust the stack of whoever copies
// or writes the value, and a larger text is no message or file of ours.
inline constexpr size_t kMaxJsonDepth = 2048;
inline constexpr size_t kMaxJsonBytes = size_t{1} << 30;

struct JsonRead {
  // What the error sentences call the text, with its verb: "The message is", "The arguments are".
  std::string_view subject = "The JSON text is";
  // A repeated key anywhere in the text makes the whole text invalid.
  bool strict = false;
};

// The room read_json_taking needs past a text's end (in its capacity): a text given with it is
// read in its own storage; one given without is first copied into a buffer that has it.
inline constexpr size_t kJsonReadRoom = 16;

// Reads a JSON text; the error sentence when it does not parse, is not UTF-8, or is past the
// limits. A repeated key keeps the first key's place and takes the last value (unless strict).
Result<json> read_json(std::string_view text, const JsonRead& how = {});
// The same, reading the text in place: its storage is used up, and the longest text value of
// the document keeps it, so a message that is mostly one long text costs no second copy.
Result<json> read_json_taking(std::string&& text, const JsonRead& how = {});

// The unsigned number under `key` at the top level of an object text, read as far as the text
// goes well: a message refused for its nesting may still say which call it was.
std::optional<uint64_t> peek_top_level_unsigned(std::string_view text, std::string_view key);

// Reads a JSON text; nullopt when it does not parse.
std::optional<json> parse_json(std::string_view text);
inline std::optional<json> parse_ojson(std::string_view text) { return parse_json(text); }

// Parses strictly: a repeated key anywhere in the text makes the whole text invalid.
std::optional<ojson> parse_ojson_strict(std::string_view text);

// Appends `s` as a JSON string: quoted, and escaped as the JSON writer escapes (the caller
// gives valid UTF-8).
void json_string(std::string& out, std::string_view s);

// Optional values written as null when absent.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace fc

namespace fc {

// Asks for huge pages under a large buffer not yet touched (texts and bytes of hundreds of
// megabytes): far fewer page faults as it fills. Small buffers are left as they are.
void advise_huge_pages(void* data, size_t size);

// Everything readable from a descriptor, in one buffer: of the file's size when it is a regular
// file (and past that, a file still growing, through a small buffer, so the whole never needs a
// second buffer of its size), else grown as it comes. Null on a read error. `Buf` is
// std::string or std::vector<uint8_t>.
template <class Buf>
std::optional<Buf> read_descriptor(int fd);

// Bytes in base64 (with "=" padding), appended to `out`: the form raw bytes take wherever only
// text can carry them.
void append_base64(std::string& out, const void* data, size_t size);
inline std::string base64_of(const void* data, size_t size) {
  std::string out;
  append_base64(out, data, size);
  return out;
}

}  // namespace fc
