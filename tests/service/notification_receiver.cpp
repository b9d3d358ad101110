// A stand-in notification service for tests: owns org.freedesktop.Notifications
// on the session bus and appends every Notify call as one JSON line to a file.
//
// usage: notification_receiver <record file> <ready file> [--tray-host]
// The ready file appears once the name is owned; the test ends the program
// with SIGTERM, and the bus then drops the name. With --tray-host it also
// stands in for a desktop's tray host (a StatusNotifierWatcher with a host
// registered), so that Qt puts its tray icon on the bus.

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class NotificationRecorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit NotificationRecorder(QString record_path) : record_path_(std::move(record_path)) {}

 public slots:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
    QJsonObject call{{"app_name", app_name},
                     {"replaces_id", static_cast<qint64>(replaces_id)},
                     {"app_icon", app_icon},
                     {"summary", summary},
                     {"body", body},
                     {"actions", QJsonArray::fromStringList(actions)},
                     {"hint_count", hints.size()},
                     {"expire_timeout", expire_timeout}};
    QFile file(record_path_);
    if (file.open(QIODevice::Append)) {
      file.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + "\n");
    }
    return ++last_id_;
  }

 private:
  QString record_path_;
  uint last_id_ = 0;
};

class TrayHost : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  QStringList items() const { return items_; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) { items_.append(service); }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  QStringList items_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool tray_host = argc == 4 && QString::fromLocal8Bit(argv[3]) == "--tray-host";
  if (argc != 3 && !tray_host) {
    std::fprintf(stderr, "usage: notification_receiver <record file> <ready file> [--tray-host]\n");
    return 2;
  }

  NotificationRecorder recorder(QString::fromLocal8Bit(argv[1]));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/Notifications", &recorder, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::fprintf(stderr, "notification_receiver: cannot own the name: %s\n",
                 qPrintable(bus.lastError().message()));
    return 1;
  }
  TrayHost host;
  if (tray_host &&
      (!bus.registerObject("/StatusNotifierWatcher", &host,
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
       !bus.registerService("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "notification_receiver: cannot own the tray host's name: %s\n",
                 qPrintable(bus.lastError().message()));
    return 1;
  }
  QFile ready(QString::fromLocal8Bit(argv[2]));
  if (!ready.open(QIODevice::WriteOnly)) return 1;
  ready.close();
  return app.exec();
}

#include "notification_receiver.moc"
