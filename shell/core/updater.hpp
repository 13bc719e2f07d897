#pragma once
// The shell's updater on Linux: reads the release description at the configured endpoint,
// offers a release newer than the running version for this platform ("linux-x86_64" or
// "linux-aarch64"), and
// installs it: downloads the archive, checks its minisign signature against the configured
// key (Ed25519 over the archive, or over its BLAKE2b-512 hash for prehashed "ED" signatures),
// unpacks it beside the program and swaps the program by rename.
//
// A release must carry, for its platform entry, the archive's address and the base64 text of
// its minisign signature file; the signature's trusted comment must name the version
// ("version:X.Y.Z" as one of its tab- or space-separated fields) and it must equal the release
// description's version. Descriptions and archives are fetched over https only, and a
// redirect to plain http is never followed. The archive (.tar.gz) holds the program under its own file name at
// its top level.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace fc::shell::updater {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 text of the minisign signature file
};

struct Options {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 text of the minisign public-key file
  std::string current_version;
#if defined(__aarch64__)
  std::string target = "linux-aarch64";
#else
  std::string target = "linux-x86_64";
#endif
  std::filesystem::path program;  // the file to replace
  long timeout_seconds = 30;
  // Plain http to 127.0.0.1, [::1] or localhost (tests serve releases there); set by the shell
  // only in a build with test hooks whose FC_TEST_UPDATER_ENDPOINT names such a server.
  bool allow_loopback_http = false;
};

// The newer release for the target, or nullopt when there is none. Fails with "Could not fetch
// a valid release JSON from the remote" when no endpoint answers with a usable description.
Result<std::optional<Release>> check(const Options& opts);

// Parses a release description for the target (exposed for tests).
Result<Release> parse_release(std::string_view json_text, std::string_view target);

// Checks a minisign signature of `data`; on success answers the trusted comment.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    std::string_view public_key_file);

// Downloads, verifies and installs the release in place of the program. Nothing is changed on
// any failure.
Status download_and_install(const Options& opts, const Release& release);

// Whether dotted version `a` is newer than `b` (numbers compared in order, missing as 0).
bool newer(std::string_view a, std::string_view b);

// The program's own path, read once at start-up (a replaced program still restarts into the
// new file at that path).
std::filesystem::path program_path();

}  // namespace fc::shell::updater
