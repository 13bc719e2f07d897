#include "snapshots/queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "commands/command.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"

namespace fc::queue {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "index.json";

std::optional<std::string> opt_string(const json& j, const char* key, bool* bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_row_file_name(const std::string& name) {
  constexpr std::string_view ext = ".json";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  if (name == kIndex) return false;
  for (size_t i = 0; i + ext.size() < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

std::string string_field(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A row file: a header line {"fcQueueRow":1,"id":...,"uid":...} naming the row's id and owner,
// then the row text exactly as pushed. Files of older versions hold the row text alone.
constexpr std::string_view kHeaderStart = "{\"fcQueueRow\":1,";

std::string row_file_text(const std::string& id, const std::optional<std::string>& uid, std::string_view row) {
  ojson h = ojson::object();
  h["fcQueueRow"] = 1;
  h["id"] = id;
  h["uid"] = opt(uid);
  std::string out = h.dump(-1, ' ', false, json::error_handler_t::replace);
  out.push_back('\n');
  out.append(row);
  return out;
}

struct RowFile {
  std::optional<std::string> id;  // none for a file without a header
  std::optional<std::string> uid;
  std::string row;
};

RowFile parse_row_file(std::string text) {
  RowFile f;
  if (text.compare(0, kHeaderStart.size(), kHeaderStart) == 0) {
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      auto h = parse_json(std::string_view(text).substr(0, nl));
      if (h && h->is_object() && h->contains("id") && (*h)["id"].is_string()) {
        f.id = (*h)["id"].get<std::string>();
        if (h->contains("uid") && (*h)["uid"].is_string()) f.uid = (*h)["uid"].get<std::string>();
        f.row = text.substr(nl + 1);
        return f;
      }
    }
  }
  f.row = std::move(text);
  return f;
}

// Entries for the row files in `dir`, oldest file first: the queue as far as the rows
// themselves can tell it (ids and owners from the row files' headers). Attempt counts and
// errors are not known any more and start afresh.
std::vector<QueuedMeta> rebuild_from_rows(const fs::path& dir) {
  struct Found {
    int64_t mtime_ns;
    std::string name;
    QueuedMeta meta;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_row_file_name(name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    QueuedMeta m;
    m.id = name.substr(0, name.size() - 5);
    if (auto text = read_file(it->path()); text.ok()) {
      RowFile f = parse_row_file(std::move(*text));
      if (auto row = parse_json(f.row); row && row->is_object()) {
        m.drive_id = string_field(*row, "drive_id");
        m.scanned_at = string_field(*row, "scanned_at");
        auto by = row->find("scanned_by");
        if (by != row->end() && by->is_string() && !by->get<std::string>().empty()) m.uid = by->get<std::string>();
      }
      if (f.id) {
        m.id = *f.id;
        m.uid = f.uid;
      }
    }
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    found.push_back({ns, name, std::move(m)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
  });
  std::vector<QueuedMeta> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.meta));
  return out;
}

std::optional<std::vector<QueuedMeta>> parse_index(std::string_view text) {
  auto j = parse_ojson_strict(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<QueuedMeta> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    auto m = meta_from_json(e);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

fs::path row_path(const fs::path& dir, const std::string& id) { return dir / (safe_id(id) + ".json"); }

// The id whose row file would take the index's own name cannot be queued.
bool names_the_index(const std::string& id) { return safe_id(id) + ".json" == kIndex; }

}  // namespace

void to_json(json& j, const QueuedMeta& m) {
  j = json::object();
  j["id"] = m.id;
  j["driveId"] = m.drive_id;
  j["scannedAt"] = m.scanned_at;
  j["attempts"] = m.attempts;
  j["blocked"] = m.blocked;
  j["lastError"] = opt(m.last_error);
  j["uid"] = opt(m.uid);
}

std::optional<QueuedMeta> meta_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  QueuedMeta m;
  for (auto [key, field] : {std::pair{"id", &m.id}, {"driveId", &m.drive_id}, {"scannedAt", &m.scanned_at}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = j.find("attempts"); it != j.end()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    m.attempts = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (auto it = j.find("blocked"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.blocked = it->get<bool>();
  }
  bool bad = false;
  m.last_error = opt_string(j, "lastError", &bad);
  m.uid = opt_string(j, "uid", &bad);
  if (bad) return std::nullopt;
  return m;
}

std::string safe_id(const std::string& id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character already has its "_"
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "row" : out;
}

Result<fs::path> queue_dir() {
  auto base = dirs::app_data_dir();
  if (!base) return err("Couldn't find the app data folder: neither XDG_DATA_HOME nor HOME is set.");
  return *base / "snapshot-queue";
}

std::vector<QueuedMeta> read_index(const fs::path& dir) {
  auto text = read_file(dir / kIndex);
  if (text.ok())
    if (auto entries = parse_index(*text)) return std::move(*entries);
  auto rebuilt = rebuild_from_rows(dir);
  if (!rebuilt.empty())
    log::warn("desktop_lib::queue", "[queue] the index could not be read; listing " + std::to_string(rebuilt.size()) +
                                        " queued row(s) from their row files");
  return rebuilt;
}

Status write_index(const fs::path& dir, const std::vector<QueuedMeta>& entries) {
  json arr = json::array();
  for (const auto& m : entries) arr.push_back(json(m));
  std::string text;
  try {
    text = arr.dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return write_file_atomic(dir / kIndex, text, {.owner_only = true});
}

Status push(const std::string& id, const std::string& drive_id, const std::string& scanned_at,
            const std::string& row_json, const std::optional<std::string>& uid) {
  auto dir = queue_dir();
  if (!dir) return err(dir.error());
  if (names_the_index(id)) return err("That queue id can't be used: its row file would replace the queue's index.");
  FC_TRY(make_private_dir(*dir));
  // The index is read before the new row file lands, so that an index being rebuilt from
  // row files does not take the new row in as an entry of its own.
  auto entries = read_index(*dir);
  FC_TRY(write_file_atomic(row_path(*dir, id), row_file_text(id, uid, row_json), {.owner_only = true}));
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const QueuedMeta& m) { return m.id == id; }),
                entries.end());
  QueuedMeta m;
  m.id = id;
  m.drive_id = drive_id;
  m.scanned_at = scanned_at;
  m.uid = uid;
  entries.push_back(std::move(m));
  return write_index(*dir, entries);
}

Result<std::vector<QueuedMeta>> list() {
  auto dir = queue_dir();
  if (!dir) return err(dir.error());
  return read_index(*dir);
}

Result<std::string> get(const std::string& id) {
  auto dir = queue_dir();
  if (!dir) return err(dir.error());
  if (names_the_index(id)) return err(os_error_text(ENOENT));
  auto text = read_file(row_path(*dir, id));
  if (!text.ok()) return err(text.error());
  return parse_row_file(std::move(*text)).row;
}

Status remove(const std::string& id) {
  auto dir = queue_dir();
  if (!dir) return err(dir.error());
  auto entries = read_index(*dir);
  if (!names_the_index(id)) ::unlink(row_path(*dir, id).c_str());
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const QueuedMeta& m) { return m.id == id; }),
                entries.end());
  return write_index(*dir, entries);
}

Status mark_attempt(const std::string& id, const std::optional<std::string>& error, bool blocked) {
  auto dir = queue_dir();
  if (!dir) return err(dir.error());
  auto entries = read_index(*dir);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const QueuedMeta& m) { return m.id == id; });
  if (it == entries.end()) return {};
  if (it->attempts < std::numeric_limits<uint32_t>::max()) ++it->attempts;
  if (blocked) it->blocked = true;
  if (error) it->last_error = *error;
  return write_index(*dir, entries);
}

