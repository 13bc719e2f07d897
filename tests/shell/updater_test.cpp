// The updater against loopback releases signed with Debian's minisign: a newer release is
// offered and installed in place of the program; a tampered archive, a wrong key, a trusted
// comment naming another version and an older version are refused, leaving the program as it
// was.
#include "shell/core/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fc::shell::updater;
using fc::Status;

namespace {

// Serves fixed bodies by path on 127.0.0.1 until destroyed.
class FileServer {
 public:
  // Binding with port 0 lets the kernel pick a free port, and getsockname reads it back for url().
  // The thread starts last, once the socket is listening and the port is known, so a client can
  // connect as soon as the constructor returns.
  FileServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, so that when shutdown wakes the blocked accept the loop
  // condition already reads true and serve() ends. The join comes before the mutex and maps are
  // destroyed, since the thread uses them.
  ~FileServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Replaces the body already held for the path, so a test can publish again while the server
  // runs. The lock is needed because serve() reads the map on its own thread.
  void put(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    files_[path] = std::move(body);
  }
  // Answers `path` with a 302 to `location`.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard l(mu_);
    redirects_[path] = std::move(location);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Handles one connection at a time and one request per connection, then closes it, as the
  // "Connection: close" header announces.
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. An early close or a read error ends the loop with whatever has come.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The path lies between the first two spaces. For "GET /update.tar.gz HTTP/1.1" they are at
      // 3 and 18, so 14 characters are taken from index 4. Without a space the path stays empty.
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      std::string body, status = "200 OK", location;
      {
        // Held only for the lookup. The body is copied out, so a slow client does not block put()
        // or redirect().
        std::lock_guard l(mu_);
        auto it = files_.find(path);
        // A redirect wins over a file at the same path, and its reply has an empty body.
        if (auto r = redirects_.find(path); r != redirects_.end()) {
          status = "302 Found";
          location = "Location: " + r->second + "\r\n";
        } else if (it == files_.end()) {
          status = "404 Not Found";
        } else {
          body = it->second;
        }
      }
      std::string head = "HTTP/1.1 " + status + "\r\n" + location + "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      std::string out = head + body;
      size_t off = 0;
      // write may accept only part of a large body, so the loop continues from the offset reached.
      while (off < out.size()) {
        ssize_t n = write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::thread thread_;
};

// The encoded length from libsodium counts a terminating NUL, which the resize drops: 3 bytes need
// 4 characters plus the NUL, so 5 shrinks to 4.
std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string slurp(const fs::path& p) { return fc::read_file(p).value(); }

// Returns void because the ASSERT macros need it. A failed assertion leaves this function only,
// not its caller.
void run(const std::vector<std::string>& argv) {
  auto r = fc::run_process(argv);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test goes on without its keys
    // and archive.
    if (!fc::find_on_path("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/deps/updater.apt)";
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "rel");
    key("key");
    // A second valid pair, for signatures and public keys that are well formed but do not belong
    // together.
    key("other");
    ASSERT_TRUE(fc::write_file_atomic(program(), "old program").ok());
    ASSERT_TRUE(fc::write_file_atomic(dir / "rel" / "fennel-crag", "#!/bin/sh\necho new program\n").ok());
    // With -C the archive holds the bare name "fennel-crag", the same name as program(), and not a
    // path into the temporary directory.
    run({"tar", "-czf", (dir / "rel" / "update.tar.gz").string(), "-C", (dir / "rel").string(), "fennel-crag"});
    archive = slurp(dir / "rel" / "update.tar.gz");
  }
  void key(const std::string& name) {
    // -W makes a secret key without a password, so neither this nor sign() stops at a prompt.
    run({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s", (dir / (name + ".key")).string()});
  }
  // The base64 signature file of the archive, signed with `key`.
  std::string sign(const std::string& key, const std::string& comment, bool legacy = false) {
    // Signs the archive on disk, whatever body is published later; that is what lets a tampered
    // body go out with a genuine signature. The comment given to -t is the trusted one, covered by
    // the signature.
    std::vector<std::string> argv = {"minisign", "-S",
                                     "-s",       (dir / (key + ".key")).string(),
                                     "-t",       comment,
                                     "-x",       (dir / "rel" / "sig").string(),
                                     "-m",       (dir / "rel" / "update.tar.gz").string()};
    // Position 2 is just after "-S", giving "minisign -S -l -s ...".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run(argv);
    return b64(slurp(dir / "rel" / "sig"));
  }
  // The values go into the JSON unescaped, so they must hold no quotes or backslashes; base64
  // keeps the multi-line signature within that rule. The darwin entry has an unusable url and
  // signature, so picking the wrong platform cannot pass.
  void publish(const std::string& version, const std::string& signature, const std::string& body) {
    server.put("/update.tar.gz", body);
    server.put("/desktop/latest.json", "{\"version\":\"" + version +
                                           "\",\"notes\":\"Fixes\",\"pub_date\":\"2026-12-01T00:00:00Z\","
                                           "\"platforms\":{\"darwin-aarch64\":{\"url\":\"x\",\"signature\":\"y\"},"
                                           "\"linux-x86_64\":{\"url\":\"" +
                                           server.url("/update.tar.gz") + "\",\"signature\":\"" + signature + "\"}}}");
  }
  Options options(const std::string& pub = "key") {
    Options o;
    // The first endpoint answers 404, so a check that succeeds with these options has also moved
    // on to the second.
    o.endpoints = {server.url("/missing.json"), server.url("/desktop/latest.json")};
    o.pubkey = b64(slurp(dir / (pub + ".pub")));
    o.current_version = "1.0.37";
    o.program = program();
    o.timeout_seconds = 10;
    o.allow_loopback_http = true;  // the release server below is plain http on 127.0.0.1
    return o;
  }
  fs::path program() const { return dir / "app" / "fennel-crag"; }
  // Checks the content and that nothing else, such as a partial download, lies beside the program.
  // Each comparison adds 0 or 1.
  bool untouched() const {
    size_t others = 0;
    for (const auto& e : fs::directory_iterator(dir / "app")) others += e.path().filename() != "fennel-crag";
    return slurp(program()) == "old program" && others == 0;
  }

  fc::test::TempDir dir;
  FileServer server;
  std::string archive;
};

TEST_F(Updater, InstallsANewerSignedReleaseInPlaceOfTheProgram) {
  for (bool legacy : {false, true}) {
    // The first pass has already installed the new program; without this reset the second would
    // prove nothing.
    ASSERT_TRUE(fc::write_file_atomic(program(), "old program").ok());
    publish("1.0.38", sign("key", "timestamp:1\tfile:update.tar.gz\tversion:1.0.38", legacy), archive);
    auto r = check(options());
    ASSERT_TRUE(r.ok()) << r.error();
    // Two layers: ok() says the check itself worked, has_value() that it found something newer.
    // Hence the double dereference below.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "1.0.38");
    EXPECT_EQ((*r)->notes, "Fixes");
    Status s = download_and_install(options(), **r);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(slurp(program()), "#!/bin/sh\necho new program\n") << (legacy ? "legacy" : "prehashed");
    EXPECT_EQ(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir / "app")) entries += (void(e), 1);
    EXPECT_EQ(entries, 1u);  // nothing left beside the program
  }
}

TEST_F(Updater, RefusesWhatDoesNotCheckOut) {
  const std::string good = sign("key", "timestamp:1\tversion:1.0.38");
  std::string tampered = archive;
  // Flipping one bit in the middle keeps the length, so only the content differs from what was
  // signed.
  tampered[tampered.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string version, signature, body, pub;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a tampered archive", "1.0.38", good, tampered, "key", "does not match the download"},
      {"a wrong key", "1.0.38", good, archive, "other", "signed with another key"},
      {"another signer", "1.0.38", sign("other", "version:1.0.38"), archive, "key", "signed with another key"},
      {"a trusted comment naming another version", "1.0.38", sign("key", "version:1.0.39"), archive, "key",
       "names version 1.0.39"},
      {"a trusted comment naming no version", "1.0.38", sign("key", "timestamp:1\tfile:update.tar.gz"), archive, "key",
       "names no version"},
      {"a missing signature", "1.0.38", "", archive, "key", "Could not fetch a valid release JSON"},
      {"a garbled signature", "1.0.38", b64("untrusted comment: x\nRWQ\ntrusted comment: y\nAAAA\n"), archive, "key",
       "not a minisign signature"},
  };
  for (const auto& c : cases) {
    publish(c.version, c.signature, c.body);
    // Stands in when check() offers nothing, so that the install is still tried. An offer replaces
    // it, and if check() fails its own error is the one compared.
    Release rel{c.version, "", "", server.url("/update.tar.gz"), c.signature};
    auto checked = check(options(c.pub));
    if (checked.ok() && checked->has_value()) rel = **checked;
    std::string error = checked.ok() ? download_and_install(options(c.pub), rel).error() : checked.error();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(untouched()) << c.name;
  }
}

TEST_F(Updater, OffersNothingOlderAndInstallsNothingOlder) {
  const std::string sig = sign("key", "version:1.0.36");
  publish("1.0.36", sig, archive);
  auto r = check(options());
  ASSERT_TRUE(r.ok()) << r.error();
  // An older release is not an error: the check succeeds with an empty offer.
  EXPECT_FALSE(r->has_value());
  publish("1.0.37", sig, archive);
  EXPECT_FALSE(check(options())->has_value());
  // Building the release by hand bypasses check(). Archive, signature and trusted comment all
  // agree on 1.0.36, which leaves the version comparison as the ground for refusal.
  Status s = download_and_install(options(), Release{"1.0.36", "", "", server.url("/update.tar.gz"), sig});
  EXPECT_NE(s.error().find("is not newer than 1.0.37"), std::string::npos) << s.error();
  EXPECT_TRUE(untouched());
}

// Releases come over https: plain http is refused, and so is a redirect to it (the one the shell
// would meet on its https endpoint), for the description and for the archive alike.
TEST_F(Updater, NeverFetchesOverPlainHttp) {
  // The release is valid and newer, so only the transport can be the reason for the refusals
  // below.
  publish("1.0.38", sign("key", "version:1.0.38"), archive);
  Options plain = options();
  plain.allow_loopback_http = false;
  auto r = check(plain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");

  Options o = options();
  server.redirect("/moved.json", server.url("/desktop/latest.json"));
  // The target is reachable and allowed when asked for directly, so it is the redirect that fails
  // the check.
  o.endpoints = {server.url("/moved.json")};
  EXPECT_FALSE(check(o).ok());

  auto offered = check(options());
  ASSERT_TRUE(offered.ok() && offered->has_value());
  Release rel = **offered;
  server.redirect("/moved.tar.gz", server.url("/update.tar.gz"));
  // Only the url changes; version and signature stay those of a genuine offer.
  rel.url = server.url("/moved.tar.gz");
  EXPECT_FALSE(download_and_install(options(), rel).ok());
  EXPECT_FALSE(download_and_install(plain, **offered).ok());
  EXPECT_TRUE(untouched());
}

TEST_F(Updater, ABuildWithoutEndpointsHasNoUpdateChannel) {
  Options o = options();
  // An empty list has its own message, distinct from endpoints that fail to answer.
  o.endpoints.clear();
  auto r = check(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This build has no update channel.");
}

TEST_F(Updater, SaysSoWhenNoEndpointAnswers) {
  Options o = options();
  o.endpoints = {server.url("/missing.json")};
  auto r = check(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
  // 1.0.40 is newer than 1.0.37, so the version is not what makes this fail.
  server.put("/missing.json",
             "{\"version\":\"1.0.40\",\"platforms\":{\"darwin-aarch64\":{\"url\":\"u\",\"signature\":\"s\"}}}");
  EXPECT_FALSE(check(o).ok());  // no entry for this platform
}

TEST(UpdaterVersions, ComparesDottedNumbers) {
  EXPECT_TRUE(newer("1.0.38", "1.0.37"));
  // The second part decides, 1 against 0, although the left side has fewer parts.
  EXPECT_TRUE(newer("1.1", "1.0.37"));
  // A missing part counts as 0, so these two are equal and neither is newer.
  EXPECT_FALSE(newer("1.0.37.0", "1.0.37"));
  // Parts compare as numbers, 9 below 37; as text "9" would sort after "37".
  EXPECT_FALSE(newer("1.0.9", "1.0.37"));
  // The suffix rules it out, even though 38 is above 37.
  EXPECT_FALSE(newer("1.0.38-beta", "1.0.37"));
}

}  // namespace
