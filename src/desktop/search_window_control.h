#pragma once
// Control of the search window program `kavrel` from the tray: the program is
// looked up beside the running service executable, started as a detached
// child in a session of its own, shown and hidden through the search toggle
// signal file (never through the process handle), run once with
// --change-hotkey to read a new hotkey from its standard output, and ended
// when the service quits.
//
// Threads: toggles come from the hotkey's threads and the tray's menu; the
// launch lock covers the check of the known child and the start of a new one,
// so two quick toggles never start two windows. Notifications are sent after
// the lock is released. Failures are logged and notified, never thrown.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kavrel {

using TrayNotifier = std::function<void(const std::string& title, const std::string& message)>;

inline constexpr std::chrono::seconds HOTKEY_DIALOG_LIMIT{120};
inline constexpr std::chrono::seconds CHILD_END_GRACE{2};

// The folder of the programs (common/program_dir.h), where the window is looked up.
std::filesystem::path current_executable_dir();

// A child process started by the tray; ended() reaps it once it has exited.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  bool ended();
  // Waits until the child has ended, at most `limit`; true when it has.
  bool wait_for(std::chrono::milliseconds limit);
  // SIGTERM, up to `grace`, then SIGKILL; reaps the child.
  void end(std::chrono::milliseconds grace);
  // The exit status once reaped after a normal exit, else -1.
  int exit_status() const { return exit_status_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int exit_status_ = -1;
};

class SearchWindowControl {
 public:
  SearchWindowControl(std::filesystem::path program_dir, TrayNotifier notify);
  ~SearchWindowControl() = default;
  SearchWindowControl(const SearchWindowControl&) = delete;
  SearchWindowControl& operator=(const SearchWindowControl&) = delete;

  // The search window executable, or absent (logged and notified).
  std::optional<std::filesystem::path> _search_gui_base_command();
  // Starts a new child: --tray-managed --no-splash [--start-hidden].
  void _launch_search_gui(bool hidden);
  static std::filesystem::path _signal_file_path();
  // Starts a visible window when none runs, else touches the signal file.
  void _toggle_search_window();

  // Runs `kavrel --change-hotkey` and returns the confirmed text, or absent
  // when the user cancelled, confirmed nothing, or the dialog failed (the
  // failure is logged and notified). A dialog still open after `limit` is killed.
  std::optional<std::string> run_hotkey_dialog(std::chrono::milliseconds limit = HOTKEY_DIALOG_LIMIT);

  // Ends the known child if it still runs: terminate, `grace`, kill.
  void end_search_window(std::chrono::milliseconds grace = CHILD_END_GRACE);

  // The known child's process id while it runs (tests and logs).
  std::optional<pid_t> running_child_pid();

 private:
  // Caller holds launch_mutex_; returns the failure text to notify, if any.
  std::optional<std::string> launch_locked(const std::filesystem::path& program, bool hidden);
  void notify(const std::string& message) const;

  const std::filesystem::path program_dir_;
  const TrayNotifier notify_;
  std::mutex launch_mutex_;
  std::optional<ChildProcess> child_;  // guarded by launch_mutex_
};

}  // namespace kavrel
