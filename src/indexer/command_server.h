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

#include "indexer/service_cli.h"
#include "utils/event.h"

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
  bool is_open() const { return open_.load(); }
  int port() const { return port_; }

  // The reply to one raw request (already decoded and trimmed).
  std::string _handle_command(std::string_view request);
  nlohmann::ordered_json get_detailed_stats() const;
  static std::string _format_stats_response(const nlohmann::ordered_json& stats);

 private:
  void serve(int listen_fd, int wake_fd);
  void serve_connection(int fd);
  std::string current_token() const;

  FileIndexerOrchestrator& orchestrator_;
  const int port_;
  std::atomic<bool> open_{false};
  mutable std::mutex token_mutex_;
  std::string token_;  // empty while closed; guarded by token_mutex_
  int wake_fd_ = -1;   // written by stop to end the channel thread's wait
  std::thread thread_;
  std::shared_ptr<Event> thread_done_;
};

}  // namespace kavrel
