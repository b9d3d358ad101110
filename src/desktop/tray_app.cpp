/*
 * Puts a tray icon and menu around the indexing orchestrator, and applies the pause schedule and
 * the daily digest and alert checks. The constructor wires the callbacks and starts the hidden
 * search window and the daily thread; run() then starts the indexer and the poll thread and enters
 * Qt's event loop, or a headless loop when there is no tray. Widgets belong to the main thread:
 * other threads queue work on icon_, which icon_mutex_ guards. config_mutex_ guards the settings,
 * which most readers copy out. Both loops finish in _quit_app, which ends the process without
 * returning.
 */
#include "desktop/tray_app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygon>
#include <QSystemTrayIcon>
#include <QThread>

#include "common/desktop_notification.h"
#include "common/version.h"
#include "models/download_models.h"
#include "service/digest.h"
#include "service/orchestrator.h"
#include "store/alerts.h"

namespace kavrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Kavrel";
constexpr auto kPollInterval = 5s;
// At one pass every 5 seconds, 12 passes make the schedule tick come about once a minute.
constexpr int kPassesPerScheduleTick = 12;

struct PictureColours {
  QColor ring;
  QColor needle;
};

PictureColours colours_for(TrayIconState state) {
  switch (state) {
    case TrayIconState::indexing:
      return {QColor(50, 205, 50), QColor(76, 175, 80)};
    case TrayIconState::paused:
      return {QColor(255, 193, 7), QColor(200, 120, 0)};
    case TrayIconState::waiting:
      break;
  }
  return {QColor(140, 140, 140), QColor(100, 100, 100)};
}

// Flushes what the log and the console hold, then ends the process at once.
[[noreturn]] void end_process_now(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

bool on_gui_thread() {
  // Without a Qt application, as in headless mode, this is false, so _quit_app then leaves the
  // icon alone.
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Ctrl+C and the terminate signal while the tray runs are taken
// synchronously: blocked here (threads started later inherit the mask; the
// service blocks them in every thread before it builds anything) and waited
// for on a thread of their own, which turns them into a Quit.
void watch_quit_signals(std::function<void()> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The callback runs on an ordinary thread, not in a signal handler, so it may lock, log and
  // queue work. It is called once, for the first signal.
  std::thread([set, on_signal = std::move(on_signal)] {
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    on_signal();
  }).detach();
}

// "2024-05-03T14:07:09" becomes "2024-05-03 14:07", and a bare "2024-05-03" becomes "2024-05-03
// 00:00". Text of another shape is returned unchanged; a missing, empty or non-string value reads
// "Never".
std::string format_last_indexed(const nlohmann::ordered_json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) return "Never";
  const std::string text = value.get<std::string>();
  static const std::regex stamp(R"(^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}):(\d{2}).*)?$)");
  std::smatch match;
  if (!std::regex_match(text, match, stamp)) return text;
  if (!match[2].matched) return match[1].str() + " 00:00";
  return fmt::format("{} {}:{}", match[1].str(), match[2].str(), match[3].str());
}

}  // namespace

const char* to_string(TrayIconState state) {
  switch (state) {
    case TrayIconState::indexing:
      return "indexing";
    case TrayIconState::paused:
      return "paused";
    case TrayIconState::waiting:
      break;
  }
  return "waiting";
}

