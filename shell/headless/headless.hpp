#pragma once
// The headless backend: both pages over loopback HTTP + WebSocket on 127.0.0.1 with a random
// port, for browser tests and machines without a display. Each window has a secret that its
// page address carries (/w/<secret>/<page>.html, channel /w/<secret>/ipc); a request without
// a known secret, with a Host other than this server's own address, or with a foreign Origin
// is refused, so that nothing but our own pages reaches the commands. Messages on the channel
// are JSON texts, except raw-bytes answers, which go as binary messages (Host::Reply). Windows,
// the status item and menus live in memory only.
//
// Nobody can answer a dialog here: each ends as a dismissal would, and the idle time is 0 (no
// input is ever seen). The test build (FC_TEST_HOOKS) lets a browser test set both through
// POST /w/<secret>/test/dialogs (a JSON array: the answers of that window's next dialogs, in
// order) and POST /w/<secret>/test/idle (a JSON number of seconds). Nothing can be dragged onto
// these windows and they have no menu bar, so the same build also takes POST
// /w/<secret>/test/drag ({"kind": "over" | "leave" | "drop", "uris": a text/uri-list for a drop,
// "x", "y"}: the window hears what a desktop window hears, see shell/core/drops.hpp) and POST
// /w/<secret>/test/menu (a JSON text: the id of an application menu item, chosen as from the
// menu bar). The product build has none of these routes.
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop.hpp"
#include "shell/core/backend.hpp"

namespace fc::shell {

class Host;

namespace headless_detail {
class WsSession;
}

class HeadlessBackend final : public LoopBackend, public platform::Desktop {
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

  void dialog_open(const std::string& window, const json& options, DialogDone done) override;
  void dialog_save(const std::string& window, const json& options, DialogDone done) override;
  void dialog_message(const std::string& window, const json& options, DialogDone done) override;
  double idle_seconds() override { return idle_seconds_.load(); }

  // What the test routes set: answers for a window's next dialogs (appended), the idle time.
  void queue_dialog_answers(const std::string& window, const json& answers);
  void set_idle_seconds(double s) { idle_seconds_.store(s); }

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
  // The next queued answer of the window, if any.
  std::optional<json> next_dialog_answer(const std::string& window);
  std::mutex dialog_mu_;
  std::map<std::string, std::deque<json>> dialog_answers_;
  std::atomic<double> idle_seconds_{0};
};

}  // namespace fc::shell
