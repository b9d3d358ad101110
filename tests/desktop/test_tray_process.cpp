// The tray as a process (tests/tray/tray_driver.cpp runs a real TrayApp):
// docked into a real tray host under Xvfb, falling back to headless without
// a tray host or without any display, and Quit ending it with status 0
// together with its search window child.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/tray_fixture.h"
#include "desktop/x_display.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The driver with its three standard streams; standard error is collected on a thread.
class Driver {
 public:
  // Starts the driver with the environment as it stands now, so a test has to set DISPLAY and the
  // like before constructing this.
  explicit Driver(const std::filesystem::path& program_dir) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of the driver. The copies that dup2 puts on 0, 1
    // and 2 lack the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execl(TRAY_DRIVER_PATH, TRAY_DRIVER_PATH, program_dir.c_str(), nullptr);
      // Reached when the exec failed. _exit skips the exit handlers and buffered output that the
      // child copied from the test program.
      _exit(127);
    }
    // The child's ends must be closed here: if this process kept err[1], the reader would never
    // see the end of the stream and the join in the destructor would hang.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Draining standard error all the time keeps the driver from blocking on a full pipe while the
    // test waits for something else. The lock is needed because log() reads the text from the
    // test's thread.
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(err_, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        err_text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~Driver() {
    // A status of -2 means that the driver has not been reaped. After wait_exit has reaped it, the
    // id may belong to another process and must not be signalled.
    if (pid_ > 0 && status_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
    // The reader leaves its loop when the last writer of the pipe is gone, so the driver is killed
    // first. err_ is closed after the join because the thread still reads from it.
    if (reader_.joinable()) reader_.join();
    close(err_);
  }

  void send(const std::string& line) {
    // The driver reads whole lines, so without the newline it would go on waiting.
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = write(in_, text.data(), text.size());
  }
  // Sends "state" and returns the reply line (empty when none came).
  std::string state() { return request("state", "state"); }
  // Sends a command and returns the first line that starts with prefix
  // (empty when none came).
  std::string request(const std::string& command, const std::string& prefix) {
    send(command);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      // Short waits of 100 ms let the loop notice its deadline when the driver stays silent.
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      // One character at a time, so nothing after the newline is consumed and the next request
      // starts at a fresh line. The end of the stream leaves the loop with an empty reply.
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') {
        // Other output on the stream is skipped until a line with the wanted prefix comes.
        if (line.rfind(prefix, 0) == 0) return line;
        line.clear();
      } else {
        line += c;
      }
    }
    return {};
  }
  std::string log() {
    // Hands out a copy made under the lock, so callers can search it while the reader goes on
    // appending.
    std::lock_guard lock(mutex_);
    return err_text_;
  }
  // Searches the whole log from the start, so a message written before the call counts as well.
  bool log_contains(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The exit status, or -1 when it ended by a signal or did not end in time.
  int wait_exit(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns at once while the driver runs, which lets the loop keep its time limit.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Storing the result also tells the destructor that the process is reaped. After a timeout
        // status_ stays -2, and the destructor kills the driver.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // -2 until the driver is reaped, then its exit status, or -1 if a signal ended it.
  int status_ = -2;
  // This process's ends of the three pipes: it writes to in_ and reads from out_ and err_.
  int in_ = -1, out_ = -1, err_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string err_text_;
};

class TrayProcessTest : public ::testing::Test {
 protected:
  // Clears the display variables of the machine running the tests, so a driver sees a display only
  // where the test sets one.
  void SetUp() override {
    home_.write_config();
    home_.home.unset("WAYLAND_DISPLAY");
    home_.home.unset("XDG_SESSION_TYPE");
    home_.home.unset("DISPLAY");
    home_.home.unset("QT_QPA_PLATFORM");
  }
  // The search window child that the tray started hidden, by its process id.
  pid_t hidden_window_pid() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : home_.standin_lines()) {
        if (line.find("--tray-managed --no-splash --start-hidden") != std::string::npos) {
          std::istringstream in(line);
          std::string word;
          pid_t pid = 0;
          in >> word >> pid;
          return pid;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  // Signal 0 delivers nothing and just asks whether the process exists. The guard matters because
  // kill(0, 0) would address the test's own process group and succeed.
  static bool ended(pid_t pid) { return pid > 0 && kill(pid, 0) != 0; }

  test::TrayHome home_;
};

// A tray host announces itself by owning this X selection, where S0 stands for screen 0. A fresh
// connection is opened for each question and closed again before returning.
bool tray_host_ready(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const bool owned = XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return owned;
}

TEST_F(TrayProcessTest, DocksIntoATrayHostAndQuitEndsEverythingWithStatusZero) {
  test::XDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X display: " << x.reason();
  home_.home.set("DISPLAY", x.name());
  if (x.start_helper(
          {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}) <= 0)
    GTEST_SKIP() << "trayer is not installed";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The driver must not start before the host owns the selection, or it would find no tray and
  // fall back to headless mode.
  while (!tray_host_ready(x.name()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  if (!tray_host_ready(x.name())) GTEST_SKIP() << "trayer did not take the tray selection";

  Driver driver(home_.program_dir);
  ASSERT_TRUE(driver.log_contains("[Tray] Attempting to start system tray icon...")) << driver.log();
  std::string state;
  const auto docked_by = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < docked_by) {
    state = driver.state();
    // Visible is not enough: the icon's geometry stays 0x0 until the host has given it a place.
    // The checks after the loop repeat both conditions, so running out of time fails the test.
    if (state.rfind("state waiting 1", 0) == 0 && state != "state waiting 1 0x0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(state.rfind("state waiting 1 ", 0) == 0) << state;
  EXPECT_NE(state, "state waiting 1 0x0");
  EXPECT_EQ(driver.log().find("System tray not available"), std::string::npos);
  const pid_t window = hidden_window_pid();
  ASSERT_GT(window, 0);

  // Goes through the menu's Quit entry, the same way a user would end the program.
  driver.send("quit");
  EXPECT_EQ(driver.wait_exit(), 0) << driver.log();
  const std::string log = driver.log();
  EXPECT_NE(log.find("[Tray] Shutting down..."), std::string::npos);
  EXPECT_NE(log.find("[HOTKEY] Unregistered"), std::string::npos);
  // Compares positions in the log: the shutdown is announced before the indexer reports that it
  // has stopped.
  EXPECT_LT(log.find("[Tray] Shutting down..."), log.find("File indexer stopped"));
  // Quit must not leave the hidden search window behind as an orphan.
  EXPECT_TRUE(ended(window));
}

// A file name as a notification shows it: markup in it stays text.
const std::string kMarkupName = "<b>x</b>&.txt";

// Qt's own balloon, with a tray host on the X display and no session bus,
// shows the text plain: it arrives unchanged.
TEST_F(TrayProcessTest, QtsOwnBalloonShowsTheTextUnchanged) {
  test::XDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X display: " << x.reason();
  home_.home.set("DISPLAY", x.name());
  // Without a session bus Qt cannot reach a notification service and draws the balloon as a
  // widget, whose label the driver can read.
  home_.home.unset("DBUS_SESSION_BUS_ADDRESS");
  if (x.start_helper(
          {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}) <= 0)
    GTEST_SKIP() << "trayer is not installed";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tray_host_ready(x.name()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  if (!tray_host_ready(x.name())) GTEST_SKIP() << "trayer did not take the tray selection";

  Driver driver(home_.program_dir);
  const auto docked_by = std::chrono::steady_clock::now() + 10s;
  // The notification needs a docked icon, so the test polls until the icon is reported visible.
  while (driver.state().rfind("state waiting 1", 0) != 0 && std::chrono::steady_clock::now() < docked_by)
    std::this_thread::sleep_for(100ms);
  // "plain" is the label's text format. A rich label would read <b> as markup, so the text would
  // have needed escaping.
  EXPECT_EQ(driver.request("notify " + kMarkupName, "balloon"), "balloon plain " + kMarkupName) << driver.log();
  driver.send("quit");
  EXPECT_EQ(driver.wait_exit(), 0) << driver.log();
}

// With a tray host on the session bus, Qt hands the balloon to the
// notification service, which reads its body as markup: the text arrives
// escaped, and Qt shows no balloon of its own.
TEST_F(TrayProcessTest, ABalloonForTheNotificationServiceArrivesEscaped) {
  test::XDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X display: " << x.reason();
  home_.home.set("DISPLAY", x.name());
  const fs::path bus_dir = home_.home.root() / "bus";
  fs::create_directories(bus_dir);
  // With --fork the daemon prints its address and process id, then goes on in the background, so
  // pclose returns while the bus keeps running.
  FILE* out = popen(("dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                     (bus_dir / "socket").string())
                        .c_str(),
                    "r");
  ASSERT_NE(out, nullptr);
  char address[512] = {};
  long bus_pid = 0;
  // 511 characters leave room for the terminating zero in the buffer of 512. Both values must be
  // read, because the id is needed to end the daemon.
  const bool started = std::fscanf(out, "%511s %ld", address, &bus_pid) == 2;
  pclose(out);
  if (!started) GTEST_SKIP() << "dbus-daemon did not start";
  // Ends the bus on every way out of the test, failed assertions included. It is declared before
  // the receiver and the driver, so it is destroyed after them and they never lose their bus. The
  // daemon is not a child of this process, so there is no waitpid.
  struct BusEnd {
    pid_t pid;
    ~BusEnd() { kill(pid, SIGTERM); }
  } bus_end{static_cast<pid_t>(bus_pid)};
  home_.home.set("DBUS_SESSION_BUS_ADDRESS", address);

  const fs::path record = home_.home.root() / "notifications.jsonl";
  const fs::path ready = home_.home.root() / "receiver.ready";
  const pid_t receiver =
      test::spawn_program({NOTIFICATION_RECEIVER_PATH, record.string(), ready.string(), "--tray-host"});
  ASSERT_GT(receiver, 0);
  // The receiver is a direct child, so it is also waited for and leaves no zombie.
  struct ReceiverEnd {
    pid_t pid;
    ~ReceiverEnd() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } receiver_end{receiver};
  // The receiver creates this file once it is ready. A driver started earlier could miss the tray
  // host on the bus.
  const auto ready_by = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < ready_by) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << "the stand-in notification service did not start";

  Driver driver(home_.program_dir);
  const auto shown_by = std::chrono::steady_clock::now() + 10s;
  while (driver.state().rfind("state waiting 1", 0) != 0 && std::chrono::steady_clock::now() < shown_by)
    std::this_thread::sleep_for(100ms);
  // The driver looks for a balloon 30 times, 100 ms apart, before it answers "none"; those 3
  // seconds fit into the 10 that request() allows.
  EXPECT_EQ(driver.request("notify " + kMarkupName, "balloon"), "balloon none") << driver.log();
  // The service may have been told other things first (no worker beside the test's program).
  std::string line;
  const auto recorded_by = std::chrono::steady_clock::now() + 10s;
  // The record is read from its beginning on each round, and the last line that mentions .txt is
  // kept.
  while (line.empty() && std::chrono::steady_clock::now() < recorded_by) {
    std::ifstream in(record);
    for (std::string next; std::getline(in, next);)
      if (next.find(".txt") != std::string::npos) line = next;
    if (line.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(line.empty()) << "no notification reached the service\n" << driver.log();
  const auto call = nlohmann::json::parse(line);
  EXPECT_EQ(call["summary"], "Kavrel");
  // Each special character is escaped once: < gives &lt; and the lone & gives &amp;. Escaping
  // twice would give &amp;lt; and show up as text.
  EXPECT_EQ(call["body"], "&lt;b&gt;x&lt;/b&gt;&amp;.txt");
  driver.send("quit");
  EXPECT_EQ(driver.wait_exit(), 0) << driver.log();
}

TEST_F(TrayProcessTest, WithoutATrayHostItRunsHeadlessUntilCtrlC) {
  test::XDisplay x;
  if (!x.available()) GTEST_SKIP() << "no X display: " << x.reason();
  // There is a display but no tray host on it, so Qt can start while docking fails.
  home_.home.set("DISPLAY", x.name());

  Driver driver(home_.program_dir);
  ASSERT_TRUE(driver.log_contains("Running in headless fallback mode. Press Ctrl+C to stop."))
      << driver.log();
  EXPECT_NE(driver.log().find("System tray not available: Failed to dock"), std::string::npos);
  EXPECT_NE(driver.log().find("Falling back to headless mode (no tray). Use --no-tray to skip this warning."),
            std::string::npos);
  // The search window is started in headless mode too.
  const pid_t window = hidden_window_pid();
  ASSERT_GT(window, 0);
  ASSERT_TRUE(driver.log_contains("File indexer is now running"));

  // The signal goes to the driver alone. It has to be handled as a request to stop: dying from it
  // would make wait_exit return -1.
  kill(driver.pid(), SIGINT);
  EXPECT_EQ(driver.wait_exit(), 0) << driver.log();
  EXPECT_TRUE(ended(window));
}

// SetUp has removed the display variables and this test sets none, so neither X nor Wayland can be
// reached.
TEST_F(TrayProcessTest, WithoutAnyDisplayQtIsNeverStartedAndTheIndexerKeepsRunning) {
  Driver driver(home_.program_dir);
  ASSERT_TRUE(driver.log_contains("Running in headless fallback mode. Press Ctrl+C to stop."))
      << driver.log();
  EXPECT_NE(driver.log().find(
                "System tray not available: Failed to dock into the system tray: no graphical display"),
            std::string::npos);
  EXPECT_NE(driver.log().find("[HOTKEY] Failed to register 'ctrl+f9'"), std::string::npos);
  // Work still gets done without a tray.
  ASSERT_TRUE(driver.log_contains("File indexer is now running"));
  // Written after the indexer reports that it is running, so the file has to be noticed as a
  // change in the folder.
  test::write_text(home_.docs / "late.txt", "A note written while the service runs.");
  ASSERT_TRUE(driver.log_contains("[INDEXED] late.txt", 15s)) << driver.log();

  kill(driver.pid(), SIGTERM);
  EXPECT_EQ(driver.wait_exit(), 0) << driver.log();
  // Qt prints this message when it is started without a display, so its absence shows that the
  // missing display was noticed beforehand.
  EXPECT_EQ(driver.log().find("could not connect to display"), std::string::npos);
}

}  // namespace
}  // namespace kavrel
