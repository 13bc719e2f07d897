/*
 * Posts desktop notifications and reports whether they can be shown. An installed poster takes
 * each post; without one, a build with GIO sends it over the session bus to the desktop's
 * notification service, and other builds return an error. Permission is worked out by probing that
 * same service. Posting does not wait for the server's reply: a callback later stores the server's
 * id, which the next post under the same id sends along. One mutex guards both the poster and
 * those ids.
 */
#include "app/system_notify.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "commands/command.hpp"
#include "common/log.hpp"

#ifdef FC_HAVE_GIO
#include <gio/gio.h>
#endif

namespace fc::system_notify {

namespace {

constexpr const char* kTarget = "desktop_lib::system_notify";

std::mutex g_mu;
Poster g_poster;

#ifdef FC_HAVE_GIO
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 3000;

// The session bus, when one is configured. A bus is never started on demand (that would
// leave a daemon behind): without an address and without the user's bus socket there is none.
GDBusConnection* session_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!rt || !*rt || !std::filesystem::exists(std::filesystem::path(rt) / "bus", ec)) return nullptr;
  }
  GError* e = nullptr;
  // The caller owns one reference to this shared connection and must release it with
  // g_object_unref.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!c) {
    log::warn(kTarget, std::string("[notify] session bus unavailable: ") + (e ? e->message : "unknown error"));
    if (e) g_error_free(e);
  }
  return c;
}

ServerProbe ask_server() {
  GDBusConnection* bus = session_bus();
  if (!bus) return ServerProbe::NoBus;
  GError* e = nullptr;
  // This call blocks its thread until the server replies, for at most 3 seconds.
  GVariant* r = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetServerInformation", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &e);
  g_object_unref(bus);
  if (r) {
    g_variant_unref(r);
    return ServerProbe::Answered;
  }
  ServerProbe p = ServerProbe::NoAnswer;
  // Only errors saying that nobody provides the service count as NoServer. A timeout or another
  // error stays NoAnswer, which permission_for reports as undetermined and not as denied.
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    p = ServerProbe::NoServer;
  g_error_free(e);
  return p;
}

// Server ids of the notifications posted under each id, so that a repeat replaces.
std::map<std::string, uint32_t> g_server_ids;

// A C string ends at its first NUL, so text containing one is replaced by an empty string instead
// of being cut short.
std::string no_nul(const std::string& s) { return s.find('\0') == std::string::npos ? s : std::string(); }

struct Sent {
  std::string id;
};

void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes over the Sent allocated by post_to_server, so it is freed on both the failure and the
  // success path.
  std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
  if (!r) {
    log::warn(kTarget, std::string("[notify] posting failed: ") + (e ? e->message : "unknown error"));
    if (e) g_error_free(e);
    return;
  }
  guint32 server_id = 0;
  g_variant_get(r, "(u)", &server_id);
  g_variant_unref(r);
  std::lock_guard lk(g_mu);
  g_server_ids[sent->id] = server_id;
}

Status post_to_server(const std::string& id, const std::string& title, const std::string& body) {
  GDBusConnection* bus = session_bus();
  if (!bus) return err(kNotBundled);
  // Zero asks the server for a new notification. If the first post under "sync" is answered with
  // 7, the next post under "sync" sends 7 and replaces it.
  uint32_t replaces = 0;
  {
    std::lock_guard lk(g_mu);
    if (auto it = g_server_ids.find(id); it != g_server_ids.end()) replaces = it->second;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("co.fennelcrag.agent"));
  // g_variant_new copies the strings, so the temporaries from no_nul may end with this statement.
  // It also consumes the hints builder, which therefore needs no clearing; the null pointer stands
  // for an empty action list and -1 leaves the display time to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Fennel Crag", replaces, "", no_nul(title).c_str(),
                                 no_nul(body).c_str(), nullptr, &hints, -1);
  g_dbus_connection_call(bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         kTimeoutMs, nullptr, on_notified, new Sent{id});
  // Queued messages are sent by the bus's own worker thread.
  g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  // Success means the message was queued. A later refusal by the server only reaches the log,
  // through on_notified.
  return Status::success();
}
#endif

}  // namespace

const char* permission_name(NotificationPermission p) {
  switch (p) {
    case NotificationPermission::NotDetermined: return "notDetermined";
    case NotificationPermission::Granted: return "granted";
    case NotificationPermission::Denied: return "denied";
    case NotificationPermission::NotBundled: return "notBundled";
  }
  return "notDetermined";
}

NotificationPermission permission_for(ServerProbe probe) {
  switch (probe) {
    case ServerProbe::NoBus: return NotificationPermission::NotBundled;
    case ServerProbe::Answered: return NotificationPermission::Granted;
    case ServerProbe::NoServer: return NotificationPermission::Denied;
    case ServerProbe::NoAnswer: return NotificationPermission::NotDetermined;
  }
  return NotificationPermission::NotDetermined;
}

NotificationPermission notification_permission() {
#ifdef FC_HAVE_GIO
  ServerProbe p = ask_server();
  if (p == ServerProbe::NoBus) log::warn(kTarget, "[notify] permission unavailable: no session bus");
  return permission_for(p);
#else
  return NotificationPermission::NotBundled;
#endif
}

Status request_notification_permission() {
#ifdef FC_HAVE_GIO
  // The desktop asks nobody: a notification server shows what it is sent.
  ServerProbe p = ask_server();
  // Only a missing bus is an error; an absent or silent server still gives success, with false in
  // the log.
  if (p == ServerProbe::NoBus) return err(kNotBundled);
  log::info(kTarget, std::string("[notify] authorization granted=") + (p == ServerProbe::Answered ? "true" : "false"));
  return Status::success();
#else
  return err(kNotBundled);
#endif
}

void set_poster(Poster p) {
  std::lock_guard lk(g_mu);
  g_poster = std::move(p);
}

Status post_notification(const std::string& id, const std::string& title, const std::string& body) {
  Poster p;
  {
    // The poster is copied under the lock and called after it is released. The mutex is not
    // recursive, so a poster that calls set_poster, or post_to_server taking the same lock, would
    // otherwise deadlock.
    std::lock_guard lk(g_mu);
    p = g_poster;
  }
  if (p) return p(id, title, body);
#ifdef FC_HAVE_GIO
  return post_to_server(id, title, body);
#else
  return err(kNotBundled);
#endif
}

namespace {

app::CommandResult post_notification_cmd(const app::Call& c) {
  auto id = c.arg<std::string>("id");
  auto title = c.arg<std::string>("title");
  auto body = c.arg<std::string>("body");
  Status s = post_notification(id, title, body);
  if (!s.ok()) return err(s.error());
  return json(nullptr);
}

}  // namespace

FC_COMMANDS({{"post_notification", post_notification_cmd, app::kMain}});

}  // namespace fc::system_notify
