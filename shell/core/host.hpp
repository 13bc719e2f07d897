#pragma once
// The application handle: windows by label, the status item, menus, the event bus between
// native code and both pages, exit requests, and the main loop. Commands receive it as their
// implicit parameter; it is null under fc-invoke and in dispatcher tests. Every member is for
// the main loop unless it says otherwise.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/app_config.hpp"
#include "shell/core/backend.hpp"
#include "shell/core/models.hpp"

namespace fc::shell {

class Host;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred };

struct WindowEvent {
  WindowEventKind kind;
  bool close_prevented = false;  // set by a handler of CloseRequested to keep the window
};

class Window {
 public:
  Window(Host& host, config::WindowConfig cfg);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return cfg_.label; }
  const config::WindowConfig& config() const { return cfg_; }

  Status show();
  Status hide();
  Status set_focus();
  Status set_size(double width, double height);
  Status set_min_size(std::optional<double> width, std::optional<double> height);
  Status set_position(int x, int y);
  Status set_title(std::string title);
  // Asks to close: the window-event handler may prevent it; otherwise the window is destroyed.
  Status close();

  bool visible() const { return visible_; }
  bool focused() const { return focused_; }
  double width() const { return width_; }
  double height() const { return height_; }
  int x() const { return x_; }
  int y() const { return y_; }
  const std::string& title() const { return title_; }
  bool destroyed() const { return destroyed_; }

  // Reports a window event from the windowing system (focus changes, close button).
  void report(WindowEvent& ev);

 private:
  friend class Host;
  Host& host_;
  config::WindowConfig cfg_;
  bool visible_;
  bool focused_ = false;
  double width_, height_;
  std::optional<double> min_width_, min_height_;
  int x_ = 0, y_ = 0;
  std::string title_;
  bool destroyed_ = false;
};

// A shell command of a page: "plugin:<plugin>|<command>" after the capability check.
struct PluginCall {
  Host& host;
  std::string window;   // calling window
  std::string command;  // full name
  json args;
  config::Resolved grants;
  // A handler whose work runs elsewhere (a network call) takes the answer function here and
  // returns at once; the function may be called once from any thread, and the answer reaches
  // the page through the main loop (nothing when the host is gone by then).
  std::function<void(Result<json>)> defer() {
    deferred = true;
    return answer_later;
  }
  bool deferred = false;
  std::function<void(Result<json>)> answer_later;
};
using PluginHandler = std::function<Result<json>(PluginCall&)>;

// ---- what the shell calls of the application ----
// A page's call of an app command (any name that is not "plugin:…").
struct AppCall {
  std::string command;
  json args = json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
  std::string window;          // the calling window
  Host* host = nullptr;
};
using AppAnswer = std::function<void(Result<json>)>;

// The application registers its link once, at start-up (from a static initialiser, as its
// commands register themselves). The shell alone has none: every app command then answers
// not_found_text, and a page's going concerns the shell only.
struct AppLink {
  // Takes an app command and answers it exactly once, on the calling thread or another one;
  // false, without answering, when there is no such command.
  std::function<bool(AppCall, AppAnswer)> dispatch;
  // The page of a window went away; the application lets go of what the page held.
  std::function<void(const std::string& window)> page_gone;
};
// Installs the link and answers the one it replaces (tests put theirs back).
AppLink set_app_link(AppLink link);
struct AppLinkRegistrar {
  explicit AppLinkRegistrar(AppLink link) { set_app_link(std::move(link)); }
};

class Host {
 public:
  // The exit code of the updater's restart, whose exit request cannot be refused.
  static constexpr int kRestartCode = 2147483647;

  Host(Backend& backend, const config::AppContext& ctx);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Backend& backend() { return backend_; }
  const config::AppContext& context() const { return ctx_; }
  std::string version() const { return ctx_.config.identity.version; }

  // ---- windows ----
  Window* window(std::string_view label);  // null when absent or destroyed
  Window& create_window(config::WindowConfig cfg);
  std::vector<Window*> windows();
  // Creates the windows of the configuration whose `create` is set.
  void create_configured_windows();

  // Posts to the main loop for threads that may outlive the host: after the host is gone,
  // posting does nothing.
  class Poster {
   public:
    bool post(std::function<void()> fn);

   private:
    friend class Host;
    std::mutex mu_;
    Backend* backend_ = nullptr;
  };
  std::shared_ptr<Poster> poster() const { return poster_; }

  // ---- main loop (post_main and on_main_thread are safe from any thread) ----
  void post_main(std::function<void()> fn) { backend_.post(std::move(fn)); }
  bool on_main_thread() const { return backend_.on_main_thread(); }

  // ---- exit ----
  // An exit request: the run-event handler may refuse it, except for kRestartCode.
  void exit(int code);
  void restart() { exit(kRestartCode); }

  // ---- events ----
  // To every listener: native ones and both pages. Safe from any thread.
  void emit(std::string_view event, const json& payload);
  // To the listeners of one window's page only. Safe from any thread.
  void emit_to(std::string_view window, std::string_view event, const json& payload);
  using NativeListener = std::function<void(const json& payload)>;
  uint64_t listen(std::string event, NativeListener fn);
  void unlisten(uint64_t id);
  // Page listeners (the event plugin).
  void page_listen(const std::string& window, const std::string& event, uint64_t id);
  void page_unlisten(const std::string& window, const std::string& event, uint64_t id);
  // Drops every listener of a window's page (the page reloaded or went away).
  void page_gone(const std::string& window);
  // The page of a window went away (its last connection closed, it is reloading, its process
  // ended or the window closed): its listeners are dropped and the application's link is told.
  void page_went_away(const std::string& window);

