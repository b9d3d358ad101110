#pragma once
// The service's command channel: the maintenance commands that come over
// service/command_channel.h, carried out on the orchestrator.
//
// Threads: start and stop run on the thread that owns the orchestrator (stop
// may also come from a signal thread); commands run on the channel's pool.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/command_channel.h"

namespace kavrel {

class FileIndexerOrchestrator;

class CommandServer {
 public:
  static constexpr auto REQUEST_DEADLINE = CommandChannel::REQUEST_DEADLINE;
  static constexpr int POOL_SIZE = CommandChannel::POOL_SIZE;

  CommandServer(FileIndexerOrchestrator& orchestrator, int port);
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // As CommandChannel's.
  void start() { channel_.start(); }
  void stop() { channel_.stop(); }
  bool is_open() const { return channel_.is_open(); }
  int port() const { return channel_.port(); }
  std::optional<std::string> bind_error() const { return channel_.bind_error(); }

  // The reply to one authenticated command (trimmed here).
  std::string _handle_command(std::string_view command);
  nlohmann::ordered_json get_detailed_stats() const;
  static std::string _format_stats_response(const nlohmann::ordered_json& stats);

 private:
  FileIndexerOrchestrator& orchestrator_;
  CommandChannel channel_;  // last: its threads stop before the orchestrator reference goes
};

}  // namespace kavrel