// Boxes are inclusive pixel boxes; fills sample pixel centres, so a shape
// whose edges lie on whole coordinates covers exactly the pixels inside.
QImage draw_tray_picture(TrayIconState state) {
  QImage image(64, 64, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it has to be cleared before anything is drawn.
  image.fill(Qt::transparent);
  const PictureColours colours = colours_for(state);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);

  // Ring: 4 pixels wide inside the box (4, 4)-(60, 60).
  QPainterPath ring;
  ring.setFillRule(Qt::OddEvenFill);
  // Pixels 4 to 60 inclusive make a width of 57. The inner ellipse covers 8 to 56, a width of 49,
  // which leaves (57 - 49) / 2 = 4 pixels on each side; under the odd-even rule the area inside
  // both ellipses stays empty.
  ring.addEllipse(QRectF(4, 4, 57, 57));
  ring.addEllipse(QRectF(8, 8, 49, 49));
  painter.fillPath(ring, colours.ring);

  // Cross: 2 pixels wide, columns / rows 31 and 32, from 4 to 60.
  painter.fillRect(QRect(31, 4, 2, 57), colours.ring);
  painter.fillRect(QRect(4, 31, 57, 2), colours.ring);

  // Needle: the filled triangle, its edge pixels included.
  const QPolygon needle({QPoint(32, 8), QPoint(24, 30), QPoint(40, 30)});
  painter.setPen(QPen(colours.needle, 1));
  painter.setBrush(colours.needle);
  painter.drawPolygon(needle);
  painter.drawPoints(needle);  // an aliased outline leaves out the end pixel of a segment

  if (state == TrayIconState::indexing) {
    painter.setPen(QPen(QColor(255, 255, 255), 1));
    painter.setBrush(QColor(76, 175, 80));
    painter.drawEllipse(QRect(40, 40, 16, 16));  // a 1-pixel pen covers (40, 40)-(56, 56)
  }
  if (state == TrayIconState::paused) {
    painter.setPen(Qt::NoPen);
    // A QRect made from two points includes both corners: columns 14 to 24 are 11 pixels, rows 18
    // to 46 are 29.
    painter.fillRect(QRect(QPoint(14, 18), QPoint(24, 46)), QColor(255, 193, 7));
    painter.fillRect(QRect(QPoint(40, 18), QPoint(50, 46)), QColor(255, 193, 7));
  }
  // The painter has to let go of the image before it is handed to the caller.
  painter.end();
  return image;
}

// Capitalises the first letter of each run of ASCII letters and lowers the rest: "ctrl+f9" becomes
// "Ctrl+F9". A digit or sign ends a run, and bytes from 0x80 up pass unchanged, so UTF-8 text
// stays intact.
std::string hotkey_display_text(const std::string& hotkey) {
  std::string out = hotkey;
  bool in_word = false;
  for (auto& c : out) {
    // std::isalpha is undefined for negative values, which a plain char may hold.
    const auto u = static_cast<unsigned char>(c);
    const bool letter = u < 0x80 && std::isalpha(u);
    if (letter) c = static_cast<char>(in_word ? std::tolower(u) : std::toupper(u));
    in_word = letter;
  }
  return out;
}

std::string tray_tooltip_text(std::int64_t waiting_for_model, const std::string& models, bool worker_missing) {
  std::string text;
  // A missing worker outranks the waiting count, as no file can be read until it is there; the
  // models' text follows on a second line in each case.
  if (worker_missing)
    text = fmt::format("{} \u2014 files cannot be read: {}", kTitle, WORKER_MISSING_REASON);
  else if (waiting_for_model <= 0)
    text = kTitle;
  else
    text = fmt::format("{} \u2014 {} waiting for the model", kTitle, waiting_for_model);
  if (!models.empty()) text += "\n" + models;
  return text;
}

std::vector<std::string> stats_notification_lines(const nlohmann::ordered_json& stats, std::int64_t processed,
                                                  std::int64_t failed) {
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("Total files:  {}", stats.value("total_files", nlohmann::ordered_json(0)).dump()));
  lines.push_back("Last indexed: " +
                  format_last_indexed(stats.value("last_indexed", nlohmann::ordered_json(nullptr))));
  const auto types = stats.find("by_document_type");
  if (types != stats.end() && types->is_object() && !types->empty()) {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    for (const auto& [name, count] : types->items()) {
      counts.emplace_back(name, count.is_number() ? count.get<std::int64_t>() : 0);
    }
    // The stable sort keeps equal counts in their stored order: pdf 3, txt 7, md 3, csv 1 lists
    // txt, pdf, md and drops csv.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    lines.emplace_back("Top types:");
    for (std::size_t i = 0; i < counts.size() && i < 3; ++i) {
      lines.push_back(fmt::format("  {}: {}", counts[i].first, counts[i].second));
    }
  }
  if (const auto waiting = stats.value("waiting_for_model", nlohmann::ordered_json(0));
      waiting.is_number() && waiting.get<std::int64_t>() > 0)
    lines.push_back(fmt::format("Waiting for the model: {}", waiting.get<std::int64_t>()));
  if (processed > 0) lines.push_back(fmt::format("Session: {} indexed, {} failed", processed, failed));
  return lines;
}

