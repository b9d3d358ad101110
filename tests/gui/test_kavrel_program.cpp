// The kavrel program as a child process: its command line, the hand-over to a
// running instance through the signal file, and the one-shot hotkey dialog
// driven with real key presses on a private X server.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui_test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class KavrelProgram : public ::testing::Test {
 protected:
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
  }

  // Runs kavrel to its end; returns the exit status.
  int run(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
          const QProcessEnvironment* env = nullptr) {
    QProcess process;
    process.setProcessEnvironment(env ? *env : environment());
    process.start(KAVREL_PATH, args);
    EXPECT_TRUE(process.waitForFinished(20000));
    if (out) *out = process.readAllStandardOutput();
    if (err) *err = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  std::filesystem::path signal_file() { return home.home().runtime_dir() / ".kavrel_search_toggle"; }

  test::GuiHome home;
};

TEST_F(KavrelProgram, HelpAndBadCommandLines) {
  QByteArray out;
  QByteArray err;
  EXPECT_EQ(run({"--help"}, &out), 0);
  EXPECT_TRUE(out.contains("File Indexer Search GUI"));
  EXPECT_TRUE(out.contains("Start the search window hidden (withdrawn)"));
  EXPECT_EQ(run({"--no-such-option"}, &out, &err), 2);
  EXPECT_TRUE(err.contains("usage: kavrel"));
}

TEST_F(KavrelProgram, ASecondStartHandsOverToTheRunningInstance) {
  QProcess first;
  first.setProcessEnvironment(environment());
  first.start(KAVREL_PATH, {"--tray-managed", "--no-splash", "--start-hidden"});
  ASSERT_TRUE(first.waitForStarted());
  const auto lock_file = home.home().runtime_dir() / "kavrel.lock";
  // The lock file holds the holder's process id once the lock is taken.
  const std::string pid = std::to_string(first.processId());
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in(lock_file);
        std::string content;
        return std::getline(in, content) && content == pid;
      },
      10s));

  QByteArray out;
  EXPECT_EQ(run({}, &out), 0);
  EXPECT_TRUE(out.isEmpty());
  // The running instance's poller consumes the request.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(signal_file()); }, 5s));
  EXPECT_EQ(first.state(), QProcess::Running);

  first.kill();
  first.waitForFinished();
}

// A private X server with xdotool to type into the hotkey dialog.
class HotkeyDialog : public KavrelProgram {
 protected:
  void SetUp() override {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    xdotool_ = QStandardPaths::findExecutable("xdotool");
    if (xvfb.isEmpty() || xdotool_.isEmpty()) GTEST_SKIP() << "needs Xvfb and xdotool";
    for (int n = 150 + (getpid() % 50); n < 400; n += 7) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display_ = ":" + QString::number(n);
      break;
    }
    xserver_.start(xvfb, {display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(xserver_.waitForStarted());
    const std::string socket = "/tmp/.X11-unix/X" + display_.mid(1).toStdString();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, 10s));
  }

  void TearDown() override {
    if (xserver_.state() != QProcess::NotRunning) {
      xserver_.terminate();
      xserver_.waitForFinished(3000);
    }
  }

  void xdotool(const QStringList& args) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    tool.setProcessEnvironment(env);
    tool.start(xdotool_, args);
    ASSERT_TRUE(tool.waitForFinished(15000));
  }

  // Opens the dialog, sends `keys` (text to type, then key names) and returns
  // the exit status and standard output.
  int run_dialog(const QString& text, const QStringList& keys, QByteArray& out) {
    QProcess dialog;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    dialog.setProcessEnvironment(env);
    dialog.start(KAVREL_PATH, {"--change-hotkey"});
    EXPECT_TRUE(dialog.waitForStarted());
    xdotool({"search", "--sync", "--name", "Change Hotkey", "windowactivate", "--sync"});
    if (!text.isEmpty()) xdotool({"type", "--delay", "20", text});
    for (const QString& key : keys) xdotool({"key", key});
    EXPECT_TRUE(dialog.waitForFinished(10000));
    out = dialog.readAllStandardOutput();
    return dialog.exitCode();
  }

  QString xdotool_;
  QString display_;
  QProcess xserver_;
};

TEST_F(HotkeyDialog, PrintsTheTypedCombinationOrEndsWithOne) {
  QByteArray out;
  EXPECT_EQ(run_dialog("ctrl+alt+k", {"Return"}, out), 0);
  EXPECT_EQ(out, "ctrl+alt+k\n");

  EXPECT_EQ(run_dialog("", {"Return"}, out), 1);  // OK on an empty field
  EXPECT_TRUE(out.isEmpty());

  EXPECT_EQ(run_dialog("ctrl+f9", {"Escape"}, out), 1);  // Cancel
  EXPECT_TRUE(out.isEmpty());
  // The dialog takes no instance lock.
  EXPECT_FALSE(std::filesystem::exists(home.home().runtime_dir() / "kavrel.lock"));
}

}  // namespace
}  // namespace kavrel
