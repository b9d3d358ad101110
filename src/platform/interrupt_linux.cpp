/*
 * Ends the process on SIGINT or SIGTERM, or lets the program receive these signals as data. Both
 * wait_for_interrupt and ask_console_question rely on the signals being blocked, since a blocked
 * signal stays pending until it is fetched instead of running the handler.
 */
#include "platform/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavrel {
namespace {

void interrupted(int) {
  // Only async-signal-safe calls here.
  static constexpr char kText[] = "\nInterrupted by user\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kText, sizeof kText - 1);
  ::_exit(0);
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks the interrupt signals for its life and receives them through a descriptor.
class SignalDescriptor {
 public:
  SignalDescriptor() {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  // Restores the earlier mask, so signals the caller had already blocked stay blocked.
  ~SignalDescriptor() {
    if (fd_ >= 0) ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;
  int fd() const { return fd_; }
  // Reading removes the pending signal. The descriptor does not block, so this gives false when
  // another thread fetched the signal first.
  bool take() {
    signalfd_siginfo info;
    return ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  }

 private:
  sigset_t previous_;
  int fd_ = -1;
};

}  // namespace

void end_process_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = interrupted;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void hold_interrupts() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_interrupt(std::chrono::milliseconds timeout) {
  const sigset_t set = interrupt_signals();
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec wait{static_cast<time_t>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000000)};
  const int signal = sigtimedwait(&set, nullptr, &wait);
  // A timeout gives -1, reported as 0.
  return signal > 0 ? signal : 0;
}

std::optional<std::string> ask_console_question(const std::string& prompt) {
  SignalDescriptor signals;
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::string answer;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // Without a signal descriptor only standard input is polled, and fds[1].revents stays 0.
    const int ready = ::poll(fds, signals.fd() >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return answer;
    }
    // Tested before the input, so an interrupt wins when both are ready.
    if ((fds[1].revents & POLLIN) && signals.take()) return std::nullopt;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char c;
    // One byte at a time, so that nothing after the line break is taken from later readers.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || c == '\n') return answer;
    answer += c;
  }
}

}  // namespace kavrel
