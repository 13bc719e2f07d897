// The shell's own commands, as the pages call them ("plugin:<plugin>|<command>"), served
// after the capability check. What a backend cannot carry out (a browser to open, an update
// service to ask) is recorded on the host and answered with the value a user who dismissed it
// would produce; dialogs and reveal go to the backend, after being recorded.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/app_dirs.hpp"
#include "common/chosen_paths.hpp"
#include "common/log.hpp"
#include "config/version.hpp"
#include "platform/autostart.hpp"
#include "shell/core/host.hpp"
#include "shell/core/updater.hpp"

namespace fc::shell {

namespace {

namespace fs = std::filesystem;
using R = Result<json>;

// Handlers call this without checking for failure: a missing or non-string argument leaves the
// handler as std::invalid_argument, not as an error Result. An empty string is a valid value here,
// so a caller that needs more must test for it.
std::string str_arg(const PluginCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || !it->is_string())
    throw std::invalid_argument("invalid args `" + std::string(key) + "` for command `" + c.command +
                                "`: expected a string");
  return it->get<std::string>();
}

// An absent key and an explicit null both give nullopt, but a value of another type still throws,
// so a mistyped option is reported and not ignored. An empty string counts as given.
std::optional<std::string> opt_str(const PluginCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw std::invalid_argument("invalid args `" + std::string(key) + "` for command `" + c.command +
                                "`: expected a string");
  return it->get<std::string>();
}

// Records the call with its window and arguments, then hands back the given answer unchanged.
// Callers that have a real result to give discard the return value and use this for the record
// alone.
R record_and(PluginCall& c, json answer) {
  c.host.record(json{{"command", c.command}, {"window", c.window}, {"args", c.args}});
  return answer;
}

// The window a window command acts on: its `label` argument, else the calling window.
Result<Window*> target_window(PluginCall& c) {
  // Because opt_str treats null as absent, {"label": null} also means the calling window. An empty
  // label is still a label and is looked up as such.
  std::string label = c.window;
  if (auto l = opt_str(c, "label")) label = *l;
  Window* w = c.host.window(label);
  if (!w) return err("window not found");
  return w;
}

// Success carries no value, so the page gets null; a failure passes its error text through.
R status_answer(const Status& s) {
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

// A size or position given as {"value": {...}} or flat, in logical or physical form.
json value_arg(const PluginCall& c) {
  // An explicit null under "value" comes back as null, which set_min_size relies on; without a
  // "value" key the whole argument object is returned.
  auto it = c.args.find("value");
  json v = it != c.args.end() ? *it : c.args;
  // The unit wrapper is peeled off only when it is the sole member: {"value": {"Logical":
  // {"width": 800, "height": 600}}} becomes {"width": 800, "height": 600}. Both units give the
  // same numbers with no conversion, which fits the scale factor of 1.0 answered below.
  if (v.is_object() && v.size() == 1 && (v.contains("Logical") || v.contains("Physical"))) v = v.begin().value();
  return v;
}

// Takes integers and fractions alike, but not numeric text such as "800". Like str_arg it throws,
// so the caller's window operation is not reached when a number is missing.
double num(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) throw std::invalid_argument(std::string("expected a number for ") + key);
  return it->get<double>();
}

using WindowFn = std::function<R(PluginCall&, Window&)>;

// Wraps a window command so that `fn` runs only with a window that was found; the lookup is made
// afresh on each call, since windows come and go after registration. `fn` is captured by value
// because the handler outlives this call.
void window_cmd(Host& h, const char* name, WindowFn fn) {
  h.register_plugin_command(std::string("plugin:window|") + name, [fn](PluginCall& c) -> R {
    auto w = target_window(c);
    if (!w.ok()) return err(w.error());
    return fn(c, *w.value());
  });
}

json size_json(double w, double h) { return json{{"width", w}, {"height", h}}; }

// The one monitor this shell describes to pages. Its scale factor has to agree with the
// scale_factor command, and its work area covers the full size, with nothing set aside for panels.
const json kMonitor = {
    {"name", "headless"},
    {"size", {{"width", 1920}, {"height", 1080}}},
    {"position", {{"x", 0}, {"y", 0}}},
    {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
    {"scaleFactor", 1.0}};

// Three kinds of command are registered here: changes, which go to the Window and answer through
// status_answer; questions, answered from the state or configuration the Window holds; and fixed
// answers for what the shell does not track. Those made with window_cmd fail for an unknown label
// even when the answer is fixed.
void install_window(Host& h) {
  window_cmd(h, "show", [](PluginCall&, Window& w) { return status_answer(w.show()); });
  window_cmd(h, "hide", [](PluginCall&, Window& w) { return status_answer(w.hide()); });
  window_cmd(h, "set_focus", [](PluginCall&, Window& w) { return status_answer(w.set_focus()); });
  window_cmd(h, "close", [](PluginCall&, Window& w) { return status_answer(w.close()); });
  window_cmd(h, "set_title", [](PluginCall& c, Window& w) { return status_answer(w.set_title(str_arg(c, "value"))); });
  window_cmd(h, "set_size", [](PluginCall& c, Window& w) {
    json v = value_arg(c);
    return status_answer(w.set_size(num(v, "width"), num(v, "height")));
  });
  window_cmd(h, "set_min_size", [](PluginCall& c, Window& w) {
    json v = value_arg(c);
    // {"value": null} removes both minimums. The test has to come before num, which accepts
    // nothing but numbers; if "value" is left out of an argument object, width and height are
    // required.
    if (v.is_null()) return status_answer(w.set_min_size(std::nullopt, std::nullopt));
    return status_answer(w.set_min_size(num(v, "width"), num(v, "height")));
  });
  window_cmd(h, "set_position", [](PluginCall& c, Window& w) {
    json v = value_arg(c);
    // Pages may send fractions; the casts drop them towards zero, so 10.9 becomes 10 and -10.9
    // becomes -10.
    return status_answer(w.set_position(static_cast<int>(num(v, "x")), static_cast<int>(num(v, "y"))));
  });
  window_cmd(h, "is_visible", [](PluginCall&, Window& w) -> R { return json(w.visible()); });
  window_cmd(h, "is_focused", [](PluginCall&, Window& w) -> R { return json(w.focused()); });
  window_cmd(h, "title", [](PluginCall&, Window& w) -> R { return json(w.title()); });
  // A Window keeps a single width and height with no frame measure, so the inner and outer sizes
  // are the same; the two position commands share one x and y likewise.
  window_cmd(h, "inner_size", [](PluginCall&, Window& w) -> R { return size_json(w.width(), w.height()); });
  window_cmd(h, "outer_size", [](PluginCall&, Window& w) -> R { return size_json(w.width(), w.height()); });
  window_cmd(h, "inner_position", [](PluginCall&, Window& w) -> R { return json{{"x", w.x()}, {"y", w.y()}}; });
  window_cmd(h, "outer_position", [](PluginCall&, Window& w) -> R { return json{{"x", w.x()}, {"y", w.y()}}; });
  window_cmd(h, "scale_factor", [](PluginCall&, Window&) -> R { return json(1.0); });
  window_cmd(h, "theme", [](PluginCall&, Window&) -> R { return json("light"); });
  // This and the next five questions read the configuration kept in the window, not the windowing
  // system.
  window_cmd(h, "is_decorated", [](PluginCall&, Window& w) -> R { return json(w.config().decorations); });
  window_cmd(h, "is_always_on_top", [](PluginCall&, Window& w) -> R { return json(w.config().always_on_top); });
  window_cmd(h, "is_resizable", [](PluginCall&, Window& w) -> R { return json(w.config().resizable); });
  window_cmd(h, "is_closable", [](PluginCall&, Window& w) -> R { return json(w.config().closable); });
  window_cmd(h, "is_maximizable", [](PluginCall&, Window& w) -> R { return json(w.config().maximizable); });
  window_cmd(h, "is_minimizable", [](PluginCall&, Window& w) -> R { return json(w.config().minimizable); });
  window_cmd(h, "is_enabled", [](PluginCall&, Window&) -> R { return json(true); });
  for (const char* n : {"is_fullscreen", "is_maximized", "is_minimized"})
    window_cmd(h, n, [](PluginCall&, Window&) -> R { return json(false); });
  // All three names give the same monitor; the point passed to monitor_from_point is not looked
  // at.
  for (const char* n : {"current_monitor", "primary_monitor", "monitor_from_point"})
    window_cmd(h, n, [](PluginCall&, Window&) -> R { return kMonitor; });
  window_cmd(h, "available_monitors", [](PluginCall&, Window&) -> R { return json::array({kMonitor}); });
  window_cmd(h, "cursor_position", [](PluginCall&, Window&) -> R { return json{{"x", 0}, {"y", 0}}; });
  window_cmd(h, "activity_name", [](PluginCall&, Window&) -> R { return json(nullptr); });
  window_cmd(h, "scene_identifier", [](PluginCall&, Window&) -> R { return json(nullptr); });
  // The record is made after the window lookup, so a call naming an unknown window leaves no
  // entry.
  for (const char* n : {"start_dragging", "internal_toggle_maximize"})
    window_cmd(h, n, [](PluginCall& c, Window&) { return record_and(c, nullptr); });
  // Registered directly and not through window_cmd, because it concerns no single window and must
  // not fail over a label.
  h.register_plugin_command("plugin:window|get_all_windows", [](PluginCall& c) -> R {
    json out = json::array();
    for (Window* w : c.host.windows()) out.push_back(w->label());
    return out;
  });
}

// A window and its webview are treated as one thing: they share a label, the webview sits at
// offset zero, and its size is the window's. A window "main" is listed as {"label": "main",
// "windowLabel": "main"}.
void install_webview(Host& h) {
  h.register_plugin_command("plugin:webview|get_all_webviews", [](PluginCall& c) -> R {
    json out = json::array();
    for (Window* w : c.host.windows()) out.push_back(json{{"label", w->label()}, {"windowLabel", w->label()}});
    return out;
  });
  h.register_plugin_command("plugin:webview|webview_position", [](PluginCall&) -> R {
    return json{{"x", 0}, {"y", 0}};
  });
  // Uses target_window itself because the command's name lies outside the "plugin:window|" prefix
  // that window_cmd adds.
  h.register_plugin_command("plugin:webview|webview_size", [](PluginCall& c) -> R {
    auto w = target_window(c);
    if (!w.ok()) return err(w.error());
    return size_json(w.value()->width(), w.value()->height());
  });
  h.register_plugin_command("plugin:webview|internal_toggle_devtools",
                            [](PluginCall& c) { return record_and(c, nullptr); });
}

void install_event(Host& h) {
  h.register_plugin_command("plugin:event|listen", [](PluginCall& c) -> R {
    std::string event = str_arg(c, "event");
    // The page chooses the number: its handler id becomes the listener id and is sent back as the
    // event id. Listening with handler 7 answers 7, and the page later passes 7 as `eventId` to
    // unlisten.
    auto hid = c.args.find("handler");
    if (hid == c.args.end() || !hid->is_number_unsigned()) return err("invalid args `handler` for command `listen`");
    c.host.page_listen(c.window, event, hid->get<uint64_t>());
    return json(hid->get<uint64_t>());
  });
  h.register_plugin_command("plugin:event|unlisten", [](PluginCall& c) -> R {
    // A page listener is identified by window, event name and id together, so the page must repeat
    // the event name it listened with. The window is the caller's, so a page names only its own
    // listeners.
    std::string event = str_arg(c, "event");
    auto id = c.args.find("eventId");
    if (id == c.args.end() || !id->is_number_unsigned()) return err("invalid args `eventId` for command `unlisten`");
    c.host.page_unlisten(c.window, event, id->get<uint64_t>());
    return json(nullptr);
  });
  h.register_plugin_command("plugin:event|emit", [](PluginCall& c) -> R {
    std::string event = str_arg(c, "event");
    // A missing payload is sent as null, so listeners always get a JSON value.
    c.host.emit(event, c.args.value("payload", json(nullptr)));
    return json(nullptr);
  });
  h.register_plugin_command("plugin:event|emit_to", [](PluginCall& c) -> R {
    std::string event = str_arg(c, "event");
    auto t = c.args.find("target");
    std::string target;
    // The target is either a plain label, "main", or an object with a string label, {"label":
    // "main"}; other members of the object are ignored. Whether such a window exists is not
    // checked here.
    if (t != c.args.end() && t->is_string()) target = t->get<std::string>();
    else if (t != c.args.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string())
      target = (*t)["label"].get<std::string>();
    else return err("invalid args `target` for command `emit_to`");
    c.host.emit_to(target, event, c.args.value("payload", json(nullptr)));
    return json(nullptr);
  });
}

// Accepts a level as a number or as a name, and the two fall back differently: an integer outside
// 1 to 4, such as 0 or 5, is logged as Error, while an unknown name is logged as Info.
log::Level page_level(const json& v) {
  if (v.is_number_integer()) {
    switch (v.get<int>()) {
      case 1: return log::Level::Trace;
      case 2: return log::Level::Debug;
      case 3: return log::Level::Info;
      case 4: return log::Level::Warn;
      default: return log::Level::Error;
    }
  }
  // Values that are neither integers nor strings, 2.5 or null for example, are taken as "info".
  // Names match exactly and in lower case, so "WARN" also ends as Info.
  std::string s = v.is_string() ? v.get<std::string>() : "info";
  if (s == "error") return log::Level::Error;
  if (s == "warn") return log::Level::Warn;
  if (s == "debug") return log::Level::Debug;
  if (s == "trace") return log::Level::Trace;
  return log::Level::Info;
}

void install_log(Host& h) {
  h.register_plugin_command("plugin:log|log", [](PluginCall& c) -> R {
    std::string message = str_arg(c, "message");
    std::string location = opt_str(c, "location").value_or("");
    // Only the message is required; a missing level counts as "info" and a missing location as an
    // empty string.
    log::page_line(page_level(c.args.value("level", json("info"))), message, location);
    return json(nullptr);
  });
}

void install_app(Host& h) {
  // A reference into the host's context, used only while registering. The handlers below capture
  // copies of the strings, so they do not depend on this local.
  const auto& id = h.context().config.identity;
  h.register_plugin_command("plugin:app|version", [v = id.version](PluginCall&) -> R { return json(v); });
  h.register_plugin_command("plugin:app|name", [n = h.context().package.name](PluginCall&) -> R { return json(n); });
  h.register_plugin_command("plugin:app|identifier", [i = id.identifier](PluginCall&) -> R { return json(i); });
  h.register_plugin_command("plugin:app|shell_version", [](PluginCall&) -> R { return json(config::kVersion); });
  // Not running from an application bundle: no bundle type.
  h.register_plugin_command("plugin:app|bundle_type", [](PluginCall&) -> R { return json(nullptr); });
  h.register_plugin_command("plugin:app|supports_multiple_windows", [](PluginCall&) -> R { return json(true); });
  // What the pages can ask of the desktop: a file chooser, an opener, and the folder a file
  // the user did not place would be written to (their downloads folder, else their home).
  h.register_plugin_command("plugin:app|file_access", [](PluginCall& c) -> R {
    // Stays empty when HOME is unset or empty, and is then answered as null.
    std::string folder;
    if (const char* home = std::getenv("HOME"); home && *home) {
      std::error_code ec;
      // The error_code overload keeps a missing or unreadable folder from throwing; it merely
      // yields false. With HOME=/home/u the answer is /home/u/Downloads if that is a directory,
      // else /home/u.
      folder = fs::is_directory(fs::path(home) / "Downloads", ec) ? (fs::path(home) / "Downloads").string() : home;
    }
    return json{{"chooser", c.host.backend().has_file_chooser()},
                {"opener", c.host.backend().has_file_opener()},
                {"folder", folder.empty() ? json(nullptr) : json(folder)}};
  });
  for (const char* n : {"register_listener", "remove_listener"})
    h.register_plugin_command(std::string("plugin:app|") + n, [](PluginCall& c) { return record_and(c, nullptr); });
}

// Maps the directory names pages use to real paths. An unknown name and a known one with no home
// directory to build on both give nullopt, and the caller answers "unknown path" for either.
std::optional<fs::path> named_directory(const std::string& d) {
  auto home = dirs::home_dir();
  // Appends a fixed folder name to the home directory without checking that the folder exists.
  auto under_home = [&](const char* rel) -> std::optional<fs::path> {
    if (!home) return std::nullopt;
    return fs::path(*home) / rel;
  };
  if (d == "home") return home ? std::optional<fs::path>(*home) : std::nullopt;
  if (d == "desktop") return dirs::desktop_dir();
  if (d == "document") return under_home("Documents");
  if (d == "download") return under_home("Downloads");
  if (d == "picture") return under_home("Pictures");
  if (d == "video") return under_home("Videos");
  if (d == "appData" || d == "appLocalData") return dirs::app_data_dir();
  if (d == "appLog") return dirs::app_log_dir();
  if (d == "appCache") return dirs::app_cache_dir();
  if (d == "resource") return dirs::resource_dir();
  // An empty TMPDIR is treated like an unset one, so the answer does not become an empty path.
  if (d == "temp") {
    const char* t = std::getenv("TMPDIR");
    return fs::path(t && *t ? t : "/tmp");
  }
  return std::nullopt;
}

// Apart from resolve_directory and the working directory used by resolve, these commands work on
// the text of the path alone: they do not check that it exists, and they do not follow symbolic
// links.
void install_path(Host& h) {
  h.register_plugin_command("plugin:path|resolve_directory", [](PluginCall& c) -> R {
    auto d = c.args.find("directory");
    if (d == c.args.end() || !d->is_string()) return err("invalid args `directory` for command `resolve_directory`");
    auto base = named_directory(d->get<std::string>());
    if (!base) return err("unknown path");
    fs::path p = *base;
    // An empty `path` is skipped because appending one would add a trailing slash: /tmp would
    // become /tmp/. The result is not normalized, so any ".." in it stays.
    if (auto rel = opt_str(c, "path"); rel && !rel->empty()) p /= *rel;
    return json(p.string());
  });
  h.register_plugin_command("plugin:path|join", [](PluginCall& c) -> R {
    // Appending follows std::filesystem rules: an absolute part replaces what came before, so "a",
    // "/b", "c" gives /b/c. Parts that are not strings are passed over.
    fs::path p;
    for (const auto& part : c.args.value("paths", json::array()))
      if (part.is_string()) p /= part.get<std::string>();
    // Removes "." and ".." by text: /a/b/../c becomes /a/c. An empty list gives an empty string.
    return json(p.lexically_normal().string());
  });
  h.register_plugin_command("plugin:path|normalize", [](PluginCall& c) -> R {
    return json(fs::path(str_arg(c, "path")).lexically_normal().string());
  });
  h.register_plugin_command("plugin:path|resolve", [](PluginCall& c) -> R {
    fs::path p;
    for (const auto& part : c.args.value("paths", json::array()))
      if (part.is_string()) p /= part.get<std::string>();
    // Tested after joining, so one absolute part anywhere makes the result absolute. Otherwise the
    // process's working directory goes in front: in /work, "a" and "../b" give /work/b.
    if (!p.is_absolute()) p = fs::current_path() / p;
    return json(p.lexically_normal().string());
  });
  h.register_plugin_command("plugin:path|basename", [](PluginCall& c) -> R {
    // A path that ends in a slash has no file name, so /a/b/ gives an empty string.
    std::string name = fs::path(str_arg(c, "path")).filename().string();
    // The ending is compared as plain text, dot included: from x.tar.gz, ".gz" leaves x.tar, while
    // "gz" leaves "x.tar." with its dot. The size test keeps the subtraction from wrapping when
    // `ext` is longer than the name.
    if (auto ext = opt_str(c, "ext");
        ext && name.size() >= ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
      name.resize(name.size() - ext->size());
    return json(name);
  });
  h.register_plugin_command("plugin:path|dirname", [](PluginCall& c) -> R {
    // A bare name such as b.txt has no parent and gives an empty string, not ".".
    return json(fs::path(str_arg(c, "path")).parent_path().string());
  });
  h.register_plugin_command("plugin:path|extname", [](PluginCall& c) -> R {
    // Only the last suffix counts: x.tar.gz gives gz. A leading dot does not begin an extension,
    // so .bashrc gets the error.
    std::string ext = fs::path(str_arg(c, "path")).extension().string();
    if (ext.empty()) return err("the path has no extension");
    // Drops the dot. The text is not empty here, so the call cannot throw; a name ending in a dot
    // gives an empty string.
    return json(ext.substr(1));
  });
  h.register_plugin_command("plugin:path|is_absolute",
                            [](PluginCall& c) -> R { return json(fs::path(str_arg(c, "path")).is_absolute()); });
}

void install_opener(Host& h) {
  h.register_plugin_command("plugin:opener|open_url", [](PluginCall& c) -> R {
    std::string url = str_arg(c, "url");
    // Being allowed the command is not enough: the URL and the program named by `with` are checked
    // against the grants as well. This comes before the record, so a refused URL is not recorded
    // as opened.
    Status s = config::check_open_url(c.grants, url, opt_str(c, "with"));
    if (!s.ok()) return err(s.error());
    return record_and(c, nullptr);
  });
  h.register_plugin_command("plugin:opener|open_path", [](PluginCall& c) -> R {
    std::string path = str_arg(c, "path");
    Status s = config::check_open_path(c.grants, path, opt_str(c, "with"));
    if (!s.ok()) return err(s.error());
    return record_and(c, nullptr);
  });
  h.register_plugin_command("plugin:opener|reveal_item_in_dir", [](PluginCall& c) -> R {
    auto p = c.args.find("paths");
    if (p == c.args.end() || !p->is_array()) return err("invalid args `paths` for command `reveal_item_in_dir`");
    std::vector<std::string> paths;
    for (const auto& v : *p) {
      // The order of the tests matters: the type before the value is read as a string, and
      // emptiness before front(), which needs a character. One bad entry refuses the whole call
      // before anything is recorded.
      if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().front() != '/')
        return err("invalid args `paths` for command `reveal_item_in_dir`: expected absolute paths");
      paths.push_back(v.get<std::string>());
    }
    (void)record_and(c, nullptr);
    // The call has been recorded by now, so a failure from the backend still leaves its entry.
    return status_answer(c.host.backend().reveal_items(paths));
  });
}

void install_recorded(Host& h) {
  // Dialogs: the backend asks the user (or, without a display, answers as a dismissal would);
  // each call is recorded first.
  using Ask = void (Backend::*)(const std::string&, const json&, Backend::DialogDone);
  for (const auto& entry : std::initializer_list<std::pair<const char*, Ask>>{
           {"open", &Backend::dialog_open}, {"save", &Backend::dialog_save}, {"message", &Backend::dialog_message}}) {
    // Copied out of the entry because the list exists only during the loop, while the handler runs
    // much later.
    Ask ask = entry.second;
    h.register_plugin_command(std::string("plugin:dialog|") + entry.first, [ask](PluginCall& c) -> R {
      // Recorded directly and not with record_and, since the answer is not known until the user
      // has chosen.
      c.host.record(json{{"command", c.command}, {"window", c.window}, {"args", c.args}});
      // open and save carry their settings under "options"; message carries them flat.
      auto o = c.args.find("options");
      // Without an "options" object the whole argument object is passed on, which is how message
      // gets its flat settings.
      json options = o != c.args.end() && o->is_object() ? *o : c.args;
      // Taken before the backend is called, because the backend may answer at once. The callback
      // keeps copies of `done` and `picks` and not `c`, which may be gone when the user answers.
      auto done = c.defer();
      // What the user picks in an open or save dialog is theirs to hand the pages: the path
      // policy lets the pages read and write it for the rest of this run.
      const bool picks = c.command != "plugin:dialog|message";
      (c.host.backend().*ask)(c.window, options, [done, picks](json answer) {
        // Must come before `done`: the page may use the path as soon as it gets the answer, and
        // `done` moves the answer away.
        if (picks) chosen::record_answer(answer);
        done(std::move(answer));
      });
      // Not the dialog's answer, which goes through `done`.
      return json(nullptr);
    });
  }
  // Process control.
  h.register_plugin_command("plugin:process|exit", [](PluginCall& c) -> R {
    // Without a code the exit code is 0. The exit is only a request, and the null answered below
    // does not tell the page whether it was refused.
    int code = c.args.value("code", 0);
    c.host.exit(code);
    return json(nullptr);
  });
  h.register_plugin_command("plugin:process|restart", [](PluginCall& c) -> R {
    c.host.restart();
    return json(nullptr);
  });
  // Notifications: this shell has no notification service; pages reach notifications
  // through the app's own commands.
  for (const char* n : {"is_permission_granted"})
    h.register_plugin_command(std::string("plugin:notification|") + n, [](PluginCall&) -> R { return json(false); });
  // Agrees with is_permission_granted and check_permissions; change them together, or pages get
  // contradictory answers.
  for (const char* n : {"request_permission", "permission_state"})
    h.register_plugin_command(std::string("plugin:notification|") + n, [](PluginCall&) -> R { return json("denied"); });
  h.register_plugin_command("plugin:notification|check_permissions", [](PluginCall&) -> R {
    return json{{"display", "denied"}};
  });
  for (const char* n : {"get_active", "get_pending", "list_channels"})
    h.register_plugin_command(std::string("plugin:notification|") + n, [](PluginCall&) -> R { return json::array(); });
  for (const char* n : {"batch", "cancel", "create_channel", "delete_channel", "notify", "register_action_types",
                        "register_listener", "remove_active", "show"})
    h.register_plugin_command(std::string("plugin:notification|") + n,
                              [](PluginCall& c) { return record_and(c, nullptr); });
  // Launch at login: the XDG autostart entry of the agent program.
  h.register_plugin_command("plugin:autostart|is_enabled",
                            [](PluginCall&) -> R { return json(platform::autostart_enabled()); });
  // Unlike most commands in this function, enable and disable act on the system. The record comes
  // first, so a failed attempt is in it too.
  h.register_plugin_command("plugin:autostart|enable", [](PluginCall& c) -> R {
    (void)record_and(c, nullptr);
    return status_answer(platform::enable_autostart());
  });
  h.register_plugin_command("plugin:autostart|disable", [](PluginCall& c) -> R {
    (void)record_and(c, nullptr);
    return status_answer(platform::disable_autostart());
  });
  // Menus, status items, images and resources: handles for the page; drawing is recorded.
  auto rid = std::make_shared<uint64_t>(1);
  // The counter is shared by the menu, tray and image commands, so no two of their handles have
  // the same number. It needs no lock while handlers run on the main loop. The updater counts its
  // own handles separately.
  h.register_plugin_command("plugin:menu|new", [rid](PluginCall& c) -> R {
    uint64_t r = (*rid)++;
    (void)record_and(c, nullptr);
    // Answers the pair of handle and menu id. The first call without an id gives [1, "menu-1"]; an
    // id in the options is used as given. Nothing is stored under the handle.
    return json::array({r, c.args.value("options", json::object()).value("id", "menu-" + std::to_string(r))});
  });
  h.register_plugin_command("plugin:menu|popup", [](PluginCall& c) -> R {
    (void)record_and(c, nullptr);
    // Answered as an error and not as null, so the page can tell that no menu appeared.
    return err("Context menus cannot be shown by this shell.");
  });
  for (const char* n : {"append",
                        "create_default",
                        "get",
                        "insert",
                        "is_checked",
                        "is_enabled",
                        "items",
                        "prepend",
                        "remove",
                        "remove_at",
                        "set_accelerator",
                        "set_as_app_menu",
                        "set_as_help_menu_for_nsapp",
                        "set_as_window_menu",
                        "set_as_windows_menu_for_nsapp",
                        "set_checked",
                        "set_enabled",
                        "set_icon",
                        "set_text",
                        "text"})
    h.register_plugin_command(std::string("plugin:menu|") + n, [](PluginCall& c) { return record_and(c, nullptr); });
  h.register_plugin_command("plugin:resources|close", [](PluginCall& c) { return record_and(c, nullptr); });
  h.register_plugin_command("plugin:tray|get_by_id", [rid](PluginCall& c) -> R {
    // An unknown id answers null and uses up no number. A known item gets a new number at each
    // lookup, so two handles may stand for the same item.
    if (!c.host.status_item(str_arg(c, "id"))) return json(nullptr);
    return json((*rid)++);
  });
  for (const char* n :
       {"new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"})
    h.register_plugin_command(std::string("plugin:tray|") + n, [](PluginCall& c) { return record_and(c, nullptr); });
  for (const char* n : {"from_bytes", "from_path", "new"})
    h.register_plugin_command(std::string("plugin:image|") + n, [rid](PluginCall& c) -> R {
      (void)record_and(c, nullptr);
      return json((*rid)++);
    });
  // Pixels and size agree: image handles carry no data, so the list is empty and the size is 0 by
  // 0.
  h.register_plugin_command("plugin:image|rgba", [](PluginCall& c) { return record_and(c, json::array()); });
  h.register_plugin_command("plugin:image|size", [](PluginCall& c) {
    return record_and(c, json{{"width", 0}, {"height", 0}});
  });
}

// The updater: "check" answers null or a handle of the newer release; "download_and_install"
// installs a checked release in place of the program. Both run off the main loop.
void install_updater(Host& h) {
  // Links the two updater commands: check stores a release under a number, and
  // download_and_install finds it again. Worker threads write while the main loop reads, hence the
  // mutex. Entries are not removed, so a failed install can be tried again with the same number.
  struct Checked {
    std::mutex mu;
    uint64_t next = 1;
    std::map<uint64_t, updater::Release> releases;
  };
  // Shared ownership, because a detached worker may still need the table after the handlers are
  // gone.
  auto checked = std::make_shared<Checked>();
  // Collects the settings anew for each call. It reads the host, so it has to run on the main loop
  // before a worker starts; the worker gets only the copy.
  auto options = [](Host& host) {
    updater::Options o;
    const auto& plugins = host.context().config.plugins;
    if (plugins.is_object() && plugins.contains("updater")) {
      const auto& u = plugins["updater"];
      // Settings that are missing or of the wrong type are passed over, leaving `o` with its
      // defaults.
      if (u.contains("endpoints") && u["endpoints"].is_array())
        for (const auto& e : u["endpoints"])
          if (e.is_string()) o.endpoints.push_back(e.get<std::string>());
      if (u.contains("pubkey") && u["pubkey"].is_string()) o.pubkey = u["pubkey"].get<std::string>();
    }
#ifdef FC_TEST_HOOKS
    // The test build reads its releases from the browser tests' loopback server when told to.
    if (const char* url = std::getenv("FC_TEST_UPDATER_ENDPOINT"); url != nullptr && *url != '\0') {
      // Replaces the configured endpoints and does not add to them. The configured key stays
      // unless the second variable is set.
      o.endpoints = {url};
      if (const char* key = std::getenv("FC_TEST_UPDATER_PUBKEY"); key != nullptr) o.pubkey = key;
      o.allow_loopback_http = true;
    }
#endif
    // This is the package's version, while the app version command answers the identity's, so the
    // two must be kept in step in the configuration.
    o.current_version = host.context().package.version.text();
    o.program = updater::program_path();
    return o;
  };
  h.register_plugin_command("plugin:updater|check", [checked, options](PluginCall& c) -> R {
    auto o = options(c.host);
    auto answer = c.defer();
    // The thread is detached, so nothing waits for it and it must not touch `c` or the host. It
    // holds copies and the shared table, and `answer` may be called from any thread.
    std::thread([checked, o, answer] {
      auto r = updater::check(o);
      // There are three outcomes: a failed check answers its error, no newer release answers null,
      // and a release goes on to be stored.
      if (!r) return answer(err(r.error()));
      if (!r->has_value()) return answer(json(nullptr));
      const updater::Release& rel = **r;
      uint64_t rid;
      {
        // Held only while the release is numbered and stored. The entry is in place before the
        // page is answered, so an install sent straight after finds its number.
        std::lock_guard lock(checked->mu);
        rid = checked->next++;
        checked->releases[rid] = rel;
      }
      answer(json{{"rid", rid},
                  {"currentVersion", o.current_version},
                  {"version", rel.version},
                  {"date", rel.pub_date.empty() ? json(nullptr) : json(rel.pub_date)},
                  {"body", rel.notes.empty() ? json(nullptr) : json(rel.notes)}});
    }).detach();
    return json(nullptr);
  });
  h.register_plugin_command("plugin:updater|download_and_install", [checked, options](PluginCall& c) -> R {
    auto it = c.args.find("rid");
    if (it == c.args.end() || !it->is_number_unsigned())
      return err("invalid args `rid` for command `download_and_install`");
    updater::Release rel;
    {
      // The release is copied under the lock, so the worker can use it without holding the table.
      // An unknown number returns before defer is called and is answered directly.
      std::lock_guard lock(checked->mu);
      auto found = checked->releases.find(it->get<uint64_t>());
      if (found == checked->releases.end()) return err("The update is no longer available; check again.");
      rel = found->second;
    }
    auto o = options(c.host);
    auto answer = c.defer();
    std::thread([o, rel, answer] {
      Status s = updater::download_and_install(o, rel);
      // Both branches are spelled out as Result<json> because the conditional operator needs one
      // common type.
      answer(s.ok() ? Result<json>(json(nullptr)) : Result<json>(err(s.error())));
    }).detach();
    return json(nullptr);
  });
  // The two separate steps answer with an error that names the combined command, so a page using
  // them does not take the update as installed.
  for (const char* n : {"download", "install"})
    h.register_plugin_command(std::string("plugin:updater|") + n,
                              [](PluginCall&) -> R { return err("Use download_and_install."); });
}

}  // namespace

// No two of these functions register the same command name, so their order carries no meaning.
void install_plugins(Host& h) {
  install_event(h);
  install_log(h);
  install_app(h);
  install_window(h);
  install_webview(h);
  install_path(h);
  install_opener(h);
  install_recorded(h);
  install_updater(h);
}

}  // namespace fc::shell
