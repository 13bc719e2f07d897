/*
 * Checks the built application context, the content security policies and the parsers for versions
 * and addresses. The context is compared field by field with fixed values, so a deliberate change
 * of version, window size or plugin settings has to be made here as well. The policies are built
 * from a service address and a second site, and their shape depends on whether the first is a bare
 * domain or a full local address.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"

using namespace fc::config;

TEST(AppConfig, IdentityWindowAndPlugins) {
  auto ctx = build_app_context({});
  const auto& c = ctx->config;
  EXPECT_EQ(c.identity.product_name, "Fennel Crag");
  EXPECT_EQ(c.identity.version, "1.0.37");
  EXPECT_EQ(c.identity.identifier, "co.fennelcrag.agent");
  // The version is held twice, as text in the identity and parsed in the package; both must name
  // the same release.
  EXPECT_EQ(ctx->package.version.text(), "1.0.37");
  EXPECT_EQ(ctx->package.package_name, "desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, 344);
  EXPECT_EQ(w.height, 560);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_FALSE(w.background_throttling);
  EXPECT_EQ(c.plugins["deep-link"].dump(), R"({"desktop":{"schemes":["fennelcrag"]}})");
  // A build for the local stand-in has no update channel; one for the service checks the maker's site.
  if (std::string_view(build::kHostedDomain).starts_with("http://127.0.0.1"))
    EXPECT_EQ(c.plugins["updater"]["endpoints"].dump(), "[]");
  else
    EXPECT_EQ(c.plugins["updater"]["endpoints"][0],
              std::string("https://") + build::kMakerSite + "/desktop/latest.json");
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  // RGBA takes four bytes a pixel, so this is 1024 pixels, as in a 32 by 32 icon.
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.dev_server.port, 1420);
}

TEST(AppConfig, ContentSecurityPolicies) {
  // A bare domain turns into wildcard https and wss sources for its subdomains, while the second
  // argument becomes one exact https origin. The whole string is compared, so the order of
  // directives and sources counts too.
  EXPECT_EQ(production_csp("example.co", "maker.test"),
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost https://*.example.co wss://*.example.co "
            "https://maker.test; img-src 'self' data: blob: asset: http://asset.localhost https://*.example.co; "
            "media-src 'self' data: blob: asset: http://asset.localhost; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'wasm-unsafe-eval'; font-src 'self' data:; worker-src 'self' blob:; "
            "frame-src https://js.stripe.com; base-uri 'self'; "
            "form-action 'none'");
  std::string dev = development_csp("example.co", "maker.test");
  // The closing semicolon is part of the search, so an extra source at the end of the directive
  // would fail the test.
  EXPECT_NE(dev.find("connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420 "
                     "https://*.example.co wss://*.example.co https://maker.test http://localhost:8765 "
                     "http://localhost:8766 http://localhost:8767;"),
            std::string::npos);
  EXPECT_NE(dev.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval';"), std::string::npos);
  // The local service ports belong to the development policy alone.
  EXPECT_EQ(production_csp("example.co", "maker.test").find("8765"), std::string::npos);
  // Built for the local stand-in: its one address, over http and ws, and nothing of a domain.
  std::string local = production_csp("http://127.0.0.1:23456", "maker.test");
  // The ws source is derived from the http address and keeps its port.
  EXPECT_NE(local.find("connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:23456 ws://127.0.0.1:23456 "
                       "https://maker.test;"),
            std::string::npos);
  EXPECT_NE(local.find("img-src 'self' data: blob: asset: http://asset.localhost http://127.0.0.1:23456;"),
            std::string::npos);
  // The stand-in serves the card form of the label purchase; the processor's is not named.
  EXPECT_NE(local.find("frame-src http://127.0.0.1:23456;"), std::string::npos);
  EXPECT_EQ(local.find("stripe"), std::string::npos);
  // No wildcard host may remain in any directive once the address is local.
  EXPECT_EQ(local.find("*."), std::string::npos);
}

TEST(AppConfig, VersionAndAddressParsing) {
  EXPECT_EQ(parse_semver("1.0.37").patch, 37u);
  // Exactly three plain numbers are accepted: a pre-release tag, a leading zero, an empty part or
  // a missing part each throw.
  for (const char* bad : {"1.0", "1.0.37-beta", "01.0.0", "a.b.c", "1..3", ""})
    EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
  EXPECT_EQ(parse_url("http://localhost:1420/").host, "localhost");
  // Without "//" there is no scheme and host to tell apart.
  EXPECT_THROW(parse_url("localhost:1420"), std::invalid_argument);
  // Ports end at 65535.
  EXPECT_THROW(parse_url("http://localhost:99999/"), std::invalid_argument);
}
