/*
 * Decides which window may run which command, and which addresses and paths the opener may open.
 * build_capability expands the grant table into maps keyed by full command name.
 * Authority::resolve looks a command up for its caller and returns either a refusal or a Resolved
 * holding pointers to the scopes that apply; check_open_url and check_open_path then test the
 * actual value against those scopes. Deny entries win at both stages, and a value that no allow
 * entry matches is refused. The pointers in a Resolved require the capability to stay alive and
 * unchanged.
 */
#include "config/capability.hpp"

#include <initializer_list>

namespace fc::config {

namespace {

// One row per plugin; the list a command stands in decides whether the "main" window, the
// "library" window or both receive a grant.
struct PluginGrants {
  const char* plugin;
  std::initializer_list<const char*> both;
  std::initializer_list<const char*> main_only;
  std::initializer_list<const char*> library_only;
};

// clang-format off
const PluginGrants kGrants[] = {
    {"app", {"bundle_type", "file_access", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "shell_version"}, {}, {}},
    {"autostart", {}, {"disable", "enable", "is_enabled"}, {}},
    {"dialog", {"message", "open", "save"}, {}, {}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, {}, {}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}, {}},
    {"log", {"log"}, {}, {}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}, {}, {}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
     {}, {}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {}, {"open_path"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {}, {}},
    {"process", {"exit", "restart"}, {}, {}},
    {"resources", {"close"}, {}, {}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}, {}, {}},
    {"updater", {"check", "download", "download_and_install", "install"}, {}, {}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}, {}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_size",
                "theme", "title"},
     {}, {"close", "set_focus", "set_min_size", "set_title", "show", "start_dragging"}},
};
// clang-format on

constexpr uint32_t kOpenPathScope = 1;

// The label becomes a pattern for glob_match; without wildcards it matches only itself. A grant
// without a scope id permits the command but contributes no command scope.
Grant grant_for(const char* window, std::optional<uint32_t> scope = std::nullopt) {
  Grant g;
  g.windows = {window};
  g.scope_id = scope;
  return g;
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

// "plugin:opener|open_url" gives "opener". The caller must have checked the seven-character
// prefix, since removing more than the text holds is undefined.
std::string_view plugin_of(std::string_view full) {
  // "plugin:" + plugin + "|" + command
  full.remove_prefix(7);
  return full.substr(0, full.find('|'));
}

// Within one scope, deny entries are tried before allow entries, and no match means false. Entries
// that are not objects, or lack a string under the key, are passed over, so a "url" entry has no
// say about a path.
bool matches_entry(const Scope& s, const char* key, std::string_view value, bool path) {
  auto fits = [&](const json& v) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    const std::string& pat = it->get_ref<const std::string&>();
    return path ? path_glob_match(pat, value) : glob_match(pat, value);
  };
  for (const auto& d : s.deny)
    if (fits(d)) return false;
  for (const auto& a : s.allow)
    if (fits(a)) return true;
  return false;
}

// Two passes are needed: in a single one, an allow entry in the first scope would answer before a
// deny entry in the second was seen. With no scopes at all the answer is false.
bool admitted(const Resolved& r, const char* key, std::string_view value, bool path) {
  // A deny entry of any scope wins over every allow entry.
  for (const Scope* s : r.scopes)
    if (matches_entry(Scope{s->deny, {}}, key, value, path)) return false;
  for (const Scope* s : r.scopes)
    if (matches_entry(*s, key, value, path)) return true;
  return false;
}

}  // namespace

