#pragma once
// Folder listings for the walk: every entry of a folder with its kind, sizes, times, flags and
// file number. The fast listing reads a folder in large batches (getdents64 into one 256 KiB
// buffer, then statx for the entries whose kind needs their sizes and times); the slow listing
// is the portable readdir + per-entry metadata read. Nothing here interprets entries: skipping,
// cloud placeholders and counting belong to the walk. Names are kept as the raw bytes the file
// system gave, so every entry can be opened again; `text_name()` is their text for display and
// JSON, in the reversible form of fc::name_text. All functions are plain blocking calls without shared state.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct statx;

namespace fc::bulkdir {

enum : uint8_t { kFile = 0, kFolder = 1, kOther = 2 };

struct Entry {
  std::optional<int64_t> mtime_ms;   // modification time, ms since the epoch
  std::optional<int64_t> crtime_ms;  // creation time, ms since the epoch
  std::string name;                  // raw bytes of the name
  uint64_t size = 0;                 // logical length (0 for folders)
  uint64_t blocks = 0;               // allocated 512-byte blocks
  uint64_t file_id = 0;              // inode number
  uint32_t flags = 0;                // BSD-style flags (platform::kFlagCompressed, kFlagDataless)
  uint8_t kind = kOther;
  std::optional<bool> dataless;  // unknown after listing; the walk fills it in

  std::string text_name() const;
};

// The fast listing; none when it cannot be used for this folder (the caller falls back).
std::optional<std::vector<Entry>> read(const std::string& dir);
// The slow listing; never fails (a folder that cannot be opened gives an empty list).
std::vector<Entry> read_slow(const std::string& dir);

struct Listing {
  std::vector<Entry> entries;
  bool listed = false;  // false: the folder could not be listed at all
};
// The listing the walk uses: the fast one, else the slow one when the folder opens (or holds
// only cloud contents, EDEADLK), else an empty list, not listed.
Listing list_dir(const std::string& dir);

// Modification time in ms; none when before the epoch.
std::optional<int64_t> mtime_ms(const struct stat& st);
// seconds * 1000 + nanoseconds / 1e6, a negative nanosecond part taken as 0.
int64_t to_ms(int64_t sec, int64_t nsec);

// UTF-8 text of raw bytes, each maximal invalid subpart replaced by one U+FFFD (where
// fc::utf8_lossy replaces each byte).
std::string lossy_utf8(std::string_view raw);

namespace detail {
// Walks one getdents64 batch of `len` bytes, calling `each(d_ino, d_type, name)` per record;
// false when a record is malformed (length 0, past the buffer, name not ended in its record).
template <class F>
bool for_each_dirent(const char* buf, size_t len, F&& each);
}  // namespace detail

}  // namespace fc::bulkdir

#include <cstring>

namespace fc::bulkdir::detail {
template <class F>
bool for_each_dirent(const char* buf, size_t len, F&& each) {
  // struct linux_dirent64 { u64 d_ino; s64 d_off; u16 d_reclen; u8 d_type; char d_name[]; }
  constexpr size_t kHead = 19;
  size_t off = 0;
  while (off < len) {
    if (len - off < kHead) return false;
    uint64_t ino;
    uint16_t reclen;
    std::memcpy(&ino, buf + off, 8);
    std::memcpy(&reclen, buf + off + 16, 2);
    uint8_t type = static_cast<uint8_t>(buf[off + 18]);
    if (reclen == 0 || reclen < kHead || reclen > len - off) return false;
    const char* name = buf + off + kHead;
    const void* nul = std::memchr(name, 0, reclen - kHead);
    if (!nul) return false;
    each(ino, type, std::string_view(name, static_cast<const char*>(nul) - name));
    off += reclen;
  }
  return true;
}
}  // namespace fc::bulkdir::detail
