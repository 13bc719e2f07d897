#include "app/library_health.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/command.hpp"
#include "app/main_thread.hpp"
#include "common/log.hpp"
#include "platform/desktop.hpp"

namespace fc::library_health {

std::atomic<bool> USED{false};
std::atomic<uint64_t> PROBE_NONCE{0};
std::atomic<uint64_t> PROBE_ANSWER{0};
std::atomic<bool> PROBE_RUNNING{false};

namespace {

constexpr const char* kLabel = "library";
// Guards LAST_SEEN, whose presence flag and time must be read and written together.
std::mutex g_seen_mu;
std::optional<Clock::time_point> LAST_SEEN;

std::string ms_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

}  // namespace

void note_seen(Clock::time_point when) {
  std::lock_guard lk(g_seen_mu);
  LAST_SEEN = when;
}

std::optional<Clock::time_point> last_seen() {
  std::lock_guard lk(g_seen_mu);
  return LAST_SEEN;
}

std::chrono::seconds recycle_period(const char* env) {
  const std::chrono::seconds fallback(3600);
  if (!env) return fallback;
  std::string_view v(env);
  // from_chars accepts no plus sign, so one is dropped first: "+60" gives 60 s, while "+" alone
  // leaves nothing and falls back.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse must also reach the end of the text, otherwise "60s" would pass as 60.
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  // Periods beyond what the clock can hold are as good as never.
  if (n > static_cast<uint64_t>(std::chrono::seconds::max().count() / 1000)) return fallback;
  return std::chrono::seconds(static_cast<int64_t>(n));
}

std::chrono::milliseconds check_interval(std::chrono::seconds period) {
  // A quarter of a second count in milliseconds is count x 1000 / 4. The default 3600 s gives
  // 900000 ms, clamped to 300000; 60 s gives 15000 ms; 0 is raised to 1000. The upper limit in
  // recycle_period keeps this product within range.
  auto quarter = std::chrono::milliseconds(period.count() * 250);
  return std::clamp(quarter, std::chrono::milliseconds(1000), std::chrono::milliseconds(300'000));
}

bool library_on_screen(shell::Host& app) {
  shell::Window* w = app.window(kLabel);
  return w && w->visible();
}

bool monitor_tick(shell::Host& app, Clock::time_point now, std::chrono::seconds period) {
  shell::Window* w = app.window(kLabel);
  if (!w) return false;
  if (w->visible()) {
    note_seen(now);
    return false;
  }
  auto seen = last_seen();
  // With no sighting yet, or one later than now, the window counts as hidden for no time at all.
  auto hidden_for = seen && now > *seen ? now - *seen : Clock::duration::zero();
  // Nothing is reset on emitting, so a request that was refused is repeated at the next tick. A
  // hidden rebuild ends this, because build_library then clears USED.
  if (USED && hidden_for >= period) {
    app.emit_to("main", "library://recycle", "hidden");
    return true;
  }
  return false;
}

void start_monitor(shell::Host& app) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  const auto period = recycle_period(std::getenv("FC_LIBRARY_RECYCLE_SECS"));
  const auto interval = check_interval(period);
  auto poster = app.poster();
  shell::Host* host = &app;
  // The thread keeps its own copy of the poster and uses the host pointer only inside the posted
  // closure.
  std::thread([poster, host, period, interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      // Posting fails once the host is gone: the process is ending.
      if (!poster->post([host, period] { (void)monitor_tick(*host, Clock::now(), period); })) return;
    }
  }).detach();
}

std::optional<Usage> process_usage(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0, rss_pages = 0;
  // Counting starts at 3 because the process id and the command name are the first two fields.
  // Fields 14 and 15 are user and system time in clock ticks, and 24 is the resident size in
  // pages.
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
    if (i == 24) {
      rss_pages = std::stoull(field);
      break;
    }
  }
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return std::nullopt;
  Usage u;
  // At 100 ticks a second one tick is 10,000,000 ns, so 150 user and 50 system ticks make 2 s.
  u.cpu_ns = (utime + stime) * (1'000'000'000ull / static_cast<uint64_t>(ticks));
  u.footprint = rss_pages * static_cast<uint64_t>(page);
  return u;
}

std::optional<uint64_t> footprint_mb(shell::Host& app) {
  shell::Window* w = app.window(kLabel);
  if (!w) return std::nullopt;
  auto pid = shell::desktop_of(app.backend()).web_process_id(*w);
  if (!pid) return std::nullopt;
  auto u = process_usage(*pid);
  if (!u) return std::nullopt;
  // Shifting by 20 turns bytes into whole MiB, rounding down: 25600 pages of 4096 bytes give 100.
  return u->footprint >> 20;
}

Verdict judge(std::optional<pid_t> pid, std::optional<uint64_t> cpu_start_ns, std::optional<uint64_t> cpu_now_ns,
              std::chrono::nanoseconds elapsed, double* share_out) {
  if (!pid || !cpu_start_ns || !cpu_now_ns) return Verdict::Unreadable;
  // The values are unsigned, so a smaller second sample must be caught here or the difference
  // would wrap to a huge number.
  uint64_t used = *cpu_now_ns > *cpu_start_ns ? *cpu_now_ns - *cpu_start_ns : 0;
  double share = elapsed.count() > 0 ? static_cast<double>(used) / static_cast<double>(elapsed.count()) : 0.0;
  if (share_out) *share_out = share;
  // Over 8 s, 1.6 s of CPU time is a share of 0.2 and Busy; 0.4 s is 0.05 and Stalled. Several
  // threads together can push the share above 1.
  return share >= 0.1 ? Verdict::Busy : Verdict::Stalled;
}

// Blocks its caller for up to two attempts, about 8 s by default, so it must stay off the main
// loop, which has to run the closures it waits for.
void probe(const std::shared_ptr<shell::Host::Poster>& poster, shell::Host* host, std::chrono::milliseconds attempt) {
  auto got = app::post_and_wait(poster, [host]() -> std::pair<bool, std::optional<pid_t>> {
    shell::Window* w = host->window(kLabel);
    if (!w) return {false, std::nullopt};
    return {true, shell::desktop_of(host->backend()).web_process_id(*w)};
  });
  if (!got || !got->first) return;  // no window (or no main loop)
  const std::optional<pid_t> proc = got->second;
  // The first sample is taken before any script is sent, so the measured span covers both rounds.
  std::optional<uint64_t> cpu0;
  if (proc)
    if (auto u = process_usage(*proc)) cpu0 = u->cpu_ns;
  const auto start = Clock::now();
  for (int round = 0; round < 2; ++round) {
    // fetch_add returns the old value, hence the + 1. Each round has its own number, so a late
    // answer to round 1 does not count for round 2.
    const uint64_t nonce = PROBE_NONCE.fetch_add(1) + 1;
    // The page's one probe function, there in every build (see web/src/library/frame/health.ts).
    const std::string script = "window.fcLibraryProbe && window.fcLibraryProbe(" + std::to_string(nonce) + ");";
    auto sent = app::post_and_wait(poster, [host, script] {
      shell::Window* w = host->window(kLabel);
      if (!w) return false;
      return shell::desktop_of(host->backend()).eval_script(*w, script).ok();
    });
    // A script that could not be sent says nothing about the page, so the probe ends without a
    // verdict.
    if (!sent || !*sent) return;
    const auto sent_at = Clock::now();
    while (Clock::now() - sent_at < attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (PROBE_ANSWER.load() >= nonce) {
        log::debug(log::kApp, "[library] answered in " + ms_text(Clock::now() - start) + ", web process " +
                                  std::to_string(proc.value_or(0)));
        return;
      }
    }
  }
  const auto elapsed = Clock::now() - start;
  std::optional<uint64_t> cpu1;
  std::optional<uint64_t> mb;
  // If the process has ended since the first sample, cpu1 stays empty and judge returns
  // Unreadable.
  if (proc)
    if (auto u = process_usage(*proc)) {
      cpu1 = u->cpu_ns;
      mb = u->footprint >> 20;
    }
  double share = 0;
  switch (judge(proc, cpu0, cpu1, elapsed, &share)) {
    case Verdict::Unreadable:
      log::warn(log::kApp, "[library] no answer in " + ms_text(elapsed) + "; web process unreadable, left alone");
      return;
    case Verdict::Busy:
      log::info(log::kApp, "[library] slow to answer (" + ms_text(elapsed) + ") but busy at " +
                               std::to_string(static_cast<int>(share * 100)) + "% CPU, " +
                               std::to_string(mb.value_or(0)) + " MB; left alone");
      return;
    // proc holds a value here, since judge returns Unreadable without one.
    case Verdict::Stalled:
      log::error(log::kApp, "[library] STALLED: no answer in " + ms_text(elapsed) + ", web process " +
                                std::to_string(*proc) + " at " + std::to_string(static_cast<int>(share * 100)) +
                                "% CPU, " + std::to_string(mb.value_or(0)) + " MB. Rebuilding.");
      poster->post([host] { host->emit_to("main", "library://recycle", "stalled"); });
      return;
  }
}

// ------------------------------------------------------------------ commands

namespace {

app::CommandResult library_pong_cmd(const app::Call& c) {
  // Stores the number the page sends back; the probe thread, polling every 100 ms, picks it up
  // from there.
  PROBE_ANSWER = c.arg<uint64_t>("nonce");
  return json(nullptr);
}

app::CommandResult library_on_screen_cmd(const app::Call& c) {
  return json(c.host ? library_on_screen(*c.host) : false);
}

}  // namespace

FC_COMMANDS({{"library_pong", library_pong_cmd, app::kMain}, {"library_on_screen", library_on_screen_cmd, app::kMain}});

}  // namespace fc::library_health
