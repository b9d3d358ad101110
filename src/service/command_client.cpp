/*
 * Takes one maintenance option from the command line to its result. run_maintenance_command reads
 * the port, send_command_to_daemon turns the options into a command word and tries the service,
 * and when that fails the single-instance lock decides what happens next. Without a running
 * service, or for a command that only reads, the caller's direct runner does the work; otherwise
 * nothing is done and the exit status is 1.
 */
#include "service/command_client.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "common/console.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/text_paths.h"
#include "service/command_protocol.h"
#include "store/config_loader.h"
#include "store/instance_lock.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

constexpr int kTimeoutMs = 3000;

// One console line; names from the disk or the index are shown with their
// control characters escaped.
void out(const std::string& line) { say_line(escape_control_characters(line)); }

}  // namespace

fs::path command_token_path() { return get_user_data_dir() / "command.token"; }

// The checks go in a fixed order and the first hit wins, so --cleanup with --stats gives CLEANUP
// and the stats are not asked for.
std::optional<std::string> maintenance_command(const ServiceOptions& options) {
  if (options.cleanup) return "CLEANUP";
  if (options.reindex) return "REINDEX_ALL";
  if (options.reindex_force) return "REINDEX_ALL_FORCE";
  if (options.reindex_file) {
    // The service resolves paths against its own working directory, not ours.
    std::error_code ec;
    const fs::path absolute = fs::absolute(platform::path_from_utf8(*options.reindex_file), ec);
    // If the path cannot be made absolute, the text goes out as it was given.
    return "REINDEX_FILE|" + (ec ? *options.reindex_file : platform::path_to_utf8(absolute));
  }
  if (options.stats) return "STATS";
  return std::nullopt;
}

bool send_command_to_daemon(const ServiceOptions& options, int port, int retries, double delay) {
  const auto command = maintenance_command(options);
  if (!command) return false;
  std::ifstream file(command_token_path(), std::ios::binary);
  // Without a token there is nothing to prove with, so the port is not even tried and the caller
  // goes on to the lock check.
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
    // Only a refusal or a time-out gets here, outcomes that can change while a service is
    // starting; an answer, an impostor or an exception has already returned.
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  return false;
}

// Tests the other options as well as stats, because maintenance_command ranks them first: --stats
// with --reindex sends REINDEX_ALL, which changes the index.
bool maintenance_only_reads(const ServiceOptions& options) {
  return options.stats && !options.cleanup && !options.reindex && !options.reindex_force &&
         !options.reindex_file;
}

bool indexer_service_running() {
  SingleInstance probe("kavrelcli");  // released again at once when we got it
  return probe.is_already_running();
}

int run_maintenance_command(const ServiceOptions& options, DirectMaintenance direct) {
  int port = DEFAULT_COMMAND_PORT;
  try {
    const Config config = load_config();
    // A missing or non-integer command_port leaves the default in place.
    if (config.contains("command_port") && config["command_port"].is_number_integer())
      port = config["command_port"].get<int>();
  } catch (const std::exception&) {
    // The direct run reports a broken configuration itself.
  }
  if (send_command_to_daemon(options, port)) return 0;
  // A second orchestrator beside the running service would do its work twice.
  if (indexer_service_running()) {
    if (maintenance_only_reads(options)) {
      std::puts("The running indexer could not be reached on its command channel. Reading the index directly...");
      std::puts("");
      std::fflush(stdout);
      return direct(options);
    }
    std::puts("The running indexer could not be reached on its command channel. Nothing was done.");
    std::fflush(stdout);
    return 1;
  }
  std::puts("No running indexer found. Running maintenance command directly...");
  std::puts("");
  std::fflush(stdout);
  return direct(options);
}

}  // namespace kavrel
