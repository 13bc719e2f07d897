#pragma once
// The application's one fixed configuration, compiled into the program and turned into the
// application context once at start-up. Nothing here is read from disk, the environment or
// the user, and nothing changes while the program runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "config/capability.hpp"

namespace fc::config {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};
// Throws std::invalid_argument when the text is not MAJOR.MINOR.PATCH (no pre-release/build).
SemVer parse_semver(std::string_view text);

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // page of the embedded front end
  std::string title;
  double width = 0, height = 0;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool background_throttling = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool fullscreen = false, maximized = false, always_on_bottom = false, visible_on_all_workspaces = false,
       content_protected = false, hidden_title = false, accept_first_mouse = false, incognito = false,
       zoom_hotkeys_enabled = false, use_https_scheme = false, javascript_disabled = false;
};

struct SecurityConfig {
  std::string csp;      // production policy
  std::string dev_csp;  // development policy, only for pages from the development server
  bool freeze_prototype = false;
  bool shell_csp_additions = true;
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;  // empty
  bool command_isolation = false;
};

struct UrlParts {
  std::string scheme, host;
  uint16_t port = 0;
  std::string path;
};
// Throws std::invalid_argument when the text is not an absolute http(s) address.
UrlParts parse_url(std::string_view text);

struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  bool private_api = true;
  bool global_shell_object = false;
  SecurityConfig security;
  std::string dev_url;  // development server
  UrlParts dev_server;
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons;
  ojson plugins;  // plugin name -> value
};

// The production and development content security policies for the given hosted-service
// domain and maker's site.
// `hosted` is the hosted service's domain (its subdomains over https and wss), or the local
// stand-in's exact address "http://127.0.0.1:<port>" (that address over http and ws).
std::string production_csp(std::string_view hosted, std::string_view maker_site);
std::string development_csp(std::string_view hosted, std::string_view maker_site);

// One file of the built front end, embedded into the program.
struct Asset {
  std::string_view path;  // relative to the front end's root: "index.html", "assets/x.js"
  std::string_view mime;
  std::string_view bytes;
};
using Assets = std::vector<Asset>;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Assets assets;
  RgbaImage default_window_icon;
  Capability capability;

  const Asset* asset(std::string_view path) const;
};

// Builds the context from the embedded front end. Throws on a value that does not parse
// (the start-up turns that into exit status 101).
std::unique_ptr<AppContext> build_app_context(Assets assets);

// The desktop entry that makes the agent the handler of its URL scheme, and the scheme's type
// in mimeapps.list (written by app/deep_link.hpp, removed again by the uninstaller).
inline constexpr const char* kDesktopFile = "co.fennelcrag.agent.desktop";
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/fennelcrag";

}  // namespace fc::config
