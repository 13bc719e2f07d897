// This build has no notification service: it answers as a program that does not run from an
// application bundle.
#include "app/system_notify.hpp"

#include <mutex>

namespace fc::system_notify {

namespace {
std::mutex g_mu;
Poster g_poster;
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

[[gnu::weak]] NotificationPermission notification_permission() { return NotificationPermission::NotBundled; }

[[gnu::weak]] Status request_notification_permission() { return err(kNotBundled); }

void set_poster(Poster p) {
  std::lock_guard lk(g_mu);
  g_poster = std::move(p);
}

[[gnu::weak]] Status post_notification(const std::string& id, const std::string& title, const std::string& body) {
  Poster p;
  {
    std::lock_guard lk(g_mu);
    p = g_poster;
  }
  if (p) return p(id, title, body);
  return err(kNotBundled);
}

}  // namespace fc::system_notify
