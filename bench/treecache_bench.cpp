// bench_treecache gen <file> <nodes>   writes a scan payload of about <nodes> nodes
// bench_treecache ours <file>          times the tree cache commands on that payload
// bench_treecache read <file> [rounds]  times reading and holding the stored tree of that
//                                       payload (the reader alone), best and median of rounds
//
// The commands run through the real dispatcher in this process, as the pages call them, with
// the app data folder in a temporary folder. Each line printed is "<label> <seconds>".
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "catalog/localscan.hpp"
#include "catalog/treecache.hpp"
#include "common/atomic_file.hpp"

namespace fs = std::filesystem;
using fc::json;

namespace {

// Seconds on the steady clock, whose zero point is arbitrary: only the difference of two readings
// means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Turns the dispatcher's callback into a blocking call. The callback holds the promise by
// reference, which works because this function waits in f.get() until the result is set. An
// unknown or failing command ends the process with status 1, so a timing is printed only for a
// command that succeeded.
fc::app::CommandResult call(const std::string& cmd, json args) {
  fc::app::Call c;
  c.command = cmd;
  c.args = std::move(args);
  c.window = "main";
  std::promise<fc::app::CommandResult> p;
  auto f = p.get_future();
  if (!fc::app::dispatch(std::move(c), [&](fc::app::CommandResult r) { p.set_value(std::move(r)); })) {
    std::fprintf(stderr, "no command %s\n", cmd.c_str());
    std::exit(1);
  }
  auto r = f.get();
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), r.error().c_str());
    std::exit(1);
  }
  return r;
}

// An answer that is not binary counts as 0 bytes.
size_t answer_size(const fc::app::CommandResult& r) {
  return r.value().is_binary() ? r.value().get_binary().size() : 0;
}

// Builds the JSON text by hand, counting the root as node 1. All three loops stop at the node
// limit but still write their closing brackets, so a payload cut short in the middle of a card
// stays well formed.
int gen(const char* out, long nodes) {
  // Days of 25 camera cards, each of 40 clips, every fourth card of 400 (which the view folds).
  std::string s;
  // Room for 140 bytes per node, so that appending seldom has to move a large string.
  s.reserve(static_cast<size_t>(nodes) * 140);
  s += R"({"tree":{"name":"DRIVE","kind":"directory","children":[)";
  long made = 1, files = 0;
  uint64_t bytes = 0, seed = 42;
  // An xorshift generator with a fixed seed, so repeated runs of one build write the same payload.
  // The state must not start at 0, because shifts and xors would keep it there.
  auto rnd = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  bool first_day = true;
  for (int day = 0; made < nodes; ++day) {
    if (!first_day) s += ',';
    first_day = false;
    s += R"({"name":"Day)" + std::to_string(day) + R"(","kind":"directory","children":[)";
    ++made;
    for (int card = 0; card < 25 && made < nodes; ++card) {
      if (card) s += ',';
      char cn[32];
      std::snprintf(cn, sizeof cn, "A%03dR%d", card, day);
      s += R"({"name":")" + std::string(cn) + R"(","kind":"directory","children":[)";
      ++made;
      // Cards 3, 7, 11, 15, 19 and 23 are the large ones. A full day is 6 * 400 + 19 * 40 = 3160
      // clips, or 3186 nodes with its 25 cards and itself.
      const int clips = card % 4 == 3 ? 400 : 40;
      for (int f = 0; f < clips && made < nodes; ++f) {
        if (f) s += ',';
        uint64_t size = rnd() % 4000000000ull;
        char buf[256];
        std::snprintf(
            buf, sizeof buf,
            R"({"name":"%sC%03d_%06lu.MOV","kind":"file","size":%lu,"lastModified":%lu,"checksum":"%016lx","algo":"xxhash64"})",
            cn, f, static_cast<unsigned long>(made), static_cast<unsigned long>(size),
            static_cast<unsigned long>(1700000000000ull + rnd() % 100000000000ull), static_cast<unsigned long>(rnd()));
        s += buf;
        ++made, ++files;
        bytes += size;
      }
      s += "]}";
    }
    s += "]}";
  }
  // The totals come after the tree because they are known only once the loops have ended.
  s += "]},\"fileCount\":" + std::to_string(files) + ",\"totalBytes\":" + std::to_string(bytes) +
       ",\"scannedAt\":\"2026-01-01T00:00:00.000Z\",\"queued\":false}";
  auto st = fc::write_file_atomic(out, s, {.create_parents = false, .sync = false});
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  std::printf("nodes %ld\nfiles %ld\njson_bytes %zu\n", made, files, s.size());
  return 0;
}

