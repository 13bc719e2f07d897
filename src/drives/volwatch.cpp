#include "drives/volwatch.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "commands/command.hpp"
#include "common/events.hpp"
#include "common/log.hpp"
#include "drives/text.hpp"
#include "platform/inotify_tree.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/rungen.hpp"

namespace fc::volwatch {

void to_json(json& j, const VolumeChanged& v) { j = json{{"mount", fc::utf8_lossy(v.mount)}}; }

namespace {

// Empty parts are dropped, so "/a//b/" and "a/b" both give a, b, and "/" gives nothing.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// `path` lies in `dir` or is it, by whole components; the remainder goes to `rel`.
bool within(const std::string& path, const std::string& dir, std::string& rel) {
  // Comparing whole components keeps "/mnt/ab" out of "/mnt/a", which a plain prefix test would
  // let in.
  auto pc = components(path);
  auto dc = components(dir);
  if (dc.size() > pc.size()) return false;
  if (!std::equal(dc.begin(), dc.end(), pc.begin())) return false;
  // components() loses the leading slash, so absolute and relative paths have to be told apart
  // here.
  if (!path.empty() && !dir.empty() && (path[0] == '/') != (dir[0] == '/')) return false;
  rel.clear();
  for (size_t k = dc.size(); k < pc.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += pc[k];
  }
  return true;
}

}  // namespace

// The deepest mount wins: with "/" and "/mnt/a" watched, "/mnt/a/x" belongs to "/mnt/a", 2
// components against 0. nullopt when no mount holds the path.
std::optional<std::string> mount_of(const std::string& path, const std::vector<std::string>& mounts) {
  std::optional<std::string> best;
  size_t best_len = 0;
  std::string rel;
  for (const auto& m : mounts) {
    if (!within(path, m, rel)) continue;
    size_t len = components(m).size();
    if (!best || len > best_len) {
      best = m;
      best_len = len;
    }
  }
  return best;
}

// One matching component anywhere is enough, so ".Trashes/501/x" is ignored through its first
// part. Components are lower-cased before the comparison, so new entries in the list must be
// written in lower case.
bool ignored_change(const std::string& relative) {
  static const std::array<const char*, 15> kIgnored = {".apdisk",
                                                       ".trashes",
                                                       ".ds_store",
                                                       "thumbs.db",
                                                       ".fseventsd",
                                                       "desktop.ini",
                                                       ".spotlight-v100",
                                                       ".temporaryitems",
                                                       "fennel crag records",
                                                       ".fennelcrag-superseded",
                                                       ".fennelcrag-reorganise",
                                                       ".documentrevisions-v100",
                                                       ".pkinstallsandboxmanager",
                                                       ".com.apple.timemachine.donotpresent",
                                                       ".pkinstallsandboxmanager-systemsoftware"};
  for (const auto& c : components(relative)) {
    std::string t = fc::utf8_lossy(c);
    // macOS keeps extended attributes in "._" files on file systems that can't store them.
    if (t.compare(0, 2, "._") == 0) return true;
    std::string low = drives::unicode_lower(t);
    for (const char* n : kIgnored)
      if (low == n) return true;
  }
  // These suffixes are tested on the end of the whole path, hence on its last component, and with
  // case respected.
  return relative.ends_with(".fcpartial") || relative.ends_with(".unverified");
}

// Only `last` moves on a repeat. `first` keeps the start of the burst, which take_due needs for
// its upper limit.
void PendingChanges::mark(const std::string& mount, Clock::time_point now) {
  auto it = pending_.find(mount);
  if (it != pending_.end()) it->second.last = now;
  else pending_[mount] = Times{now, now};
}

void PendingChanges::note(const std::vector<std::string>& paths, bool rescan, const std::vector<std::string>& mounts,
                          Clock::time_point now) {
  // A rescan that names no path could concern any mount, so all of them are marked.
  if (rescan && paths.empty()) {
    for (const auto& m : mounts) mark(m, now);
    return;
  }
  for (const auto& p : paths) {
    auto m = mount_of(p, mounts);
    if (!m) continue;
    // A rescan says that details were missed, so the ignore list can't be applied to it.
    if (rescan) {
      mark(*m, now);
      continue;
    }
    std::string rel;
    within(p, *m, rel);
    // An empty remainder is the mount's own directory, which has no name to ignore.
    if (rel.empty() || !ignored_change(rel)) mark(*m, now);
  }
}

std::vector<std::string> PendingChanges::take_due(Clock::time_point now, bool copy_running) {
  std::vector<std::string> out;
  // Nothing is dropped during a copy: entries stay pending and come out on a later call.
  if (copy_running) return out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The first test waits for quiet; the second reports a mount that is written to without pause
    // and would otherwise never come due.
    if (now - it->second.last >= kQuiet || now - it->second.first >= kMaxDelay) {
      out.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

// What the watcher hands to the pump.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<platform::FsEvent> queue;
  bool closed = false;

  void send(const platform::FsEvent& e) {
    {
      std::lock_guard lk(mu);
      queue.push_back(e);
    }
    // Notified after the lock is released, so the woken pump doesn't block on it at once.
    cv.notify_one();
  }
};

// `mu` guards both the watcher and the watched set, which have to change together.
struct State {
  std::mutex mu;  // taken before mounts_mu
  std::unique_ptr<platform::InotifyTree> watcher;
  std::set<std::string> watched;
};
State g_state;

// A separate copy with its own lock lets the pump read the mounts while watch_volumes holds the
// state lock.
std::mutex g_mounts_mu;
std::vector<std::string> g_mounts;

// The caller holds g_state.mu; taking g_mounts_mu second keeps the lock order.
void write_mounts_locked() {
  std::lock_guard lk(g_mounts_mu);
  g_mounts.assign(g_state.watched.begin(), g_state.watched.end());
}

void pump(std::shared_ptr<Channel> ch) {
  PendingChanges pending;
  for (;;) {
    // Pending mounts come due by time alone, with no event to wake the thread, so they get their
    // own wait.
    auto wait = pending.empty() ? std::chrono::duration_cast<Clock::duration>(kIdleWake)
                                : std::chrono::duration_cast<Clock::duration>(kPendingWake);
    std::deque<platform::FsEvent> got;
    bool closed = false;
    {
      std::unique_lock lk(ch->mu);
      ch->cv.wait_until(lk, Clock::now() + wait, [&] { return !ch->queue.empty() || ch->closed; });
      // Taking the whole queue at once keeps the lock short, and the watcher can go on sending
      // while the events are handled.
      got.swap(ch->queue);
      closed = ch->closed && got.empty();
    }
    if (closed) break;
    for (const auto& e : got) {
      if (e.kind == platform::FsEvent::Kind::Lost) {
        events::emit("volume://watch-lost", nullptr);
        continue;
      }
      std::vector<std::string> mounts;
      {
        std::lock_guard lk(g_mounts_mu);
        mounts = g_mounts;
      }
      pending.note(e.paths, e.kind == platform::FsEvent::Kind::Rescan, mounts, Clock::now());
    }
    // A non-zero COPY_GEN is taken as a running copy and holds back the reports.
    bool copying = snapshot::COPY_GEN.load(std::memory_order_acquire) != 0;
    for (const auto& m : pending.take_due(Clock::now(), copying))
      events::emit("volume://changed", json(VolumeChanged{m}));
  }
  events::emit("volume://watch-lost", nullptr);
}

// Creates the watcher and the pump; the state lock is held.
Status start_locked() {
  // Shared by the watcher's callback and the detached thread, so the channel lives as long as
  // either of them needs it.
  auto ch = std::make_shared<Channel>();
  auto w = platform::InotifyTree::create([ch](const platform::FsEvent& e) { ch->send(e); });
  // Failing here leaves g_state untouched, so a later request can try again.
  if (!w) return err("Couldn't watch drives for changes: " + w.error());
  g_state.watcher = std::move(*w);
  std::thread(pump, ch).detach();
  return {};
}

}  // namespace

// Makes `paths` the complete watched set, not an addition to it, and returns what is really
// watched, which may be fewer.
Result<std::vector<std::string>> watch_volumes(const std::vector<std::string>& paths) {
  // All paths are checked before anything changes, so one bad path leaves the current watches as
  // they were.
  for (const auto& p : paths)
    if (auto st = pathpolicy::assert_volume_dir(p); !st) return err(st.error());
  std::set<std::string> wanted(paths.begin(), paths.end());
  std::lock_guard lk(g_state.mu);
  if (!g_state.watcher) {
    // With nothing to watch, no watcher or thread is started.
    if (wanted.empty()) return std::vector<std::string>{};
    if (auto st = start_locked(); !st) return err(st.error());
  }
  auto& w = *g_state.watcher;
  for (auto it = g_state.watched.begin(); it != g_state.watched.end();) {
    // A watch that ended on its own (the volume went away) counts as not watched.
    if (!wanted.count(*it) || !w.watching(*it)) {
      // Also done for a watch that ended by itself; if it is still wanted, the loop below sets it
      // up anew.
      w.unwatch(*it);
      it = g_state.watched.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : wanted) {
    if (g_state.watched.count(p)) continue;
    // A path that can't be watched is left out of the result and doesn't fail the call.
    if (w.watch(p, true)) g_state.watched.insert(p);
  }
  write_mounts_locked();
  return std::vector<std::string>(g_state.watched.begin(), g_state.watched.end());
}

// Does nothing for a path that isn't watched. Otherwise it ends that one watch and republishes the
// mounts, so later events under the path no longer count for it.
void release(const std::string& path) {
  std::lock_guard lk(g_state.mu);
  if (!g_state.watcher || !g_state.watched.count(path)) return;
  g_state.watched.erase(path);
  g_state.watcher->unwatch(path);
  write_mounts_locked();
}

namespace {

app::CommandResult watch_volumes_cmd(const app::Call& c) {
  auto paths = c.arg<std::vector<std::string>>("paths");
  auto r = watch_volumes(paths);
  if (!r) return err(r.error());
  json arr = json::array();
  // Paths may hold any bytes, while JSON text must be valid UTF-8.
  for (const auto& p : *r) arr.push_back(fc::utf8_lossy(p));
  return arr;
}

}  // namespace

FC_COMMANDS({{"watch_volumes", watch_volumes_cmd, app::kBackground}});

}  // namespace fc::volwatch
