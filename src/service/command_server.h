#pragma once
// The service's command channel: maintenance commands from other processes of
// the same user over TCP on 127.0.0.1, one request per connection.
//
// A request is "<token>\n<command>"; the token is 32 random bytes as 64
// lower-case hex digits, made anew at every opening and written to
// command.token (mode 0600) in the data directory before any socket exists.
// Replies are sent whole, then the connection is closed.
//
// Threads: start and stop run on the thread that owns the orchestrator; one
// channel thread accepts and serves connections one after the other. The
// token is written before that thread starts and only read by it.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "service/service_cli.h"

namespace kavrel {

class FileIndexerOrchestrator;

// Path of the token file in the data directory.
std::filesystem::path command_token_path();

class CommandServer {
 public:
  CommandServer(FileIndexerOrchestrator& orchestrator, int port);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Writes a new token file (a failure to write it is thrown), then listens.
  // A port that cannot be bound is logged and leaves the channel closed.
  void start();
  // Closes the channel (waits for its thread at most 2 s) and forgets the token.
  void stop();
  bool is_open() const { return channel_ && channel_->open.load(); }
  int port() const { return port_; }

  // The reply to one raw request (already decoded and trimmed).
  std::string _handle_command(std::string_view request);
  nlohmann::ordered_json get_detailed_stats() const;
  static std::string _format_stats_response(const nlohmann::ordered_json& stats);

 private:
  // What the channel's thread shares with start and stop. The thread owns
  // the two descriptors and closes them when it leaves its loop; it keeps
  // this alive, so a thread left behind by stop (inside a long command)
  // never reads a destroyed server after that command returns.
  struct Channel {
    std::atomic<bool> open{false};
    std::mutex fd_mutex;
    int listen_fd = -1;  // guarded by fd_mutex; -1 once the thread has closed it
    int wake_fd = -1;    // guarded by fd_mutex; written by stop to end the wait
    Event done;          // set when the thread has left its loop
  };

  static void serve(const std::shared_ptr<Channel>& channel, CommandServer* server);
  void serve_connection(Channel& channel, int fd);
  std::string current_token() const;

  FileIndexerOrchestrator& orchestrator_;
  const int port_;
  mutable std::mutex token_mutex_;
  std::string token_;                 // empty while closed; guarded by token_mutex_
  std::shared_ptr<Channel> channel_;  // owned by the thread that calls start and stop
  std::thread thread_;
};

}  // namespace kavrel
