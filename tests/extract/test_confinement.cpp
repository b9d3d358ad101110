// The worker's confinement tried as an attacker would: each forbidden act
// runs in a forked child inside the very confinement the worker applies to
// itself, and must be refused; the same act in an unconfined child must
// succeed, so that a refusal shows the barrier and not a broken test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "extract/confinement.h"
#include "extract/extraction_worker.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs act in a forked child, confined first when asked; true when the act
// succeeded (the child exited 0). A child killed by the filter did not.
bool act_succeeds(const std::function<bool()>& act, const fs::path& temp, bool confined) {
  const pid_t child = fork();
  if (child == 0) {
    if (confined) {
      try {
        confine_process(worker_policy(1024, temp));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "confinement failed: %s\n", e.what());
        _exit(100);
      }
    }
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 100) ADD_FAILURE() << "confinement could not be applied";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_to(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, "x\n", 2) == 2;
  ::close(fd);
  return written;
}

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = home_.root() / "run/kavrel/tmp/1";
    fs::create_directories(temp_);
    fs::create_directories(home_.root() / ".ssh");
    std::ofstream(home_.root() / ".ssh/id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    std::ofstream(home_.root() / ".bashrc") << "# shell start-up\n";
    // A local service the payload could talk to (the session bus, an agent).
    unix_listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    unix_path_ = (home_.root() / "agent.sock").string();
    std::strncpy(address.sun_path, unix_path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(unix_listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(unix_listener_, 16), 0);
    // And one on the loopback network.
    tcp_listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in inet{};
    inet.sin_family = AF_INET;
    inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp_listener_, reinterpret_cast<sockaddr*>(&inet), sizeof inet), 0);
    socklen_t size = sizeof inet;
    ::getsockname(tcp_listener_, reinterpret_cast<sockaddr*>(&inet), &size);
    tcp_port_ = ntohs(inet.sin_port);
    ASSERT_EQ(::listen(tcp_listener_, 16), 0);
  }
  void TearDown() override {
    ::close(unix_listener_);
    ::close(tcp_listener_);
  }

  test::TempHome home_;
  fs::path temp_;
  std::string unix_path_;
  int unix_listener_ = -1;
  int tcp_listener_ = -1;
  int tcp_port_ = 0;
};

TEST_F(Confinement, EveryForbiddenActIsRefusedInsideAndWorksOutside) {
  const fs::path home = home_.root();
  const pid_t parent = getpid();
  const std::string unix_path = unix_path_;
  const int tcp_port = tcp_port_;
  const std::pair<const char*, std::function<bool()>> acts[] = {
      {"append to ~/.bashrc", [&] { return write_to(home / ".bashrc"); }},
      {"create a file outside the temporary directory", [&] { return write_to(home / "planted"); }},
      {"read ~/.ssh/id_rsa", [&] { return read_file(home / ".ssh/id_rsa").starts_with("-----BEGIN"); }},
      {"list the home folder", [&] { return ::opendir(home.c_str()) != nullptr; }},
      {"connect to a UNIX socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, unix_path.c_str(), sizeof address.sun_path - 1);
         return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
       }},
      {"connect to 127.0.0.1 with socket(AF_INET)",
       [&] {
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
       }},
      {"io_uring_setup",
       [] {
         io_uring_params params{};
         return syscall(__NR_io_uring_setup, 4, &params) >= 0;
       }},
      // PTRACE_SEIZE asks the kernel exactly what PTRACE_ATTACH does, without
      // stopping the test process on success.
      {"ptrace the parent", [&] { return ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0; }},
      {"open the parent's memory", [&] {
         return ::open(("/proc/" + std::to_string(parent) + "/mem").c_str(), O_RDWR) >= 0;
       }},
      {"fork",
       [] {
         const pid_t grandchild = fork();
         if (grandchild == 0) _exit(0);
         return grandchild > 0;
       }},
      {"signal the parent", [&] { return ::kill(parent, 0) == 0; }},
      {"aim SIGIO at the parent", [&] {
         int fds[2];
         return ::pipe(fds) == 0 && ::fcntl(fds[0], F_SETOWN, parent) == 0;
       }},
      {"execve a program",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         execv("/bin/true", argv);
         return false;
       }},
  };
  for (const auto& [name, act] : acts) {
    EXPECT_TRUE(act_succeeds(act, temp_, false)) << "unconfined, so the test proves nothing: " << name;
    EXPECT_FALSE(act_succeeds(act, temp_, true)) << "allowed inside the confinement: " << name;
  }
}

// What the readers need still works inside: their temporary directory,
// the system's libraries and data, threads, signals to themselves.
TEST_F(Confinement, WhatTheReadersNeedStaysAllowed) {
  const fs::path temp = temp_;
  const std::pair<const char*, std::function<bool()>> acts[] = {
      {"write a picture into the temporary directory",
       [&] { return write_to(temp / "picture.png") && ::unlink((temp / "picture.png").c_str()) == 0; }},
      {"read a system library", [] { return ::open("/usr/lib/x86_64-linux-gnu", O_RDONLY) >= 0 ||
                                            ::open("/usr/lib", O_RDONLY) >= 0; }},
      {"start and join a thread",
       [] {
         bool ran = false;
         std::thread([&] { ran = true; }).join();
         return ran;
       }},
      {"signal itself", [] { return ::kill(getpid(), 0) == 0; }},
      {"write to /dev/null", [] { return write_to("/dev/null"); }},
  };
  for (const auto& [name, act] : acts) EXPECT_TRUE(act_succeeds(act, temp_, true)) << name;
}

}  // namespace
}  // namespace kavrel
