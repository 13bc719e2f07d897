#pragma once
// The headless backend: both pages over loopback HTTP + WebSocket on 127.0.0.1 with a random
// port, for browser tests and machines without a display. Each window has a secret that its
// page address carries (/w/<secret>/<page>.html, channel /w/<secret>/ipc); a request without
// a known secret, with a Host other than this server's own address, or with a foreign Origin
// is refused, so that nothing but our own pages reaches the commands. Messages on the channel
// are JSON texts, except raw-bytes answers, which go as binary messages (Host::Reply). Windows,
// the status item and menus live in memory only.
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/core/backend.hpp"

namespace fc::shell {

class Host;

namespace headless_detail {
class WsSession;
}

class HeadlessBackend final : public LoopBackend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;
  const char* name() const override { return "headless"; }

  // Binds 127.0.0.1 on a free port and starts accepting on the main loop, then prints the
  // address of each page on standard output (never into the log: the addresses carry the
  // windows' secrets). Call once, before run(), with the host whose pages it serves.
  Status attach(Host& host) override;
  // The same without printing.
  Status listen(Host& host);
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/w/<secret>/<page>" for "main" and "library"; empty for others.
  std::string page_address(const std::string& window) const;

  void deliver(const std::string& window, const std::string& text) override;

  // Command channels one window may have open at once; a further one is refused.
  static constexpr size_t kMaxConnectionsPerWindow = 8;
  // HTTP connections held at once: past it, the oldest that waits for a request is closed.
  static constexpr size_t kMaxHttpConnections = 64;
  // A line about refused requests is written at most once per interval, with a count.
  static constexpr std::chrono::seconds kRefusalInterval{10};
  // The wait before accepting again after accepting failed (descriptors ran out).
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};

  struct PageEntry {
    std::string window;
    std::string file;
    std::string secret;
  };
  const std::vector<PageEntry>& pages() const { return pages_; }

  // Internal to the transport.
  Host* host() { return host_; }
  const PageEntry* page_for_secret(std::string_view secret) const;
  bool host_header_ok(std::string_view host) const;
  bool origin_ok(std::string_view origin) const;
  void attach(const std::string& window, const std::shared_ptr<headless_detail::WsSession>& s);
  void detach(const std::string& window, headless_detail::WsSession* s);
  size_t page_connections(const std::string& window) const;
  // Logs a refusal, rate-limited (see kRefusalInterval).
  void refused(std::string line);

 protected:
  void stopping() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Host* host_ = nullptr;
  uint16_t port_ = 0;
  std::vector<PageEntry> pages_;
  std::map<std::string, std::vector<std::weak_ptr<headless_detail::WsSession>>> sessions_;
};

}  // namespace fc::shell
