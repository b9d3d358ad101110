/*
 * Builds the main window and joins one search row, four stacked panels and a status bar to a
 * single SearchEngine that the window owns. Typing, Enter and the Search button all end in
 * _perform_search, which brings Results forward and hands the query and current filters to the
 * search panel. Tab changes go through _switch_tab, which keeps current_tab_, the button styles,
 * the filter bar and the visible page in step. A timer refreshes the statistics line, and
 * reindexed files are passed on to the panels. Closing either hides the window or checkpoints the
 * database, closes the engine and quits.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "common/version.h"
#include "gui/dialogs/settings_dialog.h"
#include "gui/panels/alerts_panel.h"
#include "gui/panels/duplicates_panel.h"
#include "gui/panels/panel_support.h"
#include "gui/panels/recent_panel.h"
#include "gui/panels/search_panel.h"
#include "gui/reindex_runner.h"
#include "gui/theme.h"
#include "gui/widgets/filter_bar.h"
#include "search/engine.h"
#include "store/model_status.h"
#include "store/sqlite.h"

namespace kavrel {
namespace {

// The numbers must match the order in which the constructor adds the panels to pages_, and the
// keys must match the names in build_tab_row.
const QMap<QString, int>& page_indexes() {
  static const QMap<QString, int> pages = {{"results", 0}, {"duplicates", 1}, {"recent", 2}, {"alerts", 3}};
  return pages;
}

// Focusing the search box brings the Results tab forward without searching.
class FocusEventFilter : public QObject {
 public:
  // The window is also the QObject parent, so Qt deletes the filter with it.
  explicit FocusEventFilter(MainWindow* window) : QObject(window), window_(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event is only observed: the base class call below returns false, so the search box still
    // handles its own focus change.
    if (event->type() == QEvent::FocusIn) window_->_switch_tab("results", false);
    return QObject::eventFilter(watched, event);
  }

 private:
  MainWindow* window_;
};

// The sign is set aside so that it never counts as a digit when grouping. For 1234567 the loop
// inserts at 4 and then at 1, giving 1,234,567; three digits or fewer stay as they are.
QString with_thousands(long long n) {
  QString digits = QString::number(n < 0 ? -n : n);
  for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ',');
  return n < 0 ? "-" + digits : digits;
}

}  // namespace

QString stats_line_text(const nlohmann::ordered_json& stats) {
  long long total = 0;
  // The key is tested before it is read because operator[] on a const JSON object is undefined for
  // a missing key. A missing or non-numeric count leaves the total at 0.
  if (stats.is_object() && stats.contains("total_files") && stats["total_files"].is_number())
    total = stats["total_files"].get<long long>();
  QString when = "Never";
  const QString stored = record_text(stats, "last_indexed");
  if (!stored.isEmpty()) {
    const auto parsed = parse_local_timestamp(stored);
    // A timestamp that cannot be parsed is shown as stored, so "Never" appears only when there is
    // no text at all.
    when = parsed ? parsed->toString("yyyy-MM-dd HH:mm") : stored;
  }
  // Both values go into one arg() call, so a percent sequence inside the stored text is not taken
  // for a placeholder.
  QString line = QString("📊  %1 files  ·  last indexed %2").arg(with_thousands(total), when);
  long long waiting = 0;
  if (stats.is_object() && stats.contains("waiting_for_model") && stats["waiting_for_model"].is_number())
    waiting = stats["waiting_for_model"].get<long long>();
  if (waiting > 0) line += QString("  ·  %1 waiting for the model").arg(with_thousands(waiting));
  return line;
}

// The build order matters: the search row and tab buttons must exist before the focus filter and
// the first styling use them, and the engine is created in the initializer list because the panels
// are constructed with it.
MainWindow::MainWindow(bool tray_managed, const QByteArray& embed_svg, QWidget* parent)
    : QMainWindow(parent), tray_managed_(tray_managed), engine_(std::make_unique<SearchEngine>()) {
  setWindowTitle(QString("Kavrel v%1").arg(VERSION));
  setMinimumSize(820, 620);
  resize(980, 780);
  qApp->setStyleSheet(theme::get_stylesheet());

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(8);
  layout->addWidget(build_top_bar());
  layout->addWidget(build_search_row());

  filter_bar_ = new FilterBar(central);
  // A failed language lookup leaves the filter without languages and the window still opens.
  try {
    QStringList languages;
    for (const auto& language : engine_->get_languages()) languages << QString::fromStdString(language);
    filter_bar_->set_languages(languages);
  } catch (const std::exception&) {
    filter_bar_->set_languages({});
  }
  layout->addWidget(filter_bar_);
  // Connected after the languages are filled in, so a change signalled during filling cannot reach
  // on_filters_changed before the state it reads is set up.
  connect(filter_bar_, &FilterBar::filters_changed, this, [this] { on_filters_changed(); });

  layout->addWidget(build_tab_row());

  pages_ = new QStackedWidget(central);
  search_panel_ = new SearchPanel(*engine_, embed_svg, pages_);
  duplicates_panel_ = new DuplicatesPanel(*engine_, pages_);
  recent_panel_ = new RecentPanel(*engine_, pages_);
  alerts_panel_ = new AlertsPanel(*engine_, pages_);
  pages_->addWidget(search_panel_);
  pages_->addWidget(duplicates_panel_);
  pages_->addWidget(recent_panel_);
  pages_->addWidget(alerts_panel_);
  layout->addWidget(pages_, 1);
  setCentralWidget(central);

  const auto to_status_bar = [this](const QString& text) { show_status(text, 3000); };
  connect(search_panel_, &SearchPanel::status_changed, this, to_status_bar);
  connect(recent_panel_, &RecentPanel::status_changed, this, to_status_bar);
  connect(duplicates_panel_, &DuplicatesPanel::status_changed, this, to_status_bar);
  connect(alerts_panel_, &AlertsPanel::status_changed, this, to_status_bar);
  // Naming this window as receiver makes Qt drop the connection when the window is destroyed.
  connect(&reindex_bus(), &ReindexBus::file_reindexed, this, &MainWindow::_on_file_reindexed);

  build_status_bar();

  auto* focus_shortcut = new QShortcut(QKeySequence("Ctrl+F"), this);
  focus_shortcut->setContext(Qt::WindowShortcut);
  connect(focus_shortcut, &QShortcut::activated, this, &MainWindow::_focus_search);
  auto* clear_shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Escape works from whichever window of the application is active, unless a modal dialog blocks
  // this one; Ctrl+F needs this window itself to be active.
  clear_shortcut->setContext(Qt::ApplicationShortcut);
  connect(clear_shortcut, &QShortcut::activated, this, &MainWindow::_clear_search);

  // Installed only now because gaining focus calls _switch_tab, which uses the filter bar, the
  // pages and the search panel.
  search_entry_->installEventFilter(new FocusEventFilter(this));

  // Must be set before style_tab_buttons, which compares each button's name with it.
  current_tab_ = "results";
  style_tab_buttons();
  filter_bar_->setVisible(true);
  pages_->setCurrentIndex(0);
  search_panel_->_show_welcome();
  // The first statistics query runs from the event loop, not inside the constructor; without it
  // the label would stay blank until the first 5 second tick.
  QTimer::singleShot(120, this, &MainWindow::_update_stats);
  // Files are tagged and models arrive while the window is open.
  auto* stats_timer = new QTimer(this);
  connect(stats_timer, &QTimer::timeout, this, &MainWindow::_update_stats);
  stats_timer->start(5000);
}

// engine_ is destroyed after this body but before the base class deletes the remaining children. A
// child deleted here leaves its parent's list, so Qt does not delete it again.
MainWindow::~MainWindow() {
  // The panels (children, deleted after the members) use the engine; the
  // search panel's thread may be inside it right now.
  delete search_panel_;
}

QWidget* MainWindow::build_top_bar() {
  auto* bar = new QWidget(this);
  bar->setObjectName("TopBar");
  // The selector names this one widget, so the transparent background is not inherited by the
  // labels inside; the search and tab rows do the same.
  bar->setStyleSheet("QWidget#TopBar { background: transparent; }");
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel("📁  Kavrel", bar);
  title->setStyleSheet(QString("font-size: 20px; font-weight: bold; color: %1;").arg(theme::TEXT_PRIMARY));
  auto* version = new QLabel(QString("v%1").arg(VERSION), bar);
  version->setStyleSheet(QString("font-size: 10px; color: %1;").arg(theme::TEXT_MUTED));
  auto* hint = new QLabel("Ctrl+F  to focus search   ·   Esc  to clear", bar);
  hint->setStyleSheet(QString("font-size: 10px; color: %1;").arg(theme::TEXT_MUTED));
  layout->addWidget(title);
  layout->addWidget(version, 0, Qt::AlignBottom);
  layout->addStretch();
  layout->addWidget(hint);
  return bar;
}

QWidget* MainWindow::build_search_row() {
  auto* row = new QWidget(this);
  row->setObjectName("SearchRow");
  row->setStyleSheet("QWidget#SearchRow { background: transparent; }");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  search_entry_ = new QLineEdit(row);
  search_entry_->setPlaceholderText("Search your files...");
  search_entry_->setStyleSheet(
      "QLineEdit { border: 2px solid #5B9BD5; border-radius: 6px; padding: 6px 10px; font-size: 14px; }"
      "QLineEdit:focus { border: 2px solid #80BFFF; }");
  search_button_ = new QPushButton("🔍  Search", row);
  layout->addWidget(search_entry_, 1);
  layout->addWidget(search_button_);
  connect(search_entry_, &QLineEdit::returnPressed, this, &MainWindow::_perform_search);
  // Results follow the typing once it pauses; Enter does not wait.
  typing_pause_ = new QTimer(this);
  typing_pause_->setSingleShot(true);
  typing_pause_->setInterval(TYPING_PAUSE_MS);
  // start() on a running timer begins the interval again, so only the last keystroke of a burst
  // leads to a search. textEdited reports user edits only, so clearing the box from code does not
  // start the timer.
  connect(search_entry_, &QLineEdit::textEdited, typing_pause_, qOverload<>(&QTimer::start));
  connect(typing_pause_, &QTimer::timeout, this, &MainWindow::_perform_search);
  connect(search_button_, &QPushButton::clicked, this, &MainWindow::_perform_search);
  return row;
}

QWidget* MainWindow::build_tab_row() {
  auto* row = new QWidget(this);
  row->setObjectName("TabRow");
  row->setStyleSheet("QWidget#TabRow { background: transparent; }");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  const QList<QPair<QString, QString>> tabs = {{"results", "📄  Results"},
                                               {"duplicates", "🔄  Duplicates"},
                                               {"recent", "📅  Recent"},
                                               {"alerts", "⚠️  Alerts"}};
  for (const auto& [name, text] : tabs) {
    auto* button = new QPushButton(text, row);
    button->setCursor(Qt::PointingHandCursor);
    tab_buttons_.insert(name, button);
    layout->addWidget(button);
  }
  layout->addStretch();
  // Connected apart from the others because only this tab repeats the search when the box holds a
  // query.
  connect(tab_buttons_["results"], &QPushButton::clicked, this, [this] { _switch_tab("results", true); });
  // The lambda captures the name by value, since the loop variable is gone by the time a click
  // arrives.
  for (const QString name : {"duplicates", "recent", "alerts"})
    connect(tab_buttons_[name], &QPushButton::clicked, this, [this, name] { _switch_tab(name); });
  return row;
}

void MainWindow::build_status_bar() {
  QStatusBar* bar = statusBar();
  bar->setStyleSheet(QString("QStatusBar { background-color: %1; border-top: 1px solid %2; }"
                             "QSizeGrip { background-color: transparent; }")
                         .arg(theme::BG_ELEVATED, theme::BORDER_CARD));
  settings_button_ = new QPushButton("⚙️  Settings", bar);
  connect(settings_button_, &QPushButton::clicked, this, &MainWindow::_open_settings);
  stats_label_ = new QLabel(bar);
  stats_label_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
  // Permanent widgets stay in view while temporary messages come and go on the left.
  bar->addPermanentWidget(settings_button_);
  bar->addPermanentWidget(stats_label_);
  // No timeout is given, so this text stays until another message replaces it.
  bar->showMessage("Ready");
}

void MainWindow::style_tab_buttons() {
  for (auto it = tab_buttons_.cbegin(); it != tab_buttons_.cend(); ++it) {
    const bool current = it.key() == current_tab_;
    it.value()->setStyleSheet(
        QString("QPushButton { background-color: %1; font-weight: %2; border-radius: 8px; "
                "padding: 8px 16px; font-size: 12px; }"
                "QPushButton:hover { background-color: %3; }")
            .arg(current ? theme::ACCENT_PRIMARY : theme::ACCENT_MUTED, current ? "bold" : "normal",
                 current ? theme::ACCENT_HOVER : theme::ACCENT_MUTED_H));
  }
}

// An unknown name falls back to page 0. For Results, an empty box shows the welcome page, while a
// query with auto_search off leaves the search panel untouched. The other three panels are
// refreshed on each call, even if already in front.
void MainWindow::_switch_tab(const QString& name, bool auto_search) {
  current_tab_ = name;
  style_tab_buttons();
  filter_bar_->setVisible(name == "results");
  pages_->setCurrentIndex(page_indexes().value(name, 0));
  if (name == "results") {
    const QString query = search_entry_->text().trimmed();
    if (query.isEmpty()) {
      search_panel_->_show_welcome();
    } else if (auto_search) {
      _perform_search();
    }
  } else if (name == "recent") {
    recent_panel_->refresh();
  } else if (name == "duplicates") {
    duplicates_panel_->refresh();
  } else if (name == "alerts") {
    alerts_panel_->refresh();
  }
}

void MainWindow::_perform_search() {
  // Enter or a click may come while the typing pause is still running; stopping it prevents the
  // same search from running a second time.
  typing_pause_->stop();
  const QString query = search_entry_->text().trimmed();
  if (query.isEmpty()) {
    search_panel_->_show_welcome();
    return;
  }
  // auto_search must be false here: with true, _switch_tab would call _perform_search again
  // without end.
  _switch_tab("results", false);
  search_panel_->kavrelview(query, filter_bar_->get_filters());
}

void MainWindow::on_filters_changed() {
  // With no query or another tab in front nothing runs, and the change takes effect at the next
  // search, which reads the filters afresh.
  if (current_tab_ == "results" && !search_entry_->text().trimmed().isEmpty()) _perform_search();
}

// A typing pause that is still running does no harm: it ends in _perform_search with an empty
// query, which only shows the welcome page. The filters keep their settings.
void MainWindow::_clear_search() {
  search_entry_->clear();
  if (current_tab_ == "results") search_panel_->_show_welcome();
  show_status("Ready", 2000);
}

void MainWindow::_focus_search() {
  // Called directly because a box that already has the focus gets no new focus event, so the event
  // filter would not switch the tab.
  _switch_tab("results", false);
  search_entry_->setFocus();
  // With the old query selected, the next keystroke replaces it.
  search_entry_->selectAll();
}

void MainWindow::show_status(const QString& text, int timeout_ms) {
  statusBar()->showMessage(text, timeout_ms);
}

void MainWindow::_update_stats() {
  // The label is set only once the whole line is built, so an exception from either source
  // replaces it with the error text until a later tick succeeds.
  try {
    QString line = stats_line_text(engine_->get_stats());
    // What the running service's models are doing, while they are not ready.
    if (const auto models = read_model_status()) {
      const std::string summary = model_status_summary(*models);
      if (!summary.empty()) line += "  ·  " + QString::fromStdString(summary);
    }
    stats_label_->setText(line);
  } catch (const std::exception&) {
    stats_label_->setText("Stats unavailable");
  }
}

void MainWindow::_open_settings() {
  SettingsDialog dialog(
      [this] {
        show_status("Settings saved – indexer will apply changes on next run", 4000);
        _update_stats();
      },
      this);
  // exec() blocks here but runs its own event loop, so the statistics timer and reindex notices
  // are still handled while the dialog is open.
  dialog.exec();
}

// The record is read back from the engine by path. If the lookup throws or finds nothing, only the
// alerts panel is refreshed; otherwise all four panels get the new record, whichever is in front.
void MainWindow::_on_file_reindexed(const QString& file_path) {
  std::optional<nlohmann::ordered_json> record;
  try {
    record = engine_->get_file_by_path(file_path.toStdString());
  } catch (const std::exception&) {
    record.reset();
  }
  if (!record) {
    alerts_panel_->refresh();
    return;
  }
  search_panel_->_on_metadata_saved(file_path, *record);
  recent_panel_->_on_metadata_saved(file_path, *record);
  duplicates_panel_->_on_metadata_saved(file_path, *record);
  alerts_panel_->_on_metadata_saved(file_path, *record);
}

void MainWindow::show_window() {
  show();
  raise();
  activateWindow();
  // Focusing comes first because it switches to Results; _clear_search shows the welcome page only
  // when that tab is current.
  _focus_search();
  _clear_search();
}

void MainWindow::hide_window() { hide(); }

void MainWindow::toggle_visibility() {
  // Qt also counts a minimized window, or one covered by others, as visible, so both are hidden
  // here and not brought forward.
  if (isVisible()) {
    hide_window();
  } else {
    show_window();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (tray_managed_) {
    // Without ignore() Qt would go on to close the window. In this mode the engine stays open,
    // ready for the next show_window.
    event->ignore();
    hide_window();
    return;
  }
  on_closing();
  event->accept();
}

void MainWindow::on_closing() {
  // Folds the write-ahead log back into the database so that the file on
  // disk is complete on its own once the window is gone.
  try {
    // The checkpoint uses a connection of its own, which goes out of scope before the engine
    // closes. The two steps have separate try blocks, so a failed checkpoint still lets the engine
    // close and the application quit.
    sqlite::OpenOptions options;
    options.create = false;
    sqlite::Connection db(engine_->database_path(), options);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
  }
  try {
    engine_->close();
  } catch (const std::exception&) {
  }
  QApplication::quit();
}

}  // namespace kavrel
