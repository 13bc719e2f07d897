/*
 * Keeps the shell's models (windows, listeners, status items, menus, plugin commands) and carries
 * messages between pages and the application. A page's call enters at handle_page_message, goes to
 * a plugin handler or to the application's dispatch, and its result leaves through answer. Events
 * travel the other way, from emit or emit_to through post_main to deliver_event. Window setters
 * update the model first and then tell the backend. Work finished on other threads returns through
 * the Poster, which pending answers keep alive and which refuses work once the Host is destroyed.
 */
#include "shell/core/host.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.hpp"
#include "shell/core/answer.hpp"

namespace fc::shell {

// ---------------------------------------------------------------- Window

Window::Window(Host& host, config::WindowConfig cfg)
    : host_(host),
      cfg_(std::move(cfg)),
      visible_(cfg_.visible),
      width_(cfg_.width),
      height_(cfg_.height),
      title_(cfg_.title) {}

Status Window::show() {
  if (destroyed_) return err("the window is closed");
  visible_ = true;
  host_.backend().window_changed(*this, "visible");
  return Status::success();
}

Status Window::hide() {
  if (destroyed_) return err("the window is closed");
  visible_ = false;
  host_.backend().window_changed(*this, "visible");
  // A hidden window cannot keep the focus. The flag is cleared before the report, so a handler
  // already sees the window unfocused.
  if (focused_) {
    focused_ = false;
    WindowEvent ev{WindowEventKind::Blurred};
    report(ev);
  }
  return Status::success();
}

Status Window::set_focus() {
  if (destroyed_) return err("the window is closed");
  // A repeated call raises no second Focused event.
  if (focused_) return Status::success();
  // The previous holder is blurred first, so handlers hear Blurred before Focused and two windows
  // are not marked focused at once.
  for (Window* other : host_.windows()) {
    if (other != this && other->focused_) {
      other->focused_ = false;
      WindowEvent ev{WindowEventKind::Blurred};
      other->report(ev);
    }
  }
  focused_ = true;
  host_.backend().window_changed(*this, "focus");
  WindowEvent ev{WindowEventKind::Focused};
  report(ev);
  return Status::success();
}

Status Window::set_size(double width, double height) {
  if (destroyed_) return err("the window is closed");
  // Written as negated comparisons so that NaN is refused along with zero and negative sizes.
  if (!(width > 0) || !(height > 0)) return err("a window size must be positive");
  // A request below the minimum is raised, not refused: 300 with a minimum of 400 becomes 400.
  if (min_width_) width = std::max(width, *min_width_);
  if (min_height_) height = std::max(height, *min_height_);
  width_ = width;
  height_ = height;
  host_.backend().window_changed(*this, "size");
  return Status::success();
}

Status Window::set_min_size(std::optional<double> width, std::optional<double> height) {
  if (destroyed_) return err("the window is closed");
  // Takes effect in later set_size calls; the stored width and height stay as they are, even when
  // now below the minimum. An empty value lifts the limit.
  min_width_ = width;
  min_height_ = height;
  host_.backend().window_changed(*this, "min_size");
  return Status::success();
}

Status Window::set_position(int x, int y) {
  if (destroyed_) return err("the window is closed");
  x_ = x;
  y_ = y;
  host_.backend().window_changed(*this, "position");
  return Status::success();
}

Status Window::set_title(std::string title) {
  if (destroyed_) return err("the window is closed");
  title_ = std::move(title);
  host_.backend().window_changed(*this, "title");
  return Status::success();
}

// Asks first and closes second. A handler may veto through close_prevented, and the caller still
// gets success, so success alone does not mean the window is gone. Closing a closed window is also
// a success.
Status Window::close() {
  if (destroyed_) return Status::success();
  WindowEvent ev{WindowEventKind::CloseRequested};
  report(ev);
  if (ev.close_prevented) return Status::success();
  // The object stays in the host's list, only marked, so the calls below can still use it.
  // create_window removes it when its label is used again.
  destroyed_ = true;
  visible_ = false;
  focused_ = false;
  host_.backend().window_changed(*this, "destroyed");
  host_.page_went_away(cfg_.label);
  WindowEvent gone{WindowEventKind::Destroyed};
  report(gone);
  return Status::success();
}

void Window::report(WindowEvent& ev) {
  // Keeps focused_ in step for events that did not start in set_focus or hide.
  if (ev.kind == WindowEventKind::Blurred) focused_ = false;
  if (ev.kind == WindowEventKind::Focused) focused_ = true;
  host_.window_event(*this, ev);
}

// ---------------------------------------------------------------- the application's link

namespace {
AppLink& app_link() {
  static AppLink link;
  return link;
}
}  // namespace

AppLink set_app_link(AppLink link) {
  // After the swap `link` holds the previous link, which the caller can keep and put back later.
  std::swap(app_link(), link);
  return link;
}

// ---------------------------------------------------------------- Host

Host::Host(Backend& backend, const config::AppContext& ctx)
    : backend_(backend), poster_(std::make_shared<Poster>()), ctx_(ctx), authority_(ctx.capability) {
  poster_->backend_ = &backend_;
}

Host::~Host() {
  // Waits for a post in progress to leave the backend. Any later post finds a null backend and
  // returns false.
  std::lock_guard lk(poster_->mu_);
  poster_->backend_ = nullptr;
}

bool Host::Poster::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (!backend_) return false;
  backend_->post(std::move(fn));
  return true;
}

