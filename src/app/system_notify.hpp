#pragma once
// User notifications.
#include <functional>
#include <string>

#include "common/result.hpp"

namespace fc::system_notify {

enum class NotificationPermission { NotDetermined = 0, Granted = 1, Denied = 2, NotBundled = 3 };

// "notDetermined", "granted", "denied" or "notBundled".
const char* permission_name(NotificationPermission p);

// The error of every notification call in a program without a notification service.
inline constexpr const char* kNotBundled = "not a bundled app — Notification Center is unavailable";

NotificationPermission notification_permission();
Status request_notification_permission();
Status post_notification(const std::string& id, const std::string& title, const std::string& body);

// Replaces the poster of post_notification (tests observe notices through it); an empty
// function restores the default.
using Poster = std::function<Status(const std::string& id, const std::string& title, const std::string& body)>;
void set_poster(Poster p);

}  // namespace fc::system_notify
