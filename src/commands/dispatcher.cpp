#include "commands/dispatcher.hpp"

#include <condition_variable>
#include <mutex>

#include "common/utf8.hpp"

namespace fc::app {

namespace {

TaskPool& pool() {
  // Background commands block on disks, devices and children; the pool is wide so that long
  // runs do not hold up short queries. Its threads start as tasks need them.
  static TaskPool p(64);
  return p;
}

}  // namespace

TaskPool& blocking_pool() {
  static TaskPool p(32);
  return p;
}

namespace {

std::mutex g_idle_mu;
std::condition_variable g_idle_cv;
size_t g_running = 0;

// Argument names that carry file-system paths: "path", "paths", "source", "target", "dest"
// and names ending in Path, Paths, Root, Point or Dir.
bool names_a_path(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  return key == "path" || key == "paths" || key == "source" || key == "target" || key == "dest" || ends("Path") ||
         ends("Paths") || ends("Root") || ends("Point") || ends("Dir");
}

// A path holding a NUL byte would be cut short by every system call: refused for every
// command, before its handler runs.
bool has_nul_path_arg(const json& args) {
  if (!args.is_object()) return false;
  auto nul = [](const json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!names_a_path(it.key())) continue;
    if (nul(*it)) return true;
    if (it->is_array())
      for (const auto& e : *it)
        if (nul(e)) return true;
  }
  return false;
}

// Keys that carry paths inside argument records (copy items, moves, expected entries), beside
// the argument names above.
bool holds_a_path(std::string_view key) {
  return names_a_path(key) || key == "rel" || key == "from" || key == "to" || key == "src" || key == "dest_root" ||
         key == "superseded_to" || key == "expected";
}

// Paths reach the pages as the text of fc::name_text and come back in it: every path argument,
// at any depth, is turned back into the bytes it stands for before a handler sees it.
void path_args_to_bytes(json& v, bool is_path) {
  if (v.is_string()) {
    if (is_path) {
      auto& s = v.get_ref<std::string&>();
      if (s.find('\xEE') != std::string::npos) s = name_bytes(s);
    }
  } else if (v.is_array()) {
    for (auto& e : v) path_args_to_bytes(e, is_path);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) path_args_to_bytes(it.value(), holds_a_path(it.key()));
  }
}

// And every text of an answer that is not valid UTF-8 (a path echoed as bytes) leaves in that form.
void answer_to_text(json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (!valid_utf8(s)) s = name_text(s);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) answer_to_text(e);
  }
}

CommandResult run_handler(const Handler& h, Call& call) {
  if (has_nul_path_arg(call.args)) return err("Refusing a path with a NUL byte.");
  path_args_to_bytes(call.args, false);
  try {
    auto r = h(call);
    if (r.ok() && !is_prewritten(*r)) answer_to_text(*r);
    return r;
  } catch (const ArgError& e) {
    return err("invalid args `" + e.key + "` for command `" + call.command + "`: " + e.reason);
  } catch (const std::exception& e) {
    return err(e.what());
  } catch (...) {
    return err("command " + call.command + " failed");
  }
}

}  // namespace

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string not_found_text(std::string_view name) { return shell::not_found_text(name); }

bool dispatch(Call call, Answer answer) {
  const CommandInfo* info = find_command(call.command);
  if (!info) return false;
  Handler h = find_handler(call.command);
  if (!h) return false;
  if (info->kind == CommandKind::Main) {
    answer(run_handler(h, call));
    return true;
  }
  {
    std::lock_guard lk(g_idle_mu);
    ++g_running;
  }
  pool().post([h = std::move(h), call = std::move(call), answer = std::move(answer)]() mutable {
    answer(run_handler(h, call));
    std::lock_guard lk(g_idle_mu);
    if (--g_running == 0) g_idle_cv.notify_all();
  });
  return true;
}

void wait_background_idle() {
  std::unique_lock lk(g_idle_mu);
  g_idle_cv.wait(lk, [] { return g_running == 0; });
}

}  // namespace fc::app
