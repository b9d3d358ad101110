#include "gui/reindex_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <algorithm>

#include <spdlog/spdlog.h>

#include "search/engine.h"

namespace kavrel {
namespace {

QString& program_dir_override() {
  static QString dir;
  return dir;
}

std::vector<ReindexRunner*>& live_runners() {
  static std::vector<ReindexRunner*> runners;
  return runners;
}

}  // namespace

ReindexBus& reindex_bus() {
  static ReindexBus bus;
  return bus;
}

QString service_program_dir() {
  const QString& dir = program_dir_override();
  return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

void _set_service_program_dir(const QString& dir) { program_dir_override() = dir; }

QString service_program_path() {
#if defined(_WIN32)
  const QString name = "kavrelcli.exe";
#else
  const QString name = "kavrelcli";
#endif
  return QDir(service_program_dir()).absoluteFilePath(name);
}

const std::vector<ReindexRunner*>& ReindexRunner::_live() { return live_runners(); }

ReindexRunner::ReindexRunner(const QString& file_path, QWidget* parent_widget, SearchEngine& engine,
                             std::function<void()> on_queued)
    : file_path_(file_path),
      parent_widget_(parent_widget),
      database_(engine.database()),
      on_queued_(std::move(on_queued)) {}

ReindexRunner::~ReindexRunner() {
  auto& runners = live_runners();
  runners.erase(std::remove(runners.begin(), runners.end(), this), runners.end());
  if (process_) let_go_of_child();
}

void ReindexRunner::start() {
  const QString program = service_program_path();
  if (!QFileInfo(program).isFile()) {
    QMessageBox::critical(message_parent(), "Re-Index Error",
                          QString("Could not find kavrelcli at:\n%1").arg(program));
    deleteLater();
    return;
  }
  // Taken before the child can touch the record, so that a reindex finishing
  // while the user still reads the queued message is seen as complete.
  baseline_indexed_at_ = read_indexed_at();

  process_ = new QProcess();
  process_->setProgram(program);
  process_->setArguments({"--reindex-file", file_path_});
  // The window never reads the service's log lines.
  process_->setStandardErrorFile(QProcess::nullDevice());
  process_->setStandardInputFile(QProcess::nullDevice());
  connect(process_, &QProcess::readyReadStandardOutput, this, &ReindexRunner::on_output);
  connect(process_, &QProcess::finished, this, &ReindexRunner::on_finished);

  live_runners().push_back(this);
  process_->start();
  if (!process_->waitForStarted(START_TIMEOUT_MS)) {
    QMessageBox::critical(message_parent(), "Re-Index Error", "Failed to start the re-index process.");
    finish();
  }
}

// The first line normally decides. A line that says nothing we know (the GPU
// detection's summary on the service program's very first run, for one) is
// passed over, and the next line decides instead; a child that ends without a
// deciding line is reported by on_finished. A service's error reply never
// counts as queued, whatever words it holds.
void ReindexRunner::on_output() {
  if (!process_ || first_line_seen_) return;
  buffer_ += process_->readAllStandardOutput();
  while (!first_line_seen_) {
    const qsizetype end = buffer_.indexOf('\n', scanned_);
    if (end < 0) return;
    const QString raw =
        QString::fromUtf8(buffer_.mid(scanned_, end - scanned_)).remove(QChar::ReplacementCharacter);
    scanned_ = end + 1;
    const QString line = raw.trimmed().toLower();
    if (line.startsWith("error")) {
      first_line_seen_ = true;
      QMessageBox::warning(
          message_parent(), "Re-Index Error",
          QString("Unexpected output from re-index script:\n%1").arg(raw.trimmed().left(200)));
      finish();
    } else if (line.startsWith("the running indexer could not be reached")) {
      // The service runs but its channel does not answer: nothing was queued.
      first_line_seen_ = true;
      QMessageBox::warning(message_parent(), "Re-Index Error", raw.trimmed().left(200));
      finish();
    } else if (line.contains("ok") || line.contains("no running")) {
      first_line_seen_ = true;
      QMessageBox::information(message_parent(), "Re-Index",
                               "File is queued for re-indexing.\nYou can continue working.");
      let_go_of_child();
      start_polling();
      if (on_queued_) on_queued_();
    } else if (line.contains("busy")) {
      first_line_seen_ = true;
      QMessageBox::warning(message_parent(), "Re-Index Busy",
                           "Another re-indexing process is already running.\nPlease try later.");
      if (process_) {
        process_->disconnect(this);
        process_->terminate();
        process_->waitForFinished(TERMINATE_WAIT_MS);
      }
      finish();
    }
  }
}

void ReindexRunner::on_finished() {
  if (!process_ || first_line_seen_) return;
  buffer_ += process_->readAllStandardOutput();
  const QString text = QString::fromUtf8(buffer_).remove(QChar::ReplacementCharacter).left(200).trimmed();
  QMessageBox::warning(message_parent(), "Re-Index Error",
                       QString("Unexpected output from re-index script:\n%1").arg(text));
  finish();
}

void ReindexRunner::start_polling() {
  if (finished_) return;
  elapsed_ms_ = 0;
  timer_ = new QTimer(this);
  timer_->setInterval(_POLL_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &ReindexRunner::on_tick);
  timer_->start();
}

void ReindexRunner::on_tick() {
  elapsed_ms_ += _POLL_INTERVAL_MS;
  const auto indexed_at = read_indexed_at();
  if (indexed_at && !indexed_at->empty() && indexed_at != baseline_indexed_at_) {
    const QString path = file_path_;
    finish();
    emit reindex_bus().file_reindexed(path);
    return;
  }
  if (elapsed_ms_ >= _POLL_TIMEOUT_MS) finish();
}

std::optional<std::string> ReindexRunner::read_indexed_at() const {
  try {
    const auto record = database_.get_file_by_path(file_path_.toStdString());
    if (!record) return std::nullopt;
    auto it = record->find("indexed_at");
    if (it == record->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ReindexRunner::let_go_of_child() {
  if (!process_) return;
  QProcess* child = process_;
  process_ = nullptr;
  child->disconnect(this);
  if (child->state() == QProcess::NotRunning) {
    child->deleteLater();
    return;
  }
  // Its output is no longer read: closing our end makes the child's further
  // writes fail quietly (it ignores SIGPIPE) instead of filling the pipe. The
  // object stays until the child's own end, since destroying a QProcess would
  // kill it.
  child->closeReadChannel(QProcess::StandardOutput);
  connect(child, &QProcess::finished, child, &QObject::deleteLater);
}

void ReindexRunner::detach() {
  if (!process_) return;
  let_go_of_child();
  // Nothing can come of a runner that is not polling yet: it leaves the list.
  if (!timer_) finish();
}

void ReindexRunner::finish() {
  if (finished_) return;
  finished_ = true;
  let_go_of_child();
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  }
  auto& runners = live_runners();
  runners.erase(std::remove(runners.begin(), runners.end(), this), runners.end());
  deleteLater();
}

}  // namespace kavrel
