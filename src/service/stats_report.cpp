/*
 * Prints the index's figures on the console without the service. show_stats_directly() takes the
 * maintenance lock first and only then lets show_stats() open the database, and the lock is held
 * until the last line is out. Each failure becomes one printed line and status 1.
 */
#include "service/stats_report.h"

#include <fmt/core.h>

#include "common/console.h"
#include "common/utf8.h"
#include "service/service_cli.h"
#include "store/database.h"
#include "store/instance_lock.h"

namespace kavrel {
namespace {

// One console line; names from the disk or the index are shown with their
// control characters escaped.
void out(const std::string& line) { say_line(escape_control_characters(line)); }

int show_stats() {
  try {
    // Opened inside the try, so an index that cannot be opened is reported like a failed query.
    const FileDatabase db;
    const auto stats = db.get_all_stats();
    print_banner();
    out("\U0001F4CA DATABASE STATISTICS");
    out(console_rule('-'));
    out(fmt::format("Total files indexed: {}", stats.value("total_files", 0)));
    // A missing or malformed entry becomes an empty object, which counts as 0 types and skips the
    // list below.
    const auto types = stats.contains("by_document_type") && stats["by_document_type"].is_object()
                           ? stats["by_document_type"]
                           : nlohmann::ordered_json::object();
    out(fmt::format("Unique document types: {}", types.size()));
    // Missing, null and empty all lead to "Never".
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
        // The old value is compared, so entries 1 to 10 are printed and the 11th ends the loop.
        if (shown++ == 10) break;
        // A text is printed without JSON quotes; a number such as 7 is dumped as 7.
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

int show_stats_directly() {
  SingleInstance lock("kavrelcli_maintenance");  // held until the figures are printed
  if (lock.is_already_running()) {
    out("Another maintenance command is already running. Please wait.");
    return 1;
  }
  return show_stats();
}

}  // namespace kavrel
