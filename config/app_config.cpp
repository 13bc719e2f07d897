/*
 * Assembles the application context once from compiled-in values: policies, window, plugin
 * settings, icon and capability. build_app_context drives the rest: it sends the hosted domain and
 * maker's site through csp twice, once per policy, and passes the development address and the
 * version through the parsers, which throw std::invalid_argument rather than return a partial
 * value. Assets are handed in by the caller, moved into the context and later looked up by exact
 * path. The helpers share no state, so only the steps inside build_app_context depend on order.
 */
#include "config/app_config.hpp"

#include <charconv>
#include <stdexcept>

#include "config/build_settings.hpp"
#include "config/version.hpp"

namespace fc::config {

namespace {

// Takes decimal digits only: from_chars accepts no sign or space for an unsigned type, and the
// end-pointer check rejects a tail such as the "-beta" of "3-beta". A leading zero is refused
// unless the component is exactly "0"; a number beyond 64 bits comes back as an error code and
// throws too.
uint64_t parse_component(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) throw std::invalid_argument("not a semantic version");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) throw std::invalid_argument("not a semantic version");
  return v;
}

// Separators go before every directive but the first, so no "; " trails. Two entries, default-src
// with 'self' and font-src with 'self' and data:, give "default-src 'self'; font-src 'self'
// data:".
std::string join_directives(const std::vector<std::pair<std::string, std::vector<std::string>>>& ds) {
  std::string out;
  for (const auto& [name, sources] : ds) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The hosted service's sources: every subdomain of a domain over https and wss, or, for the
// local stand-in given as "http://127.0.0.1:<port>", exactly that address over http and ws.
struct HostedSources {
  std::string http, ws;
  // Read by csp to choose the frame source.
  bool local = false;
};

// Where the embedded card form of the label purchase comes from: the payment processor's own
// form for a real build; the stand-in serves its local card form itself.
constexpr std::string_view kPaymentFormSource = "https://js.stripe.com";
HostedSources hosted_sources(std::string_view hosted) {
  constexpr std::string_view kPlain = "http://";
  if (hosted.substr(0, kPlain.size()) == kPlain) {
    std::string rest(hosted.substr(kPlain.size()));
    return {std::string(hosted), "ws://" + rest, true};
  }
  return {"https://*." + std::string(hosted), "wss://*." + std::string(hosted)};
}

// The two policies differ only in connect-src and script-src. default-src covers the fetch kinds
// not listed here, but base-uri and form-action do not fall back to it and have to be spelled out.
std::string csp(std::string_view hosted, std::string_view site, bool dev) {
  const HostedSources h = hosted_sources(hosted);
  const std::string m(site);
  std::vector<std::string> connect = {"'self'", "ipc:", "http://ipc.localhost"};
  if (dev) {
    connect.push_back("ws://localhost:1420");
    connect.push_back("http://localhost:1420");
  }
  connect.push_back(h.http);
  connect.push_back(h.ws);
  connect.push_back("https://" + m);
  if (dev)
    for (const char* port : {"8765", "8766", "8767"}) connect.push_back(std::string("http://localhost:") + port);
  // 'wasm-unsafe-eval' lets the page compile WebAssembly without also permitting eval of script
  // text; the development list below replaces this one whole.
  std::vector<std::string> script = {"'self'", "'wasm-unsafe-eval'"};
  if (dev) script = {"'self'", "'unsafe-inline'", "'unsafe-eval'", "'wasm-unsafe-eval'"};
  return join_directives({
      {"default-src", {"'self'"}},
      {"connect-src", connect},
      {"img-src", {"'self'", "data:", "blob:", "asset:", "http://asset.localhost", h.http}},
      {"media-src", {"'self'", "data:", "blob:", "asset:", "http://asset.localhost"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", script},
      {"font-src", {"'self'", "data:"}},
      {"worker-src", {"'self'", "blob:"}},
      {"frame-src", {h.local ? h.http : std::string(kPaymentFormSource)}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'none'"}},
  });
}

// The application icon at 32 x 32: the drive outline of the status item, drawn in the
// maker's slate colour on a clear background.
RgbaImage default_icon() {
  // Zero-filled, so each pixel the loop skips stays fully transparent.
  RgbaImage img{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      // A two-pixel outline of the rectangle x 2..29, y 7..24: (2, 7) is drawn, while (10, 15)
      // lies inside and is skipped.
      bool edge = (y >= 7 && y <= 24) && (x >= 2 && x <= 29) && (y <= 8 || y >= 23 || x <= 3 || x >= 28);
      // A disc of radius 2 around (22, 16). The unsigned differences wrap left of or above the
      // centre, but their squares still come out right modulo 2^32: x = 20 gives 4, which is on
      // the rim.
      bool light = (x - 22) * (x - 22) + (y - 16) * (y - 16) <= 4;
      if (!edge && !light) continue;
      uint8_t* px = &img.rgba[(y * 32 + x) * 4];
      px[0] = 0x2b;
      px[1] = 0x3a;
      px[2] = 0x4a;
      px[3] = 0xff;
    }
  return img;
}

}  // namespace

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

SemVer parse_semver(std::string_view t) {
  size_t a = t.find('.');
  size_t b = a == std::string_view::npos ? a : t.find('.', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) throw std::invalid_argument("not a semantic version");
  return SemVer{parse_component(t.substr(0, a)), parse_component(t.substr(a + 1, b - a - 1)),
                parse_component(t.substr(b + 1))};
}

UrlParts parse_url(std::string_view t) {
  UrlParts u;
  size_t colon = t.find("://");
  if (colon == std::string_view::npos) throw std::invalid_argument("not a URL");
  u.scheme = std::string(t.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") throw std::invalid_argument("not a URL");
  std::string_view rest = t.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Only the authority is searched, so a colon in the path is not taken for a port.
  size_t pc = authority.rfind(':');
  if (pc != std::string_view::npos) {
    std::string_view port = authority.substr(pc + 1);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // A colon with nothing after it fails here as well, because from_chars finds no digits. The
    // range check must precede the narrowing to 16 bits.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      throw std::invalid_argument("not a URL");
    u.port = static_cast<uint16_t>(v);
    authority = authority.substr(0, pc);
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  // Tested after the port is cut off, so ":80" with no host is refused too.
  if (authority.empty()) throw std::invalid_argument("not a URL");
  u.host = std::string(authority);
  return u;
}

std::string production_csp(std::string_view hosted_domain, std::string_view maker_site) {
  return csp(hosted_domain, maker_site, false);
}
std::string development_csp(std::string_view hosted_domain, std::string_view maker_site) {
  return csp(hosted_domain, maker_site, true);
}

// The path must match exactly, with no leading slash and no default page. The pointer refers into
// assets and is invalid once that vector changes.
const Asset* AppContext::asset(std::string_view path) const {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::unique_ptr<AppContext> build_app_context(Assets assets) {
  auto ctx = std::make_unique<AppContext>();
  AppConfig& c = ctx->config;
  c.identity = {"Fennel Crag", "Fennel Crag", kVersion, "co.fennelcrag.agent"};

  WindowConfig w;
  // The grants in the capability name this label. Under another label the window would match none
  // of the "main" grants and lose its plugin commands.
  w.label = "main";
  w.page = "index.html";
  w.title = "Fennel Crag Desktop App";
  w.width = 344;
  w.height = 560;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.background_throttling = false;
  c.windows = {w};

  c.security.csp = production_csp(build::kHostedDomain, build::kMakerSite);
  c.security.dev_csp = development_csp(build::kHostedDomain, build::kMakerSite);
  c.dev_url = "http://localhost:1420/";
  c.dev_server = parse_url(c.dev_url);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugins = ojson::object();
  c.plugins["deep-link"] = ojson{{"desktop", ojson{{"schemes", ojson::array({"fennelcrag"})}}}};
  // A build for the local stand-in has no update channel: it lists no endpoint.
  const bool local_build = std::string_view(build::kHostedDomain).starts_with("http://127.0.0.1");
  // Stays an empty array in a local build, so the updater entry keeps the same shape.
  ojson endpoints = ojson::array();
  if (!local_build) endpoints.push_back(std::string("https://") + build::kMakerSite + "/desktop/latest.json");
  c.plugins["updater"] = ojson{{"endpoints", endpoints}, {"pubkey", build::kUpdaterPubkey}};

  // Needs the identity set above; a version that is not three plain numbers throws here and no
  // context is returned.
  ctx->package = {"Fennel Crag", parse_semver(c.identity.version), "Fennelcrag", "Fennel Crag Desktop App", "desktop"};
  // An Asset holds only views, so the move copies no file contents and the viewed bytes must
  // outlive the context.
  ctx->assets = std::move(assets);
  ctx->default_window_icon = default_icon();
  ctx->capability = build_capability();
  return ctx;
}

}  // namespace fc::config