// Asked before QApplication is built, because Qt aborts the process when it cannot connect to a
// display, leaving no chance to fall back.
std::optional<std::string> missing_display_reason() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string qpa = platform ? platform : "";
  // rfind with position 0 is a prefix test, so a platform name followed by options matches too.
  // These platforms need no display.
  if (qpa.rfind("offscreen", 0) == 0 || qpa.rfind("minimal", 0) == 0) return std::nullopt;

  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland && qpa.rfind("xcb", 0) != 0) {
    fs::path socket = wayland;
    // A relative name such as "wayland-0" is looked up in XDG_RUNTIME_DIR, giving for example
    // /run/user/1000/wayland-0; an absolute path is used as it stands.
    if (socket.is_relative()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      socket = fs::path(runtime ? runtime : "") / socket;
    }
    std::error_code ec;
    // A missing socket is not yet a failure: the X display below is tried next.
    if (fs::exists(socket, ec)) return std::nullopt;
  }
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "no graphical display (DISPLAY is not set)";
  if (!x11_display_reachable(name)) return fmt::format("cannot connect to the X display '{}'", name);
  return std::nullopt;
}

QApplication& ensure_qt_application() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  if (auto reason = missing_display_reason()) throw TrayUnavailableError(*reason);
#if defined(__linux__)
  // Loading the tray facility silences the desktop toolkit's diagnostics (children inherit this).
  setenv("GTK_DEBUG", "", 1);
#endif
  // Lives until the process ends; Qt keeps references to argc and argv.
  static int argc = 1;
  static char name[] = "kavrelcli";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  QApplication::setApplicationName("Kavrel");
  // The tray has no main window, so closing some passing window must not end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  return *app;
}

// ---- construction -------------------------------------------------------------

TrayApp::TrayApp(FileIndexerOrchestrator& orchestrator, TrayOptions options)
    : orchestrator_(orchestrator), options_(std::move(options)) {
  // Set first so that messages from the steps below have somewhere to go; until the icon exists
  // _show_notification writes them to the log.
  orchestrator_.set_notifier(
      [this](const std::string& title, const std::string& message) { _show_notification(title, message); });
  // Anything but a JSON object is replaced by an empty one, since the later lookups by key need an
  // object.
  config_ = orchestrator_.config().is_object() ? orchestrator_.config() : Config::object();
  digest_ = std::make_unique<WeeklyDigest>(config_);
  alerts_ = std::make_unique<ExpiryAlerts>(config_);
  hotkey_ = std::make_unique<GlobalHotkey>(config_, options_.keyboard_listener);
  search_ = std::make_unique<SearchWindowControl>(
      options_.search_program_dir,
      [this](const std::string& title, const std::string& message) { _show_notification(title, message); });
  // Started hidden in advance, so the first toggle normally finds a running window and has only to
  // signal it.
  search_->_launch_search_gui(/*hidden=*/true);
  hotkey_->register_hotkey([this] { _toggle_search_window(); });
  // The menu itself is made with the icon, on the main thread, once Qt runs.
  const auto first_delay = _schedule_daily();
  daily_thread_ = std::thread([this, delay = first_delay]() mutable {
    // The wait comes back false when the delay has run out, which means a check is due, and true
    // once stop_ is set, which ends the thread. Each new delay is worked out from the current
    // time, so the time a check takes does not add up over the days.
    while (!stop_.wait_for(delay)) {
      _daily_check();
      delay = _schedule_daily();
    }
  });
  _apply_schedule_state();
  orchestrator_.set_queue_callback([this] { _update_icon_state(); });
}

// Once run() has been entered this is reached only through an exception, as _quit_app ends the
// process. Both events are set before the joins, since the poll and daily loops sleep on stop_ and
// would otherwise hold up the join until their delay ran out.
TrayApp::~TrayApp() {
  stop_.set();
  interrupt_.set();
  for (auto* thread : {&start_thread_, &poll_thread_, &daily_thread_}) {
    if (thread->joinable()) thread->join();
  }
  std::vector<std::thread> actions;
  {
    std::lock_guard lock(action_mutex_);
    // The threads are moved out so that the joins, which may take long, happen without
    // action_mutex_.
    actions.swap(action_threads_);
  }
  for (auto& thread : actions) thread.join();
  // The hotkey goes before the window, so that a late key press cannot start a new window after
  // the old one has ended.
  hotkey_->unregister();
  search_->end_search_window();
  // Both callbacks capture this object and the orchestrator outlives it, so they must be cleared
  // here.
  orchestrator_.set_queue_callback({});
  orchestrator_.set_notifier({});
  {
    std::lock_guard lock(icon_mutex_);
    icon_ = nullptr;
  }
  menu_.reset();
}

