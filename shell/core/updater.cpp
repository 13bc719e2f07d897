/*
 * Finds, verifies and installs a newer build of the running program. A release description is read
 * as JSON from the first endpoint that gives a valid one, and its version is compared with the
 * current one. The resulting Release then drives the install: the archive is downloaded into
 * memory, checked against its minisign signature and signed version, unpacked beside the program
 * and renamed over it. Nothing from the archive reaches the disk until those checks have passed.
 * Failures come back as error text for the caller to show.
 */
#include "shell/core/updater.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace fc::shell::updater {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDescription = 1u << 20;     // 1 MiB
constexpr size_t kMaxArchive = size_t{2} << 30;  // 2 GiB
constexpr const char* kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr const char* kNoChannel = "This build has no update channel.";

// Receives one transfer. The over flag records that the limit ended it, which curl's own result
// code can't tell apart from other write errors.
struct Body {
  std::string data;
  size_t limit;
  bool over = false;
};

// A return value other than len makes curl abort the transfer, so an oversized body stops early
// instead of filling memory. A body of exactly limit bytes still passes: with a limit of 100 and
// 90 stored, a chunk of 10 is kept and one of 11 aborts.
size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->data.size() + len > b->limit) {
    b->over = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether `url` is plain http to this machine's loopback address.
bool loopback_http(const std::string& url) {
  // Curl's own parser splits the address, so the host judged here is the host part and not, say, a
  // user name placed before an @ sign.
  CURLU* u = curl_url();
  if (!u) return false;
  bool yes = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view h(host);
    yes = std::string_view(scheme) == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost");
  }
  // Both pointers start as null, which curl_free accepts, so this is right even when parsing
  // stopped halfway.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return yes;
}

// GET of one address: the body of a 2xx answer, or an error text. Releases travel over https
// only, redirects included: a redirect to plain http is not followed. Plain http to the loopback
// address is let through only where the options allow it (the tests' release server).
Result<std::string> fetch(const std::string& url, size_t limit, long timeout_seconds, bool allow_loopback_http) {
  curl_once();
  const bool plain = allow_loopback_http && loopback_http(url);
  CURL* h = curl_easy_init();
  if (!h) return err("The download could not be started.");
  Body body{{}, limit};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "fennel-crag-updater");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Tested before rc, because the abort from on_data also sets rc and would show only as a general
  // write error.
  if (body.over) return err("The download is larger than an update may be.");
  if (rc != CURLE_OK) return err(std::string("The download failed: ") + curl_easy_strerror(rc) + ".");
  // Curl counts an HTTP error page as a successful transfer, so without this test a 404 body would
  // be returned as data.
  if (status < 200 || status >= 300) return err("The download failed with HTTP status " + std::to_string(status) + ".");
  return std::move(body.data);
}

