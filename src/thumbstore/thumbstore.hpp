#pragma once
// The stills library on disk. One folder, the library root, holds one folder per drive with
// one folder per capture (its "index.json" and its frame files, named by clip key), the
// "masters" area of exported stills and the library marker. Every operation resolves the root
// anew, so a relocation takes effect at the next call.
//
// Deleting is confined to the store's own files: the start-up sweep and pruning act only under
// a root that carries the library marker, never follow symbolic links, remove only files whose
// names the store itself writes, and pass over capture folders that are being written
// (ActiveCapture).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"

namespace fc::shell {
class Host;
}

namespace fc::thumbstore {

namespace fs = std::filesystem;

// The application handle the shell passes to commands; the store only needs the app data
// folder, which does not depend on it, so null is fine everywhere.
using App = const fc::shell::Host*;

inline constexpr const char* kConfigFile = "thumbstore.json";
inline constexpr const char* kMarkerFile = ".fennelcrag-library.json";
inline constexpr const char* kOldMarkerFile = "library.json";
inline constexpr const char* kIndexFile = "index.json";
inline constexpr const char* kMastersDir = "masters";
inline constexpr const char* kAppId = "co.fennelcrag.agent";

// ---- library root and configuration ----

// The app data folder, or "unknown path" when it cannot be determined.
Result<fs::path> app_data(App app = nullptr);
// The chosen root recorded in "thumbstore.json" (possibly ""), or none; never fails.
std::optional<std::string> read_config(App app = nullptr);
// Writes "thumbstore.json" ({"root":...} compact) through a temporary file and a rename.
Status write_config(App app, const std::optional<std::string>& root);
// The chosen root when set and not empty, else app data / "Thumbnails".
Result<fs::path> resolved_root(App app = nullptr);
// app data / "Thumbnails".
Result<fs::path> default_root(App app = nullptr);
// Creates the root and its marker when missing; removes an earlier "library.json".
Status ensure_root(const fs::path& root);
// True when the folder holds a marker of this app (current or earlier name).
bool has_marker(const fs::path& folder);

// ---- records of the capture index ----

struct SlateEntry {
  double fraction = 0;
  float score = 0;
  bool cropped = false;
};

struct ClipEntry {
  std::string path;
  std::string key;
  uint32_t frames = 0;
  std::optional<uint64_t> size;
  std::optional<double> mtime;
  // The clip's metadata exactly as its writer gave it (a ClipMeta object from the stills
  // pipeline or the catalogue import); null when absent. Never interpreted here; key order
  // and values round-trip unchanged.
  ojson meta;
  bool hires = false;
  std::optional<double> poster_fraction;
  std::optional<std::string> anamorphic;
  std::optional<std::string> lut;
  std::optional<SlateEntry> slate;
  bool slate_probed = false;
  uint32_t slate_detector = 0;
  uint32_t fmt = 0;
  std::optional<std::string> origin;  // left out of the JSON when absent