// Returns a copy so that callers can work on the settings without holding config_mutex_.
Config TrayApp::config_copy() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

int TrayApp::digest_hour() const {
  std::lock_guard lock(config_mutex_);
  const auto it = config_.find("digest_hour");
  // A missing or non-integer value, such as "8" or 8.5, gives 9; the range is not checked here.
  return it != config_.end() && it->is_number_integer() ? it->get<int>() : 9;
}

// Runs slow work away from the main thread. An exception leaving a thread function would terminate
// the process, so it is logged here instead. Finished threads stay in the vector until the
// destructor joins them.
void TrayApp::start_action_thread(std::function<void()> work) {
  std::lock_guard lock(action_mutex_);
  action_threads_.emplace_back([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      spdlog::error("[Tray] Action failed: {}", e.what());
    }
  });
}

// Queues work for the main thread and drops it when there is no icon. The lock is held through the
// post, so the icon cannot be deleted between the check and the call; Qt discards calls still
// queued for an object that gets deleted.
void TrayApp::post_to_gui(std::function<void()> work) {
  std::lock_guard lock(icon_mutex_);
  if (icon_) QMetaObject::invokeMethod(icon_, std::move(work), Qt::QueuedConnection);
}

// ---- icon and menu ----------------------------------------------------------------

void TrayApp::_create_icon() {
  menu_ = std::make_unique<QMenu>();
  pause_action_ = menu_->addAction(QString::fromStdString(_pause_label()));
  QObject::connect(pause_action_, &QAction::triggered, [this] { _toggle_pause(); });
  search_action_ = menu_->addAction(QString::fromStdString(_search_label()));
  QObject::connect(search_action_, &QAction::triggered, [this] { _open_search_from_menu(); });
  QObject::connect(menu_->addAction("Change Hotkey"), &QAction::triggered,
                   [this] { start_action_thread([this] { _change_hotkey_dialog(); }); });
  menu_->addSeparator();
  QObject::connect(menu_->addAction("View Stats"), &QAction::triggered, [this] { _show_stats(); });
  QObject::connect(menu_->addAction("Send Digest Now"), &QAction::triggered, [this] { _send_digest_now(); });
  menu_->addSeparator();
  QObject::connect(menu_->addAction("Quit"), &QAction::triggered, [this] { _quit_app(); });
  menu_->addSeparator();
  status_action_ = menu_->addAction(QString::fromStdString(_status_label()));
  status_action_->setEnabled(false);
  models_action_ = menu_->addAction(QString::fromStdString(_models_label()));
  models_action_->setEnabled(false);
  models_action_->setVisible(!_models_label().empty());
  menu_->addAction(QString::fromStdString(fmt::format("Kavrel v{}", VERSION)))->setEnabled(false);
  // Labels are rebuilt as the menu opens, so they are current even between two polls.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] { apply_menu_labels(); });

  // Asked as Qt asks it when it makes the icon: where the balloons will go.
  balloons_read_markup_ = status_notifier_host_registered();
  auto* icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(draw_tray_picture(TrayIconState::waiting))));
  icon->setObjectName("file_indexer");
  icon->setToolTip(kTitle);
  icon->setContextMenu(menu_.get());
  {
    std::lock_guard lock(icon_mutex_);
    // Published only once the icon has its tooltip and menu, because from here on other threads
    // may queue work on it.
    icon_ = icon;
  }
  // The remembered state and queue size are still empty, so this first call queues both the
  // picture and the labels.
  _update_icon_state();
  try {
    update_tooltip();
  } catch (const std::exception& e) {
    spdlog::error("[Tray] Could not read how many files wait for the model: {}", e.what());
  }
  // Said once, at start: every file read meanwhile gets a failure record.
  if (orchestrator_.extraction_worker_missing())
    _show_notification(kTitle, fmt::format("Files cannot be read: {}", WORKER_MISSING_REASON));
}

