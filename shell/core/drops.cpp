/*
 * Turns the text of a drop into local paths and window events, and filters the application menu
 * for a window's menu bar. emit_drop parses the list line by line, records the paths as chosen and
 * then sends them to the one window that received the drop. The two jobs share no state.
 */
#include "shell/core/drops.hpp"

#include <cctype>

#include "common/chosen_paths.hpp"
#include "shell/core/host.hpp"

namespace fc::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `prefix` must be given in lower case, as only `s` is folded.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The local path of one file URI, or "" when it names none.
std::string path_of(std::string_view uri) {
  if (!starts_with_ci(uri, "file:")) return {};
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view authority = rest.substr(0, slash);
    // The size test makes this an exact match, so "localhost.example" is refused although it
    // begins the same.
    if (!authority.empty() && !(authority.size() == 9 && starts_with_ci(authority, "localhost"))) return {};
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return {};
  // A query or fragment has no place in a file's address.
  if (rest.find_first_of("?#") != std::string_view::npos) return {};
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // An escape cut short by the end of the text gets -1 here and spoils the whole URI. "%41"
    // gives 4 and 1, so 4 * 16 + 1 = 65, "A".
    int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {};
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return {};
    out += c;
    i += 2;
  }
  // "." and ".." components would let the text say one place and mean another.
  size_t at = 0;
  // `at` stands on a slash at each turn, beginning with the leading one checked above. Running
  // this on the decoded text also catches "%2e%2e" and components formed by an escaped slash.
  while (at < out.size()) {
    size_t end = out.find('/', at + 1);
    std::string_view part =
        std::string_view(out).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (part == "." || part == "..") return {};
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') {
      std::string p = path_of(line);
      if (!p.empty()) out.push_back(std::move(p));
    }
    // The last line needs no line break to be read.
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

void emit_drag_over(Host& host, const std::string& window, double x, double y) {
  host.emit_to(window, kDragOverEvent, {{"position", {{"x", x}, {"y", y}}}});
}

void emit_drag_leave(Host& host, const std::string& window) { host.emit_to(window, kDragLeaveEvent, nullptr); }

std::vector<std::string> emit_drop(Host& host, const std::string& window, std::string_view uri_list, double x,
                                   double y) {
  std::vector<std::string> paths = paths_from_uri_list(uri_list);
  // The drag has ended either way, so a page that showed a drop target still hears that it is
  // over.
  if (paths.empty()) {
    emit_drag_leave(host, window);
    return paths;
  }
  // Files the user dropped are theirs to hand the pages, like a dialog's answer.
  for (const auto& p : paths) chosen::record(p);
  // Sent after the paths are recorded, so they already count as chosen when the page reacts.
  host.emit_to(window, kDragDropEvent, {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
  return paths;
}

namespace {

void keep_shown(const std::vector<MenuItem>& from, std::vector<MenuItem>& to) {
  for (const auto& it : from) {
    if (it.is_submenu) {
      // The copy keeps the submenu's title and other settings, while its children are filtered
      // anew into the emptied list.
      MenuItem sub = it;
      sub.items.clear();
      keep_shown(it.items, sub.items);
      if (!sub.items.empty()) to.push_back(std::move(sub));
    } else if (it.predefined == "separator") {
      // A separator waits for a kept item before it. About, separator, A, separator, separator,
      // Quit becomes A, separator, and the loop at the end drops that last separator.
      if (!to.empty() && to.back().predefined != "separator") to.push_back(it);
    } else if (!it.id.empty() && it.predefined.empty()) {
      to.push_back(it);
    }
  }
  while (!to.empty() && to.back().predefined == "separator") to.pop_back();
}

}  // namespace

Menu menu_bar_of(const Menu& menu) {
  Menu out;
  keep_shown(menu.items, out.items);
  return out;
}

}  // namespace fc::shell