  bool has_meta() const { return !meta.is_null(); }
};

struct CaptureIndex {
  uint32_t version = 2;
  std::string capture_id;
  std::string drive_id;
  std::optional<std::string> scan_id;
  std::optional<std::string> captured_at;
  uint32_t frames_per_clip = 0;
  std::vector<std::string> luts;
  bool slate_detected = false;
  bool partial = false;
  bool started_by_replace = false;
  std::vector<ClipEntry> clips;
};

// The head of an index, read without its clip list.
struct CaptureHead {
  std::optional<std::string> captured_at;
  bool slate_detected = false;
  bool partial = false;
  bool started_by_replace = false;
};

void to_json(json& j, const SlateEntry& s);
void to_json(json& j, const ClipEntry& e);
void to_json(json& j, const CaptureIndex& i);
// Readers: keys in any order, unknown keys ignored, defaulted keys filled; the error is the
// reader's sentence ("missing field `driveId`").
Result<SlateEntry> slate_from(const ojson& j);
Result<ClipEntry> clip_entry_from(const ojson& j);
Result<CaptureIndex> capture_index_from(const ojson& j);
// Parses index text strictly (a repeated key anywhere fails).
Result<CaptureIndex> parse_capture_index(std::string_view text);
std::optional<CaptureHead> parse_capture_head(std::string_view text);
// The compact stored form.
Result<std::string> serialize_capture_index(const CaptureIndex& i);

// ---- the index lock ----

// One lock per capture folder path (INDEX_LOCKS). Every read-modify-write of an index holds
// the folder's lock from before its read until after its write; readers take none.
using IndexLock = std::shared_ptr<std::mutex>;
IndexLock index_lock(const fs::path& folder);

template <class F>
auto with_index_lock(const fs::path& folder, F&& work) -> decltype(work()) {
  IndexLock l = index_lock(folder);
  std::lock_guard<std::mutex> g(*l);
  return work();
}

// none: "index.json" does not exist. Errors: "couldn't read <path>: ..." and
// "couldn't parse <path>: ...".
Result<std::optional<CaptureIndex>> read_capture_index_strict(const fs::path& folder);
std::optional<CaptureHead> read_capture_head(const fs::path& folder);
// Temporary file "index.json.<pid>.<seq>.tmp", full flush, rename; a failure leaves the old
// index untouched and removes the temporary file.
Status write_capture_index(const fs::path& folder, const CaptureIndex& index);

struct MergeResult {
  std::vector<ClipEntry> clips;
  std::vector<std::string> luts;
  std::optional<CaptureHead> head;  // none when there was no index
};
// Call with the folder's lock held. Replaces existing entries by key (and by path unless
// key_only), removing the stills of a clip whose file changed, and carries slates, probe
// state and poster frames over by key.
Result<MergeResult> merge_into_capture(const fs::path& folder, std::vector<ClipEntry> entries,
                                       const std::vector<std::string>& looks, bool key_only);
void carry_posters(const CaptureIndex* earlier, std::vector<ClipEntry>& entries);
// List frames stored under the key from frame 0 without a gap.
uint32_t contiguous_frames(const fs::path& folder, std::string_view key);
// Takes the lock itself. Errors: "capture index missing", "clip not in capture".
Status set_clip_poster(const fs::path& folder, std::string_view key, double fraction);

// ---- capture folders, clip keys and frame files ----

std::string safe_seg(std::string_view id);
fs::path capture_dir(const fs::path& root, std::string_view drive_id, std::string_view capture_id);
fs::path masters_dir(const fs::path& root, std::string_view drive_id);
std::string clip_key(std::string_view drive_id, std::string_view tree_path, uint64_t size, int64_t mtime_ms);

std::string frame_name(std::string_view key, uint64_t n);       // k_n.jpg
std::string hires_heic_name(std::string_view key, uint64_t n);  // k_n_hi.heic
std::string hires_jpeg_name(std::string_view key, uint64_t n);  // k_n_hi.jpg
std::string slate_name(std::string_view key);                   // k_slate.jpg
// True for the names the store writes into a capture folder: frame files of a clip key (16
// lower-case hexadecimal digits), "index.json", and the temporary files of both
// ("<name>.<pid>.<seq>.tmp").
bool is_store_file_name(std::string_view name);

Status write_frame(const fs::path& folder, std::string_view key, uint64_t n, std::string_view jpeg);
Status write_frame_slate(const fs::path& folder, std::string_view key, std::string_view jpeg);
Status write_frame_hires(const fs::path& folder, std::string_view key, uint64_t n, std::string_view jpeg);
Status write_frame_hires_encoded(const fs::path& folder, std::string_view key, uint64_t n, std::string_view bytes);
std::optional<std::string> imageio_encode_pixels(std::string_view pixels, uint32_t width, uint32_t height,
                                                 uint32_t stride, uint32_t bytes_per_pixel, bool heic, float quality);
std::optional<fs::path> hires_file(const fs::path& folder, std::string_view key, uint64_t n);
bool holds_frames(const fs::path& folder);

Result<std::string> read_thumb(App app, std::string_view drive_id, std::string_view capture_id, std::string_view key,
                               uint64_t frame);
Result<std::string> read_thumb_slate(App app, std::string_view drive_id, std::string_view capture_id,
                                     std::string_view key);
Result<std::string> read_thumb_hires(App app, std::string_view drive_id, std::string_view capture_id,
                                     std::string_view key, uint64_t frame);
Result<std::string> thumb_file_path(App app, std::string_view drive_id, std::string_view capture_id,
                                    std::string_view key, int64_t frame);

// ---- capture folders being written ----

// Registers a capture folder as being written for the life of the object: the sweep and
// pruning pass over it, and relocation and reset refuse while any is registered. The capture
// batch, the cloud frame import and the catalogue import hold one while they write.
class ActiveCapture {
 public:
  explicit ActiveCapture(fs::path folder);
  ~ActiveCapture();
  ActiveCapture(const ActiveCapture&) = delete;
  ActiveCapture& operator=(const ActiveCapture&) = delete;

