// Capture folders, clip keys, frame files and the commands that read stills back.
#include <sys/stat.h>

#include <list>
#include <set>

#include "bridges/icc.hpp"
#include "bridges/imageio.hpp"
#include "common/atomic_file.hpp"
#include "common/hash.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

// Names, writes, finds and reads back the still images of captures on disk. Drive and capture ids
// pass through safe_seg to become single path segments under the store root, and the name helpers
// add frame number and rendition to a clip key. Writers create the folder and then write a whole
// file; the read commands resolve the root first and return base64 text or a path. Two pieces of
// state are shared behind mutexes: a cache of JPEG renditions of HEIC stills, and the set of
// folders being written, which ActiveCapture objects join and leave.
std::string safe_seg(std::string_view id) {
  // An empty segment would drop a level from the joined path, so an empty id gets a visible
  // placeholder.
  if (id.empty()) return "_";
  std::string out;
  out.reserve(id.size());
  size_t i = 0;
  while (i < id.size()) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      // Dots and slashes are replaced too, so ".." becomes "__" and an id can't climb out of its
      // folder. The result can't be turned back into the id, since "a.b" and "a_b" both give
      // "a_b".
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a multi-byte character.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A broken sequence ends at the first byte that isn't a continuation byte, so the next
    // character isn't swallowed: E2 82 followed by "A" has len 3, but k stops at 2 and the result
    // is "_A".
    size_t k = 1;
    while (k < len && i + k < id.size() && (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80) ++k;
    out += '_';
    i += k;
  }
  return out;
}

fs::path capture_dir(const fs::path& root, std::string_view drive_id, std::string_view capture_id) {
  return root / safe_seg(drive_id) / safe_seg(capture_id);
}

// Masters are grouped by drive only; there is no capture level below it.
fs::path masters_dir(const fs::path& root, std::string_view drive_id) {
  return root / kMastersDir / safe_seg(drive_id);
}

// The key depends on size and modification time as well as place, so a clip file that changes gets
// a new key and its old stills no longer match. The separator keeps neighbouring fields apart:
// drive "ab" with path "c" must not hash like drive "a" with path "bc".
std::string clip_key(std::string_view drive_id, std::string_view tree_path, uint64_t size, int64_t mtime_ms) {
  std::string text;
  // The two numbers take at most 20 characters each and the separators 3, so 43 of the 48 spare
  // bytes are enough and the text doesn't reallocate.
  text.reserve(drive_id.size() + tree_path.size() + 48);
  text.append(drive_id);
  text += '\x1f';
  text.append(tree_path);
  text += '\x1f';
  text += std::to_string(size);
  text += '\x1f';
  text += std::to_string(mtime_ms);
  return hex16(xxh64(text));
}

// Frame numbers aren't padded, so key K gives K_2.jpg and K_10.jpg, and sorting by name doesn't
// sort by frame.
std::string frame_name(std::string_view key, uint64_t n) { return std::string(key) + "_" + std::to_string(n) + ".jpg"; }
std::string hires_heic_name(std::string_view key, uint64_t n) {
  return std::string(key) + "_" + std::to_string(n) + "_hi.heic";
}
std::string hires_jpeg_name(std::string_view key, uint64_t n) {
  return std::string(key) + "_" + std::to_string(n) + "_hi.jpg";
}
std::string slate_name(std::string_view key) { return std::string(key) + "_slate.jpg"; }

