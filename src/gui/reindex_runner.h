#pragma once
// Single-file reindex from the search window: runs `kavrelcli --reindex-file
// <path>` (the program beside our own executable), reads the first line of
// its standard output, tells the user, lets the child run to its own end and
// watches the index until the file's indexed_at changes. The whole window
// learns of that moment through reindex_bus().file_reindexed.
//
// Everything here lives on the GUI thread. A runner is created per click and
// owned by nothing but the list of live runners (_live()); it removes itself
// from that list and is deleted once finished, so it may outlive the dialog
// or panel that started it. Message boxes are parented to that widget while it
// exists. Failures are shown in message boxes; nothing throws to the caller.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "store/database.h"

class QProcess;
class QTimer;

namespace kavrel {

class SearchEngine;

class ReindexBus : public QObject {
  Q_OBJECT

 signals:
  void file_reindexed(const QString& file_path);
};

// The one bus of the application.
ReindexBus& reindex_bus();

// Where the service program is looked for: the directory of the running
// executable unless a test pointed it elsewhere (empty: back to the default).
QString service_program_dir();
void _set_service_program_dir(const QString& dir);
// Absolute path of kavrelcli (kavrelcli.exe on Windows) in that directory.
QString service_program_path();

class ReindexRunner : public QObject {
  Q_OBJECT

 public:
  static constexpr int _POLL_INTERVAL_MS = 2000;
  static constexpr int _POLL_TIMEOUT_MS = 300000;
  static constexpr int START_TIMEOUT_MS = 3000;
  static constexpr int TERMINATE_WAIT_MS = 1000;

  // `on_queued` runs once the user has acknowledged the queued message.
  ReindexRunner(const QString& file_path, QWidget* parent_widget, SearchEngine& engine,
                std::function<void()> on_queued = {});
  ~ReindexRunner() override;

  void start();
  // Stops every reaction to the child process; a runner already polling
  // goes on polling.
  void detach();

  const QString& file_path() const { return file_path_; }
  bool polling() const { return timer_ != nullptr; }
  bool holds_child() const { return process_ != nullptr; }

  // Every runner started and not yet finished.
  static const std::vector<ReindexRunner*>& _live();

 private:
  void on_output();
  void on_finished();
  void start_polling();
  void on_tick();
  std::optional<std::string> read_indexed_at() const;
  void let_go_of_child();
  void finish();
  QWidget* message_parent() const { return parent_widget_.data(); }

  QString file_path_;
  QPointer<QWidget> parent_widget_;
  // A copy of the engine's store (it holds only the database path), so that
  // polling never depends on the engine outliving the runner.
  FileDatabase database_;
  std::function<void()> on_queued_;
  QProcess* process_ = nullptr;
  QByteArray buffer_;
  qsizetype scanned_ = 0;  // bytes of buffer_ already taken as whole lines
  bool first_line_seen_ = false;
  bool finished_ = false;
  QTimer* timer_ = nullptr;
  int elapsed_ms_ = 0;
  std::optional<std::string> baseline_indexed_at_;
};

}  // namespace kavrel
