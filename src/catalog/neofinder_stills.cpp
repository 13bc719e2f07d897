// A catalogue's embedded thumbnails written into the stills library.
#include <unordered_set>

#include "catalog/neofinder_file.hpp"
#include "common/atomic_file.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::neofinder {

// Decodes a catalogue, writes the JPEG thumbnails of its kept files as frame 0 of clips in one
// capture folder, then rewrites that folder's index. Reading the old index, writing frames,
// merging and saving all happen inside the index lock, so the result rests on one view of the
// index. Clips of another origin win over the catalogue's. The answer holds the number of
// thumbnails written and their total bytes.
Result<json> write_thumbs_into(const fs::path& root, const std::string& path, const std::string& root_name,
                               const std::string& drive_id, const std::string& capture_id,
                               const std::optional<std::string>& scan_id) {
  auto bytes = read_catalog(path);
  if (!bytes) return err(bytes.error());
  auto c = decode(bytes->view(), true);
  if (!c) return err(c.error());
  Kept k = kept(*c);
  FC_TRY(thumbstore::ensure_root(root));
  fs::path folder = thumbstore::capture_dir(root, drive_id, capture_id);
  thumbstore::ActiveCapture active(folder);
  return thumbstore::with_index_lock(folder, [&]() -> Result<json> {
    auto existing = thumbstore::read_capture_index_strict(folder);
    if (!existing) return err(existing.error());
    // Paths whose clips came from another source; a catalogue thumbnail must not take their place.
    std::unordered_set<std::string> protected_paths;
    if (*existing)
      for (const auto& e : (*existing)->clips)
        if (e.origin != "neofinder") protected_paths.insert(e.path);

    std::vector<std::string> paths = tree_paths(*c, root_name);
    std::vector<bool> claimed(c->items.size(), false);
    std::vector<thumbstore::ClipEntry> entries;
    uint64_t written = 0, total = 0;
    const std::string_view all = bytes->view();
    for (const Thumb& t : c->thumbs) {
      if (t.kind != kThumbJpegKind) continue;
      // Item ids count from 1, so id 1 is items[0]; id 0 or one past the end is passed over.
      if (t.item < 1 || t.item > c->items.size()) continue;
      uint32_t i = t.item - 1;
      if (!k.kept[i] || claimed[i]) continue;
      // Claimed before the checks below, so an item's first JPEG record decides, even if it is
      // then refused.
      claimed[i] = true;
      // Subtracting after the offset check avoids the overflow that offset + length could have.
      if (t.offset > all.size() || t.length > all.size() - t.offset) continue;
      const Item& it = c->items[i];
      if (it.is_folder()) continue;
      std::string_view data = all.substr(t.offset, t.length);
      // A JPEG starts with FF D8; the casts matter because char may be signed.
      if (data.size() < 2 || uint8_t(data[0]) != 0xFF || uint8_t(data[1]) != 0xD8) continue;
      if (protected_paths.count(paths[i])) continue;
      std::optional<int64_t> mtime = epoch_ms(it.modified);
      // An item without a usable time gets 0 in its key, while the entry's mtime stays unset.
      std::string key = thumbstore::clip_key(drive_id, paths[i], it.size, mtime.value_or(0));
      FC_TRY(thumbstore::write_frame(folder, key, 0, data));
      thumbstore::ClipEntry e;
      e.path = paths[i];
      e.key = key;
      e.frames = 1;
      e.size = it.size;
      if (mtime) e.mtime = double(*mtime);
      if (auto m = clip_meta(it)) e.meta = ojson::parse(*m);
      e.origin = "neofinder";
      entries.push_back(std::move(e));
      ++written;
      total += data.size();
    }
    auto merged = thumbstore::merge_into_capture(folder, std::move(entries), {}, false);
    if (!merged) return err(merged.error());
    thumbstore::CaptureIndex idx;
    idx.version = 2;
    idx.capture_id = capture_id;
    idx.drive_id = drive_id;
    const thumbstore::CaptureIndex* old = *existing ? &**existing : nullptr;
    idx.scan_id = scan_id ? scan_id : old ? old->scan_id : std::nullopt;
    // A capture keeps its first time when more thumbnails are added later.
    idx.captured_at = old && old->captured_at ? old->captured_at : std::optional<std::string>(now_iso());
    idx.frames_per_clip = old ? std::max<uint32_t>(old->frames_per_clip, 1) : 1;
    idx.luts = std::move(merged->luts);
    idx.clips = std::move(merged->clips);
    idx.slate_detected = old && old->slate_detected;
    idx.partial = old && old->partial;
    idx.started_by_replace = old && old->started_by_replace;
    FC_TRY(thumbstore::write_capture_index(folder, idx));
    json out = json::object();
    out["written"] = written;
    out["bytes"] = total;
    return out;
  });
}

}  // namespace fc::neofinder