// Splits a dotted version into numbers, strictly: "1.4.0" gives 1, 4, 0, while "1..4", "1.4-beta"
// or a part too large for 64 bits gives nothing.
std::optional<std::vector<uint64_t>> numbers(std::string_view v) {
  std::vector<uint64_t> out;
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  // The bound includes v.size() so that a trailing dot is seen: for "1." the second pass starts at
  // 2, finds an empty part and rejects the text.
  while (i <= v.size()) {
    size_t dot = v.find('.', i);
    std::string_view part = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return out;
}

std::optional<std::string> base64(std::string_view text) {
  // Decoded data is never longer than its base64 text, so this size is enough; it is cut to the
  // real length below.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n ",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, sodium stops at the first foreign character without failing, so trailing
  // junk has to be caught here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// The non-comment lines of a minisign file, in order; the trusted comment goes to `trusted`.
std::vector<std::string> key_lines(std::string_view file, std::string* trusted) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < file.size()) {
    size_t nl = file.find('\n', i);
    std::string line(file.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    i = nl == std::string_view::npos ? file.size() : nl + 1;
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (line.rfind(kTrusted, 0) == 0) {
      if (trusted) *trusted = line.substr(kTrusted.size());
      continue;
    }
    if (line.rfind("untrusted comment:", 0) == 0 || line.empty()) continue;
    out.push_back(line);
  }
  return out;
}

// The value of a "version:" field of a trusted comment, when it names one.
std::optional<std::string> comment_version(std::string_view comment) {
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of("\t ", i);
    std::string_view field = comment.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    constexpr std::string_view kVersion = "version:";
    if (field.rfind(kVersion, 0) == 0) return std::string(field.substr(kVersion.size()));
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return std::nullopt;
}

std::string random_suffix() {
  std::random_device rd;
  // Two 32-bit values take eight hex digits each, plus the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

}  // namespace

// Compares part by part as numbers, with missing parts as zero: 1.10 is newer than 1.9, and 1.2 is
// not newer than 1.2.0. If either version can't be read the answer is false, so no update is
// offered.
bool newer(std::string_view a, std::string_view b) {
  auto x = numbers(a), y = numbers(b);
  if (!x || !y) return false;
  for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

Result<Release> parse_release(std::string_view text, std::string_view target) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return err(kNoRelease);
  Release r;
  // A missing field and one of the wrong type both read as empty; that rejects the release for
  // version, url and signature, but is accepted for notes and pub_date.
  auto str = [&](const json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.version = str(*j, "version");
  // "v1.4.0" becomes "1.4.0". The signed comment is later compared with this shortened text, so it
  // must name the version without the "v".
  if (!r.version.empty() && r.version[0] == 'v') r.version.erase(0, 1);
  r.notes = str(*j, "notes");
  r.pub_date = str(*j, "pub_date");
  auto platforms = j->find("platforms");
  if (!numbers(r.version) || platforms == j->end() || !platforms->is_object()) return err(kNoRelease);
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) return err(kNoRelease);
  r.url = str(*entry, "url");
  r.signature = str(*entry, "signature");
  if (r.url.empty() || r.signature.empty()) return err(kNoRelease);
  return r;
}

// An empty optional means no newer release; an error means that no endpoint gave a valid
// description.
Result<std::optional<Release>> check(const Options& opts) {
  // A build made for the local stand-in lists no endpoint: it is replaced by a new build.
  if (opts.endpoints.empty()) return err(kNoChannel);
  for (const auto& url : opts.endpoints) {
    auto body = fetch(url, kMaxDescription, opts.timeout_seconds, opts.allow_loopback_http);
    if (!body) continue;
    auto r = parse_release(*body, opts.target);
    if (!r) continue;
    // The first valid description decides, even when it isn't newer; later endpoints serve only as
    // fallbacks for failed ones.
    if (!newer(r->version, opts.current_version)) return std::optional<Release>();
    return std::optional<Release>(std::move(r.value()));
  }
  return err(kNoRelease);
}

// Takes both minisign files as plain text and returns the trusted comment once both signatures
// hold.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    std::string_view public_key_file) {
  if (sodium_init() < 0) return err("The signature check could not start.");
  auto pk_lines = key_lines(public_key_file, nullptr);
  if (pk_lines.empty()) return err("The update's verification key is not a minisign public key.");
  auto pk = base64(pk_lines[0]);
  // The decoded key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. A
  // signature has the same first 10 bytes, then 64 of signature, which makes 74.
  if (!pk || pk->size() != 42 || pk->compare(0, 2, "Ed") != 0)
    return err("The update's verification key is not a minisign public key.");

  std::string trusted;
  bool has_trusted = false;
  {
    // A placeholder that tells a missing trusted comment from one that is present but empty.
    std::string t("\x01");
    auto lines = key_lines(signature_file, &t);
    has_trusted = t != "\x01";
    trusted = has_trusted ? t : "";
    if (lines.size() < 2 || !has_trusted) return err("The update's signature is not a minisign signature.");
    auto sig = base64(lines[0]);
    auto global = base64(lines[1]);
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
      return err("The update's signature is not a minisign signature.");
    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return err("The update's signature uses an unknown algorithm.");
    // Matching ids prove nothing by themselves; this only gives a clearer error than a failed
    // signature.
    if (sig->compare(2, 8, *pk, 2, 8) != 0) return err("The update was signed with another key.");
    const auto* key = reinterpret_cast<const unsigned char*>(pk->data() + 10);
    const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int ok;
    // "ED" signs a 64-byte BLAKE2b hash of the data, "Ed" the data itself.
    if (alg == "ED") {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      ok = crypto_sign_verify_detached(s, hash, sizeof hash, key);
    } else {
      ok = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
    }
    if (ok != 0) return err("The update's signature does not match the download.");
    // The global signature covers the signature bytes followed by the comment, so a comment can't
    // be changed or moved to another signature.
    std::string signed_comment = sig->substr(10, 64) + trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key) != 0)
      return err("The update's trusted comment does not match its signature.");
  }
  return trusted;
}

