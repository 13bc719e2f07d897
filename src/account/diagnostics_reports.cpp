// Crash discovery (`pending_crash`) and the problem-report context (`report_context`).
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "account/diagnostics.hpp"
#include "commands/command.hpp"
#include "commands/dispatcher.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "config/version.hpp"

namespace fc::diagnostics {

namespace fs = std::filesystem;

namespace {

// Stands in for the program's file name when /proc/self/exe gives none; report names and dump
// paths are then matched against it.
constexpr const char* kProductName = "Fennel Crag";

// Accepts JSON integers of zero or more: 5 gives 5, while -1, 5.0, "5" and null give nothing. The
// unsigned test comes first so that values above the int64 range are not read as signed.
std::optional<uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Turns a missing key or a non-object into null, so lookups into foreign JSON can be chained
// without checks. The result is a copy and outlives obj.
json field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

std::string running_exe_name() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return kProductName;
  return utf8_lossy(exe.filename().string());
}

// One crash from any of the three sources. `at` is in milliseconds since the epoch for each, so
// they compare directly; drop_cores_of_marker tells the sources apart by the prefix of `id`, so
// the prefixes must stay in step with it.
struct Candidate {
  std::string id;
  uint64_t at;
  json report;
};

// The ".ips" report trimmed to what a problem report carries.
json trim_report(const json& header, const json& body) {
  json faulting = nullptr;
  const json threads = field(body, "threads");
  // A missing or malformed index falls back to thread 0. An index past the end leaves `faulting`
  // null, which yields a null thread and no frames instead of an error.
  uint64_t index = non_negative(field(body, "faultingThread")).value_or(0);
  if (threads.is_array() && index < threads.size()) faulting = threads[index];
  json thread = nullptr;
  if (faulting.is_object()) {
    if (faulting.contains("name")) {
      thread = faulting["name"];
    } else if (faulting.contains("queue")) {
      thread = faulting["queue"];
    }
  }
  json frames = json::array();
  const json images = field(body, "usedImages");
  const json src_frames = field(faulting, "frames");
  if (src_frames.is_array()) {
    for (size_t i = 0; i < src_frames.size() && i < kReportFrames; ++i) {
      const json& f = src_frames[i];
      json image = nullptr;
      // A frame refers to its image by position in usedImages, a table the trimmed report does not
      // carry, so the name is resolved here. With two images, index 2 is out of range: the frame
      // is kept with a null image.
      if (auto ix = non_negative(field(f, "imageIndex")); ix && images.is_array() && *ix < images.size()) {
        json name = field(images[*ix], "name");
        if (name.is_string()) image = name;
      }
      json out = json::object();
      out["image"] = image;
      out["offset"] = field(f, "imageOffset");
      out["symbol"] = field(f, "symbol");
      frames.push_back(std::move(out));
    }
  }
  json termination = nullptr;
  if (body.is_object() && body.contains("termination")) {
    const json& t = body["termination"];
    termination = json::object();
    termination["indicator"] = field(t, "indicator");
    termination["namespace"] = field(t, "namespace");
  }
  // coredump_candidates fills the same eight keys, so a reader can treat both kinds alike; a key
  // added here belongs there too.
  json r = json::object();
  r["app"] = field(header, "app_version");
  r["asi"] = field(body, "asi");
  r["at"] = field(header, "timestamp");
  r["exception"] = field(body, "exception");
  r["frames"] = std::move(frames);
  r["os"] = field(header, "os_version");
  r["termination"] = std::move(termination);
  r["thread"] = std::move(thread);
  return r;
}

void marker_candidate(const fs::path& dir, uint64_t since, std::vector<Candidate>& out) {
  auto text = read_file(dir / kPanicMarker);
  if (!text.ok()) return;
  auto marker = parse_json(text.value());
  if (!marker || !marker->is_object()) return;
  auto at = non_negative(field(*marker, "at"));
  // The comparison is strict, so passing a crash's own time as `since` does not return that crash
  // again. The other two sources do the same.
  if (!at || *at <= since) return;
  json report = json::object();
  report["panic"] = *marker;
  out.push_back({"panic-" + std::to_string(*at), *at, std::move(report)});
}

void ips_candidates(const fs::path& folder, const std::string& exe, uint64_t since, std::vector<Candidate>& out) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = utf8_lossy(e->d_name);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ips") != 0) continue;
    // The dash ends the program name: for "agent", a report called "agent2-..." is passed over.
    if (name.rfind(exe + "-", 0) != 0) continue;
    fs::path p = folder / e->d_name;
    // mtime_ms gives 0 on failure, which is never above `since`, so a file without a readable time
    // drops out here. Old reports are also dropped before their text is read.
    uint64_t at = mtime_ms(p);
    if (at <= since) continue;
    auto text = read_file(p);
    if (!text.ok()) continue;
    // The file holds two JSON texts: a header on the first line and the body after it. Each is
    // parsed alone, since together they are not one valid document.
    size_t lf = text.value().find('\n');
    if (lf == std::string::npos) continue;
    auto header = parse_json(std::string_view(text.value()).substr(0, lf));
    // Compared as a JSON string; a header with the number 309, or without the key, does not match.
    if (!header || field(*header, "bug_type") != json("309")) continue;
    auto body = parse_json(std::string_view(text.value()).substr(lf + 1));
    if (!body) continue;
    out.push_back({name, at, trim_report(*header, *body)});
  }
  ::closedir(d);
}

