/*
 * Shows a status item on the session bus as two D-Bus objects, one for the icon and one for its
 * menu, and turns the panel's calls into callbacks. start() registers both objects, claims a bus
 * name and announces that name whenever the watcher appears. From then on update() and
 * set_dot_phase() store new state and emit signals, and the panel reads the details back through
 * property() and method(). Both answer from the stored item_, phase_ and revision_, so state has
 * to be stored before its signal goes out.
 */
#include "shell/gtk/status_notifier.hpp"

#include <unistd.h>

#include "common/log.hpp"
#include "shell/gtk/icons.hpp"

namespace fc::shell::gtk {

namespace {

constexpr const char* kTarget = "shell::gtk";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before they reach the handlers, which is
// why method() can unpack arguments without testing their types. A property's type here must match
// what property() builds, and a method's out arguments must match the reply.
const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<property name='XAyatanaLabel' type='s' access='read'/>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "<signal name='XAyatanaNewLabel'><arg type='s'/><arg type='s'/></signal>"
    "</interface></node>";

// The menu's counterpart of the description above. A layout node is (ia{sv}av): an id, a
// dictionary of properties and a list of children, each wrapped in a variant.
const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "</interface></node>";

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name, GError**,
                       gpointer self) {
  return static_cast<StatusNotifier*>(self)->property(iface, name);
}

// The C strings become std::string temporaries that live until method() returns, so the name can
// still be compared after the reply has given up the invocation.
void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name, GVariant* params,
                 GDBusMethodInvocation* inv, gpointer self) {
  static_cast<StatusNotifier*>(self)->method(iface, name, params, inv);
}

// One table serves both objects; the interface name passed along tells them apart. The setter is
// null because both descriptions declare read-only properties.
const GDBusInterfaceVTable kVtable = {call_method, get_property, nullptr, {}};

// dbusmenu labels treat "_" as the mnemonic mark.
std::string menu_label(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '_') out += "__";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

StatusNotifier::StatusNotifier(Callbacks cb) : cb_(std::move(cb)) {}

// Each registration below was made with a raw pointer to this object, so they are withdrawn before
// it goes away. A zero id means that step never took place and is skipped. The connection is
// released last because the unregister calls still need it.
StatusNotifier::~StatusNotifier() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (owner_) g_bus_unown_name(owner_);
  if (bus_) {
    if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
    g_object_unref(bus_);
  }
}

// Returns false, with a warning logged, when there is no session bus; bus_ then stays null and
// emit() drops its signals. GDBus delivers the later calls through the main context that is the
// thread's default here, so that loop has to run for the item to respond.
bool StatusNotifier::start() {
  GError* e = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus_) {
    log::warn(kTarget, std::string("[tray] no session bus; the status item is not shown: ") + (e ? e->message : "?"));
    if (e) g_error_free(e);
    return false;
  }
  GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  GDBusNodeInfo* menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // Both objects are registered before the bus name is requested, so a panel that sees the name
  // finds them in place. The registrations hold their own references to the interface
  // descriptions, which lets the parsed nodes be released just after.
  item_reg_ =
      g_dbus_connection_register_object(bus_, kItemPath, item_info->interfaces[0], &kVtable, this, nullptr, nullptr);
  menu_reg_ =
      g_dbus_connection_register_object(bus_, kMenuPath, menu_info->interfaces[0], &kVtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(item_info);
  g_dbus_node_info_unref(menu_info);
  // The process id keeps names of separate processes apart: process 4242 asks for
  // "org.kde.StatusNotifierItem-4242-1".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                        nullptr);
  // The handler runs if the watcher is already present and again when it comes back, for example
  // after a panel restart, so the item is registered anew each time.
  watch_ = g_bus_watch_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<StatusNotifier*>(self)->register_with_watcher();
      },
      nullptr, this, nullptr);
  return true;
}

// Sent without waiting for an answer: no reply callback is given, so a failed call passes silently
// and the next appearance of the watcher brings another try.
void StatusNotifier::register_with_watcher() {
  g_dbus_connection_call(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         nullptr, nullptr);
}

