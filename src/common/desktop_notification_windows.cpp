#include "common/desktop_notification.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include <spdlog/spdlog.h>

// The Windows core has no tray icon yet, and a toast needs a registered application
// identity (a Start-menu shortcut), which only an installed Kavrel has: until then there
// is no notification service to show anything, and callers print their text instead.
namespace kavrel {

bool desktop_notifications_available() { return false; }

void warn_once_if_notifications_unavailable(const std::string& kind) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  if (!warned.insert(kind).second) return;
  spdlog::warn("Desktop notifications not available; {} notifications will be printed to stdout instead",
               kind);
}

void show_desktop_notification(const std::string&, const std::string&, const std::string&, int) {
  throw std::runtime_error("no notification service on this system");
}

std::string escape_notification_markup(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

bool status_notifier_host_registered() { return false; }

}  // namespace kavrel
