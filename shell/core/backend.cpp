/*
 * Holds the parts of a backend that need no windowing toolkit: the button rules of message
 * dialogs, the default application menu and a main loop on an io_context. In that loop, run()
 * blocks its thread while other code queues work through post(), until quit() stops it and
 * supplies the exit code. drain() runs the same queue without blocking for more work.
 */
#include "shell/core/backend.hpp"

#include <boost/asio/post.hpp>

#include "platform/desktop.hpp"
#include "shell/core/host.hpp"

namespace fc::shell {

MessageButtons message_buttons(const json& options) {
  auto label = [&](const char* key, const char* fallback) {
    auto it = options.find(key);
    // A missing, non-string or empty label falls back to the preset's own text.
    return it != options.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                     : std::string(fallback);
  };
  MessageButtons b;
  auto it = options.find("buttons");
  if (it != options.end() && it->is_object()) {
    // Labels of the page's own: ok first, then no, then cancel.
    for (const char* key : {"ok", "no", "cancel"}) {
      auto l = it->find(key);
      if (l == it->end() || !l->is_string()) continue;
      // The index is taken before the label is added, so it is the position cancel is about to
      // get. With "ok" and "cancel" given but no "no", cancel becomes 1, not 2.
      if (std::string_view(key) == "cancel") b.cancel = static_cast<int>(b.labels.size());
      b.labels.push_back(l->get<std::string>());
    }
    if (b.labels.empty()) b.labels.emplace_back("Ok");
    return b;
  }
  std::string preset = it != options.end() && it->is_string() ? it->get<std::string>() : "Ok";
  if (preset == "OkCancel") {
    b.labels = {label("okButtonLabel", "Ok"), label("cancelButtonLabel", "Cancel")};
    b.cancel = 1;
  } else if (preset == "YesNo") {
    b.labels = {label("okButtonLabel", "Yes"), label("cancelButtonLabel", "No")};
    b.cancel = 1;
  } else if (preset == "YesNoCancel") {
    b.labels = {label("okButtonLabel", "Yes"), "No", label("cancelButtonLabel", "Cancel")};
    b.cancel = 2;
  } else {
    // A preset of an unknown name ends here too, as a single button without a cancel index.
    b.labels = {label("okButtonLabel", "Ok")};
  }
  return b;
}

std::string dismissed_message_answer(const json& options) {
  MessageButtons b = message_buttons(options);
  // message_buttons returns at least one label on each of its paths, so index 0 exists. "YesNo"
  // without renamed labels gives "No", since its cancel index is 1.
  return b.labels[b.cancel >= 0 ? b.cancel : 0];
}

std::optional<Menu> Backend::default_app_menu() {
  // The platform's default application menu: the application submenu, then Edit, View,
  // Window and Help, as the desktop's own applications have them.
  Menu m;
  MenuItem app;
  app.is_submenu = true;
  app.title = "Fennel Crag";
  for (auto [pre, title] : std::initializer_list<std::pair<const char*, const char*>>{{"about", "About Fennel Crag"},
                                                                                      {"separator", ""},
                                                                                      {"services", "Services"},
                                                                                      {"separator", ""},
                                                                                      {"hide", "Hide Fennel Crag"},
                                                                                      {"hide_others", "Hide Others"},
                                                                                      {"show_all", "Show All"},
                                                                                      {"separator", ""},
                                                                                      {"quit", "Quit Fennel Crag"}}) {
    MenuItem it;
    it.predefined = pre;
    it.title = title;
    app.items.push_back(it);
  }
  m.items.push_back(app);
  for (const char* title : {"File", "Edit", "View", "Window", "Help"}) {
    MenuItem sub;
    sub.is_submenu = true;
    sub.title = title;
    // Only File gets an item here; the other submenus are added empty.
    if (std::string_view(title) == "File") {
      MenuItem close;
      close.predefined = "close_window";
      close.title = "Close Window";
      sub.items.push_back(close);
    }
    m.items.push_back(sub);
  }
  return m;
}

int LoopBackend::run(Host& host) {
  main_id_ = std::this_thread::get_id();
  // The guard counts as outstanding work; without it io_.run() would return as soon as the queue
  // ran dry.
  work_.emplace(io_.get_executor());
  boost::asio::post(io_, [this, &host] { started(host); });
  io_.run();
  stopping();
  return code_;
}

void LoopBackend::post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

void LoopBackend::quit(int code) {
  code_ = code;
  work_.reset();
  // Handlers still queued are not run by the stopped loop. They stay in the queue, and a later
  // drain() would run them.
  io_.stop();
}

bool LoopBackend::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void LoopBackend::drain() {
  // The calling thread becomes the main thread, so on_main_thread() holds inside the handlers it
  // runs.
  main_id_ = std::this_thread::get_id();
  // An io_context that was stopped or ran out of work makes poll() return 0 at once until it is
  // restarted.
  io_.restart();
  while (io_.poll() > 0) {
  }
}

platform::Desktop& desktop_of(Backend& backend) {
  // One inert desktop is shared by all backends that are not a Desktop themselves, so callers get
  // a reference that stays valid and need no null check.
  static platform::Desktop inert;
  if (auto* d = dynamic_cast<platform::Desktop*>(&backend)) return *d;
  return inert;
}

}  // namespace fc::shell
