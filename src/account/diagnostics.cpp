// Panic capture. Everything a signal handler reaches is async-signal-safe: fixed buffers on
// the handler's stack, paths prepared by init, and only open, write, read, lseek, fsync,
// rename, unlink, close, clock_gettime, prctl, sigaction and raise. backtrace() is warmed up
// once in init so that it does not load its unwinder inside a handler.
#include "account/diagnostics.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace fc::diagnostics {

namespace fs = std::filesystem;

namespace {

std::once_flag g_once;
std::optional<fs::path> g_dir;
std::atomic<bool> g_dir_ready{false};

// Copies of the paths for the handlers (no allocation there).
char g_dir_c[2048];
char g_log_c[2112];
char g_comm[17];
long g_utc_offset = 0;  // seconds east of UTC at init, for the log line's local time
struct sigaction g_old[NSIG];
std::terminate_handler g_old_terminate = nullptr;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackBytes = 256 * 1024;

// Set on a thread that has already left its marker: the abort that ends it only chains.
__attribute__((tls_model("initial-exec"))) thread_local bool t_reported = false;

// ---- a fixed-size text buffer that never allocates ----
struct Buf {
  char* p;
  size_t cap;
  size_t len = 0;
  Buf(char* storage, size_t n) : p(storage), cap(n) {}
  void put(char c) {
    if (len < cap) p[len++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put_u64(uint64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(tmp[--n]);
  }
  void put_2(unsigned v) {
    put(static_cast<char>('0' + v / 10 % 10));
    put(static_cast<char>('0' + v % 10));
  }
  // A JSON string: quotes, escapes, and U+FFFD for each byte that starts no valid sequence.
  void put_json(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    put('"');
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
        ++i;
      } else if (c == '\n') {
        put("\\n");
        ++i;
      } else if (c == '\r') {
        put("\\r");
        ++i;
      } else if (c == '\t') {
        put("\\t");
        ++i;
      } else if (c < 0x20) {
        put("\\u00");
        put(hex[c >> 4]);
        put(hex[c & 15]);
        ++i;
      } else if (c < 0x80) {
        put(static_cast<char>(c));
        ++i;
      } else {
        char32_t cp;
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
          put("\xEF\xBF\xBD");
          ++i;
        } else {
          put(s.substr(i, n));
          i += n;
        }
      }
    }
    put('"');
  }
  std::string_view view() const { return {p, len}; }
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The first `lines` lines of a text ("\n" and "\r\n" line ends), joined with "\n".
std::string_view first_lines(std::string_view text, size_t lines, char* out, size_t cap) {
  Buf b(out, cap);
  size_t taken = 0;
  while (!text.empty() && taken < lines) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (taken) b.put('\n');
    b.put(line);
    ++taken;
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return b.view();
}

void put_marker(Buf& b, uint64_t at, std::string_view backtrace, std::string_view location, std::string_view message,
                std::string_view thread) {
  char lines[48 * 1024];
  b.put("{\"at\":");
  b.put_u64(at);
  b.put(",\"backtrace\":");
  b.put_json(first_lines(backtrace, kMarkerBacktraceLines, lines, sizeof(lines)));
  b.put(",\"location\":");
  b.put_json(location);
  b.put(",\"message\":");
  b.put_json(message);
  b.put(",\"thread\":");
  b.put_json(thread);
  b.put('}');
}

// The calling thread's name: "main" for the main thread, "unnamed" for a thread that never
// set one (it still carries the program's name).
std::string_view thread_name(char* out17) {
  std::memset(out17, 0, 17);
  if (::prctl(PR_GET_NAME, out17) != 0) out17[0] = 0;
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (tid == ::getpid()) return "main";
  if (out17[0] == 0 || std::strcmp(out17, g_comm) == 0) return "unnamed";
  return std::string_view(out17);
}

// The backtrace of the calling thread as text, one frame a line, through a memory file so
// that no allocation is needed.
std::string_view capture_backtrace(char* out, size_t cap) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "fc-backtrace", MFD_CLOEXEC));
  if (fd < 0 || n <= 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  ::backtrace_symbols_fd(frames, n, fd);
  ::lseek(fd, 0, SEEK_SET);
  size_t len = 0;
  while (len < cap) {
    ssize_t r = ::read(fd, out + len, cap - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += static_cast<size_t>(r);
  }
  ::close(fd);
  return {out, len};
}

// Writes the marker under a temporary name of this thread, then renames it into place.
void write_marker(uint64_t at, std::string_view backtrace, std::string_view location, std::string_view message,
                  std::string_view thread) {
  if (!g_dir_ready.load()) return;
  char tmp[2200];
  Buf t(tmp, sizeof(tmp) - 1);
  t.put(g_dir_c);
  t.put("/.last-panic.");
  t.put_u64(static_cast<uint64_t>(::syscall(SYS_gettid)));
  t.put(".tmp");
  tmp[t.len] = 0;
  char dst[2200];
  Buf d(dst, sizeof(dst) - 1);
  d.put(g_dir_c);
  d.put('/');
  d.put(kPanicMarker);
  dst[d.len] = 0;
  char body[64 * 1024];
  Buf b(body, sizeof(body));
  put_marker(b, at, backtrace, location, message, thread);
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, b.view());
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp, dst) != 0) ::unlink(tmp);
}

