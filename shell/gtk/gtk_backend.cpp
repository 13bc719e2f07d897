// The desktop shell on Linux: GTK 3 windows with WebKitGTK pages, the status item on the
// session bus, and the desktop facts the app asks for.
//
// Pages are served from the app's own secure scheme "fc" (fc://app/<page>) with the content
// security policy; only pages of that scheme reach the command channel, a script message
// handler with reply ("fc"), and navigation anywhere else is refused and handed to the
// user's browser. Both web views share one web context, so the pages share local storage and
// see each other's storage events. A window whose page must keep running while hidden (the
// popover, the agent's background worker) is never unmapped: hiding makes it transparent,
// moves it off screen and takes its input, so that the web view never throttles it.
//
// Files dragged from the desktop onto a window reach its page as the drag events of
// shell/core/drops.hpp (a drag carrying no text/uri-list is the web view's own). The library
// window shows the application menu as a menu bar above its page.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>
// Xlib's macro would hide the app's own Status type.
#undef Status

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "common/app_dirs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/desktop.hpp"
#include "shell/core/backends.hpp"
#include "shell/core/drops.hpp"
#include "shell/core/host.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace fc::shell {

namespace {

constexpr const char* kTarget = "shell::gtk";
constexpr const char* kScheme = "fc";
constexpr const char* kOrigin = "fc://app/";
constexpr int kOffscreen = -32000;

// The page side of the channel: window.__fcShell with post() and receive, answers of the
// handler and messages pushed by the shell delivered in order, queued until the page's call
// layer listens. The first message opens the channel.
const char* kBridgeScript = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fc;
  if (!handler || window.__fcShell) return;
  let receiver = null;
  const queue = [];
  const deliver = (text) => {
    if (typeof text !== "string") return;
    if (receiver) receiver(text);
    else queue.push(text);
  };
  const shell = {
    post(text) { handler.postMessage(String(text)).then(deliver, () => {}); },
    __deliver: deliver,
  };
  Object.defineProperty(shell, "receive", {
    get() { return receiver; },
    set(fn) {
      receiver = typeof fn === "function" ? fn : null;
      while (receiver && queue.length) receiver(queue.shift());
    },
  });
  Object.defineProperty(window, "__fcShell", { value: Object.freeze(shell) });
  shell.post('{"connect":true}');
})();
)JS";

std::string js_string(const std::string& s) { return json(s).dump(); }

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).rfind(kOrigin, 0) == 0; }

}  // namespace

class GtkBackend final : public Backend, public platform::Desktop {
 public:
  GtkBackend() = default;
  ~GtkBackend() override = default;
  const char* name() const override { return "gtk"; }

  // ---------------------------------------------------------------- Backend

  Status attach(Host& host) override {
    host_ = &host;
    main_id_ = std::this_thread::get_id();
    ensure_context();
    tray_ = std::make_unique<gtk::StatusNotifier>(gtk::StatusNotifier::Callbacks{
        [this](int x, int y) {
          // The panel tells the click's point only: the item is taken as a 24 px box whose top
          // edge is at the click.
          json rect = {{"x", x - 12}, {"y", y}, {"width", 24}, {"height", 24}, {"logical", false}};
          host_->status_item_event(json{{"type", "Click"}, {"button", "Left"}, {"buttonState", "Up"}, {"rect", rect}});
        },
        [this](int, int) { popup_tray_menu(); }, [this](const std::string& id) { host_->status_menu_chosen(id); }});
    tray_->start();
    // The pages' light or dark question is the desktop's, not the in-memory default.
    host.register_plugin_command("plugin:window|theme",
                                 [](PluginCall&) -> Result<json> { return json(desktop_theme()); });
#ifdef FC_TEST_HOOKS
    if (const char* hook = std::getenv("FC_GTK_TEST_EVAL"); hook && std::string_view(hook) == "1") export_test_hook();
#endif
    return Status::success();
  }

  int run(Host&) override {
    main_id_ = std::this_thread::get_id();
    running_ = true;
    gtk_main();
    running_ = false;
    return code_;
  }

