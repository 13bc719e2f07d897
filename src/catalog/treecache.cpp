// The tree cache commands.
#include "catalog/treecache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands/command.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "snapshots/bulkdir.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::treecache {

namespace {

const char* kInvalidKey = "invalid cache key";

// One lock per cache key: a payload write, the view built from it and the load of its tree
// never interleave. Each key also counts its writes, so that a tree built from a text read
// before a write is not held after it. Never destroyed: a tree being built on a thread of its
// own may finish while the process exits.
struct KeyState {
  std::mutex mu;
  uint64_t writes = 0;    // guarded by mu
  bool building = false;  // guarded by mu: a tree is being built from a first search's text
};
KeyState& key_state(const std::string& lower_key) {
  static std::mutex& mu = *new std::mutex;
  static auto& keys = *new std::map<std::string, std::unique_ptr<KeyState>>;
  std::lock_guard lk(mu);
  auto& m = keys[lower_key];
  if (!m) m = std::make_unique<KeyState>();
  return *m;
}
std::mutex& key_lock(const std::string& lower_key) { return key_state(lower_key).mu; }
// Counts the clearings of the cache (a clear takes no key's lock).
std::atomic<uint64_t> CLEARS{0};

fs::path payload_file(const fs::path& dir, const std::string& k) { return dir / (k + ".json"); }
fs::path view_file(const fs::path& dir, const std::string& k) { return dir / (k + ".view.gz"); }

json bytes_answer(std::vector<uint8_t> bytes) { return json::binary(std::move(bytes)); }
json bytes_answer(std::string_view s) { return json::binary(std::vector<uint8_t>(s.begin(), s.end())); }

// The whole file, read into a buffer of its own size; not fc::read_file, whose std::string
// would cost a second copy of a payload that can be hundreds of megabytes on its way out.
std::optional<std::vector<uint8_t>> read_bytes(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto out = read_descriptor<std::vector<uint8_t>>(fd);
  ::close(fd);
  return out;
}

}  // namespace

Result<fs::path> base_dir() { return localscan::base_dir(); }
fs::path cache_dir(const fs::path& base) { return base / "tree-cache"; }

std::optional<std::string> safe_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return std::nullopt;
  std::string out(key);
  for (auto& ch : out) {
    char c = ch;
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c + 32);
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  }
  return out;
}

std::string held_key(const fs::path& base, const std::string& lower_key) {
  return "tree::" + cache_dir(base).string() + "::" + lower_key;
}

Result<localscan::FullPtr> full_for(const fs::path& base, std::string_view key) {
  auto k = safe_key(key);
  if (!k) return err(kInvalidKey);
  std::lock_guard lk(key_lock(*k));
  return localscan::held_full(held_key(base, *k), cache_dir(base), *k);
}

void prune(const fs::path& dir) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
    uint64_t size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& e : it) {
    if (e.path().extension() != ".json") continue;
    std::error_code e1, e2, e3;
    if (!e.is_regular_file(e1)) continue;
    auto t = e.last_write_time(e2);
    auto s = e.file_size(e3);
    if (e1 || e2 || e3) continue;
    entries.push_back({e.path(), t, s});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  if (entries.empty()) return;
  uint64_t total = entries[0].size;
  size_t keep = 1;
  for (; keep < entries.size(); ++keep) {
    uint64_t s = entries[keep].size;
    total = total > UINT64_MAX - s ? UINT64_MAX : total + s;
    if (keep + 1 > kMaxEntries || total > kMaxBytes) break;
  }
  for (size_t i = keep; i < entries.size(); ++i) {
    fs::remove(entries[i].path, ec);
    fs::path v = entries[i].path;
    v.replace_extension(".view.gz");
    fs::remove(v, ec);
  }
}

namespace {

app::CommandResult tree_cache_has_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  auto k = safe_key(key);
  if (!k) return json(false);
  std::error_code ec;
  return json(fs::is_regular_file(payload_file(cache_dir(*base), *k), ec));
}

app::CommandResult tree_cache_read_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  auto k = safe_key(key);
  if (!k) return bytes_answer(std::vector<uint8_t>{});
  auto bytes = read_bytes(payload_file(cache_dir(*base), *k));
  if (!bytes || !valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    return bytes_answer(std::vector<uint8_t>{});
  return bytes_answer(std::move(*bytes));
}

