#pragma once
// The library window's health watch. The monitor asks for a rebuild ("library://recycle"
// "hidden" to the popover page) when the window stayed hidden for a whole period after use;
// the liveness probe asks for one ("stalled") when the page does not answer two 4 s probes
// while its content process is idle. Rebuilds themselves are granted by the popover page.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/host.hpp"

namespace fc::library_health {

using Clock = std::chrono::steady_clock;

extern std::atomic<bool> USED;  // opened for the user since last built hidden
extern std::atomic<uint64_t> PROBE_NONCE;
extern std::atomic<uint64_t> PROBE_ANSWER;
extern std::atomic<bool> PROBE_RUNNING;

// LAST_SEEN: the last time the window was known to be on screen.
void note_seen(Clock::time_point when = Clock::now());
std::optional<Clock::time_point> last_seen();

// The period of "FC_LIBRARY_RECYCLE_SECS": an unsigned decimal (optional leading "+");
// 3600 s when unset, empty, malformed or out of range.
std::chrono::seconds recycle_period(const char* env);
// A quarter of the period, kept within 1 s .. 300 s.
std::chrono::milliseconds check_interval(std::chrono::seconds period);

// One look of the monitor at `now` (main loop): renews LAST_SEEN while the window is on screen
// (or its visibility is unknown), and emits "library://recycle" "hidden" to "main" when it was
// used and has been hidden for at least `period`. True when it emitted.
bool monitor_tick(shell::Host& app, Clock::time_point now, std::chrono::seconds period);

// Starts the monitor thread (once per process).
void start_monitor(shell::Host& app);

// Whether the library window exists and is on screen (main loop).
bool library_on_screen(shell::Host& app);

// CPU time (ns) and resident footprint (bytes) of a process, from /proc.
struct Usage {
  uint64_t cpu_ns = 0;
  uint64_t footprint = 0;
};
std::optional<Usage> process_usage(pid_t pid);
// The library page's content-process footprint in MiB, when its process is known (main loop).
std::optional<uint64_t> footprint_mb(shell::Host& app);

// What a probe without an answer concludes.
enum class Verdict { Unreadable, Busy, Stalled };
// Unreadable without a process id or either CPU sample; else Busy at a CPU share of 0.1 or
// more over `elapsed`, Stalled below.
Verdict judge(std::optional<pid_t> pid, std::optional<uint64_t> cpu_start_ns, std::optional<uint64_t> cpu_now_ns,
              std::chrono::nanoseconds elapsed, double* share = nullptr);

// The liveness probe; runs on its own thread, reaching the host only through the poster.
// `attempt` is the time one script is given to answer (4 s).
void probe(const std::shared_ptr<shell::Host::Poster>& poster, shell::Host* host,
           std::chrono::milliseconds attempt = std::chrono::seconds(4));

}  // namespace fc::library_health
