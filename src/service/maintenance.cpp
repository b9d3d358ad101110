/*
 * Runs one maintenance command in the foreground and reports it on the console. Statistics are
 * answered first and alone; the other commands take a lock, build an orchestrator and call its
 * methods directly, without start(). If several options are set, cleanup comes before reindexing
 * everything, and that before a single file. The status is 1 when the lock is taken or an
 * exception arrives, otherwise 0 on these paths.
 */
#include "service/maintenance.h"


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
#include "platform/text_paths.h"
#include "platform/this_process.h"
#include "common/text.h"
#include "common/utf8.h"
#include "service/orchestrator.h"
#include "service/stats_report.h"
#include "store/instance_lock.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

// One console line; names from the disk or the index are shown with their
// control characters escaped.
void out(const std::string& line) { say_line(escape_control_characters(line)); }

std::string section_rule() { return console_rule('-'); }

// The question before a long operation.
enum class Confirmation { proceed, cancelled, interrupted };
// Without a terminal nobody can answer, so scripts proceed at once. At a terminal only the full
// word counts, trimmed and in any case: " YES " proceeds, "y" cancels.
Confirmation confirm() {
  if (!platform::is_terminal(platform::StandardStream::input)) {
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

}  // namespace

int run_maintenance_command_direct(const ServiceOptions& options) {
  // Returns before the lock, so statistics can be shown while another maintenance command runs.
  if (options.stats) return show_stats_directly();
  SingleInstance lock("kavrelcli_maintenance");  // held until the process ends
  // Tested before the orchestrator is built, so a second command stops before it opens the
  // database or sets up the tagger.
  if (lock.is_already_running()) {
    out("Another maintenance command is already running. Please wait.");
    return 1;
  }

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
      // When both flags are set, the plain reindex wins and force is false.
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
      // Declining and interrupting both count as a normal end, with nothing reindexed.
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
      // The overload with an error code does not throw; a path that cannot be checked is reported
      // as not found too.
      if (!fs::exists(platform::path_from_utf8(path), ec)) {
        out("\u274C File not found: " + path);
        return 0;
      }
      out("Reindexing: " + path);
      // The outcome is only printed; a failed reindex still ends with status 0.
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