// Takes over a floating params value in either case. Without a bus it is sunk and released here,
// as nobody else would free it; otherwise the emit call consumes it. The object path follows from
// the interface, and the null destination broadcasts the signal.
void StatusNotifier::emit(const char* iface, const char* signal, GVariant* params) {
  if (!bus_) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, std::string(iface) == kMenuIface ? kMenuPath : kItemPath, iface, signal,
                                params, nullptr);
}

void StatusNotifier::update(const StatusItem& item) {
  // The comparisons need the old item_, so they come before the assignment below.
  const bool menu_changed = !item_.menu.has_value() != !item.menu.has_value() ||
                            (item.menu && item_.menu && item.menu->items.size() != item_.menu->items.size());
  const bool label_changed = item.title != item_.title;
  const bool tooltip_changed = item.tooltip != item_.tooltip;
  // Stored before any signal is emitted, because the panel answers a signal by reading properties,
  // which are served from item_.
  item_ = item;
  emit(kItemIface, "NewIcon", nullptr);
  if (tooltip_changed) emit(kItemIface, "NewToolTip", nullptr);
  if (label_changed) emit(kItemIface, "XAyatanaNewLabel", g_variant_new("(ss)", item.title.value_or("").c_str(), ""));
  // The revision is raised first, so the signal carries the same number that GetLayout then
  // returns. The 0 names the root, meaning the whole tree is to be read again.
  if (menu_changed) emit(kMenuIface, "LayoutUpdated", g_variant_new("(ui)", ++revision_, 0));
}

// Meant to be called repeatedly to animate the dot. The signal carries no image; the panel fetches
// IconPixmap again, and pixmaps() draws it with the stored phase.
void StatusNotifier::set_dot_phase(double phase) {
  phase_ = phase;
  emit(kItemIface, "NewIcon", nullptr);
}

