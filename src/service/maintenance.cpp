#include "service/maintenance.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/console.h"
#include "common/failure_details.h"
#include "platform/interrupt.h"
#include "common/text.h"
#include "common/utf8.h"
#include "service/command_protocol.h"
#include "service/command_server.h"
#include "service/orchestrator.h"
#include "store/database.h"
#include "store/instance_lock.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

constexpr int kTimeoutMs = 3000;

// One console line; names from the disk or the index are shown with their
// control characters escaped.
void out(const std::string& line) { say_line(escape_control_characters(line)); }

std::string section_rule() { return console_rule('-'); }

// The question before a long operation.
enum class Confirmation { proceed, cancelled, interrupted };
Confirmation confirm() {
  if (!::isatty(STDIN_FILENO)) {
    out("Non-interactive session \u2014 proceeding without confirmation.");
    return Confirmation::proceed;
  }
  const auto answer = ask_console_question("Are you sure you want to continue? (yes/NO): ");
  if (!answer) {
    say_line(INTERRUPTED_BY_USER);
    return Confirmation::interrupted;
  }
  if (ascii_lower(trim(*answer)) == "yes") return Confirmation::proceed;  // end of input is no "yes"
  out("Reindex cancelled.");
  return Confirmation::cancelled;
}

int show_stats() {
  try {
    const FileDatabase db;
    const auto stats = db.get_all_stats();
    print_banner();
    out("\U0001F4CA DATABASE STATISTICS");
    out(section_rule());
    out(fmt::format("Total files indexed: {}", stats.value("total_files", 0)));
    const auto types = stats.contains("by_document_type") && stats["by_document_type"].is_object()
                           ? stats["by_document_type"]
                           : nlohmann::ordered_json::object();
    out(fmt::format("Unique document types: {}", types.size()));
    const bool indexed = stats.contains("last_indexed") && stats["last_indexed"].is_string() &&
                         !stats["last_indexed"].get<std::string>().empty();
    out("Last indexed: " + (indexed ? stats["last_indexed"].get<std::string>() : std::string("Never")));
    out(fmt::format("Unique tags: {}", stats.value("unique_tags_count", 0)));
    out(fmt::format("Waiting for the model: {}", stats.value("waiting_for_model", 0)));
    if (!types.empty()) {
      out("");
      out("\U0001F4D1 Document types:");
      int shown = 0;
      for (const auto& [type, count] : types.items()) {
        if (shown++ == 10) break;
        out(fmt::format("  {}: {} files", type, count.is_string() ? count.get<std::string>() : count.dump()));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    out(fmt::format("Error getting stats: {}", e.what()));
    return 1;
  }
}

}  // namespace

std::optional<std::string> maintenance_command(const ServiceOptions& options) {
  if (options.cleanup) return "CLEANUP";
  if (options.reindex) return "REINDEX_ALL";
  if (options.reindex_force) return "REINDEX_ALL_FORCE";
  if (options.reindex_file) {
    // The service resolves paths against its own working directory, not ours.
    std::error_code ec;
    const fs::path absolute = fs::absolute(*options.reindex_file, ec);
    return "REINDEX_FILE|" + (ec ? *options.reindex_file : absolute.string());
  }
  if (options.stats) return "STATS";
  return std::nullopt;
}

bool send_command_to_daemon(const ServiceOptions& options, int port, int retries, double delay) {
  const auto command = maintenance_command(options);
  if (!command) return false;
  std::ifstream file(command_token_path(), std::ios::binary);
  if (!file) return false;
  std::stringstream content;
  content << file.rdbuf();
  const std::string token = trim(content.str());

  for (int attempt = 0; attempt < retries; ++attempt) {
    try {
      const ChannelReply reply =
          exchange_command(port, token, *command, std::chrono::milliseconds(kTimeoutMs));
      if (reply.outcome == ChannelReply::Outcome::answered) {
        say_line(escape_control_characters(reply.text, true));
        return true;
      }
      if (reply.outcome == ChannelReply::Outcome::impostor) {
        out(fmt::format(
            "Failed to contact indexer daemon: the program on 127.0.0.1:{} could not prove that it "
            "is the indexer; nothing was sent to it",
            port));
        return false;
      }
    } catch (const std::exception& e) {
      out(fmt::format("Failed to contact indexer daemon: {}", e.what()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  return false;
}

bool maintenance_only_reads(const ServiceOptions& options) {
  return options.stats && !options.cleanup && !options.reindex && !options.reindex_force &&
         !options.reindex_file;
}

bool indexer_service_running() {
  SingleInstance probe("kavrelcli");  // released again at once when we got it
  return probe.is_already_running();
}

int run_maintenance_command_direct(const ServiceOptions& options) {
  SingleInstance lock("kavrelcli_maintenance");  // held until the process ends
  if (lock.is_already_running()) {
    out("Another maintenance command is already running. Please wait.");
    return 1;
  }
  if (options.stats) return show_stats();

  try {
    spdlog::info("Initializing orchestrator for maintenance...");
    FileIndexerOrchestrator orchestrator;
    if (options.cleanup) {
      print_banner();
      out("\U0001F9F9 CLEANUP MODE");
      out(section_rule());
      const auto deleted = orchestrator.cleanup_missing_files();
      out("");
      out(fmt::format("\u2705 Cleanup complete: {} records removed", deleted));
    } else if (options.reindex || options.reindex_force) {
      const bool force = !options.reindex;
      print_banner();
      if (force) {
        out("\U0001F504 FORCE REINDEX MODE");
        out(section_rule());
        out("\u26A0\uFE0F  This will walk every watched folder and re-analyse EVERY file,");
        out("   even ones that haven't changed since they were last indexed.");
      } else {
        out("\U0001F504 FULL REINDEX MODE");
        out(section_rule());
        out("\u26A0\uFE0F  This will walk every watched folder and re-analyse each file.");
        out("   Already-indexed files are left in place until confirmed replaced.");
      }
      out("   This may take a long time for large directories.");
      out("");
      if (confirm() != Confirmation::proceed) return 0;
      const auto count = orchestrator.reindex_all_sync(force);
      out("");
      out(fmt::format("\u2705 {} complete: {} files indexed", force ? "Force reindex" : "Reindex", count));
    } else if (options.reindex_file) {
      const std::string& path = *options.reindex_file;
      print_banner();
      out("\U0001F504 SINGLE FILE REINDEX MODE");
      out(section_rule());
      std::error_code ec;
      if (!fs::exists(path, ec)) {
        out("\u274C File not found: " + path);
        return 0;
      }
      out("Reindexing: " + path);
      out(orchestrator.reindex_file_sync(path) ? "\u2705 Successfully reindexed: " + path
                                               : "\u274C Failed to reindex: " + path);
    }
    return 0;
  } catch (const std::exception& e) {
    log_failure(fmt::format("Maintenance command failed: {}", e.what()), e);
    return 1;
  }
}

}  // namespace kavrel