 private:
  std::string key_;
};
bool capture_active(const fs::path& folder);
bool any_capture_active();

// ---- resume, finish, prune and listing ----

struct ClipMetaRow {
  std::string path;
  ojson meta;
};
struct DriveCaptureMeta {
  std::string drive_id;
  std::vector<ClipMetaRow> clips;
};
void to_json(json& j, const DriveCaptureMeta& d);

// Each answers as its command does; the library root's error is passed on.
Result<std::optional<CaptureIndex>> partial_capture(App app, std::string_view drive_id);
Status finish_partial_capture(App app, std::string_view drive_id, std::string_view capture_id);
Result<uint64_t> prune_drive_captures(App app, std::string_view drive_id, std::string_view keep_capture_id);
Result<std::vector<CaptureIndex>> list_drive_captures(App app, std::string_view drive_id);
std::vector<DriveCaptureMeta> scan_all_captures_meta(const fs::path& root);

// ---- start-up sweep ----

// Removes capture folders two levels below a marked root (not under "masters") that have no
// "index.json", hold frames, hold nothing but the store's own files, are not being written and
// were last changed at least max_age ago. Answers the number removed; never fails.
uint64_t sweep_capture_stubs(const fs::path& root, std::chrono::nanoseconds max_age);
// The sweep of one start: resolves the root, sweeps with 600 s and logs the count.
void run_startup_sweep(App app = nullptr);
// Starts run_startup_sweep on a detached thread of its own.
void start_startup_sweep(App app = nullptr);

// ---- relocation, relink, reset and status ----

std::vector<fs::path> walkdir(const fs::path& folder);
std::pair<uint64_t, uint64_t> dir_size(const fs::path& folder);  // (bytes, index count)
bool is_pure_library(const fs::path& folder);
fs::path resolve_ish(const fs::path& path);
Status copy_tree(const fs::path& src, const fs::path& dst);

struct StoreStatus {
  std::string root;
  bool is_default = true;
  bool exists = false;
  uint64_t total_bytes = 0;
  uint64_t capture_count = 0;
  uint64_t master_bytes = 0;
  uint64_t master_count = 0;
};
void to_json(json& j, const StoreStatus& s);
Result<StoreStatus> thumb_store_status(App app = nullptr);
Status relocate_thumb_store(App app, const std::string& new_root);
Status relink_thumb_store(App app, const std::string& path);
Status delink_thumb_store(App app = nullptr);

// ---- master stills ----

struct MasterStill {
  std::string key;
  std::string path;
  std::string drive_id;
  double fraction = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 8;
  uint64_t bytes = 0;
  std::string saved_at;
  std::string file;
  std::string preview;
};
void to_json(json& j, const MasterStill& m);
Result<MasterStill> master_from(const ojson& j);
// The record file's text: pretty, two-space indent, no final newline.
std::string master_record_text(const MasterStill& m);
// key + "_" + thousandths of the clamped fraction, at least four digits.
std::string master_stem(std::string_view key, double fraction);

// Copies the exported still beside its preview and record under master_stem(safe_seg(key),
// fraction) in the drive's masters folder; the record is written through a temporary name.
Result<MasterStill> save_master(const fs::path& root, const MasterStill& tmpl, const fs::path& source,
                                const std::optional<std::string>& preview_jpeg, bool is_jpeg);
// Records whose still exists; a record that names a still under an earlier library root is
// answered with the still found beside it in the current masters folder.
std::vector<MasterStill> list_masters(const fs::path& root, std::string_view drive_id);

// ---- cloud stills exchange ----

// A process-wide pool of 6 permits shared by every cloud stills call (CLOUD_PERMITS).
class PermitGuard {
 public:
  explicit PermitGuard(size_t n) : n_(n) {}
  ~PermitGuard();
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  size_t count() const { return n_; }

