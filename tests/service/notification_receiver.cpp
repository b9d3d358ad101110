// A stand-in notification service for tests: owns org.freedesktop.Notifications
// on the session bus and appends every Notify call as one JSON line to a file.
//
// usage: notification_receiver <record file> <ready file>
// The ready file appears once the name is owned; the test ends the program
// with SIGTERM, and the bus then drops the name.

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

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_receiver <record file> <ready file>\n");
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
  QFile ready(QString::fromLocal8Bit(argv[2]));
  if (!ready.open(QIODevice::WriteOnly)) return 1;
  ready.close();
  return app.exec();
}

#include "notification_receiver.moc"
