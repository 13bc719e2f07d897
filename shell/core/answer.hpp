#pragma once
// How a command's answer value turns into the text a page receives.
//
// A handler with a very large answer may hand it over as its compact JSON text, written
// without building a JSON tree: `prewritten(text)`. The text travels inside the answer value
// (binary bytes of subtype kPrewrittenSubtype), and only as the whole answer, never nested.
// Whoever turns an answer into text uses append_answer_text; whoever reads an answer in
// process uses answer_value. Any other binary value is a raw-bytes answer (Host::Reply).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace fc::shell {

inline constexpr std::uint8_t kPrewrittenSubtype = 0x6a;

inline json prewritten(std::vector<std::uint8_t> text) { return json::binary(std::move(text), kPrewrittenSubtype); }

inline bool is_prewritten(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kPrewrittenSubtype;
}

// The text of a prewritten answer (empty for any other value).
inline std::string_view prewritten_text(const json& v) {
  if (!is_prewritten(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Appends the compact JSON text of an answer value (dump_compact for every other value).
inline void append_answer_text(std::string& out, const json& v) {
  if (is_prewritten(v)) {
    out.append(prewritten_text(v));
  } else {
    out += dump_compact(v);
  }
}

// The answer as a JSON tree (prewritten text parsed back).
inline json answer_value(json v) {
  if (!is_prewritten(v)) return v;
  auto parsed = parse_json(prewritten_text(v));
  return parsed ? std::move(*parsed) : json(nullptr);
}

// The shell's text for a command that no one serves.
inline std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace fc::shell
