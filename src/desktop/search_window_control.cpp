/*
 * Starts, toggles and ends the search window process, and runs the hotkey dialog as a short-lived
 * child whose output is read through a pipe. A launch goes from the path lookup through
 * launch_locked into SpawnSetup, and the resulting pid becomes the ChildProcess held in child_.
 * Once a window runs, a toggle leaves the process alone and only refreshes the times of a signal
 * file. launch_mutex_ guards child_ and is released before a notification goes out. The dialog's
 * child is local to its call and needs no lock.
 */
#include "desktop/search_window_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/program_dir.h"
#include "store/config_loader.h"

extern char** environ;

namespace kavrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Kavrel";
constexpr std::size_t kMaxDialogOutput = 64 * 1024;

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The service ignores SIGPIPE and may block signals on its threads; a child
  // starts with the ordinary dispositions and an empty mask.
  void reset_signals(bool new_session) {
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so each has to be put back to its default by name.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A session of its own cuts the child off from the service's terminal, so Ctrl+C there does
    // not reach it.
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  void discard(int fd) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0); }
  // The copy made by dup2 lacks the close-on-exec flag, so it survives exec while the O_CLOEXEC
  // pipe ends close.
  void redirect(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  pid_t spawn(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> text{program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into text, so text must be complete before they are taken and outlive the
    // spawn call.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), program.string());
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// "  ctrl+f9\n" gives first = 2 and last = 8, hence 7 characters; text of nothing but blanks gives
// an empty string.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

fs::path current_executable_dir() {
  const fs::path dir = program_dir();
  return dir.empty() ? fs::current_path() : dir;
}

// ---- ChildProcess ----------------------------------------------------------

bool ChildProcess::ended() {
  // After reaping, the system may hand the pid to another process, so it must not be waited for or
  // signalled again.
  if (reaped_) return true;
  int status = 0;
  const pid_t rc = waitpid(pid_, &status, WNOHANG);
  // ECHILD: someone else reaped it (SIGCHLD ignored); it is gone either way.
  if (rc == pid_ || (rc < 0 && errno == ECHILD)) reaped_ = true;
  // A child killed by a signal keeps exit status -1, which run_hotkey_dialog treats like a
  // cancelled dialog.
  if (rc == pid_ && WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  return reaped_;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The child is checked before the deadline, so a limit of zero still makes one check.
  while (!ended()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void ChildProcess::end(std::chrono::milliseconds grace) {
  if (ended()) return;
  kill(pid_, SIGTERM);
  if (wait_for(grace)) return;
  kill(pid_, SIGKILL);
  wait_for(5s);
}

// ---- SearchWindowControl ----------------------------------------------------

SearchWindowControl::SearchWindowControl(fs::path program_dir, TrayNotifier notify)
    : program_dir_(std::move(program_dir)), notify_(std::move(notify)) {}

void SearchWindowControl::notify(const std::string& message) const {
  if (notify_) notify_(kTitle, message);
}

std::optional<fs::path> SearchWindowControl::_search_gui_base_command() {
#if defined(_WIN32)
  const fs::path search_executable = program_dir_ / "kavrel.exe";
#else
  const fs::path search_executable = program_dir_ / "kavrel";
#endif
  std::error_code ec;
  if (!fs::exists(search_executable, ec)) {
    spdlog::error("Search executable not found at {}", search_executable.string());
    notify("Search app not found!");
    return std::nullopt;
  }
  return search_executable;
}

std::optional<std::string> SearchWindowControl::launch_locked(const fs::path& program, bool hidden) {
  std::vector<std::string> args{"--tray-managed", "--no-splash"};
  if (hidden) args.emplace_back("--start-hidden");
  try {
    SpawnSetup setup;
    setup.reset_signals(/*new_session=*/true);
    setup.discard(STDOUT_FILENO);
    setup.discard(STDERR_FILENO);
    // The spawn runs before emplace, so when it throws child_ keeps its former value.
    child_.emplace(setup.spawn(program, args));
  } catch (const std::exception& e) {
    spdlog::error("[Tray] Failed to launch search GUI: {}", e.what());
    return fmt::format("Could not start search: {}", e.what());
  }
  spdlog::info("[Tray] Launched search GUI (hidden={})", hidden ? "True" : "False");
  return std::nullopt;
}

void SearchWindowControl::_launch_search_gui(bool hidden) {
  const auto program = _search_gui_base_command();
  if (!program) return;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(launch_mutex_);
    failure = launch_locked(*program, hidden);
  }
  if (failure) notify(*failure);
}

fs::path SearchWindowControl::_signal_file_path() { return get_search_toggle_signal_path(); }

void SearchWindowControl::_toggle_search_window() {
  std::optional<std::string> failure;
  bool launched = false;
  {
    std::unique_lock lock(launch_mutex_);
    if (!child_ || child_->ended()) {
      child_.reset();
      // Looked up under the lock so that two quick toggles see one decision;
      // the not-found notice goes out after the lock is released.
      lock.unlock();
      const auto program = _search_gui_base_command();
      if (!program) return;
      lock.lock();
      // Another toggle may have launched a window while the lock was free; then launched stays
      // false and this call signals that window instead.
      if (!child_ || child_->ended()) {
        failure = launch_locked(*program, /*hidden=*/false);
        launched = true;
      }
    }
  }
  if (failure) notify(*failure);
  // A window just started is already visible and needs no signal; a failed launch also returns
  // here, having nothing to signal.
  if (launched) return;

  try {
    const fs::path path = _signal_file_path();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    // The new timestamp is the whole message: null times mean "now", and nothing is written into
    // the file.
    const int rc = futimens(fd, nullptr);
    // close may overwrite errno, so the value from futimens is kept first.
    const int saved = errno;
    close(fd);
    if (rc != 0) throw std::system_error(saved, std::generic_category(), path.string());
    spdlog::debug("[Tray] Wrote search toggle signal");
  } catch (const std::exception& e) {
    spdlog::error("[Tray] Could not write toggle signal: {}", e.what());
  }
}

// Blocks the caller until the dialog ends or `limit` runs out, so it does not belong on the GUI
// thread.
std::optional<std::string> SearchWindowControl::run_hotkey_dialog(std::chrono::milliseconds limit) {
  const auto program = _search_gui_base_command();
  if (!program) return std::nullopt;

  std::string output;
  int status = -1;
  try {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    std::optional<ChildProcess> child;
    try {
      SpawnSetup setup;
      setup.reset_signals(/*new_session=*/false);
      setup.redirect(out_pipe[1], STDOUT_FILENO);
      child.emplace(setup.spawn(*program, {"--change-hotkey"}));
    } catch (...) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      throw;
    }
    // While this copy of the write end stays open, read would not report end of file even after
    // the dialog has exited.
    close(out_pipe[1]);

    const auto deadline = Clock::now() + limit;
    bool open_end = true;
    while (open_end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd fd{out_pipe[0], POLLIN, 0};
      // Timeouts and interrupted polls both go back to the deadline check; the wait is capped at
      // one second a round.
      if (poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
      if (n > 0) {
        // Output past the limit is still read but dropped, so the dialog cannot block on a full
        // pipe. The size is checked before appending, so the text can reach 65535 + 4096 = 69631
        // bytes.
        if (output.size() < kMaxDialogOutput) output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open_end = false;
      }
    }
    close(out_pipe[0]);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline `left` is negative, say -30 ms; it is raised to 0 so that a dialog which
    // has just exited still counts as ended.
    if (!child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      child->end(0ms);
      throw std::runtime_error(fmt::format("the dialog did not end within {} seconds",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    status = child->exit_status();
  } catch (const std::exception& e) {
    spdlog::error("Failed to launch hotkey dialog: {}", e.what());
    notify("Could not open hotkey dialog.");
    return std::nullopt;
  }

  const std::string text = trim(output);
  if (status != 0 || text.empty()) return std::nullopt;
  return text;
}

void SearchWindowControl::end_search_window(std::chrono::milliseconds grace) {
  // Held through the whole grace period, so a toggle meanwhile waits and cannot start a window
  // beside the one being ended.
  std::lock_guard lock(launch_mutex_);
  if (child_) child_->end(grace);
}

std::optional<pid_t> SearchWindowControl::running_child_pid() {
  std::lock_guard lock(launch_mutex_);
  if (!child_ || child_->ended()) return std::nullopt;
  return child_->pid();
}

}  // namespace kavrel
