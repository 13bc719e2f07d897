// File names of the local-scan store and its gzip files.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include "catalog/localscan.hpp"
#include "common/app_dirs.hpp"
#include "common/atomic_file.hpp"

namespace fc::localscan {

Result<fs::path> base_dir() {
  auto d = dirs::app_data_dir();
  if (!d) return err("The app data folder could not be determined (HOME is not set).");
  return *d;
}

// Makes a single path component: "/" and "." become "_", so ".." turns into "__" and "Disk 1" into
// "Disk_1". An empty key gets the name "local".
std::string safe_key(std::string_view key) {
  if (key.empty()) return "local";
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out.push_back(ok ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per scalar value: skip the continuation bytes of a well-formed sequence; a stray
    // byte counts as one character of its own.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Starting at 1 guarantees progress on a stray byte. The two bytes C3 A9 give one "_".
    size_t k = 1;
    while (k < n && i + k < key.size() && (static_cast<unsigned char>(key[i + k]) & 0xC0) == 0x80) ++k;
    out.push_back('_');
    i += k;
  }
  return out;
}

fs::path volume_dir(const fs::path& base, std::string_view volume_key) {
  return base / "local-scans" / safe_key(volume_key);
}
fs::path gz_file(const fs::path& vol, std::string_view id) { return vol / (safe_key(id) + ".json.gz"); }
fs::path plain_file(const fs::path& vol, std::string_view id) { return vol / (safe_key(id) + ".json"); }
// safe_key leaves no dot in the id, so an id "x.view" gives "x_view.json.gz" and cannot collide
// with the view file of "x".
fs::path view_file(const fs::path& vol, std::string_view id) { return vol / (safe_key(id) + ".view.json.gz"); }

namespace {

// Its own temporary name, not write_file_atomic: the gzip text is streamed, never held whole.
// The files are the user's alone (mode 0600), like every record of the local scans and the tree cache.
std::string unique_tmp_name(const fs::path& path) {
  // The process id separates processes, the counter separates calls within one, and the random
  // part avoids leftovers of an earlier process with the same id. The name stays in the target's
  // folder, so the final rename remains on one file system.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d-%u-%08x.tmp", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned>(rng() & 0xffffffffu));
  return path.string() + buf;
}

constexpr size_t kBuf = 1 << 20;

}  // namespace

// Bytes gather in `in`, pump compresses them through `out` into the file `tmp`, and finish renames
// that to `path`. write returns nothing, so a failure on the way is held in `error` until finish
// reports it.
struct GzFileWriter::Impl {
  fs::path path, tmp;
  int fd = -1;
  z_stream z{};
  bool z_open = false;
  std::string in;  // pending uncompressed bytes, up to kBuf
  std::unique_ptr<unsigned char[]> out{new unsigned char[kBuf]};
  std::optional<std::string> error;

  void fail(std::string e) {
    // Only the first failure is kept, as later ones may merely follow from it.
    if (!error) error = std::move(e);
  }
  void write_out(size_t n) {
    const unsigned char* p = out.get();
    while (n > 0 && !error) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(os_error_text(errno));
        return;
      }
      // ::write may accept fewer bytes than offered, so the rest is offered again.
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void pump(int flush) {
    if (error) return;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z.next_out = out.get();
      z.avail_out = static_cast<uInt>(kBuf);
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is no failure here: it only means that no progress was possible, as when the
      // previous round filled `out` exactly and nothing was left.
      if (rc == Z_STREAM_ERROR) {
        fail("The gzip encoder failed.");
        return;
      }
      write_out(kBuf - z.avail_out);
      if (error) return;
      // Finishing goes on until the trailer is out. Otherwise the input must be used up and `out`
      // not full, since a full buffer may mean that deflate still holds output.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_out != 0 && z.avail_in == 0)) break;
    }
    in.clear();
  }
  // Can run at any stage and more than once, because each step resets its marker. A writer
  // destroyed before finish thus removes its temporary file and leaves the target untouched.
  void abandon() {
    if (z_open) deflateEnd(&z);
    z_open = false;
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    tmp.clear();
  }
};

GzFileWriter::GzFileWriter(fs::path path) : impl_(new Impl) { impl_->path = std::move(path); }
GzFileWriter::~GzFileWriter() { impl_->abandon(); }