GVariant* StatusNotifier::pixmaps() {
  auto dot = dot_for(item_.dot);
  // dot_for gives a phase of 1, which is replaced by the current one; the phase is kept apart from
  // item_, so update() does not reset the animation.
  if (dot) dot->phase = phase_;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int w : {22, 44}) {
    // Keeps the canvas proportions with integer division: 22 gives 3520 / 183 = 19 and 44 gives
    // 7040 / 183 = 38.
    int h = w * 160 / 183;
    // Template icons take the panel's light foreground.
    Pixmap p = draw_icon(item_.icon_key, w, h, item_.icon_template ? 1.0 : 0.0, dot);
    // The array copies the pixels, so p may go at the end of the pass. The "@ay" below then takes
    // over the floating value.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// Answers reads for both objects. Values are returned as new floating references, which the caller
// takes over.
GVariant* StatusNotifier::property(const std::string& iface, const std::string& name) {
  if (iface == kMenuIface) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("co.fennelcrag.agent");
  if (name == "Title") return g_variant_new_string("Fennel Crag");
  if (name == "Status") return g_variant_new_string(item_.visible ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName" || name == "AttentionIconName") return g_variant_new_string("");
  if (name == "IconPixmap") return pixmaps();
  if (name == "ToolTip") {
    // The tooltip's second field is a list of images; an empty builder supplies it, and
    // g_variant_new consumes that builder.
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &empty, item_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "XAyatanaLabel") return g_variant_new_string(item_.title.value_or("").c_str());
  return nullptr;
}

// Builds the property dictionary of one menu node. Id 0 is the root, and item ids are the list
// position plus one: with three items, id 3 reads items[2], while id 4 yields an empty dictionary.
GVariant* StatusNotifier::menu_item_props(int id) {
  GVariantBuilder p;
  g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&p, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (item_.menu && id - 1 < static_cast<int>(item_.menu->items.size())) {
    const MenuItem& it = item_.menu->items[static_cast<size_t>(id - 1)];
    g_variant_builder_add(&p, "{sv}", "label", g_variant_new_string(menu_label(it.title).c_str()));
    g_variant_builder_add(&p, "{sv}", "enabled", g_variant_new_boolean(it.enabled));
    g_variant_builder_add(&p, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&p);
}

// Builds the root with one level of children, each with an empty child list. The "@" and "v"
// formats take over the floating values and each nested builder is consumed, so nothing is left to
// free.
GVariant* StatusNotifier::menu_layout() {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (item_.menu) {
    for (size_t i = 0; i < item_.menu->items.size(); ++i) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      GVariant* child =
          g_variant_new("(i@a{sv}av)", static_cast<int>(i + 1), menu_item_props(static_cast<int>(i + 1)), &none);
      g_variant_builder_add(&children, "v", child);
    }
  }
  return g_variant_new("(i@a{sv}av)", 0, menu_item_props(0), &children);
}

void StatusNotifier::method(const std::string& iface, const std::string& name, GVariant* params,
                            GDBusMethodInvocation* inv) {
  if (iface == kItemIface) {
    int x = 0, y = 0;
    // Arguments are read before the reply, since replying gives up the invocation that holds them.
    // Scroll's arguments are not read; it just gets the empty reply.
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu")
      g_variant_get(params, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The callbacks run after the reply, so the panel is not kept waiting while they work.
    if (name == "Activate" && cb_.activate) cb_.activate(x, y);
    if (name == "ContextMenu" && cb_.context_menu) cb_.context_menu(x, y);
    return;
  }
  if (name == "GetLayout") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision_, menu_layout()));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    // The null skips the list of requested property names, so a listed id is answered with its
    // full dictionary.
    g_variant_get(params, "(aias)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    int id = 0;
    while (g_variant_iter_next(ids, "i", &id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_props(id));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    int id = 0;
    const gchar* prop = nullptr;
    g_variant_get(params, "(i&s)", &id, &prop);
    GVariant* props = menu_item_props(id);
    GVariant* v = g_variant_lookup_value(props, prop, nullptr);
    // props is still floating, so it is sunk and then released. The looked-up value has a
    // reference of its own and outlives it; that reference is dropped after the reply.
    g_variant_unref(g_variant_ref_sink(props));
    if (!v) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
  } else if (name == "Event" || name == "EventGroup") {
    // Both forms are first gathered into one list with copied strings, because ev points into the
    // message data. The reply can then go out before any callback runs.
    std::vector<std::pair<int, std::string>> events;
    if (name == "Event") {
      int id = 0;
      const gchar* ev = nullptr;
      g_variant_get(params, "(i&svu)", &id, &ev, nullptr, nullptr);
      events.emplace_back(id, ev);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      int id = 0;
      const gchar* ev = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      while (g_variant_iter_next(it, "(i&svu)", &id, &ev, &data, &ts)) {
        events.emplace_back(id, ev);
        // The iterator hands out a new reference to the event data on each pass, which has to be
        // released although the data is not used.
        g_variant_unref(data);
      }
      g_variant_iter_free(it);
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &none));
    }
    for (auto& [id, ev] : events) {
      // The menu and the range are tested afresh for each event, as an earlier callback may have
      // changed the menu through update(). Ids run from 1 to the item count, so the root's 0 is
      // passed over.
      if (ev != "clicked" || !item_.menu || id < 1 || id > static_cast<int>(item_.menu->items.size())) continue;
      // Copied so that the string stays valid even if the callback replaces item_ while using it.
      std::string chosen = item_.menu->items[static_cast<size_t>(id - 1)].id;
      if (cb_.menu_chosen) cb_.menu_chosen(chosen);
    }
  } else if (name == "AboutToShow") {
    // FALSE tells the panel that no fresh layout is needed before opening, as layout changes are
    // announced by LayoutUpdated.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariantBuilder a, b;
    g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    // The two empty arrays say that no menu needs refreshing and no id failed.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &a, &b));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

}  // namespace fc::shell::gtk