namespace {

// Clip keys are 16 lower-case hexadecimal digits; names built on anything else (a camera's
// IMG_0001.jpg) are never taken for the store's own.
bool key_chars(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Accepts only names this store could have produced. "0123456789abcdef_3.jpg.412.7.tmp" first
// loses ".tmp", then the numbers 7 and 412, and what is left is judged like a finished file.
bool is_store_file_name(std::string_view name) {
  if (name.ends_with(".tmp")) {
    // "<name>.<pid>.<seq>.tmp" of a write that did not finish.
    std::string_view rest = name.substr(0, name.size() - 4);
    size_t d2 = rest.rfind('.');
    if (d2 == std::string_view::npos || !digits(rest.substr(d2 + 1))) return false;
    rest = rest.substr(0, d2);
    size_t d1 = rest.rfind('.');
    if (d1 == std::string_view::npos || !digits(rest.substr(d1 + 1))) return false;
    name = rest.substr(0, d1);
    // Only one temporary suffix is peeled off; a name that still ends in ".tmp" isn't one of the
    // store's.
    if (name.ends_with(".tmp")) return false;
  }
  if (name == kIndexFile) return true;
  // Has to come before the general ".jpg" case, where "slate" would be taken for the frame number
  // and fail the digit test.
  if (name.ends_with("_slate.jpg")) return key_chars(name.substr(0, name.size() - 10));
  std::string_view stem;
  // The longer suffixes are tried first: with ".jpg" alone, "K_3_hi.jpg" would leave "hi" as the
  // frame number and be refused.
  if (name.ends_with("_hi.heic")) stem = name.substr(0, name.size() - 8);
  else if (name.ends_with("_hi.jpg")) stem = name.substr(0, name.size() - 7);
  else if (name.ends_with(".jpg")) stem = name.substr(0, name.size() - 4);
  else return false;
  size_t us = stem.rfind('_');
  if (us == std::string_view::npos) return false;
  return key_chars(stem.substr(0, us)) && digits(stem.substr(us + 1));
}

// ---- writers ----

namespace {

Status make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(detail::ec_text(ec));
  return {};
}

// Errors are dropped because this only clears the other rendition after the new one has been
// written; a file that isn't there is no failure.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Status write_frame(const fs::path& folder, std::string_view key, uint64_t n, std::string_view jpeg) {
  FC_TRY(make_folder(folder));
  return detail::write_whole(folder / frame_name(key, n), jpeg);
}

Status write_frame_slate(const fs::path& folder, std::string_view key, std::string_view jpeg) {
  FC_TRY(make_folder(folder));
  return detail::write_whole(folder / slate_name(key), jpeg);
}

// Stores the still as HEIC when the conversion works and as the given JPEG when it doesn't, then
// removes the other form so that one frame doesn't keep two differing renditions.
Status write_frame_hires(const fs::path& folder, std::string_view key, uint64_t n, std::string_view jpeg) {
  FC_TRY(make_folder(folder));
  if (!jpeg.empty()) {
    uint8_t* buf = nullptr;
    uint64_t len = fc_imageio_transcode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), 1, &buf, 0.75f);
    if (len > 0 && buf) {
      // The converted bytes are copied and the buffer released before the write, because FC_TRY
      // may return early and would otherwise leak it.
      std::string heic(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
      fc_icc_free(buf);
      FC_TRY(detail::write_whole(folder / hires_heic_name(key, n), heic));
      remove_quietly(folder / hires_jpeg_name(key, n));
      return {};
    }
    fc_icc_free(buf);
  }
  FC_TRY(detail::write_whole(folder / hires_jpeg_name(key, n), jpeg));
  // hires_file looks for HEIC first, so an older HEIC left here would hide the JPEG just written.
  remove_quietly(folder / hires_heic_name(key, n));
  return {};
}

// Stores bytes that are already encoded without converting them; the file name follows from their
// content, not from anything the caller says.
Status write_frame_hires_encoded(const fs::path& folder, std::string_view key, uint64_t n, std::string_view bytes) {
  if (bytes.empty()) return err("empty still");
  FC_TRY(make_folder(folder));
  bool heic = false;
  // In ISO media files the "ftyp" box type sits at bytes 4 to 7 and the major brand at 8 to 11,
  // hence the minimum of 12 bytes. Bytes without a listed brand are stored under the JPEG name.
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
    std::string_view brand = bytes.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
      if (brand == b) heic = true;
  }
  fs::path target = folder / (heic ? hires_heic_name(key, n) : hires_jpeg_name(key, n));
  FC_TRY(detail::write_whole(target, bytes));
  remove_quietly(folder / (heic ? hires_jpeg_name(key, n) : hires_heic_name(key, n)));
  return {};
}