// Crashes systemd-coredump recorded for the agent, when the kernel hands core dumps to it.
void coredump_candidates(const Sources& src, const std::string& exe, uint64_t since, std::vector<Candidate>& out) {
  // A leading '|' in core_pattern means the kernel pipes dumps to a program. Unless that program
  // is systemd-coredump, the tool is not started at all.
  auto pattern = read_file(src.core_pattern);
  if (!pattern.ok() || pattern.value().empty() || pattern.value()[0] != '|' ||
      pattern.value().find("systemd-coredump") == std::string::npos)
    return;
  auto tool = find_on_path("coredumpctl");
  if (!tool) return;
  ProcessOptions opts;
  opts.deadline = std::chrono::seconds(10);
  opts.max_output = 8u << 20;
  // The tool is given whole seconds, rounded down, so it may list slightly too much: for
  // 1700000000500 it gets @1700000000 and can return a dump at ...0200. The millisecond check in
  // the loop removes that one.
  auto run =
      run_process({*tool, "list", "--json=short", "--no-pager", "--since=@" + std::to_string(since / 1000)}, opts);
  if (!run.ok() || run.value().timed_out) return;
  auto list = parse_json(run.value().out);
  if (!list || !list->is_array()) return;
  for (const json& c : *list) {
    auto usec = non_negative(field(c, "time"));
    json exe_path = field(c, "exe");
    if (!usec || !exe_path.is_string()) continue;
    if (utf8_lossy(fs::path(exe_path.get<std::string>()).filename().string()) != exe) continue;
    // The listed time is in microseconds; the other candidates use milliseconds.
    uint64_t at = *usec / 1000;
    if (at <= since) continue;
    json sig = field(c, "sig");
    json exception = nullptr;
    if (auto n = non_negative(sig)) {
      // The abbreviation comes without its prefix: 11 gives "SEGV", stored as "SIGSEGV". A number
      // without a name is stored as the number.
      const char* abbrev = sigabbrev_np(static_cast<int>(*n));
      exception = abbrev ? json(std::string("SIG") + abbrev) : json(*n);
    }
    json r = json::object();
    r["app"] = nullptr;
    r["asi"] = nullptr;
    r["at"] = nullptr;
    r["exception"] = std::move(exception);
    r["frames"] = json::array();
    r["os"] = nullptr;
    r["termination"] = nullptr;
    r["thread"] = nullptr;
    std::string pid = non_negative(field(c, "pid")) ? std::to_string(*non_negative(field(c, "pid"))) : "0";
    out.push_back({"coredump-" + pid + "-" + std::to_string(at), at, std::move(r)});
  }
}

