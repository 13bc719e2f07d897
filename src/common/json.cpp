#include "common/json.hpp"

#include <set>
#include <vector>

namespace fc {

std::optional<json> parse_json(std::string_view text) {
  auto j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<ojson> parse_ojson_strict(std::string_view text) {
  // One set of seen keys per open object; a key seen twice rejects the text.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  ojson::parser_callback_t cb = [&](int /*depth*/, ojson::parse_event_t ev, ojson& parsed) {
    switch (ev) {
      case ojson::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case ojson::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case ojson::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  auto j = ojson::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  return j;
}

}  // namespace fc
