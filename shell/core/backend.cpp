#include "shell/core/backend.hpp"

#include <boost/asio/post.hpp>

#include "shell/core/host.hpp"

namespace fc::shell {

std::optional<Menu> Backend::default_app_menu() {
  // The platform's default application menu: the application submenu, then Edit, View,
  // Window and Help, as the desktop's own applications have them.
  Menu m;
  MenuItem app;
  app.is_submenu = true;
  app.title = "Fennel Crag";
  for (auto [pre, title] : std::initializer_list<std::pair<const char*, const char*>>{
           {"about", "About Fennel Crag"}, {"separator", ""}, {"services", "Services"}, {"separator", ""},
           {"hide", "Hide Fennel Crag"}, {"hide_others", "Hide Others"}, {"show_all", "Show All"},
           {"separator", ""}, {"quit", "Quit Fennel Crag"}}) {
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
  io_.stop();
}

bool LoopBackend::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void LoopBackend::drain() {
  main_id_ = std::this_thread::get_id();
  io_.restart();
  while (io_.poll() > 0) {
  }
}

}  // namespace fc::shell