// A panic that ends the process also leaves a core dump: the marker and the dump are one crash.
// The dump's time is the kernel's, in whole seconds, and comes just after the marker's; a dump
// within that span of the marker is dropped in favour of the marker, which says more.
void drop_cores_of_marker(std::vector<Candidate>& found) {
  // Rounding to whole seconds can put the dump before its marker: with a marker at 10900 and a
  // dump at 10000, 10000 + 2000 >= 10900 holds and the dump goes. A dump at 71000 is past 70900
  // and stays as a separate crash. The margin is added to c.at, because subtracting it from a
  // small unsigned `at` would wrap.
  constexpr uint64_t kBefore = 2'000, kAfter = 60'000;
  auto marker =
      std::find_if(found.begin(), found.end(), [](const Candidate& c) { return c.id.rfind("panic-", 0) == 0; });
  if (marker == found.end()) return;
  // Copied out because erase_if moves elements, after which the iterator may no longer point at
  // the marker.
  uint64_t at = marker->at;
  std::erase_if(found, [at](const Candidate& c) {
    return c.id.rfind("coredump-", 0) == 0 && c.at + kBefore >= at && c.at <= at + kAfter;
  });
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A '\r' is removed only as part of "\r\n"; an unterminated last line keeps its own. A final
    // newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string os_name(const Sources& src) {
  if (src.sw_vers) {
    auto run = run_process({src.sw_vers->string(), "-productVersion"});
    if (!run.ok() || !valid_utf8(run.value().out)) return "macOS";
    return "macOS " + std::string(trim_ascii(run.value().out));
  }
  // The fallback is tried only when the first file cannot be read. A readable file without a
  // usable PRETTY_NAME settles the answer as "Linux".
  for (const fs::path& p : {src.os_release, src.os_release_fallback}) {
    auto text = read_file(p);
    if (!text.ok()) continue;
    for (const std::string& line : split_lines(text.value())) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string unq;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
          // A backslash yields the character after it, so "a\"b" in quotes becomes a"b. The bound
          // keeps a backslash just before the closing quote as itself, so that the quote is not
          // taken into the value.
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          unq += v[i];
        }
        v = unq;
      }
      v = utf8_lossy(v);
      if (!v.empty()) return v;
    }
    return "Linux";
  }
  return "Linux";
}

// Chosen when compiling, so it names the build's target: a 32-bit x86 build reports "x86" on a
// 64-bit machine too.
const char* build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

Sources default_sources() { return Sources{}; }

json pending_crash(uint64_t since_ms, const Sources& src) {
  std::vector<Candidate> found;
  if (auto dir = src.log_dir ? src.log_dir : log_dir()) marker_candidate(*dir, since_ms, found);
  std::string exe = src.exe_name ? *src.exe_name : running_exe_name();
  std::string home;
  if (src.home) {
    home = *src.home;
  } else if (const char* h = std::getenv("HOME")) {
    home = h;
  }
  ips_candidates(fs::path(home) / "Library/Logs/DiagnosticReports", exe, since_ms, found);
  coredump_candidates(src, exe, since_ms, found);
  // Must run before the choice below: the dump is usually the later of the pair and would win over
  // the marker, and `count` would count one crash twice.
  drop_cores_of_marker(found);
  if (found.empty()) return nullptr;
  size_t best = 0;
  // On equal times the later entry wins, so the order of the three calls above decides ties.
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i].at >= found[best].at) best = i;
  json out = json::object();
  out["id"] = found[best].id;
  out["at"] = found[best].at;
  out["count"] = static_cast<uint64_t>(found.size());
  out["report"] = std::move(found[best].report);
  return out;
}