  // ---- status items, menus, activation policy ----
  StatusItem* status_item(std::string_view id);
  StatusItem& create_status_item(StatusItem item);
  void status_item_changed(StatusItem& item);
  const std::optional<Menu>& app_menu() const { return app_menu_; }
  void set_app_menu(Menu menu);
  ActivationPolicy activation_policy() const { return policy_; }
  void set_activation_policy(ActivationPolicy p);

  // ---- handlers ----
  using ReadyHandler = std::function<Status(Host&)>;
  using ExitRequestHandler = std::function<bool(Host&, int code)>;  // false refuses the exit
  using ExitHandler = std::function<void(Host&)>;
  using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
  using MenuHandler = std::function<void(Host&, const std::string& id)>;
  using StatusItemEventHandler = std::function<void(Host&, const json& event)>;
  void on_ready(ReadyHandler h) { ready_ = std::move(h); }
  void on_exit_requested(ExitRequestHandler h) { exit_requested_ = std::move(h); }
  void on_exit(ExitHandler h) { exit_handler_ = std::move(h); }
  void on_window_event(WindowEventHandler h) { window_event_ = std::move(h); }
  void on_app_menu(MenuHandler h) { app_menu_handler_ = std::move(h); }
  void on_status_menu(MenuHandler h) { status_menu_handler_ = std::move(h); }
  void on_status_event(StatusItemEventHandler h) { status_event_handler_ = std::move(h); }
  // The windowing system reports a choice in a menu or a status-item event.
  void app_menu_chosen(const std::string& id);
  void status_menu_chosen(const std::string& id);
  void status_item_event(const json& event);

  // ---- running ----
  // Runs the main loop; the ready handler runs first on it (an error it returns ends the
  // program with "Failed to setup app: " + the error). Returns the exit code after the exit
  // handler ran.
  int run();
  // Whether the ready handler has run.
  bool ready() const { return is_ready_; }

  // ---- pages ----
  // The way back to one page connection. `text` takes JSON message texts. `binary`, set when
  // the connection carries binary messages, takes each raw-bytes answer (a command answering
  // a binary value) as one binary message: the call id as 8 bytes, unsigned little-endian,
  // then the bytes. Without `binary` a raw-bytes answer goes to `text` as
  // {"id": n, "bytes": "<the bytes in base64>"}. A callable of text alone converts to a Reply.
  struct Reply {
    using Send = std::function<void(const std::string& message)>;
    using SendBinary = std::function<void(std::string message)>;  // the message is the callee's to keep
    Send text;
    SendBinary binary;

    Reply() = default;
    Reply(Send text_fn, SendBinary binary_fn) : text(std::move(text_fn)), binary(std::move(binary_fn)) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Reply> &&
                                                std::is_invocable_v<F&, const std::string&>>>
    Reply(F fn) : text(std::move(fn)) {}  // NOLINT: a text-only connection
    explicit operator bool() const { return static_cast<bool>(text); }
    void operator()(const std::string& message) const { text(message); }
  };
  // One message from a window's page: a command call {"id", "cmd", "args"} answered once
  // with {"id", "ok"} or {"id", "err"}, or for a raw-bytes answer as `Reply` says. `local`
  // says whether the page was served from the app's own assets. The answer goes to `reply`
  // (the page's own connection) when given, else to the window as text. Call on the main
  // loop. The text is read in place (its storage may become a long argument's); a message
  // past the JSON limits is answered with the error sentence when it says which call it was.
  void handle_page_message(const std::string& window, std::string text, bool local = true, Reply reply = {});
  // A page of the window opened its channel: the page's listeners start afresh and it is told
  // its window label (through `reply`, its own connection, when given).
  void page_connected(const std::string& window, Reply reply = {});

  // Shell commands served by plugins, registered at start-up.
  void register_plugin_command(std::string full_name, PluginHandler h);
  bool has_plugin_command(std::string_view full_name) const;

  // Calls that the backend could not carry out and only recorded, in order (headless, tests).
  void record(json entry);
  std::vector<json> recorded() const;

  const config::Authority& authority() const { return authority_; }

 private:
  friend class Window;
  void answer(const std::string& window, const Reply& reply, uint64_t id, const Result<json>& r);
  void deliver_event(std::string_view only_window, std::string_view event, const json& payload);
  void window_event(Window& w, WindowEvent& ev);

  Backend& backend_;
  std::shared_ptr<Poster> poster_;
  const config::AppContext& ctx_;
  config::Authority authority_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<StatusItem> status_items_;
  std::optional<Menu> app_menu_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;

  std::mutex listen_mu_;
  uint64_t next_listener_ = 1;
  std::map<uint64_t, std::pair<std::string, NativeListener>> native_listeners_;
  std::map<std::string, std::multimap<std::string, uint64_t>> page_listeners_;  // window -> event -> id

  std::map<std::string, PluginHandler, std::less<>> plugins_;

  ReadyHandler ready_;
  ExitRequestHandler exit_requested_;
  ExitHandler exit_handler_;
  WindowEventHandler window_event_;
  MenuHandler app_menu_handler_, status_menu_handler_;
  StatusItemEventHandler status_event_handler_;
  bool is_ready_ = false;

  mutable std::mutex record_mu_;
  std::vector<json> recorded_;
};

// Registers the shell's plugins (event, log, app, window, webview, path, opener, dialog,
// process, notification, autostart, updater, menu, resources, tray, image) on a host.
void install_plugins(Host& host);

}  // namespace fc::shell
