// Library root, "thumbstore.json", the library marker and the store's small helpers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::thumbstore {

namespace detail {

// Values in these two categories are errno numbers on this platform, so they get the same wording
// as errors from direct system calls. In another category the number means something else, and its
// own message is used.
std::string ec_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Linux paths are raw bytes, while the JSON that carries these texts needs UTF-8.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Writes to a temporary file beside the target and renames it over the target, so readers see the
// old or the new contents, never a part. With durable set, the data is flushed before the rename
// and the folder after it.
Status write_whole(const fs::path& path, std::string_view bytes, bool durable) {
  static std::atomic<uint64_t> seq{0};
  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(seq.fetch_add(1)) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  // Captures fd by reference: once close has been tried, fd is -1, and a later failure removes the
  // temporary file without closing the descriptor twice.
  auto fail = [&](int e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (durable && (::fsync(fd) != 0 || ::syncfs(fd) != 0)) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  if (durable) sync_dir(path.parent_path());
  return {};
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Turns each three bytes into four characters and pads the end with "=". The single byte "M" (77)
// splits into 19 and 16, giving "TQ==".
std::string b64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Going through uint8_t stops bytes from 0x80 up from being sign-extended, which would set the
    // bits of their neighbours.
    uint32_t v =
        (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: padding is accepted only at the end, and whitespace, other characters or a
// length that is not a multiple of four give nullopt. Empty input decodes to an empty string.
std::optional<std::string> b64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int a = val(in[i]), b = val(in[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = in[i + 2], c4 = in[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // With two padding characters only the top two bits of b carry data. "TQ==" passes because
      // 16 & 15 is 0, while "TR==" fails because 17 & 15 is 1, so each byte string has just one
      // accepted encoding.
      if (b & 15) return std::nullopt;  // non-canonical trailing bits
      out += static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int c = val(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // The same rule for one padding character: the low two bits of c are unused and must be
      // zero.
      if (c & 3) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 15) << 4) | (c >> 2));
      break;
    }
    int d = val(c4);
    if (d < 0) return std::nullopt;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) | (static_cast<uint32_t>(c) << 6) |
                 static_cast<uint32_t>(d);
    out += static_cast<char>((v >> 16) & 255);
    out += static_cast<char>((v >> 8) & 255);
    out += static_cast<char>(v & 255);
  }
  return out;
}

}  // namespace detail

Result<fs::path> app_data(App) {
  auto d = dirs::app_data_dir();
  if (!d) return err("unknown path");
  return *d;
}

// Returns the chosen root, or nullopt when there is none or the file is missing or malformed.
// These cases look alike to the caller, and resolved_root then uses the default.
std::optional<std::string> read_config(App app) {
  auto dir = app_data(app);
  if (!dir) return std::nullopt;
  auto text = read_file(*dir / kConfigFile);
  if (!text || !fc::valid_utf8(*text)) return std::nullopt;
  auto j = parse_ojson_strict(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("root");
  // A null root means the same as a missing key: no folder was chosen.
  if (it == j->end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Replaces the whole file with an object holding just "root", so other keys are not carried over.
Status write_config(App app, const std::optional<std::string>& root) {
  auto dir = app_data(app);
  if (!dir) return err(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err(detail::ec_text(ec));
  // This must come before dump, which throws on invalid UTF-8 under its default handler.
  if (root && !fc::valid_utf8(*root)) return err("path contains invalid UTF-8 characters");
  ojson j = ojson::object();
  j["root"] = opt(root);
  return write_file_atomic(*dir / kConfigFile, j.dump());
}

// Only builds the path; creating the folder is left to ensure_root.
Result<fs::path> default_root(App app) {
  auto dir = app_data(app);
  if (!dir) return err(dir.error());
  return *dir / "Thumbnails";
}

Result<fs::path> resolved_root(App app) {
  // An empty string also counts as no choice, since it would make an unusable root.
  if (auto chosen = read_config(app); chosen && !chosen->empty()) return fs::path(*chosen);
  return default_root(app);
}

// Can be called repeatedly: an existing marker is left as it is, whatever it holds. When the new
// marker is needed, it is written before the old one is removed, so a stop in between still leaves
// the folder recognisable.
Status ensure_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return err(detail::ec_text(ec));
  fs::path marker = root / kMarkerFile;
  // symlink_status looks at the name itself, so even a dangling link counts as an existing marker.
  auto st = fs::symlink_status(marker, ec);
  if (!fs::exists(st)) {
    ojson m = ojson::object();
    m["version"] = 1;
    m["app_id"] = kAppId;
    if (Status s = write_file_atomic(marker, m.dump()); !s) return s;
  }
  fs::path old = root / kOldMarkerFile;
  if (fs::exists(fs::symlink_status(old, ec))) fs::remove(old, ec);
  return {};
}

namespace {

// Needs a regular JSON file whose app_id equals kAppId and whose version is an integer from 0 to
// 0xFFFFFFFF. The version is checked for range only, so 2 passes as well as the 1 that ensure_root
// writes.
bool marker_ok(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto text = read_file(file);
  if (!text || !fc::valid_utf8(*text)) return false;
  auto j = parse_ojson(*text);
  if (!j || !j->is_object()) return false;
  auto v = j->find("version");
  auto a = j->find("app_id");
  if (v == j->end() || a == j->end()) return false;
  if (!v->is_number_integer()) return false;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > 0xFFFFFFFFull) return false;
  } else if (v->get<int64_t>() < 0 || v->get<int64_t>() > 0xFFFFFFFFll) {
    return false;
  }
  return a->is_string() && a->get<std::string>() == kAppId;
}

}  // namespace

// Accepts the old marker name as well, so libraries that ensure_root has not yet updated are still
// recognised by relocation and relinking.
bool has_marker(const fs::path& folder) {
  return marker_ok(folder / kMarkerFile) || marker_ok(folder / kOldMarkerFile);
}

}  // namespace fc::thumbstore