std::optional<TrayIconState> TrayApp::icon_state() const {
  std::lock_guard lock(icon_mutex_);
  return last_state_;
}

void TrayApp::_update_icon_state() {
  // The orchestrator's state is read before the lock: it has locks of its own.
  const TrayIconState state = orchestrator_.is_paused()            ? TrayIconState::paused
                              : orchestrator_.get_queue_size() > 0 ? TrayIconState::indexing
                                                                   : TrayIconState::waiting;
  const std::int64_t qsize = orchestrator_.get_queue_size();
  std::lock_guard lock(icon_mutex_);
  if (!icon_) return;
  // Changes are posted under the lock, so the main thread applies them in memo order.
  if (state != last_state_) {
    last_state_ = state;
    // The queued call runs after the lock is released, so it carries its own copy of the pointer
    // instead of reading icon_.
    QSystemTrayIcon* icon = icon_;
    QMetaObject::invokeMethod(
        icon_, [icon, state] { icon->setIcon(QIcon(QPixmap::fromImage(draw_tray_picture(state)))); },
        Qt::QueuedConnection);
  }
  if (qsize != last_qsize_) {
    last_qsize_ = qsize;
    QMetaObject::invokeMethod(
        icon_, [this] { apply_menu_labels(); }, Qt::QueuedConnection);
  }
}

void TrayApp::update_tooltip() {
  // Read before the lock, like the orchestrator's state above.
  const std::int64_t waiting = orchestrator_.db().count_waiting_for_model();
  const std::string models = _models_label();
  const bool worker_missing = orchestrator_.extraction_worker_missing();
  std::lock_guard lock(icon_mutex_);
  if (!icon_ || (waiting == last_waiting_ && models == last_models_)) return;
  const bool models_changed = models != last_models_;
  last_waiting_ = waiting;
  last_models_ = models;
  QSystemTrayIcon* icon = icon_;
  QMetaObject::invokeMethod(
      icon_,
      [icon, waiting, models, worker_missing] {
        icon->setToolTip(QString::fromStdString(tray_tooltip_text(waiting, models, worker_missing)));
      },
      Qt::QueuedConnection);
  if (models_changed)
    QMetaObject::invokeMethod(
        icon_, [this] { apply_menu_labels(); }, Qt::QueuedConnection);
}

void TrayApp::_refresh_menu() {
  post_to_gui([this] { apply_menu_labels(); });
}

// Touches the menu's actions without a lock, so it must run on the main thread: either directly
// from aboutToShow or queued through the icon.
void TrayApp::apply_menu_labels() {
  if (!menu_) return;
  pause_action_->setText(QString::fromStdString(_pause_label()));
  search_action_->setText(QString::fromStdString(_search_label()));
  status_action_->setText(QString::fromStdString(_status_label()));
  const std::string models = _models_label();
  models_action_->setText(QString::fromStdString(models));
  models_action_->setVisible(!models.empty());
}

std::string TrayApp::_models_label() const { return model_status_summary(orchestrator_.model_status()); }

std::string TrayApp::_pause_label() const {
  return orchestrator_.is_paused() ? "Resume Indexing" : "Pause Indexing";
}

std::string TrayApp::_search_label() const {
  const Config config = config_copy();
  // Without a setting the label reads "Open Search (Ctrl+F9)".
  return fmt::format("Open Search ({})",
                     hotkey_display_text(config.value("search_hotkey", std::string("ctrl+f9"))));
}

// Gives for example "Status: Running (Q: 3)". While paused with a schedule enabled and ranges set,
// the text names the next boundary, or says just "Paused (scheduled)" when there is none.
std::string TrayApp::_status_label() const {
  if (!orchestrator_.is_running()) return "Status: Stopped";
  std::string base = "Running";
  if (orchestrator_.is_paused()) {
    base = "Paused";
    const Config config = config_copy();
    const auto ranges = schedule_ranges(config);
    if (schedule_enabled(config) && !ranges.empty()) {
      const auto boundary = next_schedule_boundary(ranges, local_now());
      base = boundary ? fmt::format("Paused until {} (scheduled)", format_clock_12h(*boundary))
                      : "Paused (scheduled)";
    }
  }
  return fmt::format("Status: {} (Q: {})", base, orchestrator_.get_queue_size());
}