int ours(const char* in) {
  char tmpl[] = "/tmp/fc-bench-treecache-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl must be a writable array and holds the
  // folder's path from here on. The variable has to be set before the first command runs.
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("XDG_DATA_HOME", tmpl, 1);
  const std::string key = "bench-1";
  {
    auto text = fc::read_file(in);
    if (!text.ok()) return 1;
    // The clock starts after the payload is in memory, so reading the input file is left out of
    // the time.
    double t0 = now();
    json args = json::object();
    args["key"] = key;
    args["payload"] = std::move(*text);
    (void)call("tree_cache_write", std::move(args));
    std::printf("tree_cache_write %.3f\n", now() - t0);
  }
  {
    double t0 = now();
    auto r = call("tree_cache_read", json{{"key", key}});
    std::printf("tree_cache_read %.3f\n", now() - t0);
    std::printf("read_bytes %zu\n", answer_size(r));
  }
  {
    double t0 = now();
    (void)call("tree_cache_search", json{{"key", key}, {"query", "c017"}});
    std::printf("tree_cache_search_first %.3f\n", now() - t0);  // reads and holds the tree
  }
  // The slowest of the five searches is reported, with the tree already held by the first search
  // above.
  double worst = 0;
  for (const char* q : {"c017", "a003 mov", "day7 a012r7c039", "zzz-no-match", "mov"}) {
    double t0 = now();
    (void)call("tree_cache_search", json{{"key", key}, {"query", q}});
    worst = std::max(worst, now() - t0);
  }
  std::printf("tree_cache_search_held %.3f\n", worst);
  if (auto t = fc::treecache::full_for(*fc::treecache::base_dir(), key); t.ok())
    std::printf("held_tree_bytes %zu\n", (*t)->memory_bytes());
  {
    double t0 = now();
    auto r = call("tree_cache_view", json{{"key", key}, {"minBytes", 0}});
    std::printf("tree_cache_view_build %.3f\n", now() - t0);
    std::printf("view_bytes %zu\n", answer_size(r));
  }
  fs::remove_all(tmpl);
  fc::app::wait_background_idle();
  return 0;
}

int read_only(const char* in, int rounds) {
  std::vector<double> secs;
  size_t nodes = 0;
  for (int i = 0; i < rounds; ++i) {
    double t0 = now();
    auto r = fc::localscan::parse_stored_file(in);
    // Taken before the round's tree is destroyed, so freeing it is not part of the measurement.
    double t = now() - t0;
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    nodes = (*r)->size();
    secs.push_back(t);
  }
  // Sorting puts the best time first and the median at size / 2: index 2 of 5 rounds, and the
  // upper of the two middle times when the number is even.
  std::sort(secs.begin(), secs.end());
  std::error_code ec;
  double mb = static_cast<double>(fs::file_size(in, ec)) / 1e6;
  std::printf("nodes %zu\nread_best %.3f\nread_median %.3f\nread_mb_per_s %.0f\n", nodes, secs.front(),
              secs[secs.size() / 2], mb / secs[secs.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): an escaping exception is a fault and ends it
  // atol reads text without digits as 0, which gives a payload holding the root alone.
  if (argc == 4 && std::string(argv[1]) == "gen") return gen(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "ours") return ours(argv[2]);
  // At least one round is run, since read_only takes the first and the middle of its list of
  // times.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "read")
    return read_only(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 5);
  std::fprintf(stderr, "usage: bench_treecache gen <file> <nodes> | ours <file> | read <file> [rounds]\n");
  return 2;
}