// Nothing is entered as denied; a command absent from the table simply has no grant. "close" in
// the window row becomes "plugin:window|close", granted to "library" alone.
Capability build_capability() {
  Capability cap;
  for (const auto& p : kGrants) {
    const std::string prefix = std::string("plugin:") + p.plugin + "|";
    for (const char* c : p.both) {
      auto& gs = cap.allowed[prefix + c];
      gs.push_back(grant_for("main"));
      gs.push_back(grant_for("library"));
    }
    for (const char* c : p.main_only) cap.allowed[prefix + c].push_back(grant_for("main"));
    for (const char* c : p.library_only) {
      std::optional<uint32_t> scope;
      // The one command tied to a command scope; its id must match the key filled in below, or
      // resolve finds no path entries for it.
      if (std::string_view(p.plugin) == "opener" && std::string_view(c) == "open_path") scope = kOpenPathScope;
      cap.allowed[prefix + c].push_back(grant_for("library", scope));
    }
  }
  cap.command_scopes[kOpenPathScope].allow.push_back(json{{"path", "**/FC-DR-*.pdf"}});
  // Applies to the opener plugin as a whole, so open_path receives it too, but its entries carry
  // "url" and cannot admit a path. In these patterns a star also runs across slashes.
  Scope opener;
  for (const char* u :
       {"mailto:*", "tel:*", "http://*", "https://*", "x-apple.systempreferences:com.apple.preference.notifications",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"})
    opener.allow.push_back(json{{"url", u}});
  cap.plugin_scopes["opener"] = std::move(opener);
  return cap;
}

// The whole text must match: a star stands for any run, even an empty one, and a question mark for
// exactly one byte. For "a*bc" against "abbc", the star first takes nothing, "b" matches, then "c"
// fails on the second "b"; the star grows to one character and "bc" fits.
bool glob_match(std::string_view pat, std::string_view text) {
  // Iterative wildcard match with backtracking to the last star.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a star in the pattern is a wildcard even where the
    // text has a star.
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries the pattern after it. Earlier
      // stars need no retry, as their shortest match leaves the most text for the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

namespace {

bool segment_match(std::string_view pat, std::string_view seg) {
  return seg.find('/') == std::string_view::npos && glob_match(pat, seg);
}

// Empty parts are kept: "/a" gives "" and "a", "a/" gives "a" and "", and an empty text gives one
// empty part. An absolute path therefore differs from a relative one.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool match_parts(const std::vector<std::string_view>& pp, size_t i, const std::vector<std::string_view>& tp, size_t j) {
  if (i == pp.size()) return j == tp.size();
  if (pp[i] == "**") {
    for (size_t k = j; k <= tp.size(); ++k)
      if (match_parts(pp, i + 1, tp, k)) return true;
    return false;
  }
  // Any part other than "**" needs a path part of its own.
  if (j == tp.size()) return false;
  return segment_match(pp[i], tp[j]) && match_parts(pp, i + 1, tp, j + 1);
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path) {
  auto pp = split(pattern);
  auto tp = split(path);
  return match_parts(pp, 0, tp, 0);
}

Result<Resolved> Authority::resolve(std::string_view full_name, const Caller& caller) const {
  const std::string name(full_name);
  // Passes for every caller before any grant is read, and carries no scopes.
  if (full_name == kChannelTransfer) return Resolved{};
  // A matching window or a matching webview is enough, but a local-only grant turns away a caller
  // that is not local whatever its labels.
  auto fits = [&](const Grant& g) {
    if (g.local_only && !caller.local) return false;
    return any_glob(g.windows, caller.window) || any_glob(g.webviews, caller.webview);
  };
  // A denial counts only when it fits this caller; one for another window leaves the allowed
  // grants in force.
  if (auto it = cap_.denied.find(name); it != cap_.denied.end())
    for (const auto& g : it->second)
      if (fits(g)) return err("Command " + name + " not allowed by ACL");
  auto it = cap_.allowed.find(name);
  if (it == cap_.allowed.end()) return err("Command " + name + " not allowed by ACL");
  Resolved r;
  // Kept apart from the scope list, because a fitting grant without a scope id is still a
  // permission.
  bool any = false;
  for (const auto& g : it->second) {
    if (!fits(g)) continue;
    any = true;
    if (g.scope_id)
      if (auto s = cap_.command_scopes.find(*g.scope_id); s != cap_.command_scopes.end())
        r.scopes.push_back(&s->second);
  }
  if (!any) return err("Command " + name + " not allowed by ACL");
  // Plugin scopes come on top of the command scopes: "library" calling open_path ends up with the
  // path scope and the opener scope. The prefix test also meets the precondition of plugin_of.
  if (full_name.substr(0, 7) == "plugin:") {
    if (auto ps = cap_.plugin_scopes.find(std::string(plugin_of(full_name))); ps != cap_.plugin_scopes.end())
      r.scopes.push_back(&ps->second);
  }
  return r;
}

// A `with` value is refused outright, even for an address the scopes would admit.
Status check_open_url(const Resolved& r, std::string_view url, const std::optional<std::string>& with) {
  if (with || !admitted(r, "url", url, false)) return err("Not allowed to open url " + std::string(url));
  return Status::success();
}

// Compares part by part, so a single star in a pattern cannot cross a slash as it can for
// addresses.
Status check_open_path(const Resolved& r, std::string_view path, const std::optional<std::string>& with) {
  if (with || !admitted(r, "path", path, true)) return err("Not allowed to open path " + std::string(path));
  return Status::success();
}

}  // namespace fc::config