Status adopt_owner(const std::string& uid) {
  auto dir = queue_dir();
  if (!dir) return err(dir.error());
  auto entries = read_index(*dir);
  bool changed = false;
  for (auto& m : entries) {
    if (!m.uid) {
      m.uid = uid;
      changed = true;
      // The row file's header takes the owner too, so a rebuilt index keeps it.
      if (!names_the_index(m.id))
        if (auto text = read_file(row_path(*dir, m.id)); text.ok()) {
          RowFile f = parse_row_file(std::move(*text));
          if (!f.id || *f.id == m.id)
            FC_TRY(write_file_atomic(row_path(*dir, m.id), row_file_text(m.id, uid, f.row), {.owner_only = true}));
        }
    }
  }
  if (!changed) return {};
  return write_index(*dir, entries);
}

// ---------------------------------------------------------------- commands

namespace {

app::CommandResult done(const Status& s) {
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

app::CommandResult queue_push_cmd(const app::Call& c) {
  auto id = c.arg<std::string>("id");
  auto drive_id = c.arg<std::string>("driveId");
  auto scanned_at = c.arg<std::string>("scannedAt");
  auto row_json = c.arg<std::string>("rowJson");
  auto uid = c.arg<std::optional<std::string>>("uid");
  return done(push(id, drive_id, scanned_at, row_json, uid));
}

app::CommandResult queue_list_cmd(const app::Call&) {
  auto r = list();
  if (!r) return err(r.error());
  json arr = json::array();
  for (const auto& m : *r) arr.push_back(json(m));
  return arr;
}

app::CommandResult queue_get_cmd(const app::Call& c) {
  auto r = get(c.arg<std::string>("id"));
  if (!r) return err(r.error());
  return json(std::move(*r));
}

app::CommandResult queue_delete_cmd(const app::Call& c) { return done(remove(c.arg<std::string>("id"))); }

app::CommandResult queue_mark_attempt_cmd(const app::Call& c) {
  auto id = c.arg<std::string>("id");
  auto error = c.arg<std::optional<std::string>>("error");
  auto blocked = c.arg<bool>("blocked");
  return done(mark_attempt(id, error, blocked));
}

app::CommandResult queue_adopt_owner_cmd(const app::Call& c) { return done(adopt_owner(c.arg<std::string>("uid"))); }

}  // namespace

FC_COMMANDS({{"queue_push", queue_push_cmd, app::kMain},
             {"queue_list", queue_list_cmd, app::kMain},
             {"queue_get", queue_get_cmd, app::kMain},
             {"queue_delete", queue_delete_cmd, app::kMain},
             {"queue_mark_attempt", queue_mark_attempt_cmd, app::kMain},
             {"queue_adopt_owner", queue_adopt_owner_cmd, app::kMain}});

}  // namespace fc::queue
