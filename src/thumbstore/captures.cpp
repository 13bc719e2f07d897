// A drive's captures as wholes: resume, finish, prune and the listings.
#include <algorithm>

#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

namespace {

// -1, 0 or 1 under the capture age order: byte order of "capturedAt", none below any value.
int age_cmp(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  int c = a->compare(*b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Sub-folders of a folder (following links, as listings do), skipping unreadable entries.
std::vector<fs::path> sub_folders(const fs::path& dir, bool* listed = nullptr) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // Tells a folder that could not be opened from one that has no sub-folders, since both return an
  // empty list.
  if (listed) *listed = !ec;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (fs::is_directory(it->path(), e2)) out.push_back(it->path());
  }
  return out;
}

// The folder's own name replaces the id stored in the index, so the id handed out matches the
// folder on disk. A name that is not valid UTF-8 leaves the stored id as it was.
void name_after_folder(CaptureIndex& idx, const fs::path& folder) {
  const std::string name = folder.filename().native();
  if (fc::valid_utf8(name)) idx.capture_id = name;
}

// A read error and an absent index both come back as none, for callers that treat the two alike.
std::optional<CaptureIndex> readable_index(const fs::path& folder) {
  auto r = read_capture_index_strict(folder);
  if (!r || !r->has_value()) return std::nullopt;
  return std::move(**r);
}

}  // namespace

namespace detail {
// Removes a capture folder only when every entry in it is a file the store writes; files are
// removed one by one and the folder last, so anything else (a user's file, a sub-folder, a
// file that appears meanwhile) keeps the folder in place. Links are never followed.
bool remove_store_folder(const fs::path& folder) {
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(st)) return false;
  std::vector<fs::path> files;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code e2;
    auto est = fs::symlink_status(it->path(), e2);
    if (e2 || fs::is_directory(est)) return false;
    if (!is_store_file_name(it->path().filename().native())) return false;
    files.push_back(it->path());
  }
  // Deleting starts only after the whole listing has passed the checks above. A file that cannot
  // be removed is not reported here, because it makes the folder's removal fail below.
  for (const auto& f : files) {
    std::error_code e3;
    fs::remove(f, e3);
  }
  // fs::remove takes a directory only when it is empty, so whatever is left inside turns the
  // result to false. Files already removed by then stay removed.
  return fs::remove(folder, ec) && !ec;
}
}  // namespace detail

Result<std::optional<CaptureIndex>> partial_capture(App app, std::string_view drive_id) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  fs::path drive = *root / safe_seg(drive_id);
  std::optional<fs::path> cand;
  std::optional<std::string> cand_at;
  for (const auto& folder : sub_folders(drive)) {
    auto head = read_capture_head(folder);
    if (!head || !head->partial) continue;
    // The first partial capture is taken even without a time; after that only a later time
    // replaces it. With times none, "05" and "03" in that order, the choice goes from the first to
    // "05" and stays there.
    if (!cand || (head->captured_at && (!cand_at || *head->captured_at > *cand_at))) {
      cand = folder;
      cand_at = head->captured_at;
    }
  }
  if (!cand) return std::optional<CaptureIndex>{};
  // Only the chosen folder has its index read. If that fails the answer is none; the next best
  // candidate is not tried.
  auto idx = readable_index(*cand);
  if (!idx) return std::optional<CaptureIndex>{};
  name_after_folder(*idx, *cand);
  return std::optional<CaptureIndex>(std::move(*idx));
}

Status finish_partial_capture(App app, std::string_view drive_id, std::string_view capture_id) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  fs::path folder = capture_dir(*root, drive_id, capture_id);
  // The lock spans the read and the write, so another holder of it cannot change the index in
  // between and have its change overwritten. A capture that is already finished counts as success
  // and is not written again.
  return with_index_lock(folder, [&]() -> Status {
    auto idx = readable_index(folder);
    if (!idx) return err("no such capture");
    if (!idx->partial) return {};
    idx->partial = false;
    return write_capture_index(folder, *idx);
  });
}

