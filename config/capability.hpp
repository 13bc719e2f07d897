#pragma once
// The window capability: which of the shell's own commands ("plugin:<plugin>|<command>") each
// window may call, with the path and URL scopes the commands receive. Fixed at build time,
// built into the application context, consulted on every shell command a page calls. The
// app's own commands are outside it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::config {

// One grant: the command may be called from pages of the app's own assets in a window whose
// label matches one of the patterns.
struct Grant {
  bool local_only = true;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<uint32_t> scope_id;
};

struct Scope {
  std::vector<json> allow;
  std::vector<json> deny;
};

struct Capability {
  std::map<std::string, std::vector<Grant>> allowed;  // ordered by full command name
  std::map<std::string, std::vector<Grant>> denied;
  std::map<uint32_t, Scope> command_scopes;
  std::map<std::string, Scope> plugin_scopes;
  bool app_permission_set = false;
};

// The capability of the two windows "main" and "library".
Capability build_capability();

// Who is calling: the window and webview labels, and whether the page came from the app's
// own embedded assets.
struct Caller {
  std::string window;
  std::string webview;
  bool local = true;
};

// The scopes a permitted call receives: the command scopes of its grants, then the
// plugin-wide scope of its plugin.
struct Resolved {
  std::vector<const Scope*> scopes;
};

// Full names the shell always lets through, untested (its own channel transfer).
inline constexpr std::string_view kChannelTransfer = "plugin:__channel__|fetch";

// The shell's runtime authority over one capability, shared by every call.
class Authority {
 public:
  explicit Authority(Capability cap) : cap_(std::move(cap)) {}
  // Error "Command <full name> not allowed by ACL" when no grant fits the caller. Only for
  // names that begin with "plugin:".
  Result<Resolved> resolve(std::string_view full_name, const Caller& caller) const;
  const Capability& capability() const { return cap_; }

 private:
  Capability cap_;
};

// Glob match over the whole text: "*" matches any run of characters, slashes included.
bool glob_match(std::string_view pattern, std::string_view text);
// Path glob: "**/" matches any folders (or none), "*" any run within one path segment.
bool path_glob_match(std::string_view pattern, std::string_view path);

// The opener's scope checks. A call naming a program to open with is refused, since no scope
// entry names one.
Status check_open_url(const Resolved& r, std::string_view url, const std::optional<std::string>& with);
Status check_open_path(const Resolved& r, std::string_view path, const std::optional<std::string>& with);

}  // namespace fc::config
