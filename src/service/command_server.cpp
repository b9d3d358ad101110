/*
 * Turns the text of a proven command into a call on the orchestrator, and the outcome into a reply
 * that starts with OK or ERROR, or into the STATS text. Exceptions derived from std::exception are
 * logged and become ERROR replies. Several pool threads can be in _handle_command at once, so
 * whatever it calls has to bear that.
 */
#include "service/command_server.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "service/orchestrator.h"

namespace kavrel {

// The handler captures this, so the object must stay where it was built for as long as the channel
// runs.
CommandServer::CommandServer(FileIndexerOrchestrator& orchestrator, int port)
    : orchestrator_(orchestrator),
      channel_(port, [this](std::string_view command) { return _handle_command(command); }) {}

std::string CommandServer::_handle_command(std::string_view request) {
  const std::string command = trim(request);
  try {
    if (command == "REINDEX_ALL") {
      orchestrator_._enqueue_reindex_all(false);
      return "OK Full reindex enqueued (will run after pending file tasks, ahead of tagging)";
    }
    if (command == "REINDEX_ALL_FORCE") {
      orchestrator_._enqueue_reindex_all(true);
      return "OK Forced full reindex enqueued (will run after pending file tasks, ahead of tagging)";
    }
    if (command.starts_with("REINDEX_FILE|")) {
      // Cut at the first bar only, so a path may hold bars itself: REINDEX_FILE|/a|b gives /a|b.
      const std::string path = command.substr(command.find('|') + 1);
      orchestrator_._enqueue_reindex_file(path);
      return fmt::format("OK Reindex of '{}' enqueued", path);
    }
    if (command == "CLEANUP")
      return fmt::format("OK Removed {} missing files", orchestrator_.cleanup_missing_files());
    if (command == "STATS") return _format_stats_response(get_detailed_stats());
    if (command == "PAUSE") {
      orchestrator_.pause();
      return "OK Paused";
    }
    if (command == "RESUME") {
      orchestrator_.resume();
      return "OK Resumed";
    }
    return "ERROR Unknown command: " + command;
  } catch (const std::exception& e) {
    spdlog::error("Command handling failed: {}", e.what());
    return fmt::format("ERROR {}", e.what());
  }
}

}  // namespace kavrel