Result<uint64_t> prune_drive_captures(App app, std::string_view drive_id, std::string_view keep_capture_id) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  // Pruning deletes; it acts only inside a folder that is this app's library.
  if (!has_marker(*root)) return uint64_t{0};
  fs::path drive = *root / safe_seg(drive_id);
  std::error_code ec;
  auto dst = fs::symlink_status(drive, ec);
  if (ec || !fs::is_directory(dst)) return uint64_t{0};
  std::string keep = safe_seg(keep_capture_id);
  // The capture to keep must exist as a real folder. Otherwise no name below would match it and
  // every capture of the drive would be listed for removal.
  auto kst = fs::symlink_status(drive / keep, ec);
  if (ec || !fs::is_directory(kst)) return uint64_t{0};
  fs::directory_iterator it(drive, ec), end;
  if (ec) return uint64_t{0};
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    auto st = fs::symlink_status(it->path(), e2);
    if (e2 || !fs::is_directory(st)) continue;
    const std::string name = it->path().filename().native();
    if (fc::valid_utf8(name) && name == keep) continue;
    // A folder qualifies by a readable index or by the frames it holds, so an interrupted capture
    // without an index is found too. Any other folder is left alone.
    if (readable_index(it->path()) || holds_frames(it->path())) doomed.push_back(it->path());
  }
  uint64_t removed = 0;
  for (const auto& folder : doomed) {
    // Asked just before each removal and not during the listing, so a capture that became active
    // in the meantime is kept.
    if (capture_active(folder)) continue;
    if (detail::remove_store_folder(folder)) ++removed;
  }
  return removed;
}

Result<std::vector<CaptureIndex>> list_drive_captures(App app, std::string_view drive_id) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  std::vector<CaptureIndex> out;
  for (const auto& folder : sub_folders(*root / safe_seg(drive_id))) {
    auto idx = readable_index(folder);
    if (!idx) continue;
    name_after_folder(*idx, folder);
    out.push_back(std::move(*idx));
  }
  // Newest first, with undated captures last. The stable sort leaves captures of equal age in the
  // order the folder listing gave.
  std::stable_sort(out.begin(), out.end(), [](const CaptureIndex& a, const CaptureIndex& b) {
    return age_cmp(a.captured_at, b.captured_at) > 0;
  });
  // Partial captures are listed only while the drive has no finished one: one finished and two
  // partial give one row, two partial alone give two.
  bool any_finished = std::any_of(out.begin(), out.end(), [](const CaptureIndex& i) { return !i.partial; });
  if (any_finished)
    out.erase(std::remove_if(out.begin(), out.end(), [](const CaptureIndex& i) { return i.partial; }), out.end());
  return out;
}

void to_json(json& j, const DriveCaptureMeta& d) {
  j = json::object();
  j["driveId"] = d.drive_id;
  ojson clips = ojson::array();
  for (const auto& r : d.clips) {
    ojson row = ojson::object();
    row["path"] = r.path;
    row["meta"] = r.meta;
    clips.push_back(std::move(row));
  }
  j["clips"] = std::move(clips);
}

std::vector<DriveCaptureMeta> scan_all_captures_meta(const fs::path& root) {
  std::vector<DriveCaptureMeta> out;
  for (const auto& drive : sub_folders(root)) {
    const std::string name = drive.filename().native();
    // The folder name becomes the "driveId" text in the JSON, which has to be valid UTF-8.
    if (!fc::valid_utf8(name)) continue;
    std::vector<CaptureIndex> caps;
    for (const auto& folder : sub_folders(drive))
      if (auto idx = readable_index(folder)) caps.push_back(std::move(*idx));
    bool any_finished = std::any_of(caps.begin(), caps.end(), [](const CaptureIndex& i) { return !i.partial; });
    // Points into caps, which must not grow or be reordered while best is in use.
    const CaptureIndex* best = nullptr;
    for (const auto& c : caps) {
      if (any_finished && c.partial) continue;
      // On equal age the capture listed later wins, because the comparison accepts 0.
      if (!best || age_cmp(c.captured_at, best->captured_at) >= 0) best = &c;
    }
    if (!best) continue;
    DriveCaptureMeta d{name, {}};
    for (const auto& clip : best->clips)
      if (clip.has_meta()) d.clips.push_back({clip.path, clip.meta});
    // A drive whose chosen capture has no clip with metadata is left out altogether; its older
    // captures are not searched instead.
    if (!d.clips.empty()) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace fc::thumbstore
