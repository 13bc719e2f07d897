#pragma once
// The offline queue of scan records that could not be stored in the hosted service yet.
// Files under the app data folder's "snapshot-queue": "index.json" (a compact JSON array of
// QueuedMeta, oldest first) and one row file per queued row, named by the row's safe id and
// ".json": a header line with the row's id and owner, then the pushed row text exactly. Every file is written whole
// through a temporary name and a rename, so a crash leaves either the old or the new file. An index that cannot be read
// while row files are present is rebuilt from those row files, so a damaged index never hides a queued scan. The
// commands run one at a time on the main thread; nothing here locks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::queue {

struct QueuedMeta {
  std::string id;
  std::string drive_id;
  std::string scanned_at;
  uint32_t attempts = 0;
  bool blocked = false;
  std::optional<std::string> last_error;
  std::optional<std::string> uid;
};

// {"id","driveId","scannedAt","attempts","blocked","lastError","uid"}, every key written.
void to_json(json& j, const QueuedMeta& m);
// Strict: required keys present, types right, no repeated key; nullopt otherwise.
std::optional<QueuedMeta> meta_from_json(const json& j);

// The file-name form of an id: ASCII letters, digits and "-" kept, every other character
// (each code point) one "_"; "row" when empty.
std::string safe_id(const std::string& id);

// The queue folder: <app data>/snapshot-queue (not created here).
Result<std::filesystem::path> queue_dir();

// The queue's entries in order. A missing folder reads as empty; an index that is missing
// or damaged while row files exist reads as the entries rebuilt from the row files.
std::vector<QueuedMeta> read_index(const std::filesystem::path& dir);
Status write_index(const std::filesystem::path& dir, const std::vector<QueuedMeta>& entries);

Status push(const std::string& id, const std::string& drive_id, const std::string& scanned_at,
            const std::string& row_json, const std::optional<std::string>& uid);
Result<std::vector<QueuedMeta>> list();
Result<std::string> get(const std::string& id);
Status remove(const std::string& id);
Status mark_attempt(const std::string& id, const std::optional<std::string>& error, bool blocked);
Status adopt_owner(const std::string& uid);

}  // namespace fc::queue
