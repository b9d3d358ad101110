#pragma once
// A private X server (Xvfb) for one test, and the small X helpers the tray
// tests need: a tray host (trayer), synthetic key presses (xdotool).
// When Xvfb cannot be started, available() is false and reason() says why, so
// that the test can skip with that reason.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/hotkey.h"

extern char** environ;

namespace kavrel::test {

// Starts a program with the current environment; -1 on failure.
inline pid_t spawn_program(const std::vector<std::string>& args, bool quiet = true,
                           const char* err_path = nullptr) {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path ? err_path : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end; its error output is kept in `err_path` when given.
inline int run_and_wait(const std::vector<std::string>& args, const char* err_path = nullptr) {
  const pid_t pid = spawn_program(args, true, err_path);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stop_program(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class XDisplay {
 public:
  // Several test programs may start servers at once: a server that loses the
  // race for its display number dies, so each start is checked and retried.
  XDisplay() {
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) try_start(attempt);
  }
  ~XDisplay() {
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) stop_program(*it);
    stop_program(pid_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool available() const { return !name_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }

  // Starts a helper program on this display, ended with the display.
  // -noreset: by default the server resets whenever its last client leaves
  // and refuses connections meanwhile, which fails a short-lived client such
  // as xdotool started right after another one.
  // Low display numbers are the ones other programs on a shared machine use
  // (and clean up after); a number from a high range, varied per process
  // and attempt, keeps this server out of their way.
  void try_start(int attempt) {
    const std::string name = ":" + std::to_string(300 + (getpid() * 7 + attempt * 131) % 600);
    pid_ = spawn_program({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    if (pid_ < 0) {
      reason_ = "Xvfb is not installed";
      return;
    }
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < ready_by) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "Xvfb did not start";
        return;
      }
      if (x11_display_reachable(name)) {
        name_ = name;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "Xvfb did not answer";
    stop_program(pid_);
    pid_ = -1;
  }

  pid_t start_helper(const std::vector<std::string>& args) {
    const pid_t pid = spawn_program(args);
    if (pid > 0) helpers_.push_back(pid);
    return pid;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string reason_;
  std::vector<pid_t> helpers_;
};

}  // namespace kavrel::test
