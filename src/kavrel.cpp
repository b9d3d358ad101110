// The search window program: command line, single instance, splash, and the
// poller that lets the tray (or a second start) show and hide the window.

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSplashScreen>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/cli_parser.h"
#include "gui/main_window.h"
#include "gui/splash.h"
#include "store/config_loader.h"
#include "store/instance_lock.h"

namespace {

constexpr int SPLASH_MIN_MS = 3000;
// Counted from when the window has been built, not from when the splash closes. If building took
// 1200 ms, the splash closes 1800 ms later and polling begins about 1200 ms after that.
constexpr int POLLER_DELAY_AFTER_SPLASH_MS = 3000;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);

struct Options {
  bool start_hidden = false;
  bool tray_managed = false;
  bool no_splash = false;
  bool change_hotkey = false;
};

// Help prints and ends with 0, a bad command line with 2.
Options parse_options(int argc, char** argv) {
  kavrel::CommandLineParser parser("kavrel", "File Indexer Search GUI");
  parser.add_flag({"--start-hidden"}, "Start the search window hidden (withdrawn)");
  parser.add_flag({"--tray-managed"}, "Indicates the tray app will manage this instance");
  parser.add_flag({"--no-splash"}, "Disable the splash screen");
  parser.add_flag({"--change-hotkey"},
                  "Show a one-shot dialog to capture a new search hotkey, print it to stdout, and exit "
                  "(used by the tray app so Qt is never touched from the tray's own thread)");
  const kavrel::ParsedArgs args = parser.parse(argc, argv);
  return Options{args.flag("start_hidden"), args.flag("tray_managed"), args.flag("no_splash"),
                 args.flag("change_hotkey")};
}

// Prints the text as typed, unchecked, and returns 0; a cancelled or empty dialog prints nothing
// and returns 1. It makes its own QApplication, so it must not run once main has made one.
int run_change_hotkey(int argc, char** argv) {
  QApplication app(argc, argv);
  bool ok = false;
  const QString text = QInputDialog::getText(
      nullptr, "Change Hotkey", "Press the desired key combination (e.g., ctrl+shift+f):", QLineEdit::Normal,
      QString(), &ok);
  if (!ok || text.isEmpty()) return 1;
  std::cout << text.toStdString() << "\n" << std::flush;
  return 0;
}

// Creates the signal file or updates its time stamp; the running instance's
// poller takes that as a request to toggle its window.
void touch_signal_file(const std::filesystem::path& path) {
  { std::ofstream(path, std::ios::app); }
  // Failures here are dropped: the caller ends with status 0 whether or not the file could be
  // touched.
  std::error_code ec;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
}

// The background thread that watches the signal file. It shares only the
// stop flag with the GUI thread and touches the window only through a queued
// call, so the window's slot runs on the GUI thread.
class SignalFilePoller {
 public:
  SignalFilePoller(std::filesystem::path signal_file, kavrel::MainWindow* window)
      : signal_file_(std::move(signal_file)), window_(window) {}
  // Destroying a std::thread that is still joinable ends the program, so the thread is joined here
  // even if main leaves without calling stop. A second stop finds nothing to join.
  ~SignalFilePoller() { stop(); }

