#pragma once
// A temporary world for backup tests: a volumes root with a source drive "Src" and a backup
// drive "Backup", a home folder, and helpers to write sources and run copies.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backupcopy.hpp"
#include "common/hash.hpp"
#include "snapshots/rungen.hpp"
#include "support/tempdir.hpp"

namespace fc::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

inline void set_mtime_ago(const std::filesystem::path& p, int seconds) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// A folder under `base` (default: the system's temporary folder) removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& base = "") {
    std::string b = base;
    if (b.empty()) b = std::filesystem::temp_directory_path().string();
    std::string tmpl = b + "/fc-backup-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Memory-backed when /dev/shm is there, so that the many fault runs cost no disk flushes.
inline std::string fast_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
}

class BackupWorld {
 public:
  explicit BackupWorld(const std::string& base = "")
      : dir_(base),
        vols_((dir_.path() / "Volumes").string()),
        env_v_("FC_VOLUMES_ROOT", vols_),
        env_h_("HOME", (dir_.path() / "home").string()) {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(src());
    std::filesystem::create_directories(dst());
  }
  std::string vols() const { return vols_; }
  std::string src() const { return vols_ + "/Src"; }
  std::string dst() const { return vols_ + "/Backup"; }
  std::string home() const { return (dir_.path() / "home").string(); }
  const std::filesystem::path& top() const { return dir_.path(); }

  // Writes a source file and answers the item that copies it to the same rel on the backup.
  backupcopy::CopyItem source(const std::string& rel, const std::string& bytes, bool with_checksum = false) {
    write_file(src() + "/" + rel, bytes);
    backupcopy::CopyItem it;
    it.source = src() + "/" + rel;
    it.dest = dst() + "/" + rel;
    it.rel = rel;
    it.size = bytes.size();
    if (with_checksum) it.checksum = hex16(xxh64(bytes));
    return it;
  }
  // Puts an older backup file at rel and makes `it` a replacement of it.
  void older_backup(backupcopy::CopyItem& it, const std::string& old_bytes) {
    write_file(it.dest, old_bytes);
    set_mtime_ago(it.dest, 3600);
    it.replace_existing = true;
    it.superseded_to = dst() + "/.fennelcrag-superseded/" + it.rel;
  }

  // Runs a copy the way the command does, without events.
  ojson copy(const std::vector<backupcopy::CopyItem>& items, uint32_t workers = 1, bool read_back = true) {
    uint64_t gen = snapshot::next_gen();
    snapshot::MY_GEN = gen;
    auto r = backupcopy::copy_inner(false, items, dst(), workers, read_back, gen);
    snapshot::MY_GEN = 0;
    if (!r.ok()) return ojson{{"error", r.error()}};
    return *r;
  }

 private:
  ScratchDir dir_;
  std::string vols_;
  ScopedEnv env_v_, env_h_;
};

// The entries of a report list whose rel is `rel`.
inline const ojson* find_rel(const ojson& list, const std::string& rel) {
  for (const auto& e : list)
    if (e.at("rel") == rel) return &e;
  return nullptr;
}

// Every unfinished copy left below a folder.
inline std::vector<std::string> partials_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (n.size() > 10 && n.compare(n.size() - 10, 10, ".fcpartial") == 0) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace fc::test
