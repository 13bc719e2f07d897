/*
 * Turns start at login on and off by writing or deleting one desktop entry, and reads the state
 * back from that file. Nothing is cached in memory, so a query reflects what is on disk, including
 * edits made by other programs. Enabling works out the program path, refuses one that cannot stand
 * on a line, quotes it and writes the whole text.
 */
#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <system_error>

#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"

namespace fc::platform {

namespace fs = std::filesystem;

std::string exec_argument(const std::string& arg) {
  bool quote = arg.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // These four characters stay special inside double quotes, so each takes a backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  std::string escaped;
  // String values in a desktop entry lose one level of backslashes before Exec quoting is read, so
  // this pass must come last: a$b becomes "a\$b", then "a\\$b" in the file.
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::optional<fs::path> autostart_entry_path() {
  auto base = dirs::xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / kAutostartFile;
}

fs::path agent_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A bare name leaves the lookup to PATH.
  if (ec) return "fennel-crag";
  if (exe.filename() == "fennel-crag") return exe;
  // Also reached when the running binary was replaced: the kernel then adds " (deleted)" to the
  // link's name, and the sibling path drops it again.
  return exe.parent_path() / "fennel-crag";
}

std::string autostart_entry(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Fennel Crag\n"
         "Comment=Fennel Crag Snapshot Agent\n"
         "Exec=" +
         exec_argument(program.string()) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status enable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return err("the autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME is set");
  fs::path program = agent_program();
  // A line break would end the Exec line early and turn the rest of the path into further keys.
  if (program.string().find_first_of("\n\r") != std::string::npos)
    return err("the program's path cannot be written in a desktop entry");
  return write_file_atomic(*path, autostart_entry(program), {.create_parents = true});
}

Status disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return Status::success();
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(path->string() + ": " + ec.message());
  return Status::success();
}

bool autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not enabled.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = read_file(*path);
  if (!text.ok()) return false;
  // Hidden=true in the [Desktop Entry] group switches the entry off.
  bool in_entry = false;
  size_t pos = 0;
  const std::string& t = text.value();
  while (pos <= t.size()) {
    size_t lf = t.find('\n', pos);
    std::string line = t.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') in_entry = line == "[Desktop Entry]";
    if (in_entry && line.rfind("Hidden", 0) == 0) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // The prefix test above also admits longer keys such as HiddenX, hence the exact
        // comparison.
        if (key == "Hidden" && value == "true") return false;
      }
    }
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return true;
}

}  // namespace fc::platform