// The log record written straight into the log file (inside a signal handler).
void append_log_record_raw(std::string_view thread, std::string_view location, std::string_view message,
                           std::string_view backtrace) {
  if (!g_dir_ready.load()) return;
  int fd = ::open(g_log_c, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long t = static_cast<long long>(ts.tv_sec) + g_utc_offset;
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long dd = doy - (153 * mp + 2) / 5 + 1;
  long long mm = mp < 10 ? mp + 3 : mp - 9;
  if (mm <= 2) ++y;
  char line[80 * 1024];
  Buf b(line, sizeof(line));
  b.put('[');
  b.put_u64(static_cast<uint64_t>(y));
  b.put('-');
  b.put_2(static_cast<unsigned>(mm));
  b.put('-');
  b.put_2(static_cast<unsigned>(dd));
  b.put("][");
  b.put_2(static_cast<unsigned>(secs / 3600));
  b.put(':');
  b.put_2(static_cast<unsigned>(secs / 60 % 60));
  b.put(':');
  b.put_2(static_cast<unsigned>(secs % 60));
  b.put("][");
  b.put(kTarget);
  b.put("][ERROR] PANIC on thread '");
  b.put(thread);
  b.put("' at ");
  b.put(location);
  b.put(": ");
  b.put(message);
  b.put('\n');
  b.put(backtrace);
  if (b.len && b.p[b.len - 1] != '\n') b.put('\n');
  write_all(fd, b.view());
  ::close(fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_signal(int sig, siginfo_t*, void*) {
  int saved = errno;
  if (!t_reported) {
    t_reported = true;
    char msgbuf[64];
    Buf m(msgbuf, sizeof(msgbuf));
    m.put("signal ");
    m.put_u64(static_cast<uint64_t>(sig));
    m.put(" (");
    m.put(signal_name(sig));
    m.put(')');
    char name[17];
    std::string_view thread = thread_name(name);
    char bt[32 * 1024];
    std::string_view trace = capture_backtrace(bt, sizeof(bt));
    write_marker(now_ms(), trace, "<unknown>:0", m.view(), thread);
    append_log_record_raw(thread, "<unknown>:0", m.view(), trace);
  }
  // Hand over to what was there before and let the signal take its course.
  ::sigaction(sig, &g_old[sig], nullptr);
  errno = saved;
  ::raise(sig);
}

// Writes the marker, then the log record (through the logger), and marks the thread as
// reported. The marker comes first so that a logger that cannot take the record (a panic
// inside it) still leaves the trace the next start offers.
void report_panic(std::string_view message, std::string_view location) {
  t_reported = true;
  char name[17];
  std::string thread(thread_name(name));
  static thread_local char bt[32 * 1024];
  std::string trace(capture_backtrace(bt, sizeof(bt)));
  write_marker(now_ms(), trace, location, message, thread);
  std::string record =
      "PANIC on thread '" + thread + "' at " + std::string(location) + ": " + std::string(message) + "\n" + trace;
  if (!record.empty() && record.back() == '\n') record.pop_back();
  log::error(kTarget, record);
}

void on_terminate() {
  if (!t_reported) {
    std::string message = "panic";
    if (std::exception_ptr ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& s) {
        message = s;
      } catch (const char* s) {
        message = s ? s : "panic";
      } catch (...) {
      }
    }
    report_panic(message, "<unknown>:0");
  }
  if (g_old_terminate) g_old_terminate();
  std::abort();
}

void install_handlers() {
  // Warm up the unwinder outside any handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  std::memset(g_comm, 0, sizeof(g_comm));
  (void)::prctl(PR_GET_NAME, g_comm);
  time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local)) g_utc_offset = local.tm_gmtoff;

  static char* alt = static_cast<char*>(std::malloc(kAltStackBytes));
  if (alt) {
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltStackBytes;
    (void)::sigaltstack(&ss, nullptr);
  }
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, &g_old[sig]);
  }
  g_old_terminate = std::set_terminate(on_terminate);
}

}  // namespace

void init(const fs::path& dir) {
  std::call_once(g_once, [&] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    g_dir = dir;
    std::string d = dir.string();
    if (d.size() < sizeof(g_dir_c)) {
      std::memcpy(g_dir_c, d.c_str(), d.size() + 1);
      std::string lf = d + "/" + log::kFileName;
      std::memcpy(g_log_c, lf.c_str(), lf.size() + 1);
      g_dir_ready.store(true);
    }
    install_handlers();
  });
}

std::optional<fs::path> log_dir() { return g_dir; }

void dismiss_panic_marker() {
  auto dir = log_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / kPanicMarker, ec);
  // A marker cut short by the end of its process stays under its temporary name.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(".last-panic.", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

uint64_t mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::string marker_json(uint64_t at_ms, std::string_view backtrace, std::string_view location, std::string_view message,
                        std::string_view thread) {
  std::string out(backtrace.size() * 6 + location.size() * 6 + message.size() * 6 + thread.size() * 6 + 128, '\0');
  Buf b(out.data(), out.size());
  put_marker(b, at_ms, backtrace, location, message, thread);
  out.resize(b.len);
  return out;
}

}  // namespace fc::diagnostics

namespace fc {

void fc_panic(std::string_view message, const char* file, unsigned line) {
  std::string location = std::string(file) + ":" + std::to_string(line);
  diagnostics::report_panic(message, location);
  // What a panic prints by default, then the end of the process.
  char name[17];
  std::string thread(diagnostics::thread_name(name));
  std::string text = "thread '" + thread + "' panicked at " + location + ":\n" + std::string(message) + "\n";
  diagnostics::write_all(2, text);
  std::abort();
}

}  // namespace fc