Status GzFileWriter::open() {
  auto& m = *impl_;
  m.tmp = unique_tmp_name(m.path);
  m.fd = ::open(m.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m.fd < 0) {
    // errno is saved before other calls can change it, and the name is cleared so that the
    // destructor does not unlink a file this writer never opened.
    int e = errno;
    m.tmp.clear();
    return err(os_error_text(e));
  }
  // windowBits 15 + 16: a gzip wrapper with the default header (no name, no time stamp).
  if (deflateInit2(&m.z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    m.abandon();
    return err("The gzip encoder could not be started.");
  }
  m.z_open = true;
  m.in.reserve(kBuf);
  return {};
}

void GzFileWriter::write(std::string_view bytes) {
  auto& m = *impl_;
  while (!bytes.empty() && !m.error) {
    size_t take = std::min(bytes.size(), kBuf - m.in.size());
    m.in.append(bytes.data(), take);
    bytes.remove_prefix(take);
    // Pumping as soon as the buffer is full leaves room for the next round, so `take` is never 0.
    if (m.in.size() == kBuf) m.pump(Z_NO_FLUSH);
  }
}

Status GzFileWriter::finish() {
  auto& m = *impl_;
  if (m.fd < 0 && !m.error) return err("The gzip file was not opened.");
  m.pump(Z_FINISH);
  if (!m.error) {
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    while (::fsync(m.fd) != 0) {
      if (errno == EINTR) continue;
      m.fail(os_error_text(errno));
      break;
    }
  }
  if (!m.error) {
    deflateEnd(&m.z);
    m.z_open = false;
    int fd = m.fd;
    // The descriptor is forgotten before close, so abandon does not close the same number again if
    // close fails.
    m.fd = -1;
    if (::close(fd) != 0) m.fail(os_error_text(errno));
  }
  // The rename replaces an existing file in one step: a reader opens either the old content or the
  // complete new one.
  if (!m.error && ::rename(m.tmp.c_str(), m.path.c_str()) != 0) m.fail(os_error_text(errno));
  if (m.error) {
    std::string e = *m.error;
    m.abandon();
    return err(e);
  }
  m.tmp.clear();
  sync_dir(m.path.parent_path());
  return {};
}

Status write_gz_bytes(const fs::path& path, std::string_view bytes) {
  GzFileWriter w(path);
  FC_TRY(w.open());
  w.write(bytes);
  return w.finish();
}

namespace {
std::string zlib_error(const z_stream& z, int rc) {
  if (z.msg) return std::string("The gzip data is damaged: ") + z.msg + ".";
  if (rc == Z_BUF_ERROR || rc == Z_OK) return "The gzip data ends before its end of stream.";
  if (rc == Z_MEM_ERROR) return "Not enough memory to decompress the gzip data.";
  return "The gzip data is damaged.";
}
}  // namespace

Result<std::string> gunzip_bytes(std::string_view gz, uint64_t max_out, size_t* used) {
  std::string out;
  if (gz.size() >= 4) {
    // The last four bytes hold the uncompressed length modulo 2^32, lowest byte first. It serves
    // only to reserve memory: 1000 input bytes claiming 4 GiB reserve at most 1,032,000 bytes.
    auto b = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    uint64_t isize = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
    // Deflate expands at most about 1032:1; anything above that (or above 256 MiB) is not trusted.
    uint64_t cap = std::min<uint64_t>({uint64_t(gz.size()) * 1032, uint64_t(256) << 20, max_out});
    out.reserve(static_cast<size_t>(std::min(isize, cap)));
  }
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return err("The gzip decoder could not be started.");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
  size_t fed = z.avail_in;
  char buf[1 << 16];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    // out.size() never exceeds max_out, so the subtraction cannot wrap; testing before the append
    // keeps it that way.
    if (got > max_out - out.size()) {
      inflateEnd(&z);
      return err("The gzip data expands to more than " + std::to_string(max_out >> 20) + " MiB.");
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // `used` is set only on success and counts the bytes up to the end of the gzip stream. With
      // 100 bytes fed and 20 unread it is 80, and those 20 are not decoded.
      if (used) *used = fed - z.avail_in;
      break;
    }
    // avail_in has 32 bits, so larger input is fed in pieces. Z_BUF_ERROR with nothing left to
    // feed means truncated data and falls through to the error below.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed < gz.size()) {
      size_t more = std::min<size_t>(gz.size() - fed, UINT32_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + fed));
      z.avail_in = static_cast<uInt>(more);
      fed += more;
      continue;
    }
    if (rc != Z_OK) {
      std::string e = zlib_error(z, rc);
      inflateEnd(&z);
      return err(e);
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace fc::localscan
