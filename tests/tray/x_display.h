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

extern char** environ;

namespace kavrel::test {

// Starts a program with the current environment; -1 on failure.
inline pid_t spawn_program(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline int run_and_wait(const std::vector<std::string>& args) {
  const pid_t pid = spawn_program(args);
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
  XDisplay() {
    int fds[2];
    if (pipe(fds) != 0) {
      reason_ = "pipe failed";
      return;
    }
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd",  fd_text,     "-screen",
                                  "0",    "1024x768x24", "-nolisten", "tcp"};
    pid_ = spawn_program(args);
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      reason_ = "Xvfb is not installed";
      return;
    }
    std::string number;
    pollfd fd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      reason_ = "Xvfb did not start";
      stop_program(pid_);
      pid_ = -1;
      return;
    }
    name_ = ":" + number;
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