std::optional<std::string> imageio_encode_pixels(std::string_view pixels, uint32_t width, uint32_t height,
                                                 uint32_t stride, uint32_t bpp, bool heic, float quality) {
  if (width == 0 || height == 0) return std::nullopt;
  // Computed in 64 bits so the product can't wrap. At width 1920 and bpp 4 a row needs a stride of
  // at least 7680, and the next check then wants 7680 bytes for each row of the height.
  if (static_cast<uint64_t>(stride) < static_cast<uint64_t>(bpp) * width) return std::nullopt;
  if (pixels.size() < static_cast<uint64_t>(stride) * height) return std::nullopt;
  // The encoder takes signed 32-bit values; anything larger would turn negative in the casts
  // below.
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || stride > 0x7FFFFFFF) return std::nullopt;
  uint8_t* buf = nullptr;
  uint64_t len = fc_imageio_encode_rgba(reinterpret_cast<const uint8_t*>(pixels.data()), static_cast<int32_t>(width),
                                        static_cast<int32_t>(height), static_cast<int32_t>(stride),
                                        static_cast<int32_t>(bpp), heic ? 1 : 0, &buf, quality);
  if (len == 0 || !buf) {
    fc_icc_free(buf);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  fc_icc_free(buf);
  return out;
}

// Prefers HEIC over JPEG. Lookup errors count as not found, since the error_code form of
// is_regular_file answers false.
std::optional<fs::path> hires_file(const fs::path& folder, std::string_view key, uint64_t n) {
  std::error_code ec;
  fs::path heic = folder / hires_heic_name(key, n);
  if (fs::is_regular_file(heic, ec)) return heic;
  fs::path jpg = folder / hires_jpeg_name(key, n);
  if (fs::is_regular_file(jpg, ec)) return jpg;
  return std::nullopt;
}

// One ".jpg" of any kind is enough, slates included, while a folder holding only HEIC files
// doesn't count. A folder that can't be opened answers false.
bool holds_frames(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().native();
    fs::path ext = it->path().filename().extension();
    if (ext == ".jpg" && fc::valid_utf8(name)) return true;
  }
  return false;
}

// ---- readers ----

namespace {

Result<std::string> read_b64(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return err(bytes.error());
  return detail::b64_encode(*bytes);
}

// JPEG renditions of HEIC stills, most recently used first (hires_jpeg_b64_cached::CACHE).
struct HiresEntry {
  // Path, modification time and size together identify the file's content; if any of them differs,
  // the cached text is not used.
  std::string path;
  std::optional<int64_t> mtime_ns;
  uint64_t size = 0;
  std::shared_ptr<const std::string> b64;
};
// The mutex guards the list, whose front is the entry used last and whose back is dropped first.
struct HiresCache {
  std::mutex mu;
  std::list<HiresEntry> entries;
};
HiresCache& CACHE() {
  static HiresCache c;
  return c;
}
constexpr size_t kHiresCacheSize = 64;

}  // namespace

Result<std::string> read_thumb(App app, std::string_view drive_id, std::string_view capture_id, std::string_view key,
                               uint64_t frame) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  // The key comes from the caller, so it goes through safe_seg too; a regular 16-digit key passes
  // unchanged.
  return read_b64(capture_dir(*root, drive_id, capture_id) / frame_name(safe_seg(key), frame));
}

Result<std::string> read_thumb_slate(App app, std::string_view drive_id, std::string_view capture_id,
                                     std::string_view key) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  return read_b64(capture_dir(*root, drive_id, capture_id) / slate_name(safe_seg(key)));
}

