/*
 * Sends desktop notifications over the session bus with blocking QtDBus calls and answers whether
 * a bus and a tray host are there. The availability answer is fixed at its first use, and the
 * one-time warning relies on it. Sending and the tray query look at the connection afresh on each
 * call; sending reports failure by throwing, while the tray query turns every failure into false.
 */
#include "common/desktop_notification.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kavrel {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString OBJECT_PATH = QStringLiteral("/org/freedesktop/Notifications");

QString describe(const QDBusError& error) {
  if (!error.isValid()) return QStringLiteral("no session bus");
  return error.name() + QStringLiteral(": ") + error.message();
}

// Notification services read the body as markup (<b>, <a href>, <img src>):
// a file name, a folder name or the model's words are text and must stay so.
QString escaped_body(const std::string& message) {
  QString body;
  // One pass over the input, so the ampersand of an entity just added is not escaped again: "a<b"
  // becomes "a&lt;b", and an input of "&lt;" becomes "&amp;lt;".
  for (const QChar c : QString::fromStdString(message)) {
    if (c == QLatin1Char('&'))
      body += QStringLiteral("&amp;");
    else if (c == QLatin1Char('<'))
      body += QStringLiteral("&lt;");
    else if (c == QLatin1Char('>'))
      body += QStringLiteral("&gt;");
    else
      body += c;
  }
  return body;
}

}  // namespace

bool desktop_notifications_available() {
  // Initialised once, even with several threads calling; a bus that appears or drops later does
  // not change the result.
  static const bool available = QDBusConnection::sessionBus().isConnected();
  return available;
}

void warn_once_if_notifications_unavailable(const std::string& kind) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  // The insert comes first, so a repeated kind returns without asking about the bus.
  if (!warned.insert(kind).second || desktop_notifications_available()) return;
  spdlog::warn("Desktop notifications not available; {} notifications will be printed to stdout instead",
               kind);
}

void show_desktop_notification(const std::string& title, const std::string& message,
                               const std::string& app_name, int timeout_seconds) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw std::runtime_error(describe(bus.lastError()).toStdString());

  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, OBJECT_PATH, SERVICE, QStringLiteral("Notify"));
  // Order and types must match the Notify signature: application, id to replace (0 for a new
  // notification), icon, summary, body, actions, hints, timeout. The timeout goes out in
  // milliseconds, so 5 seconds is sent as 5000.
  call << QString::fromStdString(app_name) << static_cast<uint>(0) << QString()
       << QString::fromStdString(title) << escaped_body(message) << QStringList() << QVariantMap()
       << static_cast<int>(timeout_seconds * 1000);
  const QDBusMessage reply = bus.call(call);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    throw std::runtime_error((reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
  }
}

std::string escape_notification_markup(const std::string& text) { return escaped_body(text).toStdString(); }

bool status_notifier_host_registered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  if (!bus.interface() || !bus.interface()->isServiceRegistered(watcher)) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
  // Waits at most 2000 ms; a timeout arrives as an error message and so counts as no host.
  const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Properties.Get wraps its result in a D-Bus variant, which has to be unwrapped before the
  // boolean can be read.
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

}  // namespace kavrel