Window* Host::window(std::string_view label) {
  for (auto& w : windows_)
    if (!w->destroyed_ && w->label() == label) return w.get();
  return nullptr;
}

Window& Host::create_window(config::WindowConfig cfg) {
  // Drops closed windows of this label, which ends the life of their objects; pointers to them
  // must not be kept past this point.
  std::erase_if(windows_, [&](const std::unique_ptr<Window>& w) { return w->destroyed_ && w->label() == cfg.label; });
  // Windows are held by pointer, so growing the list does not move the ones others refer to.
  windows_.push_back(std::make_unique<Window>(*this, std::move(cfg)));
  Window& w = *windows_.back();
  backend_.window_created(w);
  return w;
}

std::vector<Window*> Host::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_)
    if (!w->destroyed_) out.push_back(w.get());
  return out;
}

void Host::create_configured_windows() {
  for (const auto& cfg : ctx_.config.windows)
    if (cfg.create) create_window(cfg);
}

void Host::exit(int code) {
  bool allow = !exit_requested_ || exit_requested_(*this, code);
  // The handler is asked about a restart too, but its refusal is ignored for kRestartCode.
  if (!allow && code != kRestartCode) return;
  backend_.quit(code);
}

void Host::emit(std::string_view event, const json& payload) {
  // The name and payload are copied because the delivery may run after the caller's views have
  // ended.
  post_main([this, e = std::string(event), payload] { deliver_event({}, e, payload); });
}

void Host::emit_to(std::string_view window, std::string_view event, const json& payload) {
  post_main([this, w = std::string(window), e = std::string(event), payload] { deliver_event(w, e, payload); });
}

// Gathers the receivers under the lock and calls them after releasing it, so a listener may itself
// call listen or unlisten without deadlock. One removed during the round may therefore still be
// called. An event meant for a single window skips the native listeners.
void Host::deliver_event(std::string_view only_window, std::string_view event, const json& payload) {
  std::vector<NativeListener> natives;
  std::vector<std::pair<std::string, json>> pages;
  {
    std::lock_guard lk(listen_mu_);
    if (only_window.empty())
      for (auto& [id, l] : native_listeners_)
        if (l.first == event) natives.push_back(l.second);
    for (auto& [win, by_event] : page_listeners_) {
      if (!only_window.empty() && win != only_window) continue;
      json ids = json::array();
      auto [b, e] = by_event.equal_range(std::string(event));
      // A page gets one message per event, however many listeners it has: ids 3 and 7 arrive
      // together as [3,7].
      for (auto it = b; it != e; ++it) ids.push_back(it->second);
      if (!ids.empty()) pages.emplace_back(win, std::move(ids));
    }
  }
  for (auto& fn : natives) fn(payload);
  for (auto& [win, ids] : pages)
    backend_.deliver(win, dump_compact(json{{"event", event}, {"payload", payload}, {"ids", ids}}));
}

uint64_t Host::listen(std::string event, NativeListener fn) {
  std::lock_guard lk(listen_mu_);
  // The counter only goes up, so the id of a removed listener is not handed out again.
  uint64_t id = next_listener_++;
  native_listeners_[id] = {std::move(event), std::move(fn)};
  return id;
}

void Host::unlisten(uint64_t id) {
  std::lock_guard lk(listen_mu_);
  native_listeners_.erase(id);
}

void Host::page_listen(const std::string& window, const std::string& event, uint64_t id) {
  std::lock_guard lk(listen_mu_);
  page_listeners_[window].emplace(event, id);
}

