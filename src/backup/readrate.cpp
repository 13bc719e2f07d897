/*
 * Measures how fast a drive reads by timing an uncached read of one large file. The command tries
 * the caller's hinted file first and, if that gives no sample, walks the folder breadth-first for
 * the largest file it meets and reads that one. Too little data or a read error gives no sample,
 * which the command returns as null. The system is kept awake through a power assertion for the
 * length of the command.
 */
#include "backup/readrate.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>

#include "commands/command.hpp"
#include "power/power.hpp"
#include "backup/backupcopy.hpp"
#include "platform/landing_fs.hpp"
#include "pathpolicy/path_policy.hpp"
#include "snapshots/snapshot.hpp"
#include "snapshots/rungen.hpp"

namespace fc::readrate {
namespace fs = std::filesystem;

namespace {
constexpr size_t kChunk = 4194304;
constexpr uint64_t kMaxBytes = 268435456;
// Used twice: as the smallest file worth choosing and as the fewest bytes that make a valid sample
// (8 MiB).
constexpr uint64_t kMinBytes = 8388608;
// A file of 512 MiB is twice what one sample reads, so looking for a larger one gains nothing.
constexpr uint64_t kStopAt = 536870912;
constexpr int kMaxFolders = 400;
}  // namespace

void to_json(json& j, const ReadSample& s) {
  j = json::object();
  j["bytes"] = s.bytes;
  j["millis"] = s.millis;
  j["bytes_per_sec"] = s.bytes_per_sec;
  j["file"] = s.file;
}

std::optional<ReadSample> sample_file(const std::string& folder, const std::string& file) {
  auto& lfs = platform::landing_fs();
  platform::ReadBackFile f;
  if (lfs.open_read_back(file, f) != 0) return std::nullopt;
  // Closes the file on each return below, the early ones included.
  struct Closer {
    platform::LandingFs& fs;
    platform::ReadBackFile& f;
    ~Closer() { fs.close(f.fd); }
  } closer{lfs, f};
  platform::AlignedBuffer buf;
  buf.grow(kChunk);
  uint64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The time limit is tested between chunks, so a slow read in progress is finished and counted
  // rather than cut off at two seconds.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
    size_t got = 0;
    if (lfs.read_back(f, buf.data(), kChunk, got) != 0) return std::nullopt;
    if (got == 0) break;
    total += got;
    if (total >= kMaxBytes) break;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  if (total < kMinBytes || ns <= 0) return std::nullopt;
  ReadSample s;
  s.bytes = total;
  s.millis = static_cast<uint64_t>(ns / 1000000);
  // Computed from nanoseconds, not from the rounded millis: 268435456 bytes in 500000000 ns give
  // 536870912 bytes per second.
  s.bytes_per_sec = static_cast<uint64_t>(static_cast<double>(total) / (static_cast<double>(ns) / 1e9));
  if (backupcopy::starts_with_path(file, folder)) {
    std::string rel = fs::path(file).lexically_relative(folder).string();
    // The relative path is "." when the sampled folder is the file itself.
    s.file = rel == "." ? "" : rel;
  }
  return s;
}

std::optional<ReadSample> sample_at(const std::string& folder) {
  std::deque<std::string> queue{folder};
  int taken = 0;
  std::optional<std::string> best;
  uint64_t best_size = 0;
  while (!queue.empty() && taken < kMaxFolders) {
    std::string dir = queue.front();
    queue.pop_front();
    // Counted before opening, so unreadable folders use up the limit of 400 too.
    ++taken;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    bool done = false;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Skips hidden entries, and with them "." and "..", which would make the walk go round in
      // circles.
      if (name.empty() || name[0] == '.') continue;
      std::string p = (fs::path(dir) / name).string();
      struct stat st {};
      // lstat keeps links out of the queue, so a linked folder can't lead to another drive or a
      // loop.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        queue.push_back(p);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      uint64_t size = static_cast<uint64_t>(st.st_size);
      if (size < kMinBytes || snapshot::is_dataless(p)) continue;
      // Only a strictly larger file replaces the choice; among equals the first one met stays.
      if (!best || size > best_size) {
        best = p;
        best_size = size;
        if (size >= kStopAt) {
          done = true;
          break;
        }
      }
    }
    ::closedir(d);
    if (done) break;
  }
  if (!best) return std::nullopt;
  return sample_file(folder, *best);
}

namespace {

app::CommandResult sample_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  auto hint = c.arg<std::optional<std::string>>("hint");
  // The folder is normally a drive's mount point, which the file-path check alone refuses
  // (its parent is the volumes folder); an existing folder on a mounted volume is accepted.
  if (auto s = pathpolicy::assert_allowed(path, false); !s.ok() && !pathpolicy::assert_volume_dir(path).ok())
    return err(s.error());
  if (hint) FC_TRY(pathpolicy::assert_allowed(*hint, false));
  snapshot::MY_GEN = 0;
  power::power_assert_begin();
  struct End {
    ~End() { power::power_assert_end(); }
  } end;
  std::optional<ReadSample> s;
  if (hint && backupcopy::starts_with_path(*hint, path)) {
    struct stat st {};
    if (::lstat(hint->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kMinBytes &&
        !snapshot::is_dataless(*hint)) {
      s = sample_file(path, *hint);
    }
  }
  // Also reached when the hinted file was suitable but its read failed or gave too little.
  if (!s) s = sample_at(path);
  if (!s) return json(nullptr);
  return json(*s);
}

}  // namespace

FC_COMMANDS({{"sample_read_rate", sample_cmd, app::kBackground}});

}  // namespace fc::readrate
