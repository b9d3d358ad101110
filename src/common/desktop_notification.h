#pragma once
// Desktop notifications through the freedesktop notification service on the
// session bus (org.freedesktop.Notifications.Notify).
//
// Availability is decided once per process, on the first call to
// desktop_notifications_available(): a reachable session bus. Callers that
// find none print their text instead. show_desktop_notification() throws
// std::runtime_error with the bus's error text when the call fails (no bus,
// no notification service, an error reply).

#include <string>

namespace kavrel {

bool desktop_notifications_available();

// Logs once per process and per kind ("alert", "digest") that notifications of
// that kind will be printed to stdout, when no session bus is reachable.
void warn_once_if_notifications_unavailable(const std::string& kind);

// The message is plain text: `&`, `<` and `>` reach the service escaped, as
// its body is markup.
void show_desktop_notification(const std::string& title, const std::string& message,
                               const std::string& app_name, int timeout_seconds);

}  // namespace kavrel