  void post(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void quit(int code) override {
    code_ = code;
    if (on_main_thread()) {
      if (running_) gtk_main_quit();
    } else {
      post([this] {
        if (running_) gtk_main_quit();
      });
    }
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  void deliver(const std::string& window, const std::string& text) override {
    auto it = views_.find(window);
    if (it == views_.end()) return;
    run_js(it->second.view, "window.__fcShell && window.__fcShell.__deliver(" + js_string(text) + ");");
  }

  void window_created(Window& w) override {
    const auto& cfg = w.config();
    View v;
    v.label = cfg.label;
    v.keep_alive = !cfg.background_throttling;
    v.win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(v.win, cfg.title.c_str());
    gtk_window_set_default_size(v.win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    gtk_window_set_decorated(v.win, cfg.decorations);
    gtk_window_set_resizable(v.win, cfg.resizable);
    gtk_window_set_keep_above(v.win, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(v.win, cfg.skip_taskbar || cfg.label == "library");
    gtk_window_set_skip_pager_hint(v.win, cfg.skip_taskbar);
    if (!cfg.decorations) gtk_window_set_type_hint(v.win, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Without a compositor a clear window shows black: the window keeps its theme background.
    const bool clear = cfg.transparent && gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(v.win)));
    if (clear) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(v.win));
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(v.win), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(v.win), TRUE);
    }
    ensure_context();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "fc", nullptr);
    v.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* st = webkit_web_view_get_settings(v.view);
    webkit_settings_set_enable_developer_extras(st, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
    if (clear) {
      GdkRGBA none = {0, 0, 0, 0};
      webkit_web_view_set_background_color(v.view, &none);
    }
    v.box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(v.box, GTK_WIDGET(v.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(v.win), GTK_WIDGET(v.box));
    gtk_widget_show(GTK_WIDGET(v.box));

    auto* ctx = new SignalCtx{this, cfg.label};
    ctxs_.emplace_back(ctx);
    g_signal_connect(ucm, "script-message-with-reply-received::fc", G_CALLBACK(on_message), ctx);
    g_signal_connect(v.view, "decide-policy", G_CALLBACK(on_policy), ctx);
    g_signal_connect(v.view, "create", G_CALLBACK(on_create), ctx);
    g_signal_connect(v.view, "web-process-terminated", G_CALLBACK(on_crashed), ctx);
    g_signal_connect(v.view, "load-failed", G_CALLBACK(on_load_failed), ctx);
    g_signal_connect(v.win, "delete-event", G_CALLBACK(on_delete), ctx);
    g_signal_connect(v.win, "focus-in-event", G_CALLBACK(on_focus_in), ctx);
    g_signal_connect(v.win, "focus-out-event", G_CALLBACK(on_focus_out), ctx);
    g_signal_connect(v.view, "drag-motion", G_CALLBACK(on_drag_motion), ctx);
    g_signal_connect(v.view, "drag-leave", G_CALLBACK(on_drag_leave), ctx);
    g_signal_connect(v.view, "drag-drop", G_CALLBACK(on_drag_drop), ctx);
    g_signal_connect(v.view, "drag-data-received", G_CALLBACK(on_drag_data), ctx);

    webkit_web_view_load_uri(v.view, (std::string(kOrigin) + cfg.page).c_str());
    gtk_widget_show(GTK_WIDGET(v.view));
    views_[cfg.label] = v;
    install_menu_bar(views_[cfg.label]);
    apply_visibility(views_[cfg.label], w.visible());
  }

  void window_changed(Window& w, std::string_view what) override {
    auto it = views_.find(w.label());
    if (it == views_.end()) return;
    View& v = it->second;
    if (what == "visible") {
      apply_visibility(v, w.visible());
    } else if (what == "focus") {
      if (w.visible()) gtk_window_present(v.win);
    } else if (what == "size") {
      gtk_window_resize(v.win, std::max(1, static_cast<int>(w.width())), std::max(1, static_cast<int>(w.height())));
    } else if (what == "min_size") {
      // The model keeps the minimum; the window follows it through set_size.
    } else if (what == "position") {
      if (!v.keep_alive || w.visible()) gtk_window_move(v.win, w.x(), w.y());
    } else if (what == "title") {
      gtk_window_set_title(v.win, w.title().c_str());
    } else if (what == "destroyed") {
      GtkWidget* win = GTK_WIDGET(v.win);
      views_.erase(it);
      gtk_widget_destroy(win);
    }
  }

  void status_item_changed(const StatusItem& item) override {
    if (!tray_) return;
    tray_->update(item);
    tray_item_ = item;
    const bool animate = item.dot.has_value() && animations_enabled();
    if (animate && !breathe_) {
      breathe_start_ = g_get_monotonic_time();
      breathe_ = g_timeout_add(125, on_breathe, this);
    } else if (!animate && breathe_) {
      g_source_remove(breathe_);
      breathe_ = 0;
      tray_->set_dot_phase(1);
    }
  }

  void app_menu_changed(const Menu& menu) override {
    // Linux windows show no global menu bar: the app menu's accelerators act in the library
    // window.
    app_menu_ = menu;
    if (auto it = views_.find("library"); it != views_.end()) {
      install_menu_bar(it->second);
      install_accels(it->second);
    }
  }

  void activation_policy_changed(ActivationPolicy p) override {
    // The regular policy shows the library window in the task bar, as a Dock icon would.
    if (auto it = views_.find("library"); it != views_.end())
      gtk_window_set_skip_taskbar_hint(it->second.win, p == ActivationPolicy::Accessory);
  }

  // ---------------------------------------------------------------- dialogs and reveal

  void dialog_open(const std::string& parent, const json& o, DialogDone done) override {
    const bool folder = o.value("directory", false);
    GtkFileChooserNative* n = gtk_file_chooser_native_new(
        opt_text(o, "title"), parent_of(parent),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_select_multiple(fc, o.value("multiple", false));
    if (auto d = o.find("defaultPath"); d != o.end() && d->is_string() && !d->get<std::string>().empty()) {
      const std::string p = d->get<std::string>();
      if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, p.c_str());
      else gtk_file_chooser_set_filename(fc, p.c_str());
    }
    if (!folder) add_filters(fc, o);
    run_chooser(n, o.value("multiple", false), std::move(done));
  }

  void dialog_save(const std::string& parent, const json& o, DialogDone done) override {
    GtkFileChooserNative* n = gtk_file_chooser_native_new(opt_text(o, "title"), parent_of(parent),
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (auto d = o.find("defaultPath"); d != o.end() && d->is_string() && !d->get<std::string>().empty()) {
      const std::string p = d->get<std::string>();
      const auto slash = p.rfind('/');
      if (slash == std::string::npos) {
        gtk_file_chooser_set_current_name(fc, p.c_str());
      } else {
        const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
        gtk_file_chooser_set_current_folder(fc, dir.c_str());
        gtk_file_chooser_set_current_name(fc, p.substr(slash + 1).c_str());
      }
    }
    add_filters(fc, o);
    run_chooser(n, false, std::move(done));
  }

  void dialog_message(const std::string& parent, const json& o, DialogDone done) override {
    const std::string kind = o.value("kind", std::string("info"));
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    const std::string text = o.value("message", std::string());
    GtkWidget* d = gtk_message_dialog_new(
        parent_of(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", text.c_str());
    if (const char* t = opt_text(o, "title")) gtk_window_set_title(GTK_WINDOW(d), t);
    auto* state = new MessageState{message_buttons(o), dismissed_message_answer(o), std::move(done)};
    for (size_t i = 0; i < state->buttons.labels.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(d), state->buttons.labels[i].c_str(), static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                       std::unique_ptr<MessageState> s(static_cast<MessageState*>(p));
                       const bool chosen = response >= 0 && response < static_cast<gint>(s->buttons.labels.size());
                       json answer = chosen ? s->buttons.labels[static_cast<size_t>(response)] : s->dismissed;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                       s->done(std::move(answer));
                     }),
                     state);
    gtk_widget_show_all(d);
  }

  // The file manager's ShowItems (org.freedesktop.FileManager1) selects the items in their
  // folders; without one the first item's folder opens in the default handler of folders.
  bool has_file_chooser() const override { return true; }
  bool has_file_opener() const override { return true; }
  Status reveal_items(const std::vector<std::string>& paths) override {
    if (paths.empty()) return Status::success();
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
      if (!uri) return err("cannot show " + p + " in the file manager");
      g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
    }
    GVariant* args = g_variant_new("(ass)", &uris, "");
    g_variant_ref_sink(args);
    bool shown = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems", args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        shown = true;
        g_variant_unref(r);
      }
      g_object_unref(bus);
    }
    g_variant_unref(args);
    if (shown) return Status::success();
    gchar* dir = g_path_get_dirname(paths.front().c_str());
    gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
    g_free(dir);
    GError* e = nullptr;
    const gboolean ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &e);
    g_free(uri);
    std::string why = e ? e->message : "no file manager";
    if (e) g_error_free(e);
    if (!ok) return err("cannot show the item in the file manager: " + why);
    return Status::success();
  }

  // ---------------------------------------------------------------- Desktop

  std::vector<platform::Rect> monitors() override {
    std::vector<platform::Rect> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      int s = gdk_monitor_get_scale_factor(m);
      out.push_back({g.x * s, g.y * s, static_cast<uint32_t>(g.width * s), static_cast<uint32_t>(g.height * s)});
    }
    return out;
  }

  std::optional<std::array<uint32_t, 2>> outer_size(Window& w) override {
    auto it = views_.find(w.label());
    if (it == views_.end()) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(it->second.win, &width, &height);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(it->second.win));
    return std::array<uint32_t, 2>{static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
  }

  Status eval_script(Window& w, const std::string& script) override {
    auto it = views_.find(w.label());
    if (it == views_.end()) return err("the window has no page");
    run_js(it->second.view, script);
    return Status::success();
  }

  bool terminate_web_process(Window& w) override {
    auto it = views_.find(w.label());
    if (it == views_.end()) return false;
    it->second.terminating = true;
    webkit_web_view_terminate_web_process(it->second.view);
    return true;
  }

  bool pin_dark_appearance(Window& w) override {
    if (views_.find(w.label()) == views_.end()) return false;
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    g_object_set(s, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return true;
  }

  Status raise_window(Window& w) override {
    auto it = views_.find(w.label());
    if (it == views_.end()) return err("the window has no page");
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second.win));
    if (!gw) return err("the window is not on screen");
    gdk_window_raise(gw);
    return Status::success();
  }

  platform::FrontApp front_app() override {
    platform::FrontApp f;
    Display* dpy = x_display();
    if (!dpy) return f;
    ::Window active = 0;
    if (!x_window_prop(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", active) || active == 0) return f;
    f.readable = true;
    long pid = 0;
    if (x_cardinal_prop(dpy, active, "_NET_WM_PID", pid) && pid == static_cast<long>(::getpid())) {
      f.ours = true;
      return f;
    }
    XClassHint hint{};
    if (XGetClassHint(dpy, active, &hint)) {
      if (hint.res_class) f.identifier = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return f;
  }

  double idle_seconds() override {
    Display* dpy = x_display();
    if (!dpy) return 0;
    int ev = 0, er = 0;
    if (!XScreenSaverQueryExtension(dpy, &ev, &er)) return 0;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return 0;
    double s = 0;
    if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) s = static_cast<double>(info->idle) / 1000.0;
    XFree(info);
    return s;
  }

  // One value of the desktop portal's appearance settings, unwrapped; null when the portal
  // is not there or has no such setting.
  static GVariant* portal_appearance(const char* key) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* r = nullptr;
    for (const char* method : {"ReadOne", "Read"}) {
      r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", method,
                                      g_variant_new("(ss)", "org.freedesktop.appearance", key), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) break;
    }
    g_object_unref(bus);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    return v;
  }

  // "dark" or "light": the portal's colour scheme where present, else the GTK theme's name.
  static std::string desktop_theme() {
    if (GVariant* v = portal_appearance("color-scheme")) {
      uint32_t scheme = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
      g_variant_unref(v);
      if (scheme == 1) return "dark";
      if (scheme == 2) return "light";
    }
    gchar* theme = nullptr;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0 ? "dark" : "light";
  }

  std::optional<std::array<double, 3>> accent_rgb() override {
    GVariant* v = portal_appearance("accent-color");
    std::optional<std::array<double, 3>> out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("(ddd)"))) {
      std::array<double, 3> c{};
      g_variant_get(v, "(ddd)", &c[0], &c[1], &c[2]);
      // The portal answers out-of-range components when the desktop has no accent colour.
      if (c[0] >= 0 && c[0] <= 1 && c[1] >= 0 && c[1] <= 1 && c[2] >= 0 && c[2] <= 1) out = c;
    }
    if (v) g_variant_unref(v);
    return out;
  }

 private:
  struct View {
    std::string label;
    GtkWindow* win = nullptr;
    WebKitWebView* view = nullptr;
    bool keep_alive = false;
    bool terminating = false;
    GtkAccelGroup* accels = nullptr;
    GtkBox* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    bool dragging = false;      // files of the desktop are over the page
    bool drop_pending = false;  // their list was asked for on a drop
  };
  struct SignalCtx {
    GtkBackend* self;
    std::string label;
  };

  // The one web context of both pages (the configured windows are made before attach).
  void ensure_context() {
    if (context_) return;
    auto data = dirs::app_data_dir();
    auto cache = dirs::app_cache_dir();
    std::string data_dir = data ? (*data / "webkit").string() : std::string();
    std::string cache_dir = cache ? (*cache / "webkit").string() : std::string();
    WebKitWebsiteDataManager* mgr =
        data ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    webkit_web_context_register_uri_scheme(context_, kScheme, serve, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  }

  static void run_js(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void apply_visibility(View& v, bool visible) {
    GtkWidget* win = GTK_WIDGET(v.win);
    if (!v.keep_alive) {
      if (visible) {
        gtk_widget_show(win);
        install_accels(v);
      } else {
        gtk_widget_hide(win);
      }
      return;
    }
    // Never unmapped: hidden means clear, off screen and without input.
    if (!gtk_widget_get_visible(win)) gtk_widget_show(win);
    Window* w = host_ ? host_->window(v.label) : nullptr;
    if (visible) {
      gtk_window_set_accept_focus(v.win, TRUE);
      if (w) gtk_window_move(v.win, w->x(), w->y());
      gtk_widget_set_opacity(win, 1.0);
    } else {
      gtk_window_set_accept_focus(v.win, FALSE);
      gtk_widget_set_opacity(win, 0.0);
      gtk_window_move(v.win, kOffscreen, kOffscreen);
    }
  }

  void install_accels(View& v) {
    if (v.label != "library" || !app_menu_ || v.accels) return;
    v.accels = gtk_accel_group_new();
    for (const auto& top : app_menu_->items)
      for (const auto& it : top.items) {
        if (it.id.empty() || it.accelerator.empty()) continue;
        guint key = 0;
        GdkModifierType mods{};
        if (!parse_accelerator(it.accelerator, key, mods)) continue;
        auto* id = new std::pair<GtkBackend*, std::string>(this, it.id);
        GClosure* c = g_cclosure_new(G_CALLBACK(on_accel), id, free_choice);
        gtk_accel_group_connect(v.accels, key, mods, GTK_ACCEL_VISIBLE, c);
      }
    gtk_window_add_accel_group(v.win, v.accels);
  }

  // "CmdOrCtrl+Shift+I" as GTK's key and modifiers; false when it names no key.
  static bool parse_accelerator(const std::string& acc, guint& key, GdkModifierType& mods) {
    std::string gtk_acc;
    size_t pos = 0;
    while (true) {
      size_t plus = acc.find('+', pos);
      std::string part = acc.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
      if (plus == std::string::npos) {
        if (part.empty()) return false;
        gtk_acc +=
            std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])))) + part.substr(1);
        break;
      }
      if (part == "CmdOrCtrl" || part == "Ctrl") gtk_acc += "<Control>";
      else if (part == "Shift") gtk_acc += "<Shift>";
      else if (part == "Alt") gtk_acc += "<Alt>";
      pos = plus + 1;
    }
    key = 0;
    gtk_accelerator_parse(gtk_acc.c_str(), &key, &mods);
    return key != 0;
  }

  // The library window's menu bar: the application menu's own items (menu_bar_of), each
  // choosing as its shortcut does. Rebuilt whenever the application menu changes.
  void install_menu_bar(View& v) {
    if (v.label != "library" || !v.box) return;
    if (v.menu_bar) {
      gtk_widget_destroy(v.menu_bar);
      v.menu_bar = nullptr;
    }
    if (!app_menu_) return;
    Menu shown = menu_bar_of(*app_menu_);
    if (shown.items.empty()) return;
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& top : shown.items) {
      GtkWidget* head = gtk_menu_item_new_with_label(top.title.c_str());
      GtkWidget* sub = gtk_menu_new();
      for (const auto& it : top.items) {
        if (it.predefined == "separator") {
          gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* mi = gtk_menu_item_new_with_label(it.title.c_str());
        gtk_widget_set_sensitive(mi, it.enabled);
        guint key = 0;
        GdkModifierType mods{};
        // Shown beside the title only: the window's accelerator group acts on the keys.
        if (!it.accelerator.empty() && parse_accelerator(it.accelerator, key, mods))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
        auto* id = new Choice(this, it.id);
        g_signal_connect_data(mi, "activate", G_CALLBACK(on_app_item), id, free_choice, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), mi);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(head), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), head);
    }
    gtk_box_pack_start(v.box, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    v.menu_bar = bar;
  }

  // ---- files dragged from the desktop ----
  static bool offers_uri_list(GdkDragContext* dc) {
    for (GList* t = gdk_drag_context_list_targets(dc); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      const bool uris = name && std::string_view(name) == "text/uri-list";
      g_free(name);
      if (uris) return true;
    }
    return false;
  }
  View* view_of(SignalCtx* ctx) {
    auto it = views_.find(ctx->label);
    return it == views_.end() ? nullptr : &it->second;
  }
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* dc, gint x, gint y, guint time, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    View* v = ctx->self->view_of(ctx);
    if (!v || !offers_uri_list(dc)) return FALSE;  // the page's own drags stay the web view's
    if (!v->dragging) {
      v->dragging = true;
      emit_drag_over(*ctx->self->host_, ctx->label, x, y);
    }
    gdk_drag_status(dc, GDK_ACTION_COPY, time);
    return TRUE;
  }
  static void on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    View* v = ctx->self->view_of(ctx);
    if (!v || !v->dragging) return;
    v->dragging = false;
    g_signal_stop_emission_by_name(w, "drag-leave");
    emit_drag_leave(*ctx->self->host_, ctx->label);
  }
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* dc, gint, gint, guint time, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    View* v = ctx->self->view_of(ctx);
    if (!v || !offers_uri_list(dc)) return FALSE;
    v->drop_pending = true;
    gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }
  static void on_drag_data(GtkWidget* w, GdkDragContext* dc, gint x, gint y, GtkSelectionData* data, guint, guint time,
                           gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    View* v = ctx->self->view_of(ctx);
    if (!v || !v->drop_pending) return;
    v->drop_pending = false;
    v->dragging = false;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
    const gint n = data ? gtk_selection_data_get_length(data) : -1;
    std::string text =
        bytes && n > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)) : std::string();
    const bool ok = !emit_drop(*ctx->self->host_, ctx->label, text, x, y).empty();
    gtk_drag_finish(dc, ok, FALSE, time);
  }

  using Choice = std::pair<GtkBackend*, std::string>;
  static void on_app_item(GtkMenuItem*, gpointer p) {
    auto* c = static_cast<Choice*>(p);
    c->first->host_->app_menu_chosen(c->second);
  }
  static gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) {
    auto* c = static_cast<Choice*>(p);
    c->first->host_->app_menu_chosen(c->second);
    return TRUE;
  }
  static void on_tray_item(GtkMenuItem*, gpointer p) {
    auto* c = static_cast<Choice*>(p);
    c->first->host_->status_menu_chosen(c->second);
  }
  static void free_choice(gpointer p, GClosure*) { delete static_cast<Choice*>(p); }

  void popup_tray_menu() {
    if (!tray_item_ || !tray_item_->menu) return;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : tray_item_->menu->items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(it.title.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      auto* id = new std::pair<GtkBackend*, std::string>(this, it.id);
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_tray_item), id, free_choice, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }

  bool animations_enabled() {
    gboolean on = TRUE;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-enable-animations", &on, nullptr);
    return on;
  }

  static gboolean on_breathe(gpointer p) {
    auto* self = static_cast<GtkBackend*>(p);
    // 1.3 s from the low to the high state and back, eased.
    double t = static_cast<double>(g_get_monotonic_time() - self->breathe_start_) / 1.3e6;
    double tri = std::fmod(t, 2.0);
    if (tri > 1) tri = 2 - tri;
    double phase = 0.5 - 0.5 * std::cos(M_PI * tri);
    if (self->tray_) self->tray_->set_dot_phase(phase);
    return G_SOURCE_CONTINUE;
  }

  // ---- dialogs ----
  struct MessageState {
    MessageButtons buttons;
    std::string dismissed;
    DialogDone done;
  };

  static const char* opt_text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
               ? it->get_ref<const std::string&>().c_str()
               : nullptr;
  }

  GtkWindow* parent_of(const std::string& window) {
    auto it = views_.find(window);
    return it == views_.end() ? nullptr : it->second.win;
  }

  // Linux names are case-sensitive: "mhl" must match "A001.MHL" too, so each letter of an
  // extension becomes a [lower upper] class of the glob.
  static std::string extension_glob(const std::string& ext) {
    if (ext == "*" || ext.empty()) return "*";
    std::string g = "*.";
    for (unsigned char ch : ext) {
      if (std::isalpha(ch)) {
        g += '[';
        g += static_cast<char>(std::tolower(ch));
        g += static_cast<char>(std::toupper(ch));
        g += ']';
      } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']') {
        g += '[';
        g += static_cast<char>(ch);
        g += ']';
      } else {
        g += static_cast<char>(ch);
      }
    }
    return g;
  }

  static void add_filters(GtkFileChooser* fc, const json& o) {
    auto fs = o.find("filters");
    if (fs == o.end() || !fs->is_array()) return;
    for (const auto& f : *fs) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
        for (const auto& e : *exts)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_glob(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);  // the chooser takes the floating reference
    }
  }

  struct ChooserState {
    bool multiple;
    DialogDone done;
  };

  static void run_chooser(GtkFileChooserNative* n, bool multiple, DialogDone done) {
    auto* state = new ChooserState{multiple, std::move(done)};
    g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<ChooserState> s(static_cast<ChooserState*>(p));
                       json answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         json paths = json::array();
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* it = names; it; it = it->next) {
                           paths.push_back(static_cast<char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(names);
                         if (!paths.empty()) answer = s->multiple ? paths : paths[0];
                       }
                       g_object_unref(d);
                       s->done(std::move(answer));
                     }),
                     state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
  }

  // ---- X11 ----
  Display* x_display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(d);
  }
  static bool x_window_prop(Display* dpy, ::Window w, const char* name, ::Window& out) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) != Success ||
        !data || n == 0) {
      if (data) XFree(data);
      return false;
    }
    out = *reinterpret_cast<::Window*>(data);
    XFree(data);
    return true;
  }
  static bool x_cardinal_prop(Display* dpy, ::Window w, const char* name, long& out) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    int rc = XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                                &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (rc != Success || !data || n == 0) {
      if (data) XFree(data);
      return false;
    }
    out = *reinterpret_cast<long*>(data);
    XFree(data);
    return true;
  }

  // ---- the scheme ----
  static void serve(WebKitURISchemeRequest* req, gpointer p) {
    auto* self = static_cast<GtkBackend*>(p);
    std::string uri = webkit_uri_scheme_request_get_uri(req);
    std::string path = webkit_uri_scheme_request_get_path(req);
    const config::Asset* asset = nullptr;
    if (is_app_uri(uri.c_str()) && self->host_) {
      while (!path.empty() && path[0] == '/') path.erase(0, 1);
      if (path.empty()) path = "index.html";
      asset = self->host_->context().asset(path);
    }
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    GInputStream* in =
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, static_cast<gint64>(asset->bytes.size()));
    // The headers set here replace the response's own, content type included: the type goes
    // into them too, or with nosniff the pages' styles and scripts would not be taken.
    std::string mime(asset->mime);
    std::string type = mime.substr(0, mime.find(';'));
    webkit_uri_scheme_response_set_content_type(res, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", mime.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Cache-Control", "no-store");
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0)
      soup_message_headers_append(h, "Content-Security-Policy", self->host_->context().config.security.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(res, h);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(in);
  }

  // ---- signals ----
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    GtkBackend* self = ctx->self;
    auto it = self->views_.find(ctx->label);
    // Only our own pages reach the commands.
    if (it == self->views_.end() || !is_app_uri(webkit_web_view_get_uri(it->second.view))) {
      webkit_script_message_reply_return_error_message(reply, "Not allowed.");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text;
    if (raw) {
      const size_t n = std::strlen(raw);
      text.reserve(n + kJsonReadRoom);  // read by the JSON reader in place
      text.append(raw, n);
    }
    g_free(raw);
    JSCContext* js = jsc_value_get_context(value);
    auto shared = std::shared_ptr<WebKitScriptMessageReply>(
        webkit_script_message_reply_ref(reply),
        [](WebKitScriptMessageReply* r) { webkit_script_message_reply_unref(r); });
    auto jsctx = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(js)), [](JSCContext* c) { g_object_unref(c); });
    auto answered = std::make_shared<bool>(false);
    Host::Reply answer = [shared, jsctx, answered](const std::string& out) {
      if (*answered) return;
      *answered = true;
      JSCValue* v = jsc_value_new_string(jsctx.get(), out.c_str());
      webkit_script_message_reply_return_value(shared.get(), v);
      g_object_unref(v);
    };
    if (text == R"({"connect":true})") {
      // A new page of the window: what its predecessor held goes with it.
      self->host_->page_went_away(ctx->label);
      self->host_->page_connected(ctx->label, answer);
      return TRUE;
    }
    // A message that is no call is never answered; its promise settles when the page goes.
    self->host_->handle_page_message(ctx->label, std::move(text), true, answer);
    return TRUE;
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    hand_to_opener(uri);
    return TRUE;
  }

  static void hand_to_opener(const char* uri) {
    if (!uri) return;
    std::string_view u(uri);
    // Only addresses a browser or mail program opens; never files or other schemes.
    if (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0 || u.rfind("mailto:", 0) == 0) {
      g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    } else if (!is_app_uri(uri)) {
      log::warn(kTarget,
                std::string("[shell] refused navigation to ") + std::string(u.substr(0, u.find(':'))) + ": address");
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer) {
    hand_to_opener(webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)));
    return nullptr;
  }

  static void on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    GtkBackend* self = ctx->self;
    auto it = self->views_.find(ctx->label);
    bool asked = it != self->views_.end() && it->second.terminating;
    // The page is gone, and what it held with it.
    self->host_->page_went_away(ctx->label);
    if (!asked) {
      log::warn(kTarget, std::string("[shell] the page of ") + ctx->label + " ended (" +
                             (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") + "); reloading it");
      webkit_web_view_reload(view);
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    log::warn(kTarget, "[shell] the page of " + ctx->label + " did not load (" + std::string(uri ? uri : "?") +
                           "): " + (e ? e->message : "?"));
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    if (Window* w = ctx->self->host_->window(ctx->label)) (void)w->close();
    return TRUE;  // the model destroys the window when the close goes through
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    Window* w = ctx->self->host_->window(ctx->label);
    if (w && !w->focused()) {
      WindowEvent ev{WindowEventKind::Focused};
      w->report(ev);
    }
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    auto* ctx = static_cast<SignalCtx*>(p);
    Window* w = ctx->self->host_->window(ctx->label);
    if (w && w->focused()) {
      WindowEvent ev{WindowEventKind::Blurred};
      w->report(ev);
    }
    return FALSE;
  }

#ifdef FC_TEST_HOOKS
  // ---- test hook ----
  // Test builds only, and only with FC_GTK_TEST_EVAL=1 (the desktop test stage):
  // "co.fennelcrag.agent.Test" on the session bus runs a script in one of our own pages (as
  // the page itself would), asks a window to close as its close button does, and lists or
  // activates the items of a window's menu bar.
  void export_test_hook();
#endif

  Host* host_ = nullptr;
  std::thread::id main_id_ = std::this_thread::get_id();
  bool running_ = false;
  int code_ = 0;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, View> views_;
  std::vector<std::unique_ptr<SignalCtx>> ctxs_;
  std::unique_ptr<gtk::StatusNotifier> tray_;
  std::optional<StatusItem> tray_item_;
  std::optional<Menu> app_menu_;
  guint breathe_ = 0;
  gint64 breathe_start_ = 0;
};