std::string log_tail(const fs::path& dir, size_t max_lines) {
  std::vector<std::pair<uint64_t, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log") continue;
    files.emplace_back(mtime_ms(p), p);
  }
  // Equal times are ordered by path, because directory order is unspecified and the result should
  // not vary with it.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  std::vector<std::string> lines;
  // Walks from the newest file back and puts each older file's lines in front, stopping once there
  // are enough. With a limit of 500 and files of 300 and 400 lines, 700 are gathered, the first
  // 200 are cut below, and older files are not read.
  for (auto it = files.rbegin(); it != files.rend() && lines.size() < max_lines; ++it) {
    auto text = read_file(it->second);
    // One invalid byte leaves out the whole file, which keeps the joined text valid UTF-8 for the
    // JSON it goes into.
    if (!text.ok() || !valid_utf8(text.value())) continue;
    std::vector<std::string> mine = split_lines(text.value());
    mine.insert(mine.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(mine);
  }
  size_t from = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

json report_context(const Sources& src) {
  json o = json::object();
  o["app"] = config::kVersion;
  o["os"] = os_name(src);
  o["arch"] = build_arch();
  // The camera RAW decoders compiled into this build.
  json features = json::array();
  if (app::find_command("compiled_vendor_backends")) {
    app::Call call;
    call.command = "compiled_vendor_backends";
    std::promise<app::CommandResult> done;
    auto fut = done.get_future();
    // The callback refers to `done` on this stack, and fut.get() holds the function here until the
    // answer has come. It is entered only if dispatch accepted the call; otherwise, or on an error
    // or a non-array answer, features stays an empty array.
    if (app::dispatch(std::move(call), [&](app::CommandResult r) { done.set_value(std::move(r)); })) {
      app::CommandResult r = fut.get();
      if (r.ok() && r.value().is_array()) features = r.value();
    }
  }
  o["features"] = std::move(features);
  auto dir = src.log_dir ? src.log_dir : log_dir();
  o["logTail"] = dir ? log_tail(*dir) : std::string();
  std::string home;
  if (src.home) {
    home = *src.home;
  } else if (const char* h = std::getenv("HOME"); h && valid_utf8(h)) {
    home = h;
  }
  o["home"] = home;
  // Trailing slashes are dropped first, since such a path has no file name: "/home/user1/" becomes
  // "/home/user1" and gives "user1". For "/" or an empty home the user is an empty string.
  fs::path hp(home);
  while (!hp.empty() && !hp.has_filename() && hp.has_relative_path()) hp = hp.parent_path();
  o["user"] = utf8_lossy(hp.has_relative_path() ? hp.filename().string() : std::string());
  std::string root = src.volumes_root ? *src.volumes_root : dirs::volumes_root();
  json volumes = json::array();
  // A root that cannot be opened leaves the list empty, while volumesRoot still tells where the
  // search was made. Entries keep the directory's own order.
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      volumes.push_back(utf8_lossy(n));
    }
    ::closedir(d);
  }
  o["volumes"] = std::move(volumes);
  o["volumesRoot"] = root;
  return o;
}

namespace {

app::CommandResult pending_crash_cmd(const app::Call& call) { return pending_crash(call.arg<uint64_t>("sinceMs")); }

app::CommandResult dismiss_panic_marker_cmd(const app::Call&) {
  dismiss_panic_marker();
  return json(nullptr);
}

app::CommandResult report_context_cmd(const app::Call&) { return report_context(); }

}  // namespace

// pending_crash may wait up to ten seconds for coredumpctl, and report_context blocks on another
// command's answer; neither should move to kMain without removing those waits.
FC_COMMANDS({{"pending_crash", pending_crash_cmd, app::kBackground},
             {"dismiss_panic_marker", dismiss_panic_marker_cmd, app::kMain},
             {"report_context", report_context_cmd, app::kBackground}});

}  // namespace fc::diagnostics