void Host::page_unlisten(const std::string& window, const std::string& event, uint64_t id) {
  std::lock_guard lk(listen_mu_);
  auto w = page_listeners_.find(window);
  if (w == page_listeners_.end()) return;
  auto [b, e] = w->second.equal_range(event);
  for (auto it = b; it != e; ++it)
    if (it->second == id) {
      // Leaving the loop at once matters, as the erased iterator must not be advanced.
      w->second.erase(it);
      break;
    }
}

void Host::page_gone(const std::string& window) {
  std::lock_guard lk(listen_mu_);
  page_listeners_.erase(window);
}

void Host::page_went_away(const std::string& window) {
  page_gone(window);
  // The application hears of a closed page here. page_connected calls page_gone alone, so a page
  // that is replaced does not reach this hook.
  if (app_link().page_gone) app_link().page_gone(window);
}

StatusItem* Host::status_item(std::string_view id) {
  for (auto& s : status_items_)
    if (s.id == id) return &s;
  return nullptr;
}

StatusItem& Host::create_status_item(StatusItem item) {
  // An item with the same id is replaced, not doubled.
  std::erase_if(status_items_, [&](const StatusItem& s) { return s.id == item.id; });
  status_items_.push_back(std::move(item));
  backend_.status_item_changed(status_items_.back());
  return status_items_.back();
}

void Host::status_item_changed(StatusItem& item) { backend_.status_item_changed(item); }

void Host::set_app_menu(Menu menu) {
  app_menu_ = std::move(menu);
  backend_.app_menu_changed(*app_menu_);
}

void Host::set_activation_policy(ActivationPolicy p) {
  policy_ = p;
  backend_.activation_policy_changed(p);
}

void Host::app_menu_chosen(const std::string& id) {
  if (app_menu_handler_) app_menu_handler_(*this, id);
}
void Host::status_menu_chosen(const std::string& id) {
  if (status_menu_handler_) status_menu_handler_(*this, id);
}
void Host::status_item_event(const json& event) {
  if (status_event_handler_) status_event_handler_(*this, event);
}

void Host::window_event(Window& w, WindowEvent& ev) {
  if (window_event_) window_event_(w, ev);
}

int Host::run() {
  // Queued before the loop starts, so the setup runs as part of the main loop.
  post_main([this] {
    is_ready_ = true;
    if (!ready_) return;
    Status s = ready_(*this);
    if (!s.ok()) {
      std::string line = "Failed to setup app: " + s.error();
      log::error(log::kApp, line);
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stdout);
      // _Exit skips destructors and exit handlers and need not flush streams, hence the fflush
      // before it.
      std::_Exit(1);
    }
  });
  int code = backend_.run(*this);
  if (exit_handler_) exit_handler_(*this);
  return code;
}

void Host::register_plugin_command(std::string full_name, PluginHandler h) {
  plugins_[std::move(full_name)] = std::move(h);
}

bool Host::has_plugin_command(std::string_view full_name) const { return plugins_.find(full_name) != plugins_.end(); }

void Host::record(json entry) {
  std::lock_guard lk(record_mu_);
  recorded_.push_back(std::move(entry));
}

std::vector<json> Host::recorded() const {
  std::lock_guard lk(record_mu_);
  return recorded_;
}

// Sends one result in one of three forms: raw bytes as a binary frame, raw bytes as base64 inside
// JSON, or JSON text with "ok" or "err". Prewritten answers are binary values too, so they are
// kept out of the first branch. Without a `reply` the text goes through the backend to the window.
void Host::answer(const std::string& window, const Reply& reply, uint64_t id, const Result<json>& r) {
  if (r.ok() && r.value().is_binary() && !is_prewritten(r.value())) {
    const auto& bytes = r.value().get_binary();
    if (reply.binary) {
      std::string frame(8 + bytes.size(), '\0');
      // The id leads the frame as eight bytes, lowest first: id 258 is 02 01 and six zeros. Three
      // bytes of payload make a frame of 11.
      for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((id >> (8 * i)) & 0xff);
      // An empty vector may have a null data pointer, which memcpy must not be given even for a
      // length of zero.
      if (!bytes.empty()) std::memcpy(frame.data() + 8, bytes.data(), bytes.size());
      reply.binary(std::move(frame));
      return;
    }
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"bytes\":\"";
    append_base64(msg, bytes.data(), bytes.size());
    msg += "\"}";
    if (reply) {
      reply(msg);
    } else {
      backend_.deliver(window, msg);
    }
    return;
  }
  std::string msg;
  if (r.ok()) {
    // Put together by hand so that a prewritten answer is copied in without being parsed: id 7
    // with the text [1,2] gives {"id":7,"ok":[1,2]}.
    msg = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    append_answer_text(msg, r.value());
    msg += '}';
  } else {
    msg = dump_compact(json{{"id", id}, {"err", r.error()}});
  }
  if (reply) {
    reply(msg);
  } else {
    backend_.deliver(window, msg);
  }
}