 private:
  size_t n_;
};
inline constexpr size_t kCloudPermits = 6;
// Waits while none is free; answers 1..6 (1 when wanted is 0).
size_t take_permits(size_t wanted);
// Free permits right now (tests and diagnostics).
size_t free_permits();

// Runs work(item) for every item on at most as many threads as permits could be taken, and
// answers the results in item order. An exception in a worker is passed on to the caller
// after every worker ended; the permits are returned in every case.
template <class Item, class Out>
std::vector<Out> run_bounded(const std::vector<Item>& items, const std::function<Out(const Item&)>& work);

struct ThumbFrameRef {
  std::string key;
  int64_t frame = 0;
};
struct CloudFrameIn {
  std::string tree_path;
  std::string key;
  std::string webp_base64;
  int64_t frame = 0;
  ojson meta;  // null when none
};
struct StoreCloudFramesResult {
  uint64_t written = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
};
void from_json(const json& j, ThumbFrameRef& r);
void from_json(const json& j, CloudFrameIn& r);
void to_json(json& j, const StoreCloudFramesResult& r);

// Largest base64 text and decoded WebP accepted from the cloud, checked before decoding.
inline constexpr size_t kMaxCloudBase64 = 16u << 20;
inline constexpr uint32_t kMaxCloudEdge = 8192;

std::optional<std::string> cloud_webp(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels);
std::optional<std::string> imageio_thumb_webp(const fs::path& path, int32_t max_edge = 1280);
ClipEntry cloud_clip_entry(const ClipEntry* existing, const std::string& tree_path, const std::string& key,
                           uint32_t frames, const ojson& meta);

Result<std::vector<std::optional<std::string>>> read_thumbs_webp_batch(App app, std::string_view drive_id,
                                                                       std::string_view capture_id,
                                                                       const std::vector<ThumbFrameRef>& frames);
Result<StoreCloudFramesResult> store_cloud_frames(App app, std::string_view drive_id, std::string_view capture_id,
                                                  const std::optional<std::string>& captured_at,
                                                  const std::optional<std::string>& scan_id,
                                                  const std::vector<CloudFrameIn>& frames);

// ---- helpers shared by the store's files ----

namespace detail {
std::string b64_encode(std::string_view bytes);
// Standard alphabet with canonical "=" padding; anything else fails.
std::optional<std::string> b64_decode(std::string_view text);
// Writes bytes whole under "<name>.<pid>.<seq>.tmp" and renames that over the file, so a
// failed or interrupted write never leaves a torn file where a good one was. Not flushed unless
// `durable`: then the file and its whole file system reach stable storage before the rename
// and the folder after it (write_capture_index, so that no index names a still a crash lost).
Status write_whole(const fs::path& path, std::string_view bytes, bool durable = false);
// The system's text for a std::error_code, as the store reports file failures.
std::string ec_text(const std::error_code& ec);
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);
// Removes a capture folder when every entry in it is a file the store writes (no links are
// followed, no sub-folder is entered); true when the folder is gone.
bool remove_store_folder(const fs::path& folder);
// Copies a file with its permission bits (a clone where the file system has one, else
// copy_file_range) through a temporary name renamed over the target.
Status copy_file_whole(const fs::path& src, const fs::path& dst);
}  // namespace detail

}  // namespace fc::thumbstore

#include "thumbstore/run_bounded.inl"
