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

// Plain text made safe for a notification body: `&`, `<` and `>` escaped.
std::string escape_notification_markup(const std::string& text);

// Whether a tray host listens on the session bus (a StatusNotifierWatcher
// with a host registered). Qt's tray icon then lives on the bus, and its
// balloons go to the notification service, which reads them as markup;
// without one they are Qt's own balloon, which shows them as plain text.
bool status_notifier_host_registered();

}  // namespace kavrel
