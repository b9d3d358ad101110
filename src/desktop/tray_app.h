#pragma once
// TrayApp: the service's face in the desktop's system tray. A compass icon
// shows whether indexing waits, works or is paused; its menu pauses and
// resumes, shows the search window, changes the hotkey, shows statistics,
// sends the digest at once and quits. Behind it run a five-second polling
// thread (icon state, the minute schedule tick), the daily reminder check,
// the global hotkey and the control of the search window child.
//
// Without a system tray, or without any display, the same machinery runs
// headless (notifications go to the log); Qt is never started against a
// display that is not there.
//
// Threads: the main thread builds the tray and runs Qt's event loop (menu
// actions run there; the hotkey dialog, which waits up to two minutes, and
// the manual digest run on short-lived action threads). The polling thread,
// the daily-check thread, the hotkey's firing threads and the orchestrator's
// threads (queue callback) call in too. Icon and menu objects are touched on
// the main thread only: other threads post their changes there. The icon
// memo and the configuration copy each have their own lock, never held
// together and never held while calling out.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "common/local_clock.h"
#include "desktop/hotkey.h"
#include "desktop/schedule.h"
#include "desktop/search_window_control.h"
#include "desktop/tray.h"
#include "store/config_loader.h"

class QApplication;
class QImage;
class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;

namespace kavrel {

class ExpiryAlerts;
class FileIndexerOrchestrator;
class WeeklyDigest;

enum class TrayIconState { waiting, indexing, paused };
const char* to_string(TrayIconState state);

// The 64 x 64 compass picture of a state, drawn afresh, transparent background.
// (Qt stays out of this header: its keyword macros would leak into the entry.)
QImage draw_tray_picture(TrayIconState state);

// "ctrl+shift+f" -> "Ctrl+Shift+F": every run of letters capitalised.
std::string hotkey_display_text(const std::string& hotkey);

// The icon's tooltip: the program's name, how many files wait for the
// model while any do ("Kavrel — 12 waiting for the model"), on a line of
// its own what the models are doing while they are not both ready
// ("Downloading the text model: 1.2 of 2.4 GB"), and without the extraction
// worker, that no file can be read.
std::string tray_tooltip_text(std::int64_t waiting_for_model, const std::string& models = {},
                              bool worker_missing = false);

// The statistics notification's lines from get_all_stats() and the run's counts.
std::vector<std::string> stats_notification_lines(const nlohmann::ordered_json& stats, std::int64_t processed,
                                                  std::int64_t failed);

// Why no tray can be shown on this machine's display, or absent when Qt can
// start: an X display that answers, a Wayland socket, or a display-less Qt
// platform chosen through QT_QPA_PLATFORM.
std::optional<std::string> missing_display_reason();

// The process's one QApplication, made on the first call (main thread only).
// Throws TrayUnavailableError when there is no display to start it on.
QApplication& ensure_qt_application();

struct TrayOptions {
  // Where the search window program `kavrel` is looked up.
  std::filesystem::path search_program_dir = current_executable_dir();
  KeyboardListenerFactory keyboard_listener = start_x11_keyboard_listener;
};

class TrayApp {
 public:
  // Builds everything in its fixed order (launches the hidden search window,
  // registers the hotkey, arms the daily check, applies the schedule).
  explicit TrayApp(FileIndexerOrchestrator& orchestrator, TrayOptions options = {});
  // For tests and failed start-ups: stops the threads, the hotkey and the
  // child. The orchestrator must not be running any more.
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Starts the orchestrator and the polling, shows the icon and runs Qt's
  // event loop on the calling (main) thread, or the headless fallback. Ends
  // the process through Quit, also on SIGINT or SIGTERM: callers block both
  // in every thread they start before this (run() blocks them in its own
  // thread and waits for them on a thread of its own).
  [[noreturn]] void run();

  // ---- icon, menu, notifications ----
  void _update_icon_state();
  void _show_notification(const std::string& title, const std::string& message);
  void _refresh_menu();
  std::string _status_label() const;
  // What the models are doing, empty while both are ready.
  std::string _models_label() const;
  std::string _pause_label() const;
  std::string _search_label() const;

  // ---- menu actions ----
  void _toggle_pause();
  void _open_search_from_menu();
  void _change_hotkey_dialog();
  void _show_stats();
  void _send_digest_now();
  [[noreturn]] void _quit_app();

  // ---- schedule ----
  std::vector<ScheduleRange> _schedule_ranges() const;
  void _apply_schedule_state();
  std::optional<LocalTime> _next_schedule_boundary() const;
  void _reload_schedule_config();
  void _schedule_tick();

  // ---- daily check ----
  // Logs the next check's moment and gives the time until then.
  std::chrono::microseconds _schedule_daily();
  void _daily_check();

  // ---- search window ----
  void _toggle_search_window();
  SearchWindowControl& search_window() { return *search_; }
  GlobalHotkey& hotkey() { return *hotkey_; }

  // Creates the icon with its menu on the main thread (QApplication must exist).
  void _create_icon();
  // The state the icon shows, absent before the icon exists.
  std::optional<TrayIconState> icon_state() const;
  QSystemTrayIcon* icon() { return icon_; }
  QMenu* menu() { return menu_.get(); }
  Config config_copy() const;

 private:
  void poll_loop();
  // Reads how many files wait for the model and puts it in the tooltip.
  void update_tooltip();
  [[noreturn]] void run_headless_fallback(const std::string& reason);
  void start_action_thread(std::function<void()> work);
  void post_to_gui(std::function<void()> work);
  void apply_menu_labels();
  int digest_hour() const;

  FileIndexerOrchestrator& orchestrator_;
  const TrayOptions options_;

  mutable std::mutex config_mutex_;
  Config config_;  // guarded by config_mutex_; schedule keys and search_hotkey change

  std::unique_ptr<WeeklyDigest> digest_;
  std::unique_ptr<ExpiryAlerts> alerts_;
  std::unique_ptr<GlobalHotkey> hotkey_;
  std::unique_ptr<SearchWindowControl> search_;

  mutable std::mutex icon_mutex_;
  QSystemTrayIcon* icon_ = nullptr;          // guarded by icon_mutex_ (pointer); used on the main thread
  std::optional<TrayIconState> last_state_;  // guarded by icon_mutex_
  std::optional<std::int64_t> last_qsize_;   // guarded by icon_mutex_
  std::optional<std::int64_t> last_waiting_;  // shown in the tooltip; guarded by icon_mutex_
  std::string last_models_;                   // shown in the tooltip and menu; guarded by icon_mutex_
  // Whether the icon's balloons reach a notification service, which reads
  // them as markup (so they are escaped), rather than Qt's own balloon,
  // which shows them plain. Set with the icon.
  std::atomic<bool> balloons_read_markup_{false};
  std::unique_ptr<QMenu> menu_;              // main thread
  QAction* pause_action_ = nullptr;          // main thread
  QAction* search_action_ = nullptr;         // main thread
  QAction* status_action_ = nullptr;         // main thread
  QAction* models_action_ = nullptr;         // main thread; shown while the models are not ready

  Event stop_;       // ends the polling and daily threads
  Event interrupt_;  // Ctrl+C in the headless fallback
  std::atomic<bool> start_done_{false};
  std::thread start_thread_;  // the orchestrator's start
  std::thread poll_thread_;
  std::thread daily_thread_;
  std::mutex action_mutex_;
  std::vector<std::thread> action_threads_;  // guarded by action_mutex_
};

}  // namespace kavrel
