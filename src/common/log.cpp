/*
 * Writes log lines to standard output and to a size-limited file through spdlog. write drops what
 * is past the target's threshold, finds or makes the target's logger under the state's lock, and
 * logs after letting that lock go. The loggers share the sinks, each of which has its own mutex.
 * install and set_stdout change which sinks are used and clear the cached loggers, so the next
 * line of each target gets a logger with the new set.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <spdlog/details/null_mutex.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace fc::log {
namespace fs = std::filesystem;

namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    // The log's own levels have nothing above Error, so critical is folded into it.
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

std::string line_of(const spdlog::details::log_msg& m) {
  return format_line(m.time, from_spd(m.level), std::string_view(m.logger_name.data(), m.logger_name.size()),
                     std::string_view(m.payload.data(), m.payload.size()));
}

// Standard output, one whole line per write.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so lines from different threads do not mix.
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::string l = line_of(m);
    l.push_back('\n');
    std::fwrite(l.data(), 1, l.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// The log file with delete-and-restart rotation: before a line that would take a non-empty
// file past the limit, the file is removed and a new one opened, and the line starts it.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path path) : path_(std::move(path)) { open(); }
  bool is_open() const { return out_.is_open(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::string l = line_of(m);
    l.push_back('\n');
    // An empty file takes even a line longer than the limit; otherwise such a line would set off a
    // pointless rotation.
    if (size_ > 0 && size_ + l.size() > kMaxFileBytes) {
      out_.close();
      std::error_code ec;
      // open appends, so the old file has to be gone first. If the removal fails, open takes up
      // the old size again and the next line tries once more.
      fs::remove(path_, ec);
      open();
    }
    // When the file could not be reopened, the line is dropped here without an error.
    if (!out_.is_open()) return;
    out_.write(l.data(), static_cast<std::streamsize>(l.size()));
    out_.flush();
    size_ += l.size();
  }
  void flush_() override {
    if (out_.is_open()) out_.flush();
  }

 private:
  void open() {
    // The log holds what the user did and where their files are: the user's alone, also a
    // file an older version left readable by others.
    if (int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    // The file already exists with mode 0600 by now if the call above succeeded. Appending keeps
    // the lines of earlier runs.
    out_.open(path_, std::ios::binary | std::ios::app);
    std::error_code ec;
    auto s = fs::file_size(path_, ec);
    // Earlier runs' bytes count towards the limit as well; an unreadable size counts as empty.
    size_ = ec ? 0 : s;
  }

  fs::path path_;
  std::ofstream out_;
  uint64_t size_ = 0;
};

// mu guards every other field. A cached logger has its sinks fixed when it is made, so a change to
// out, file or stdout_on takes effect only once loggers is cleared.
struct State {
  std::mutex mu;
  std::shared_ptr<StdoutSink> out = std::make_shared<StdoutSink>();
  std::shared_ptr<RotatingFileSink> file;
  bool stdout_on = true;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State* s = new State();  // outlives every static destructor that may still log
  return *s;
}

// The caller holds s.mu. With standard output off and no file, the logger has no sinks and its
// lines go nowhere.
std::shared_ptr<spdlog::logger> make_logger(State& s, const std::string& target) {
  std::vector<spdlog::sink_ptr> sinks;
  if (s.stdout_on) sinks.push_back(s.out);
  if (s.file) sinks.push_back(s.file);
  auto lg = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
  // Filtering by level is done in write, so the logger itself lets everything through.
  lg->set_level(spdlog::level::trace);
  // Each line is flushed at once, so a crash does not lose lines already logged.
  lg->flush_on(spdlog::level::trace);
  return lg;
}

// The caller holds s.mu. A write already under way keeps its logger and the old sinks alive
// through its own pointer, and may finish there.
void rebuild_locked(State& s) { s.loggers.clear(); }

struct TargetLevel {
  std::string_view prefix;
  Level level;
};

// Third-party layers are quiet below warning; the updater speaks at information.
constexpr TargetLevel kTargetLevels[] = {
    {"gtk", Level::Warn},  {"gdk", Level::Warn},   {"webkit", Level::Warn},         {"http_client", Level::Warn},
    {"http", Level::Warn}, {"beast", Level::Warn}, {"shell::runtime", Level::Warn}, {"updater", Level::Info},
};

// Matches whole "::" segments: "http" covers "http" and "http::client" but not "http_client",
// which is why that one has its own entry.
bool prefix_match(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills a local tm rather than a shared one, as the two sinks may format lines at the same time
  // under separate mutexes.
  localtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out.reserve(64 + target.size() + message.size());
  out += stamp;
  out += '[';
  out += target;
  out += "][";
  out += level_name(level);
  out += "] ";
  out += message;
  return out;
}

Level threshold_for(std::string_view target) {
  // The first matching entry decides; a target without one logs up to Info.
  for (const auto& t : kTargetLevels)
    if (prefix_match(target, t.prefix)) return t.level;
  return Level::Info;
}

void install(const std::optional<fs::path>& log_dir) {
  std::shared_ptr<RotatingFileSink> file;
  if (log_dir) {
    std::error_code ec;
    fs::create_directories(*log_dir, ec);
    fs::permissions(*log_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    auto f = std::make_shared<RotatingFileSink>(*log_dir / kFileName);
    // If the file cannot be opened, logging goes on without it. Errors from the directory calls
    // are not reported separately.
    if (f->is_open()) file = std::move(f);
  }
  // The lock is taken only after the file work, so a slow disk does not hold up writers. Without a
  // log_dir the file sink is removed.
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.file = std::move(file);
  rebuild_locked(s);
}

void set_stdout(bool on) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.stdout_on = on;
  rebuild_locked(s);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Levels compare greater the more detailed they are. Checked first, so a dropped line costs no
  // lock.
  if (level > threshold_for(target)) return;
  std::shared_ptr<spdlog::logger> lg;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    std::string key(target);
    auto it = s.loggers.find(key);
    if (it == s.loggers.end()) it = s.loggers.emplace(key, make_logger(s, key)).first;
    // The copied pointer keeps the logger alive if the cache is cleared after the lock is
    // released.
    lg = it->second;
  }
  lg->log(to_spd(level), spdlog::string_view_t(message.data(), message.size()));
}

void page_line(Level level, std::string_view message, std::string_view location) {
  // The location becomes a segment below "webview", which has no entry in kTargetLevels, so page
  // lines more detailed than Info are dropped.
  std::string target = "webview";
  if (!location.empty()) {
    target += "::";
    target += location;
  }
  write(level, target, message);
}

}  // namespace fc::log
