// A notification server for tests: owns org.freedesktop.Notifications on the session bus and
// appends one line per notice to the file named by its first argument:
//   <app name>\t<summary>\t<body>
// It answers GetServerInformation and GetCapabilities as a minimal server does.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// on_call() relies on these signatures: the argument positions it reads and the reply types it
// builds have to agree with this text.
const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

std::string g_out;
// Starts at 1 because 0 in a Notify call means that no earlier notice is replaced.
guint32 g_next = 1;

// Each branch must answer inv exactly once; without a reply the caller would wait until its call
// times out.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // "&s" borrows the text from params, so nothing is freed here and the pointers must not be
    // kept after the call.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // The file is opened and closed for each notice, before the reply goes out, so a sender that
    // has its answer can already read the line. If the file cannot be opened, the call is still
    // answered.
    if (FILE* f = std::fopen(g_out.c_str(), "a")) {
      std::fprintf(f, "%s\t%s\t%s\n", app, summary, body);
      std::fclose(f);
    }
    // A replacing notice keeps its id: a call with 7 returns 7 and leaves the counter alone, while
    // new notices get 1, 2, 3.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", replaces ? replaces : g_next++));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fc-fake-notifyd", "Fennel Crag", "1", "1.2"));
  } else if (m == "GetCapabilities") {
    // The closing null is needed, as "^as" finds the end of the array by it.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else {
    // CloseNotification lands here and gets an empty reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fc-fake-notifyd <record file>\n");
    return 2;
  }
  g_out = argv[1];
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    std::fprintf(stderr, "fc-fake-notifyd: %s\n", e->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vt = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name finds
  // the object in place.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vt, nullptr, nullptr,
                                    nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The second callback also runs when the name cannot be had, for example because another server
  // owns it. The loop then ends and the program returns 0 without having printed "ready".
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Output to a pipe is buffered, so without the flush a waiting test would not see the
        // line.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
