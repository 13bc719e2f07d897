#pragma once
// What a windowing system does for the shell core: the main loop, windows on screen, the
// channel to each page, the status item, menus and the activation policy. The core keeps the
// models; a backend makes them real (GTK) or keeps them in memory (headless, tests).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/core/models.hpp"

namespace fc::platform {
class Desktop;
}

namespace fc::shell {

class Host;
class Window;

// The answer of a message dialog nobody answered: its cancel button, else its first button.
std::string dismissed_message_answer(const json& options);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;

  // Called once the host exists, before run(): a backend that serves pages starts doing so.
  virtual Status attach(Host&) { return Status::success(); }

  // Runs the main loop on the calling thread until quit(); returns the exit code.
  virtual int run(Host& host) = 0;
  // Queues work on the main loop; safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual void quit(int code) = 0;
  virtual bool on_main_thread() const = 0;

  // Sends one message text to the page of a window (called on the main loop).
  virtual void deliver(const std::string& window, const std::string& text) = 0;

  // Model changes to make real. The defaults keep them in memory only.
  virtual void window_created(Window&) {}
  virtual void window_changed(Window&, std::string_view /*what*/) {}
  virtual void status_item_changed(const StatusItem&) {}
  virtual void app_menu_changed(const Menu&) {}
  virtual void activation_policy_changed(ActivationPolicy) {}
  // The platform's default application menu; nullopt when it cannot be built.
  virtual std::optional<Menu> default_app_menu();
  // Gives a window the system's visual-effect backdrop (material, state, corner radius).
  virtual Status apply_material(Window&, std::string_view /*material*/, std::string_view /*state*/, double /*radius*/) {
    return err("this windowing system has no visual-effect material");
  }
  // Shows a context menu at a point of a window; false when it cannot.
  virtual bool popup_menu(Window&, const Menu&, double /*x*/, double /*y*/) { return false; }

  // A page's dialogs, asked by the page of window `window`, `options` as the page sent them. Each answers once through
  // `done`, on the main loop: open → null when dismissed, else a path, or an array of paths when `multiple` was asked;
  // save → null or the chosen path; message → the label of the button chosen. The defaults have nobody to ask and
  // answer as a dismissal would (`dismissed_message_answer`).
  using DialogDone = std::function<void(json)>;
  virtual void dialog_open(const std::string& /*window*/, const json& /*options*/, DialogDone done) { done(nullptr); }
  virtual void dialog_save(const std::string& /*window*/, const json& /*options*/, DialogDone done) { done(nullptr); }
  virtual void dialog_message(const std::string& /*window*/, const json& options, DialogDone done) {
    done(dismissed_message_answer(options));
  }
  // Shows the items in the desktop's file manager. The default has none and does nothing.
  virtual Status reveal_items(const std::vector<std::string>& /*paths*/) { return Status::success(); }
  // Whether the open and save dialogs reach a person who can pick a file, and whether files
  // and folders can be opened in the desktop's applications and file manager. The defaults
  // have nobody to ask and no desktop.
  virtual bool has_file_chooser() const { return false; }
  virtual bool has_file_opener() const { return false; }
};

// The buttons of a message dialog, in the order shown, and which of them is the cancel button:
// `buttons` is "Ok", "OkCancel", "YesNo", "YesNoCancel" or {"ok", "cancel", "no"} labels;
// `okButtonLabel` / `cancelButtonLabel` rename the preset ones.
struct MessageButtons {
  std::vector<std::string> labels;
  int cancel = -1;  // index of the button a dismissal answers; -1 when there is only "Ok"
};
MessageButtons message_buttons(const json& options);

// A main loop on a Boost.Asio io_context run by the thread that calls run(). Backends without
// a toolkit loop of their own (headless, tests) build on it.
class LoopBackend : public Backend {
 public:
  int run(Host& host) override;
  void post(std::function<void()> fn) override;
  void quit(int code) override;
  bool on_main_thread() const override;
  boost::asio::io_context& io() { return io_; }

  // Runs queued work until none is left (tests drive the loop with this instead of run()).
  void drain();

 protected:
  // Called on the main loop before the first posted work runs.
  virtual void started(Host&) {}
  virtual void stopping() {}

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread::id main_id_ = std::this_thread::get_id();
  int code_ = 0;
};

// The desktop of the backend (platform/desktop.hpp), or the inert one.
platform::Desktop& desktop_of(Backend& backend);

}  // namespace fc::shell
