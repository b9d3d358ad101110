#include "platform/confined_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The child asks for PR_SET_PDEATHSIG, which the kernel ties to the thread
// that created it, not to the process: a child spawned by a short-lived
// thread would be killed when that thread ends. Every child is therefore
// spawned by one thread that lives as long as the process (never destroyed,
// so no exit order can break it).
void on_spawning_thread(const std::function<void()>& job) {
  struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> jobs;
  };
  static Spawner* spawner = [] {
    auto* created = new Spawner;
    std::thread([created] {
      for (;;) {
        std::unique_lock lock(created->mutex);
        created->wake.wait(lock, [created] { return !created->jobs.empty(); });
        auto next = std::move(created->jobs.front());
        created->jobs.pop_front();
        lock.unlock();
        next();
      }
    }).detach();
    return created;
  }();
  std::packaged_task<void()> task(job);
  auto done = task.get_future();
  {
    std::lock_guard lock(spawner->mutex);
    spawner->jobs.push_back(std::move(task));
  }
  spawner->wake.notify_one();
  done.get();  // rethrows what the job threw
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes data with passed (when >= 0) going along with its first byte.
bool send_with(int fd, std::string_view data, int passed) {
  if (passed < 0 || data.empty()) return send_all(fd, data);
  iovec io{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &passed, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  data.remove_prefix(static_cast<std::size_t>(sent));
  return send_all(fd, data);
}

// Reads exactly size bytes into out (resized to what arrived when it stops
// early), waiting until deadline (none: forever). Descriptors that come
// with the bytes go to received when given, else are closed at once.
ChannelStatus receive(int fd, std::size_t size, std::string& out, std::optional<Clock::time_point> deadline,
                      std::deque<int>* received) {
  out.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        out.resize(got);
        return ChannelStatus::kTimedOut;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ChannelStatus::kClosed;
    if (ready == 0) continue;  // the deadline is looked at above
    iovec io{out.data() + got, size - got};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ChannelStatus::kClosed;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        if (received)
          received->push_back(passed);
        else
          ::close(passed);  // nobody asked for it
      }
    }
    got += static_cast<std::size_t>(n);
  }
  return ChannelStatus::kOk;
}

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

struct ConfinedChild::State {
  pid_t pid = -1;
  int channel = -1;
  int pending = -1;  // given, goes with the next write
  std::optional<int> status;  // once reaped
};

ConfinedChild::ConfinedChild(const ChildSpec& spec) : state_(std::make_unique<State>()) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("cannot create the channel", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The channel is the child's standard input; what a library prints on
  // standard output joins its log lines on standard error.
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // Descriptors this process's libraries opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string program = spec.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : spec.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (spec.environment) {
    for (const auto& [name, value] : *spec.environment) entries.push_back(name + "=" + value);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = 0;
  on_spawning_thread([&] {
    rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), spec.environment ? envp.data() : environ);
  });
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    fail("cannot start " + program, rc);
  }
  state_->pid = pid;
  state_->channel = pair[0];
  // Before the parent says anything to it, the child runs only its own start.
  rlimit memory{};
  memory.rlim_cur = memory.rlim_max = static_cast<rlim_t>(spec.limits.memory_mb) << 20;
  rlimit cpu{};
  cpu.rlim_cur = static_cast<rlim_t>(spec.limits.processor_time.count());
  cpu.rlim_max = RLIM_INFINITY;
  if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) != 0 || ::prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0) {
    const int error = errno;
    kill();
    fail("cannot limit " + program, error);
  }
}

ConfinedChild::~ConfinedChild() {
  if (!state_) return;
  if (state_->channel >= 0) ::close(state_->channel);
  state_->channel = -1;
  // Closing the channel ends an idle child; a busy one is killed.
  for (int i = 0; i < 20 && !state_->status && state_->pid > 0; ++i) {
    int status = 0;
    if (::waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
      state_->status = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
}

bool ConfinedChild::write(std::string_view data) {
  const int passed = std::exchange(state_->pending, -1);
  return state_->channel >= 0 && send_with(state_->channel, data, passed);
}

ChannelStatus ConfinedChild::read(std::size_t size, std::string& out,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (state_->channel < 0) return ChannelStatus::kClosed;
  return receive(state_->channel, size, out, deadline, nullptr);
}

std::uint64_t ConfinedChild::give(NativeHandle handle) {
  if (handle < 0) throw std::runtime_error("cannot give the child the file: no descriptor");
  state_->pending = static_cast<int>(handle);
  return 0;
}

void ConfinedChild::allow_processor_time(std::chrono::seconds more) {
  clockid_t clock;
  timespec used{};
  if (state_->pid <= 0 || ::clock_getcpuclockid(state_->pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
    return;  // gone: the next read finds out
  rlimit cpu{};
  cpu.rlim_cur = static_cast<rlim_t>(used.tv_sec) + static_cast<rlim_t>(more.count()) + 1;
  cpu.rlim_max = RLIM_INFINITY;
  ::prlimit(state_->pid, RLIMIT_CPU, &cpu, nullptr);
}

std::uint32_t ConfinedChild::wait() {
  if (!state_->status && state_->pid > 0) {
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->status = status;
  }
  return static_cast<std::uint32_t>(state_->status.value_or(0));
}

void ConfinedChild::kill() {
  if (!state_ || state_->pid <= 0 || state_->status) return;
  ::kill(state_->pid, SIGKILL);
  wait();
}

std::uint32_t ConfinedChild::process_id() const { return static_cast<std::uint32_t>(state_->pid); }

ChildExit exit_info(std::uint32_t status) {
  const int value = static_cast<int>(status);
  ChildExit out;
  if (WIFEXITED(value)) {
    out.code = static_cast<std::uint32_t>(WEXITSTATUS(value));
    return out;
  }
  if (WIFSIGNALED(value)) {
    const int signal = WTERMSIG(value);
    out.kind = signal == SIGXCPU   ? ChildExit::Kind::kOutOfProcessorTime
               : signal == SIGKILL ? ChildExit::Kind::kKilled
                                   : ChildExit::Kind::kCrashed;
    out.crash = strsignal(signal);
    return out;
  }
  out.code = static_cast<std::uint32_t>(-1);
  return out;
}

namespace {
// Descriptors that came with the channel's bytes, oldest first.
std::deque<int>& received_descriptors() {
  static std::deque<int> received;
  return received;
}
}  // namespace

NativeHandle child_channel() { return STDIN_FILENO; }

bool child_start() {
  // Gone with the parent, never orphaned.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return false;
  // Nothing the parent (or whoever started it) had open reaches the child:
  // the channel and the standard streams stay.
  ::close_range(STDERR_FILENO + 1, ~0u, 0);
  return true;
}

bool child_write(std::string_view data) { return send_all(STDIN_FILENO, data); }

ChannelStatus child_read(std::size_t size, std::string& out) {
  return receive(STDIN_FILENO, size, out, std::nullopt, &received_descriptors());
}

NativeHandle child_take(std::uint64_t) {
  // The last descriptor that came; any earlier one was never asked for.
  auto& received = received_descriptors();
  int taken = -1;
  while (!received.empty()) {
    if (taken >= 0) ::close(taken);
    taken = received.front();
    received.pop_front();
  }
  return taken;
}

void close_handle(NativeHandle handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

}  // namespace kavrel::platform