// Can be called from any thread, but not with icon_mutex_ held, since it takes that lock itself.
// Without an icon the message goes to the log at info level, so it is still seen in headless mode.
void TrayApp::_show_notification(const std::string& title, const std::string& message) {
  bool shown = false;
  {
    std::lock_guard lock(icon_mutex_);
    if (icon_) {
      QSystemTrayIcon* icon = icon_;
      QMetaObject::invokeMethod(
          icon_,
          [icon, title = QString::fromStdString(title),
           message = QString::fromStdString(balloons_read_markup_ ? escape_notification_markup(message) : message)] {
            icon->showMessage(title, message);
          },
          Qt::QueuedConnection);
      shown = true;
    }
  }
  if (shown) {
    spdlog::debug("[Tray] Notification shown: {}: {}", title, message);
  } else {
    spdlog::info("[Notification] {}: {}", title, message);
  }
}

// ---- menu actions ----------------------------------------------------------------

void TrayApp::_toggle_pause() {
  if (orchestrator_.is_paused()) {
    orchestrator_.resume();
  } else {
    orchestrator_.pause();
  }
  // Read back from the orchestrator, so the message tells the state that now holds and not merely
  // the one asked for.
  const bool paused = orchestrator_.is_paused();
  spdlog::info(paused ? "[Tray] Indexing paused" : "[Tray] Indexing resumed");
  _show_notification(kTitle, paused ? "Indexing paused" : "Indexing resumed");
  // Refreshed at once, as the next poll may be up to 5 seconds away.
  _update_icon_state();
  _refresh_menu();
}

void TrayApp::_open_search_from_menu() { _toggle_search_window(); }

void TrayApp::_toggle_search_window() { search_->_toggle_search_window(); }

void TrayApp::_change_hotkey_dialog() {
  const auto new_hotkey = search_->run_hotkey_dialog();
  if (!new_hotkey) return;
  // Registered before it is saved, so a key that cannot be registered does not reach the config
  // file.
  if (!hotkey_->update_hotkey(*new_hotkey, [this] { _toggle_search_window(); })) {
    _show_notification(kTitle, fmt::format("Failed to set hotkey '{}'. Check permissions.", *new_hotkey));
    return;
  }
  Config fresh;
  try {
    // The file is read again and only the hotkey replaced, which keeps settings changed on disk
    // since the start; saving config_ would overwrite them.
    fresh = load_config();
  } catch (const std::exception& e) {
    spdlog::error("Failed to load config for hotkey update: {}", e.what());
    _show_notification(kTitle, "Failed to load configuration.");
    return;
  }
  try {
    fresh["search_hotkey"] = *new_hotkey;
    save_config(fresh);
  } catch (const std::exception& e) {
    spdlog::error("Failed to save config with new hotkey: {}", e.what());
    _show_notification(kTitle, "Failed to save hotkey to config.");
    return;
  }
  {
    std::lock_guard lock(config_mutex_);
    // Updated only after the save, so the menu label follows what the file holds.
    config_["search_hotkey"] = *new_hotkey;
  }
  _refresh_menu();
  _show_notification(kTitle, fmt::format("Hotkey changed to {}", *new_hotkey));
}

// Runs as a menu action on the main thread. A failed query turns into a notification, because an
// exception must not pass through Qt's event loop.
void TrayApp::_show_stats() {
  try {
    const auto stats = orchestrator_.db().get_all_stats();
    const auto lines = stats_notification_lines(stats, orchestrator_.stats().processed.load(),
                                                orchestrator_.stats().failed.load());
    _show_notification("Kavrel Stats", fmt::format("{}", fmt::join(lines, "\n")));
  } catch (const std::exception& e) {
    spdlog::error("[Tray] Error getting stats: {}", e.what());
    _show_notification(kTitle, fmt::format("Could not retrieve stats: {}", e.what()));
  }
}

void TrayApp::_send_digest_now() {
  _show_notification(kTitle, "Generating digest...");
  // Generating and sending happen on an action thread, so the menu stays usable meanwhile.
  start_action_thread([this] {
    try {
      digest_->send_notification(digest_->generate_digest(7));
    } catch (const std::exception& e) {
      spdlog::error("Failed to send manual digest: {}", e.what());
      _show_notification(kTitle, fmt::format("Failed to send digest: {}", e.what()));
    }
  });
}

