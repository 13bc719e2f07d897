#pragma once
// JSON helpers shared by every module.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace fc {

// Objects keep their keys in insertion order everywhere, so every record and answer is
// written with its fields in the order the record gives them.
using json = nlohmann::ordered_json;
using ojson = json;

// Compact form, as stored files and answers are written.
inline std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads a JSON text; nullopt when it does not parse.
std::optional<json> parse_json(std::string_view text);
inline std::optional<json> parse_ojson(std::string_view text) { return parse_json(text); }

// Parses strictly: a repeated key anywhere in the text makes the whole text invalid.
std::optional<ojson> parse_ojson_strict(std::string_view text);

// Optional values written as null when absent.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace fc
