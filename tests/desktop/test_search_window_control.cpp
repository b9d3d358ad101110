// Search window control with a real child process: a stand-in program named
// `kavrel` that records its options and the toggles it consumes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/search_window_control.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SearchWindowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_dir_ = home_.root() / "bin";
    fs::create_directories(program_dir_);
    fs::create_symlink(STANDIN_PATH, program_dir_ / "kavrel");
    log_path_ = home_.root() / "standin.log";
    home_.set("KAVREL_STANDIN_LOG", log_path_);
    home_.unset("KAVREL_STANDIN_LIFETIME_MS");
    home_.unset("KAVREL_STANDIN_IGNORE_TERM");
    home_.unset("KAVREL_STANDIN_REPLY");
  }

  // The callback points to this fixture and takes the lock because calls may come from several
  // threads, as in the test with two toggles at once.
  SearchWindowControl make(const fs::path& dir) {
    return SearchWindowControl(dir, [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(mutex_);
      notifications_.push_back(title + ": " + message);
    });
  }

  // Reads the log afresh at each call. While no child has created it yet, the result is simply
  // empty.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      // Searching backwards from position 0 can match only at the start of the line.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Waits until the stand-in has written `count` lines that start with `prefix`.
  bool wait_for_lines(const std::string& prefix, std::size_t count,
                      std::chrono::milliseconds limit = 3s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // More lines than asked for also end the wait, so a test that needs an exact number checks
      // it afterwards.
      if (lines_starting(prefix).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that has not
  // been waited for still exists, so false also means that it was reaped.
  static bool process_alive(pid_t pid) { return kill(pid, 0) == 0; }

  test::TempHome home_;
  fs::path program_dir_;
  fs::path log_path_;
  std::mutex mutex_;
  std::vector<std::string> notifications_;
};

// Takes the second word: "start 4242 --no-splash" gives 4242.
pid_t pid_of(const std::string& start_line) {
  std::istringstream in(start_line);
  std::string word;
  pid_t pid = 0;
  in >> word >> pid;
  return pid;
}

TEST_F(SearchWindowControlTest, StartsHiddenThenTogglesThroughTheSignalFileWithoutANewProcess) {
  test::LogCapture log;
  auto control = make(program_dir_);
  control._launch_search_gui(true);
  ASSERT_TRUE(wait_for_lines("start", 1));
  const auto start = lines_starting("start").front();
  // "start " has six characters, so the search begins at the pid and finds the blank after it; the
  // rest is the options.
  EXPECT_EQ(start.substr(start.find(' ', 6) + 1), "--tray-managed --no-splash --start-hidden");
  EXPECT_TRUE(log.contains("[Tray] Launched search GUI (hidden=True)"));
  const pid_t pid = pid_of(start);
  EXPECT_EQ(control.running_child_pid(), pid);

  control._toggle_search_window();
  // Each toggle must be consumed before the next is written. There is one signal file, polled
  // every 200 ms, so two quick writes could be seen as a single toggle.
  ASSERT_TRUE(wait_for_lines("toggle", 1));
  control._toggle_search_window();
  ASSERT_TRUE(wait_for_lines("toggle", 2));
  EXPECT_EQ(lines_starting("start").size(), 1u);
  EXPECT_EQ(lines_starting("toggle").back(), "toggle " + std::to_string(pid));
  EXPECT_TRUE(log.contains("[Tray] Wrote search toggle signal"));

  control.end_search_window();
  // Checked without waiting, so end_search_window() must return only once the child is gone.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(notifications().empty());
}

TEST_F(SearchWindowControlTest, AWindowThatEndedIsStartedAgainVisibleAtTheNextToggle) {
  auto control = make(program_dir_);
  home_.set("KAVREL_STANDIN_LIFETIME_MS", "100");
  control._launch_search_gui(true);
  ASSERT_TRUE(wait_for_lines("start", 1));
  // Cleared before the next launch, or the second window would inherit the short lifetime.
  home_.unset("KAVREL_STANDIN_LIFETIME_MS");
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (control.running_child_pid() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(control.running_child_pid());

  // With no live child the toggle launches one instead of writing the signal file. The options
  // lack --start-hidden because the user has just asked to see the window.
  control._toggle_search_window();
  ASSERT_TRUE(wait_for_lines("start", 2));
  const auto second = lines_starting("start").back();
  EXPECT_EQ(second.substr(second.find(' ', 6) + 1), "--tray-managed --no-splash");
  EXPECT_TRUE(lines_starting("toggle").empty());
  control.end_search_window();
}

// Either thread may come first. That one starts the window, and the other must already see the
// child and write the signal instead of launching a second.
TEST_F(SearchWindowControlTest, TwoQuickTogglesWithoutAWindowStartExactlyOne) {
  auto control = make(program_dir_);
  std::thread a([&] { control._toggle_search_window(); });
  std::thread b([&] { control._toggle_search_window(); });
  a.join();
  b.join();
  ASSERT_TRUE(wait_for_lines("start", 1));
  ASSERT_TRUE(wait_for_lines("toggle", 1));  // the second press toggles the new window
  EXPECT_EQ(lines_starting("start").size(), 1u);
  control.end_search_window();
}

TEST_F(SearchWindowControlTest, AMissingProgramIsReportedAtEveryUse) {
  test::LogCapture log;
  auto control = make(home_.root() / "empty");
  control._launch_search_gui(true);
  control._toggle_search_window();
  control._toggle_search_window();
  EXPECT_EQ(control.run_hotkey_dialog(), std::nullopt);
  // One message for each of the four calls: the launch, both toggles and the dialog.
  EXPECT_EQ(notifications(), std::vector<std::string>(4, "Kavrel: Search app not found!"));
  EXPECT_TRUE(log.contains("Search executable not found at " + (home_.root() / "empty/kavrel").string()));
  // A signal file left behind would be consumed by the next window as a toggle nobody asked for.
  EXPECT_FALSE(fs::exists(SearchWindowControl::_signal_file_path()));
}

TEST_F(SearchWindowControlTest, HotkeyDialogAnswersCancelsAndTimesOut) {
  test::LogCapture log;
  auto control = make(program_dir_);
  home_.set("KAVREL_STANDIN_REPLY", "  ctrl+shift+k  ");
  EXPECT_EQ(control.run_hotkey_dialog(), "ctrl+shift+k");
  EXPECT_EQ(lines_starting("start").back().substr(lines_starting("start").back().find(' ', 6) + 1),
            "--change-hotkey");
  home_.set("KAVREL_STANDIN_REPLY", "CANCEL");
  EXPECT_EQ(control.run_hotkey_dialog(), std::nullopt);
  home_.set("KAVREL_STANDIN_REPLY", "   ");
  // A reply of blanks ends with status 0 but is empty after trimming, so it counts as no answer.
  // Like a cancel, it raises no notification.
  EXPECT_EQ(control.run_hotkey_dialog(), std::nullopt);
  EXPECT_TRUE(notifications().empty());

  home_.set("KAVREL_STANDIN_REPLY", "HANG");
  EXPECT_EQ(control.run_hotkey_dialog(300ms), std::nullopt);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Kavrel: Could not open hotkey dialog."});
  EXPECT_TRUE(log.contains("Failed to launch hotkey dialog: the dialog did not end within"));
  EXPECT_FALSE(process_alive(pid_of(lines_starting("start").back())));
}

TEST_F(SearchWindowControlTest, EndingAWindowThatIgnoresTerminateKillsItAfterTheGrace) {
  home_.set("KAVREL_STANDIN_IGNORE_TERM", "1");
  auto control = make(program_dir_);
  control._launch_search_gui(true);
  ASSERT_TRUE(wait_for_lines("start", 1));
  std::this_thread::sleep_for(100ms);  // let it install its signal disposition
  const auto begun = std::chrono::steady_clock::now();
  control.end_search_window(400ms);
  // At least the full grace must pass: a shorter time would mean that the child was killed early
  // or did not ignore the terminate signal.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms);
  EXPECT_FALSE(process_alive(pid_of(lines_starting("start").front())));
  EXPECT_EQ(control.running_child_pid(), std::nullopt);
}

}  // namespace
}  // namespace kavrel