// Writes a key's payload in place of the old one (whole or not at all) and drops what was
// derived from the old one.
app::CommandResult store_payload(const fs::path& base, const std::string& k, std::string_view payload) {
  fs::path dir = cache_dir(base);
  {
    std::lock_guard lk(key_lock(k));
    FC_TRY(make_private_dir(dir));
    std::error_code ec;
    FC_TRY(write_file_atomic(payload_file(dir, k), payload, {.owner_only = true}));
    key_state(k).writes++;
    fs::remove(view_file(dir, k), ec);
    localscan::forget_full(held_key(base, k));
  }
  prune(dir);
  return json(nullptr);
}

// A string argument taken by reference (it can be hundreds of megabytes); a missing or
// mistyped one answers the argument error through c.arg.
const std::string& big_string_arg(const app::Call& c, const char* name, std::string& taken) {
  if (c.args.is_object()) {
    auto it = c.args.find(name);
    if (it != c.args.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  taken = c.arg<std::string>(name);
  return taken;
}

app::CommandResult tree_cache_write_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  std::string taken;
  const std::string& payload = big_string_arg(c, "payload", taken);
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  auto k = safe_key(key);
  if (!k) return err(kInvalidKey);
  return store_payload(*base, *k, payload);
}

// The payload `before` + tree text + `after`, where the tree text is a gzip object (base64)
// decompressed here. The written bytes are exactly what a page decoding the object as UTF-8
// text would write: a leading byte order mark is dropped and an empty text stands as "null".
// Answers false, writing nothing, for what a page would decode differently or not at all (not
// one whole gzip member, not UTF-8, too large); the caller then writes the text itself.
app::CommandResult tree_cache_write_gzip_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  auto before = c.arg<std::string>("before");
  auto after = c.arg<std::string>("after");
  std::string taken;
  const std::string& gzip_b64 = big_string_arg(c, "gzip", taken);
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  auto k = safe_key(key);
  if (!k) return err(kInvalidKey);
  auto gz = thumbstore::detail::b64_decode(gzip_b64);
  if (!gz || gz->size() < 2 || static_cast<unsigned char>((*gz)[0]) != 0x1f ||
      static_cast<unsigned char>((*gz)[1]) != 0x8b)
    return json(false);
  size_t used = 0;
  auto text = localscan::gunzip_bytes(*gz, kMaxBytes, &used);
  if (!text.ok() || used != gz->size()) return json(false);
  gz.reset();
  std::string_view tree(*text);
  if (tree.substr(0, 3) == "\xEF\xBB\xBF") tree.remove_prefix(3);
  if (!valid_utf8(tree)) return json(false);
  if (tree.empty()) tree = "null";
  std::string payload;
  payload.reserve(before.size() + tree.size() + after.size());
  payload.append(before).append(tree).append(after);
  text->clear();
  text->shrink_to_fit();
  auto done = store_payload(*base, *k, payload);
  if (!done.ok()) return done;
  return json(true);
}

app::CommandResult tree_cache_view_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  auto min_bytes = c.arg<uint64_t>("minBytes");
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  auto k = safe_key(key);
  if (!k) return bytes_answer(std::vector<uint8_t>{});
  fs::path dir = cache_dir(*base);
  struct stat before {};
  if (::stat(payload_file(dir, *k).c_str(), &before) != 0 || static_cast<uint64_t>(before.st_size) < min_bytes)
    return bytes_answer(std::vector<uint8_t>{});
  if (auto gz = read_file(view_file(dir, *k)); gz.ok()) {
    if (auto text = localscan::gunzip_bytes(*gz); text.ok()) return bytes_answer(*text);
  }
  auto full = full_for(*base, *k);
  if (!full.ok()) return err(full.error());
  std::string view = localscan::view_payload(**full);
  {
    std::lock_guard lk(key_lock(*k));
    // A payload rewritten meanwhile gets its own view at the next request, never this one.
    struct stat now {};
    if (::stat(payload_file(dir, *k).c_str(), &now) == 0 && now.st_ino == before.st_ino &&
        now.st_dev == before.st_dev && now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
      (void)localscan::write_gz_bytes(view_file(dir, *k), view);
  }
  return bytes_answer(view);
}

app::CommandResult tree_cache_folder_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  auto path = c.arg<std::string>("path");
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  auto full = full_for(*base, key);
  if (!full.ok()) return err(full.error());
  return bytes_answer(localscan::folded_files(**full, path));
}

