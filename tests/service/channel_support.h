#pragma once
// Helpers for the command channel tests: a free loopback port, a service
// configuration in a temporary home that starts without downloading models,
// raw client connections, and a kavrelcli service run as a child process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/command_protocol.h"
#include "store/config_loader.h"

namespace kavrel::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A port nobody listens on right now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// config.json for a service watching `docs` with the channel on `port`.
// Model files of 1 MiB count as present, so nothing is downloaded; without
// llama.cpp they do not load. use_gpu false settles the GPU detection, so
// nothing is printed on standard output before the maintenance texts.
inline void write_service_config(const std::filesystem::path& config_dir,
                                 const std::filesystem::path& data_dir, const std::filesystem::path& docs,
                                 int port) {
  Config config = get_default_config();
  config["watched_folders"] = {docs.string()};
  config["file_extensions"] = {".txt", ".md"};
  config["command_port"] = port;
  config["use_gpu"] = false;
  config["download_models"] = false;  // tests never reach for the network
  config["model_path"] = "models/text.gguf";
  config["vision_model_path"] = "models/vision.gguf";
  config["vision_projector_path"] = "models/proj.gguf";
  for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"})
    write_text(data_dir / "models" / name, std::string(1048576, 'm'));
  std::filesystem::create_directories(docs);
  write_text(config_dir / "config.json", format_config_text(config));
}

struct Reply {
  bool connected = false;
  std::string text;  // everything received until the server closed
};

// One raw request: connects to 127.0.0.1:port, sends `request` in one write
// (nothing when `send` is false), reads until the server closes.
inline Reply raw_request(int port, const std::string& request, bool send = true,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  reply.connected = true;
  if (send && !request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// One connection driven step by step, for requests that our own client
// would never send: split segments, wrong proofs, replays, oversized commands.
class RawSession {
 public:
  explicit RawSession(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawSession() { ::close(fd_); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything received until the peer closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[8192];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // One line without its line feed, or "" when none came.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }
  // The greeting with a fresh nonce; fills service_nonce and service_proof from the answer.
  bool greet() {
    client_nonce = random_hex(32);
    send(std::string(CHANNEL_GREETING) + " " + client_nonce + "\n");
    const std::string line = read_line();
    if (line.size() != 129) return false;
    service_nonce = line.substr(0, 64);
    service_proof_text = line.substr(65);
    return true;
  }
  // The client's proof line and command as our client sends them, signed with `token`.
  std::string signed_command(const std::string& token, const std::string& command) const {
    return client_proof(token, client_nonce, service_nonce, command) + " " + std::to_string(command.size()) +
           "\n" + command;
  }

  std::string client_nonce;
  std::string service_nonce;
  std::string service_proof_text;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The reply of a running channel to `command`, through our own client.
inline std::string ask_channel(int port, const std::string& token, const std::string& command) {
  const ChannelReply reply = exchange_command(port, token, command, std::chrono::seconds(10));
  return reply.outcome == ChannelReply::Outcome::answered ? reply.text : "<no answer>";
}

// A kavrelcli child process with both output streams going to files, so
// that a long-running service never blocks on a full pipe.
class ChildProgram {
 public:
  ChildProgram(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& dir, const std::string& name)
      : out_path_(dir / (name + ".out")), err_path_(dir / (name + ".err")) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int null_in = ::open("/dev/null", O_RDONLY);
      ::dup2(null_in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~ChildProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_text(out_path_); }
  std::string err() const { return read_text(err_path_); }

  // True once `text` appears in the standard error stream within `limit`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool exited() {
    if (status_) return true;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return status_.has_value();
  }
  // Exit status within `limit`, or nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status_;
  }

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kavrel::test