Result<std::string> read_thumb_hires(App app, std::string_view drive_id, std::string_view capture_id,
                                     std::string_view key, uint64_t frame) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  fs::path folder = capture_dir(*root, drive_id, capture_id);
  auto file = hires_file(folder, safe_seg(key), frame);
  if (!file) return err("no high-res still stored");
  // A JPEG can be sent as it is, so only HEIC stills need the conversion and the cache.
  if (file->extension() != ".heic") return read_b64(*file);

  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return err(os_error_text(errno));
  // The stamp is taken before the file is read. If the file is replaced in between, the entry
  // carries the old stamp and the next request misses and converts again.
  HiresEntry probe{file->native(), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_size), nullptr};
  auto& cache = CACHE();
  {
    std::lock_guard<std::mutex> g(cache.mu);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->path == probe.path && it->mtime_ns == probe.mtime_ns && it->size == probe.size) {
        // Splicing moves the node to the front without copying its text. The answer is copied
        // while the lock is held, because another thread could evict the entry afterwards.
        cache.entries.splice(cache.entries.begin(), cache.entries, it);
        return std::string(*cache.entries.front().b64);
      }
    }
  }
  // Reading and converting run without the lock, so a slow still doesn't hold up cache hits. Two
  // threads may convert the same still at once; the later one replaces the earlier entry.
  auto bytes = read_file(*file);
  if (!bytes) return err(bytes.error());
  if (bytes->empty()) return err("couldn't read the still");
  uint8_t* buf = nullptr;
  uint64_t len = fc_imageio_transcode(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), 0, &buf, 0.9f);
  if (len == 0 || !buf) {
    fc_icc_free(buf);
    return err("couldn't read the still");
  }
  auto b64 = std::make_shared<const std::string>(
      detail::b64_encode(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(len))));
  fc_icc_free(buf);
  probe.b64 = b64;
  {
    std::lock_guard<std::mutex> g(cache.mu);
    // An entry for the same path with an outdated stamp goes first, so a path is in the list at
    // most once.
    cache.entries.remove_if([&](const HiresEntry& e) { return e.path == probe.path; });
    cache.entries.push_front(std::move(probe));
    while (cache.entries.size() > kHiresCacheSize) cache.entries.pop_back();
  }
  return std::string(*b64);
}

Result<std::string> thumb_file_path(App app, std::string_view drive_id, std::string_view capture_id,
                                    std::string_view key, int64_t frame) {
  auto root = resolved_root(app);
  if (!root) return err(root.error());
  fs::path folder = capture_dir(*root, drive_id, capture_id);
  std::string seg = safe_seg(key);
  // A frame of -1 gives the slate's name, 0 gives the first frame's.
  fs::path file = frame < 0 ? folder / slate_name(seg) : folder / frame_name(seg, static_cast<uint64_t>(frame));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return err("that still isn't stored on this Mac");
  return detail::path_text(file);
}

// ---- capture folders being written ----

namespace {
// A multiset, because several writers may have the same folder open; it stays active until the
// last of them is gone.
struct ActiveSet {
  std::mutex mu;
  std::multiset<std::string> folders;
};
ActiveSet& ACTIVE() {
  static ActiveSet s;
  return s;
}
// Makes "a/./b" and "a/b" the same entry. This works on the text alone, so symbolic links are not
// resolved.
std::string active_key(const fs::path& p) { return p.lexically_normal().native(); }
}  // namespace

ActiveCapture::ActiveCapture(fs::path folder) : key_(active_key(folder)) {
  std::lock_guard<std::mutex> g(ACTIVE().mu);
  ACTIVE().folders.insert(key_);
}

ActiveCapture::~ActiveCapture() {
  std::lock_guard<std::mutex> g(ACTIVE().mu);
  // Erasing through the iterator removes one entry; erasing by value would also drop those of
  // other writers in the same folder.
  auto it = ACTIVE().folders.find(key_);
  if (it != ACTIVE().folders.end()) ACTIVE().folders.erase(it);
}

// The answer holds only for the moment of the call, since a writer may start or finish as soon as
// the lock is released.
bool capture_active(const fs::path& folder) {
  std::lock_guard<std::mutex> g(ACTIVE().mu);
  return ACTIVE().folders.count(active_key(folder)) > 0;
}

bool any_capture_active() {
  std::lock_guard<std::mutex> g(ACTIVE().mu);
  return !ACTIVE().folders.empty();
}

}  // namespace fc::thumbstore