// Every way out ends here: the menu, a quit signal, the end of the event loop and the headless
// loop. stop_ is set first so that the loops finish, and the hotkey is released before the window
// ends, so a key press cannot start another. No thread is joined; end_process_now cuts off
// whatever still runs.
void TrayApp::_quit_app() {
  spdlog::info("[Tray] Shutting down...");
  stop_.set();
  hotkey_->unregister();
  orchestrator_.stop();
  search_->end_search_window();
  try {
    // Widgets may be touched only on the main thread, and a failure to hide the icon must not keep
    // the process from ending.
    if (on_gui_thread()) {
      std::lock_guard lock(icon_mutex_);
      if (icon_) icon_->hide();
    }
  } catch (...) {
  }
  end_process_now(0);
}

// ---- schedule -----------------------------------------------------------------------

std::vector<ScheduleRange> TrayApp::_schedule_ranges() const { return schedule_ranges(config_copy()); }

void TrayApp::_apply_schedule_state() {
  const auto desired = scheduled_pause_state(config_copy(), local_now());
  // No value means the schedule has no say at this moment, and an equal state needs no action, so
  // the notification appears only on a real change. A differing state is changed no matter how it
  // came about, a pause from the menu included.
  if (!desired || orchestrator_.is_paused() == *desired) return;
  if (*desired) {
    orchestrator_.pause();
    spdlog::info("[Schedule] Indexing paused (scheduled)");
    _show_notification(kTitle, "Indexing paused (scheduled)");
  } else {
    orchestrator_.resume();
    spdlog::info("[Schedule] Indexing resumed (scheduled)");
    _show_notification(kTitle, "Indexing resumed (scheduled)");
  }
  _update_icon_state();
  _refresh_menu();
}

std::optional<LocalTime> TrayApp::_next_schedule_boundary() const {
  return next_schedule_boundary(_schedule_ranges(), local_now());
}

void TrayApp::_reload_schedule_config() {
  Config fresh;
  try {
    fresh = load_config();
  } catch (const std::exception& e) {
    spdlog::error("[Schedule] Failed to reload config: {}", e.what());
    // When the file cannot be read, the settings already in memory stay in force.
    return;
  }
  std::lock_guard lock(config_mutex_);
  // The file is loaded before the lock is taken, and the fresh settings are merged into config_
  // instead of replacing it.
  copy_schedule_settings(fresh, config_);
}

void TrayApp::_schedule_tick() {
  // Reloading first lets a schedule edited on disk take effect at the next tick, about a minute
  // later at most.
  _reload_schedule_config();
  _apply_schedule_state();
}

// ---- daily check ----------------------------------------------------------------------

std::chrono::microseconds TrayApp::_schedule_daily() {
  const LocalTime now = local_now();
  const LocalTime when = next_hour_of_day(now, digest_hour());
  // Splits the target for the log line: for 09:00 on some day, rounding down to days gives that
  // day's midnight, and the 9 hours left over print as "09:00".
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::minutes>(when - day)};
  spdlog::info("Scheduling next daily check at {} {:02}:{:02}",
               format_iso_date(std::chrono::year_month_day{day}), clock.hours().count(),
               clock.minutes().count());
  return std::chrono::duration_cast<std::chrono::microseconds>(when - now);
}

// Each check has its own try block, so a failed digest does not keep the alerts from running, and
// neither failure ends the daily thread.
void TrayApp::_daily_check() {
  spdlog::debug("Running daily maintenance check...");
  try {
    digest_->run_if_due();
  } catch (const std::exception& e) {
    spdlog::error("Daily digest check failed: {}", e.what());
  }
  try {
    alerts_->run_daily_check();
  } catch (const std::exception& e) {
    spdlog::error("Daily alert check failed: {}", e.what());
  }
}

// ---- running --------------------------------------------------------------------------