#ifdef FC_TEST_HOOKS
void GtkBackend::export_test_hook() {
  static const char* xml =
      "<node><interface name='co.fennelcrag.agent.Test'>"
      "<method name='Eval'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
      "<method name='Await'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
      "<method name='Close'><arg type='s' direction='in'/></method>"
      "<method name='Menu'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
      "</interface></node>";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vt = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<GtkBackend*>(p);
        std::string m = method;
        const gchar* label = nullptr;
        const gchar* script = nullptr;
        if (m == "Eval" || m == "Await" || m == "Menu") g_variant_get(params, "(&s&s)", &label, &script);
        else g_variant_get(params, "(&s)", &label);
        auto it = self->views_.find(label);
        if (it == self->views_.end()) {
          g_dbus_method_invocation_return_dbus_error(inv, "co.fennelcrag.agent.Test.NoWindow", "no such window");
          return;
        }
        if (m == "Close") {
          gtk_window_close(it->second.win);
          g_dbus_method_invocation_return_value(inv, nullptr);
          return;
        }
        if (m == "Menu") {
          // The window's menu bar as "Menu > Item" lines; with a title, that item is activated.
          std::string lines;
          GtkMenuItem* chosen = nullptr;
          if (it->second.menu_bar) {
            GList* heads = gtk_container_get_children(GTK_CONTAINER(it->second.menu_bar));
            for (GList* h = heads; h; h = h->next) {
              const char* head = gtk_menu_item_get_label(GTK_MENU_ITEM(h->data));
              GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(h->data));
              if (!sub) continue;
              GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
              for (GList* i = items; i; i = i->next) {
                if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
                const char* title = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
                lines += std::string(head ? head : "") + " > " + (title ? title : "") + "\n";
                if (*script && title && std::string_view(title) == script) chosen = GTK_MENU_ITEM(i->data);
              }
              g_list_free(items);
            }
            g_list_free(heads);
          }
          if (chosen) gtk_menu_item_activate(chosen);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", lines.c_str()));
          return;
        }
        static const auto finish = [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* inv = static_cast<GDBusMethodInvocation*>(data);
          GError* e = nullptr;
          JSCValue* v = g_object_get_data(G_OBJECT(inv), "fc-await")
                            ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &e)
                            : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &e);
          if (!v) {
            g_dbus_method_invocation_return_dbus_error(inv, "co.fennelcrag.agent.Test.Script", e ? e->message : "?");
            if (e) g_error_free(e);
            return;
          }
          char* out = jsc_value_is_undefined(v) ? g_strdup("undefined") : jsc_value_to_json(v, 0);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", out ? out : "null"));
          g_free(out);
          g_object_unref(v);
        };
        if (m == "Await") {
          // The value of an expression, awaited when it is a promise.
          g_object_set_data(G_OBJECT(inv), "fc-await", GINT_TO_POINTER(1));
          std::string body = std::string("return await (") + script + ");";
          webkit_web_view_call_async_javascript_function(it->second.view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                         nullptr, finish, inv);
        } else {
          webkit_web_view_evaluate_javascript(it->second.view, script, -1, nullptr, nullptr, nullptr, finish, inv);
        }
      },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/co/fennelcrag/agent/Test", info->interfaces[0], &vt, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  g_bus_own_name_on_connection(bus, "co.fennelcrag.agent.Test", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                               nullptr);
}
#endif

namespace {

bool gtk_usable() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) return false;
  return gtk_init_check(nullptr, nullptr);
}

BackendRegistrar g_gtk({"gtk", 10, gtk_usable, []() -> std::unique_ptr<Backend> {
                          if (!gtk_init_check(nullptr, nullptr)) return nullptr;
                          return std::make_unique<GtkBackend>();
                        }});

}  // namespace

}  // namespace fc::shell
