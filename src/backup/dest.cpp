// Destination checks and queries: the volume kind, the per-file storage rules, the
// replacement re-check, containment in the backup root and the space figures.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands/command.hpp"
#include "backup/backupcopy.hpp"
#include "platform/fs_type.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "snapshots/bulkdir.hpp"
#include "pathpolicy/path_policy.hpp"

namespace fc::backupcopy {
namespace fs = std::filesystem;

namespace {

// The normal components of a path, root, "." and ".." passed over.
std::vector<std::string> normal_components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is inclusive so that the last piece goes through the same code: at i == size the
  // piece is empty and i moves past the end. "/a//./b/" gives "a" and "b", and an empty path gives
  // nothing.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    if (!c.empty() && c != "." && c != "..") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string sys_text(int errnum) { return os_error_text(errnum); }

// Compares whole components, so "/a/bc" does not start with "/a/b", while a path does start with
// itself. The test is on the text alone: links and ".." are not resolved, so resolves_inside runs
// realpath first.
bool starts_with_path(const std::string& path, const std::string& prefix) {
  auto a = fs::path(path), b = fs::path(prefix);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    // A prefix with a trailing slash ends in an empty component; without this skip "/b/" would not
    // match "/b/x".
    if (bi->empty()) continue;
    while (ai != a.end() && ai->empty()) ++ai;
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

std::optional<int64_t> to_ms(const struct timespec& ts) {
  if (ts.tv_sec < 0) return std::nullopt;
  return bulkdir::to_ms(ts.tv_sec, ts.tv_nsec);
}

// A name outside the lists, the empty one from a failed query included, counts as native, so
// neither the FAT and exFAT name rules nor the network refusal apply to it.
DestFsKind dest_fs_of(const std::string& type_name) {
  std::string t = ascii_lower(type_name);
  if (t == "exfat") return DestFsKind::exfat;
  if (t == "msdos" || t == "vfat") return DestFsKind::fat;
  // Names as fs_type_at gives them (FUSE mounts by their subtype: "fuse.sshfs" is "sshfs"),
  // and the kernel's own spellings.
  static const char* net[] = {"nfs",    "nfs4",  "ftp",   "cifs",       "smbfs",     "smb3", "afpfs",
                              "webdav", "davfs", "sshfs", "fuse.sshfs", "curlftpfs", "9p"};
  for (const char* n : net)
    if (t == n) return DestFsKind::network;
  return DestFsKind::native;
}

const char* unwritable_kind_name(UnwritableKind k) {
  switch (k) {
    case UnwritableKind::name: return "name";
    case UnwritableKind::path: return "path";
    case UnwritableKind::size: return "size";
  }
  return "name";
}

std::string fs_type_or_empty(const std::string& path) { return platform::fs_type_at(path).value_or(""); }

bool case_insensitive_type(const std::string& type_name) {
  static const char* ci[] = {"exfat", "msdos", "vfat", "ntfs", "ntfs3", "hfs", "hfsplus", "apfs", "smbfs", "cifs"};
  std::string t = ascii_lower(type_name);
  for (const char* n : ci)
    if (t == n) return true;
  return false;
}

Status refuse_network(const std::string& path) {
  auto t = platform::fs_type_at(path);
  if (t && dest_fs_of(*t) == DestFsKind::network) return err("Copying to a network drive isn't supported yet.");
  return {};
}

// The first rule broken decides the answer: the names from the top folder down, then the path
// length, then the size. None means no rule here was broken. extra_len is the length of a further
// path the item needs, which preflight_cmd fills from the superseded path.
std::optional<Unwritable> unwritable_reason(DestFsKind kind, const std::string& root, const std::string& dest,
                                            uint64_t size, std::optional<size_t> extra_len) {
  const char* label = kind == DestFsKind::exfat ? "exFAT" : kind == DestFsKind::fat ? "FAT32" : "this drive";
  // Names in the root itself are left out, so a ":" in the root's own path does not condemn its
  // items. A dest outside the root is judged whole.
  std::string below = dest;
  if (starts_with_path(dest, root)) {
    fs::path rel = fs::path(dest).lexically_relative(fs::path(root));
    below = rel.string();
  }
  for (const std::string& c : normal_components(below)) {
    // Bytes are counted, not characters: 86 characters of three bytes each make 258 and are
    // refused.
    if (c.size() > 255)
      return Unwritable{UnwritableKind::name,
                        std::string("Name too long for ") + label + " (over 255 bytes). Not copied."};
    if (kind == DestFsKind::exfat || kind == DestFsKind::fat) {
      for (size_t i = 0; i < c.size();) {
        // An invalid sequence counts as U+FFFD.
        char32_t ch;
        size_t n = decode_utf8(c, i, ch);
        if (n == 0) ch = 0xFFFD, n = 1;
        i += n;
        if (ch < 0x20 || ch == U'"' || ch == U'*' || ch == U'/' || ch == U':' || ch == U'<' || ch == U'>' ||
            ch == U'?' || ch == U'\\' || ch == U'|') {
          std::string what = "a control character";
          if (ch >= 0x20) {
            what = "\xE2\x80\x9C";
            append_utf8(what, ch);
            what += "\xE2\x80\x9D";
          }
          return Unwritable{UnwritableKind::name,
                            std::string("Name has a character ") + label + " can't store (" + what + "). Not copied."};
        }
      }
    }
    if (kind == DestFsKind::fat && !c.empty() && (c.back() == ' ' || c.back() == '.'))
      return Unwritable{UnwritableKind::name, "Name ends in a space or a dot, which FAT32 can't store. Not copied."};
  }
  size_t longest = dest.size();
  fs::path parent = fs::path(dest).parent_path();
  // The unfinished copy sits beside dest and can have the longer path. For "/v/a" dest has 4
  // bytes, but the parent's 2 plus 28 give 30, which is then held against the limit. With no
  // parent the separator's byte falls away.
  size_t with_partial = parent.empty() ? 27 : parent.string().size() + 28;
  longest = std::max(longest, with_partial);
  if (extra_len) longest = std::max(longest, *extra_len);
  if (longest > 1023) return Unwritable{UnwritableKind::path, "Path too long for macOS (over 1023 bytes). Not copied."};
  if (kind == DestFsKind::fat && size >= 4294967296ull)
    return Unwritable{UnwritableKind::size, "Over 4 GB, which FAT32 can't store. Not copied."};
  return std::nullopt;
}

// True means the replacement should go ahead. That is also the answer when the backup file can't
// be found any more, and when the volume doesn't keep times, since its times then say nothing
// about the content.
Result<bool> replace_still_warranted(const CopyItem& item, bool times_kept) {
  struct stat d {
  }, s{};
  if (::stat(item.dest.c_str(), &d) != 0) return true;
  if (::stat(item.source.c_str(), &s) != 0) return err("Couldn't read " + item.rel + ": " + sys_text(errno));
  if (!times_kept) return true;
  // Equal sizes do not settle it: a replacement proven by checksums has the same size. The
  // modification times decide; a backup already brought up to date carries the source's time.
  int64_t sm = bulkdir::to_ms(s.st_mtim.tv_sec, s.st_mtim.tv_nsec);
  int64_t dm = bulkdir::to_ms(d.st_mtim.tv_sec, d.st_mtim.tv_nsec);
  // The source must be newer by two full seconds, so the two-second steps of FAT times don't count
  // as a change: 1999 ms gives false, 2000 ms true. A newer backup gives a negative difference and
  // false.
  return sm - dm >= 2000;
}

// The folders of a destination may not exist yet, so this climbs to the nearest existing ancestor,
// resolves its links and tests the result against the root. The root is compared as passed in, so
// it must already have its links resolved.
bool resolves_inside(const std::string& root, const std::string& path) {
  fs::path cur = fs::path(path).parent_path();
  if (cur.empty()) return false;
  for (;;) {
    struct stat st {};
    // lstat also finds a dangling link; realpath then fails on it and the answer is false, where
    // stat would have climbed past it.
    if (::lstat(cur.c_str(), &st) == 0) {
      char buf[PATH_MAX];
      if (!::realpath(cur.c_str(), buf)) return false;
      return starts_with_path(buf, root);
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
    fs::path up = cur.parent_path();
    // The parent of "/" is "/" itself, and a relative path runs out to nothing; without this test
    // the loop would not end.
    if (up.empty() || up == cur) return false;
    cur = up;
  }
}

void to_json(json& j, const DestSpace& s) {
  j = json::object();
  j["total"] = s.total;
  j["free"] = s.free;
  j["fsid"] = s.fsid;
  j["block_size"] = s.block_size;
  j["fs_type"] = s.fs_type;
  j["network"] = s.network;
}

Result<DestSpace> space_at(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err("Bad destination path.");
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return err("Couldn't read free space on the destination.");
  DestSpace s;
  // Block counts are in f_frsize units, with f_bsize as the fallback and 1 as the last resort, so
  // block_size is never 0. With 4096 and 1000 blocks the total is 4096000 bytes.
  uint64_t frag = v.f_frsize ? v.f_frsize : v.f_bsize;
  s.block_size = frag ? frag : 1;
  s.total = static_cast<uint64_t>(v.f_blocks) * s.block_size;
  // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
  // process can still write.
  s.free = static_cast<uint64_t>(v.f_bavail) * s.block_size;
  // Linux's f_fsid can be 0 for whole families of volumes; the device number tells them apart.
  struct stat st {};
  s.fsid = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
  s.fs_type = fs_type_or_empty(path);
  s.network = dest_fs_of(s.fs_type) == DestFsKind::network;
  return s;
}

namespace {

struct PreflightItem {
  std::string rel, dest;
  uint64_t size = 0;
  std::optional<std::string> superseded_to;
};
void from_json(const json& j, PreflightItem& it) {
  j.at("rel").get_to(it.rel);
  j.at("dest").get_to(it.dest);
  j.at("size").get_to(it.size);
  if (auto s = j.find("superseded_to"); s != j.end() && !s->is_null()) it.superseded_to = s->get<std::string>();
}

// Lists only the items that can't be stored, in the order given; an empty list means no item broke
// a rule.
app::CommandResult preflight_cmd(const app::Call& c) {
  auto root = c.arg<std::string>("destRoot");
  auto items = c.arg<std::vector<PreflightItem>>("items");
  FC_TRY(pathpolicy::assert_writable_dir(root));
  std::string type = fs_type_or_empty(root);
  DestFsKind kind = dest_fs_of(type);
  ojson list = ojson::array();
  for (const auto& it : items) {
    std::optional<size_t> extra;
    if (it.superseded_to) extra = it.superseded_to->size();
    if (auto u = unwritable_reason(kind, root, it.dest, it.size, extra)) {
      ojson e;
      e["rel"] = it.rel;
      e["kind"] = unwritable_kind_name(u->kind);
      e["reason"] = u->reason;
      list.push_back(std::move(e));
    }
  }
  ojson out;
  out["fs_type"] = type;
  out["network"] = kind == DestFsKind::network;
  out["unwritable"] = std::move(list);
  return json(out);
}

app::CommandResult dest_space_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  FC_TRY(pathpolicy::assert_writable_dir(path));
  auto s = space_at(path);
  FC_TRY(s);
  return json(*s);
}

// Answers with a bare number of bytes, where dest_space_cmd answers with an object.
app::CommandResult dest_free_cmd(const app::Call& c) {
  auto path = c.arg<std::string>("path");
  FC_TRY(pathpolicy::assert_writable_dir(path));
  if (path.find('\0') != std::string::npos) return err("Bad destination path.");
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return err("Couldn't read free space on the destination.");
  uint64_t frag = v.f_frsize ? v.f_frsize : v.f_bsize;
  return json(static_cast<uint64_t>(v.f_bavail) * frag);
}

}  // namespace

FC_COMMANDS({{"backup_copy_preflight", preflight_cmd, app::kBackground},
             {"backup_dest_space", dest_space_cmd, app::kBackground},
             {"backup_dest_free_bytes", dest_free_cmd, app::kBackground}});

}  // namespace fc::backupcopy