void TrayApp::poll_loop() {
  int passes = 0;
  // Empty at first, so the first pass that finds an icon refreshes the menu whatever the state is.
  std::optional<std::pair<bool, bool>> last_pair;
  while (!stop_.wait_for(kPollInterval)) {
    try {
      _update_icon_state();
      update_tooltip();
      // Counted only when both updates above succeeded; the first tick comes with the twelfth
      // counted pass.
      if (++passes % kPassesPerScheduleTick == 0) _schedule_tick();
    } catch (const std::exception& e) {
      spdlog::error("[Tray] Status poll failed: {}", e.what());
    }
    bool has_icon = false;
    {
      std::lock_guard lock(icon_mutex_);
      has_icon = icon_ != nullptr;
    }
    // last_pair stays untouched while there is no icon, so the refresh is made up for once one
    // appears.
    if (!has_icon) continue;
    const std::pair<bool, bool> pair{orchestrator_.is_running(), orchestrator_.is_paused()};
    // _update_icon_state refreshes the labels only when the queue size changes; starting, stopping
    // and pausing change them too and are noticed here.
    if (pair != last_pair) {
      _refresh_menu();
      last_pair = pair;
    }
  }
}

void TrayApp::run() {
  if (!orchestrator_.is_running()) {
    // Starting may take a while, so it gets its own thread and the icon can appear meanwhile.
    start_thread_ = std::thread([this] {
      try {
        orchestrator_.start();
      } catch (const std::exception& e) {
        spdlog::error("[Tray] Indexer failed to start: {}", e.what());
      }
      // Set after a failed start as well: it says that the attempt is over, not that the indexer
      // runs.
      start_done_ = true;
    });
  } else {
    start_done_ = true;
  }
  poll_thread_ = std::thread([this] { poll_loop(); });
  watch_quit_signals([this] {
    spdlog::info("\nInterrupted by user");
    // Covers both modes: the event wakes the headless loop, and the queued call reaches Qt's loop.
    // Without an icon the queued call is dropped, so the quit happens once, on the main thread.
    interrupt_.set();
    post_to_gui([this] { _quit_app(); });
  });

  spdlog::info("[Tray] Attempting to start system tray icon...");
  std::string failure;
  if (auto reason = missing_display_reason()) {
    failure = fmt::format("Failed to dock into the system tray: {}", *reason);
  } else {
    ensure_qt_application();
    _create_icon();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      icon_->show();
      if (const auto error = orchestrator_.command_channel_error())
        _show_notification(kTitle, channel_unavailable_message(*error));
      QApplication::exec();
      // Does not return, so the lines below are reached only when no system tray was found.
      _quit_app();
    }
    failure = "Failed to dock into the system tray: no system tray is running on this display";
    QSystemTrayIcon* icon = nullptr;
    {
      std::lock_guard lock(icon_mutex_);
      // Taken out under the lock, so other threads see no icon before it is deleted. The icon goes
      // before the menu, because it still refers to the menu as its context menu.
      std::swap(icon, icon_);
      last_state_.reset();
      last_qsize_.reset();
    }
    delete icon;
    menu_.reset();
  }
  run_headless_fallback(failure);
}

void TrayApp::run_headless_fallback(const std::string& reason) {
  spdlog::error("System tray not available: {}", reason);
  spdlog::info("Falling back to headless mode (no tray). Use --no-tray to skip this warning.");
  spdlog::info("Running in headless fallback mode. Press Ctrl+C to stop.");
  while (!interrupt_.wait_for(1s)) {
    // An indexer that is not running counts as ended only once the start attempt is over; without
    // start_done_ the loop could quit while the indexer was still starting.
    if (start_done_ && !orchestrator_.is_running()) break;
  }
  _quit_app();
}

// Empty means that a tray may be possible; run() finds out whether a display is there.
std::string tray_unavailable_reason() { return {}; }

void prepare_tray_environment() {
  // The toolkit must find the system's settings schemas, and keep its
  // diagnostics to itself.
  setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);
  setenv("G_MESSAGES_DEBUG", "none", 1);
  unsetenv("GTK_DEBUG");
  // The last argument 0 keeps a value the user has already set, whereas the 1 above overwrites.
  setenv("GTK_MODULES", "", 0);
}

void run_tray_app_with_orchestrator(FileIndexerOrchestrator& orchestrator) {
  // When run() throws, the destructor of app stops its threads and clears the callbacks before the
  // exception reaches the caller, which can then run headless with the same orchestrator.
  TrayApp app(orchestrator);
  app.run();
}

}  // namespace kavrel