void Host::page_connected(const std::string& window, Reply reply) {
  page_gone(window);  // a new page of the window starts without the old page's listeners
  std::string hello = dump_compact(json{{"hello", {{"window", window}}}});
  if (reply) {
    reply(hello);
  } else {
    backend_.deliver(window, hello);
  }
}

void Host::handle_page_message(const std::string& window, std::string text, bool local, Reply reply) {
  // The reader decodes texts in place, so the call's id is read from a copy of the head.
  const std::string head = text.substr(0, 4096);
  Result<json> read = read_json_taking(std::move(text), JsonRead{.subject = "The message is"});
  if (!read.ok()) {
    // A refused message is answered when it still says which call it was.
    if (auto id = peek_top_level_unsigned(head, "id")) answer(window, reply, *id, Result<json>(err(read.error())));
    return;
  }
  std::optional<json> msg = std::move(read).value();
  if (!msg->is_object()) return;
  auto idv = msg->find("id");
  auto cmdv = msg->find("cmd");
  // Without an unsigned id there is no call to answer, so such messages end silently.
  if (idv == msg->end() || !idv->is_number_unsigned() || cmdv == msg->end() || !cmdv->is_string()) return;
  const uint64_t id = idv->get<uint64_t>();
  const std::string cmd = cmdv->get<std::string>();

  if (cmd.rfind("plugin:", 0) == 0) {
    // Permission is settled before the lookup, so a page without the grant gets the refusal
    // whether or not the command exists.
    auto grants = authority_.resolve(cmd, config::Caller{window, window, local});
    if (!grants.ok()) {
      answer(window, reply, id, Result<json>(err(grants.error())));
      return;
    }
    auto it = plugins_.find(cmd);
    if (it == plugins_.end()) {
      answer(window, reply, id, Result<json>(err(not_found_text(cmd))));
      return;
    }
    PluginCall call{*this, window, cmd, json::object(), std::move(grants.value())};
    // Arguments that are not an object are ignored, and the handler sees an empty one.
    if (auto a = msg->find("args"); a != msg->end() && a->is_object()) call.args = std::move(*a);
    // Holds its own copies of the window, reply and id, as this call will have returned by then.
    // The shared poster drops the answer if the host is destroyed first.
    call.answer_later = [this, poster = poster_, window, reply, id](Result<json> r) {
      poster->post([this, window, reply, id, r = std::move(r)] { answer(window, reply, id, r); });
    };
    Result<json> r = err("");
    try {
      r = it->second(call);
    } catch (const std::exception& e) {
      r = err(e.what());
    }
    // A deferred call answers through answer_later; answering here as well would send two results
    // for one id.
    if (call.deferred) return;
    answer(window, reply, id, r);
    return;
  }

  AppCall call;
  call.command = cmd;
  call.window = window;
  call.host = this;
  if (auto a = msg->find("args"); a != msg->end()) {
    // Unlike the plugin path, this passes on arguments of any JSON type.
    call.args = std::move(*a);
  } else if (msg->contains("bytes")) {
    // Only the flag is set; the bytes themselves are not copied into the call.
    call.bytes_payload = true;
  }
  // Main-thread commands answer inside the dispatch, on this thread; background ones answer
  // from the task pool and go back to the main loop, unless the host is gone by then.
  const auto caller = std::this_thread::get_id();
  const AppLink& link = app_link();
  bool taken = link.dispatch &&
               link.dispatch(std::move(call), [this, poster = poster_, caller, window, reply, id](Result<json> r) {
                 // An answer given on the calling thread goes out at once, without another turn of
                 // the loop.
                 if (std::this_thread::get_id() == caller) {
                   answer(window, reply, id, r);
                 } else {
                   poster->post([this, window, reply, id, r = std::move(r)] { answer(window, reply, id, r); });
                 }
               });
  // Reached when no link is installed or the dispatch declines the command, so the page's call
  // does not wait forever.
  if (!taken) answer(window, reply, id, Result<json>(err(not_found_text(cmd))));
}

}  // namespace fc::shell