// The builds of trees left to threads of their own, counted for the tests' waits.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};
Background& background() {
  static Background& b = *new Background;
  return b;
}

// Builds a key's tree from the text a first search read and holds it, on a thread of its own
// and outside the key's lock (requests meanwhile load the tree as ever), unless the payload
// was written or the cache cleared since the text was read (`writes`, `clears`) or a tree is
// held by then.
void hold_in_background(std::string held, std::string k, std::shared_ptr<const localscan::StoredText> text,
                        uint64_t writes, uint64_t clears) {
  Background& bg = background();
  {
    std::lock_guard lk(bg.mu);
    ++bg.running;
  }
  auto done = [&bg] {
    std::lock_guard lk(bg.mu);
    --bg.running;
    bg.cv.notify_all();
  };
  try {
    std::thread([held = std::move(held), k, text = std::move(text), writes, clears, done]() mutable {
      auto tree = text->tree();
      text.reset();
      {
        KeyState& ks = key_state(k);
        std::lock_guard lk(ks.mu);
        if (tree.ok() && ks.writes == writes && CLEARS == clears && !localscan::is_held(held))
          localscan::hold_full(held, *tree);
        ks.building = false;
      }
      tree = err("");  // the tree not held is freed before the count drops
      done();
    }).detach();
  } catch (const std::system_error&) {
    KeyState& ks = key_state(k);
    {
      std::lock_guard lk(ks.mu);
      ks.building = false;
    }
    done();  // the next request reads the tree
  }
}

app::CommandResult tree_cache_search_cmd(const app::Call& c) {
  auto key = c.arg<std::string>("key");
  auto query = c.arg<std::string>("query");
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  // The first search of a large payload is answered from its text, then the tree is built.
  if (auto k = safe_key(key)) {
    const std::string held = held_key(*base, *k);
    KeyState& ks = key_state(*k);
    std::unique_lock lk(ks.mu);
    if (!localscan::is_held(held)) {
      const uint64_t writes = ks.writes, clears = CLEARS;
      if (auto text = localscan::StoredText::map(payload_file(cache_dir(*base), *k))) {
        if (auto fast = text->search(query, 2000)) {
          // One build at a time: searches meanwhile are answered from the text as this one.
          const bool build = !ks.building;
          ks.building = true;
          lk.unlock();
          if (build) hold_in_background(held, *k, std::move(text), writes, clears);
          return bytes_answer(*fast);
        }
      }
    }
  }
  auto full = full_for(*base, key);
  if (!full.ok()) return err(full.error());
  return bytes_answer(localscan::search(**full, query, 2000));
}

app::CommandResult tree_cache_clear_cmd(const app::Call&) {
  auto base = base_dir();
  if (!base.ok()) return err(base.error());
  fs::path dir = cache_dir(*base);
  // Nothing of the cleared cache stays answerable from memory either.
  const std::string held_prefix = "tree::" + dir.string() + "::";
  CLEARS++;
  localscan::forget_full_prefix(held_prefix);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return json(nullptr);
  std::vector<fs::path> doomed;
  for (const auto& e : it) {
    auto ext = e.path().extension();
    if (ext == ".json" || ext == ".gz") doomed.push_back(e.path());
  }
  for (const auto& p : doomed) {
    std::error_code e2;
    if (!fs::is_directory(fs::symlink_status(p, e2))) fs::remove(p, e2);
  }
  localscan::forget_full_prefix(held_prefix);  // a load that raced the deletions
  return json(nullptr);
}

}  // namespace

namespace detail {
void wait_background_holds() {
  Background& bg = background();
  std::unique_lock lk(bg.mu);
  bg.cv.wait(lk, [&] { return bg.running == 0; });
}
}  // namespace detail

FC_COMMANDS({{"tree_cache_has", tree_cache_has_cmd, app::kBackground},
             {"tree_cache_read", tree_cache_read_cmd, app::kBackground},
             {"tree_cache_write", tree_cache_write_cmd, app::kBackground},
             {"tree_cache_write_gzip", tree_cache_write_gzip_cmd, app::kBackground},
             {"tree_cache_view", tree_cache_view_cmd, app::kBackground},
             {"tree_cache_folder", tree_cache_folder_cmd, app::kBackground},
             {"tree_cache_search", tree_cache_search_cmd, app::kBackground},
             {"tree_cache_clear", tree_cache_clear_cmd, app::kBackground}});

}  // namespace fc::treecache
