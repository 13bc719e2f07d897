#pragma once
// User notifications, through the desktop's notification server on the session bus
// (org.freedesktop.Notifications). Without a session bus the service is unavailable, as for
// a program that does not run from an application bundle.
#include <functional>
#include <string>

#include "common/result.hpp"

namespace fc::system_notify {

enum class NotificationPermission { NotDetermined = 0, Granted = 1, Denied = 2, NotBundled = 3 };

// "notDetermined", "granted", "denied" or "notBundled".
const char* permission_name(NotificationPermission p);

// The error of every notification call when no notification service can be reached.
inline constexpr const char* kNotBundled = "not a bundled app — Notification Center is unavailable";

// What asking the notification server found.
enum class ServerProbe {
  NoBus,     // no session bus to ask
  Answered,  // a server answered: notifications are shown
  NoServer,  // the bus has no notification server and cannot start one
  NoAnswer,  // the server did not answer within 3 s, or answered with another error
};
NotificationPermission permission_for(ServerProbe probe);

NotificationPermission notification_permission();
Status request_notification_permission();
// Posts a notification with the default sound; returns without waiting for its delivery. A
// later notification with the same id replaces it where the server allows.
Status post_notification(const std::string& id, const std::string& title, const std::string& body);

// Replaces the poster of post_notification (tests observe notices through it); an empty
// function restores the default.
using Poster = std::function<Status(const std::string& id, const std::string& title, const std::string& body)>;
void set_poster(Poster p);

}  // namespace fc::system_notify