Status download_and_install(const Options& opts, const Release& release) {
  if (!newer(release.version, opts.current_version))
    return err("The update's version " + release.version + " is not newer than " + opts.current_version + ".");
  // The key and the signature are each a whole minisign file wrapped in base64, whose lines hold
  // base64 again. Both are unwrapped before the download, so a malformed one fails early.
  auto pubkey = base64(opts.pubkey);
  if (!pubkey) return err("The update's verification key is not a minisign public key.");
  auto sigfile = base64(release.signature);
  if (!sigfile) return err("The update's signature is not a minisign signature.");
  // Allows at least ten minutes: a setting of 30 becomes 600, while 900 stays.
  auto archive = fetch(release.url, kMaxArchive, std::max(opts.timeout_seconds, 600L), opts.allow_loopback_http);
  if (!archive) return err(archive.error());
  auto trusted = verify_minisign(*archive, *sigfile, *pubkey);
  if (!trusted) return err(trusted.error());
  // The version is bound to the archive only through the signed comment: a release whose
  // signature names none could be an older signed archive offered under a newer number.
  auto v = comment_version(*trusted);
  if (!v) return err("The update's signature names no version, so it can't be matched to " + release.version + ".");
  // Compared as text, so "1.4" and "1.4.0" don't match here although newer treats them as equal.
  if (*v != release.version)
    return err("The update's signature names version " + *v + ", not " + release.version + ".");

  // Unpack into a fresh folder beside the program, then swap the program by rename.
  const fs::path dir = opts.program.parent_path();
  const std::string name = opts.program.filename().string();
  // Staying in the program's own folder keeps the final rename within one file system, where it
  // can succeed as a single step.
  const fs::path stage = dir / (".update-" + random_suffix());
  std::error_code ec;
  // Also false when the folder already exists, so an existing one is never reused.
  if (!fs::create_directory(stage, ec))
    return err("The update could not be unpacked beside the program: " + ec.message() + ".");
  // Removes the folder on every return from here on; after a successful swap the new program has
  // already moved out.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{stage};
  const fs::path packed = stage / "update.tar.gz";
  FC_TRY(write_file_atomic(packed, *archive));
  ProcessOptions popts;
  popts.deadline = std::chrono::milliseconds(120000);
  // Unpacked files belong to the current user and follow its umask, even when running as root.
  auto tar = run_process(
      {"tar", "--no-same-owner", "--no-same-permissions", "-xzf", packed.string(), "-C", stage.string()}, popts);
  if (!tar) return err("The update could not be unpacked: " + tar.error());
  if (tar->exit_code != 0)
    return err("The update could not be unpacked: " +
               (tar->err.empty() ? std::string("tar failed") : tar->err.substr(0, 300)));
  // The archive must hold the program at its top level, under the file name it is installed as.
  const fs::path fresh = stage / name;
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link under that name is refused.
  if (lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return err("The update holds no program named " + name + ".");
  // Done before the rename, so the program's path never leads to a file that can't be run.
  if (chmod(fresh.c_str(), 0755) != 0) return err("The update's program could not be made executable.");
  // Replaces the path in one step. The running process keeps the old file, and the new one takes
  // effect at the next start.
  if (std::rename(fresh.c_str(), opts.program.c_str()) != 0)
    return err(
        "The update could not replace the program: " + std::error_code(errno, std::generic_category()).message() + ".");
  return Status::success();
}

fs::path program_path() {
  // Read once and kept. After a swap Linux reports the old file's path with a "deleted" mark, so
  // the first call must come before an install. A failed read is kept too, as an empty path.
  static const fs::path self = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return self;
}

}  // namespace fc::shell::updater