  void start() {
    // One poller serves one run: stopped_ is never reset, so a thread started after stop would end
    // at once.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the wake-up cannot fall between the thread's check of the flag
      // and its sleep. The join comes after the lock is released, because run needs the mutex to
      // finish.
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      // The file system is touched without the lock, so stop can set the flag meanwhile; the wait
      // below then sees it and returns without sleeping.
      lock.unlock();
      poll_once();
      lock.lock();
      wake_.wait_for(lock, POLL_INTERVAL, [this] { return stopped_; });
    }
  }

  void poll_once() {
    try {
      std::error_code ec;
      if (!std::filesystem::exists(signal_file_, ec)) return;
      // Removed before the toggle is posted, so that the next poll does not take the same request
      // again. Several touches between two polls count as one toggle.
      std::filesystem::remove(signal_file_, ec);  // vanished meanwhile: no matter
      QMetaObject::invokeMethod(window_, "toggle_visibility", Qt::QueuedConnection);
    } catch (...) {
    }
  }

  std::filesystem::path signal_file_;
  kavrel::MainWindow* window_;  // lives on the GUI thread until after stop()
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Set before any QApplication exists, so that toolkit code it brings in already sees these
  // values.
  setenv("G_MESSAGES_DEBUG", "none", 1);
  unsetenv("GTK_DEBUG");

  const Options options = parse_options(argc, argv);
  if (options.change_hotkey) return run_change_hotkey(argc, argv);

  std::filesystem::path signal_file;
  std::unique_ptr<kavrel::SingleInstance> instance;
  try {
    signal_file = kavrel::get_search_toggle_signal_path();
    // Declared in main's scope so that it lives until main returns. A second start is settled
    // here, before any QApplication or splash is made.
    instance = std::make_unique<kavrel::SingleInstance>("kavrel");
    if (instance->is_already_running()) {
      touch_signal_file(signal_file);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "kavrel: cannot start: " << e.what() << "\n";
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  // Hiding or closing the window must leave the event loop running, or it could not be shown
  // again.
  QApplication::setQuitOnLastWindowClosed(false);

  const QByteArray svg = kavrel::embedded_svg();
  std::unique_ptr<QSplashScreen> splash;
  QElapsedTimer splash_clock;
  if (!options.no_splash) {
    splash = kavrel::make_splash(svg);
    splash->show();
    QSplashScreen* shown = splash.get();
    QTimer::singleShot(0, shown, [shown] { kavrel::centre_splash(shown); });
    // The event loop is not running yet, and building the window below blocks this thread; without
    // this call the splash might not be painted until afterwards.
    QApplication::processEvents();
    splash_clock.start();
  }

  std::unique_ptr<kavrel::MainWindow> window;
  try {
    window = std::make_unique<kavrel::MainWindow>(options.tray_managed, svg);
  } catch (const std::exception& e) {
    if (splash) splash->close();
    QMessageBox::critical(nullptr, "Kavrel", QString("Could not open the index:\n%1").arg(e.what()));
    return 1;
  }

  const bool start_hidden = options.start_hidden;
  kavrel::MainWindow* main_window = window.get();
  QPointer<QSplashScreen> splash_guard(splash.get());
  // May run later from a timer, so the splash is held through a QPointer, which turns null if the
  // splash is gone.
  auto finish_start = [main_window, splash_guard, start_hidden] {
    if (splash_guard && splash_guard->isVisible()) splash_guard->close();
    if (!start_hidden) main_window->show();
  };
  if (splash) {
    const qint64 elapsed = splash_clock.elapsed();
    if (elapsed < SPLASH_MIN_MS) {
      // Waits out the rest of the minimum: after 1200 ms of building, 1800 ms remain. With the
      // window as the timer's context, the call is dropped if the window is destroyed first.
      QTimer::singleShot(static_cast<int>(SPLASH_MIN_MS - elapsed), main_window, finish_start);
    } else {
      finish_start();
    }
  } else if (!start_hidden) {
    main_window->show();
  }

  // Declared after the window, so it is destroyed before it; its thread holds a plain pointer to
  // the window.
  SignalFilePoller poller(signal_file, main_window);
  if (options.tray_managed) {
    if (splash) {
      // Capturing the poller by reference works because the timer fires from the event loop, while
      // main's frame still exists.
      QTimer::singleShot(POLLER_DELAY_AFTER_SPLASH_MS, main_window, [&poller] { poller.start(); });
    } else {
      poller.start();
    }
  }

  const int status = QApplication::exec();
  // Joins the thread while the window still exists, so that no toggle is posted to a destroyed
  // object.
  poller.stop();
  return status;
}
