// The STATS reply of the command channel: the figures gathered from the
// index and the orchestrator, and their text for the console.
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/utf8.h"
#include "service/command_server.h"
#include "service/orchestrator.h"
#include "store/model_status.h"

namespace kavrel {
namespace {

// The reply shows flags capitalised, unlike the true and false that a JSON dump would give.
const char* py_bool(bool value) { return value ? "True" : "False"; }

// Strings are returned bare because dump() would put them in quotes. The fallback stands in for
// null only; other values, such as the number 12, come out as their JSON text.
std::string json_text(const nlohmann::ordered_json& value, const char* fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return fallback;
  return value.dump();
}

}  // namespace

// Collects the figures on the pool thread that carries out STATS; _format_stats_response reads
// them back by the same key names, so a key renamed here must be renamed there too, or its line
// falls back to a default.
nlohmann::ordered_json CommandServer::get_detailed_stats() const {
  const auto db_stats = orchestrator_.db().get_all_stats();
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  // The 5 goes with the heading "last 5" in _format_stats_response, which prints whatever it is
  // given without a limit of its own.
  for (auto& record : orchestrator_.db().get_recent_files(365, 5)) recent.push_back(std::move(record));
  const auto& config = orchestrator_.config();
  const auto& counters = orchestrator_.stats();
  // nlohmann takes a braced list as an object only when each element is a pair that starts with a
  // string, so an entry of another shape would turn its whole level into an array. The counters
  // are loaded one after another and need not belong to the same instant.
  return {
      {"database", db_stats},
      {"extensions", db_stats.value("by_extension", nlohmann::ordered_json::object())},
      {"recent_files", recent},
      {"orchestrator",
       {{"is_running", orchestrator_.is_running()},
        {"is_paused", orchestrator_.is_paused()},
        {"stats",
         {{"processed", counters.processed.load()},
          {"skipped", counters.skipped.load()},
          {"failed", counters.failed.load()}}},
        {"watcher_active", orchestrator_.watcher_active()}}},
      {"model", orchestrator_.tagger().get_model_info()},
      {"models", orchestrator_.model_status()},
      {"config",
       {{"watched_folders", config.contains("watched_folders") ? config["watched_folders"].size() : 0},
        {"file_extensions", config.contains("file_extensions") ? config["file_extensions"].size() : 0},
        {"max_file_size_mb", config.value("max_file_size_mb", nlohmann::ordered_json(50))},
        {"use_gpu", config.value("use_gpu", false)}}},
  };
}

// Builds the text line by line from whatever is present: a missing section or one of the wrong
// type counts as empty, so the fixed lines still appear, with 0, Never or False.
std::string CommandServer::_format_stats_response(const nlohmann::ordered_json& stats) {
  using json = nlohmann::ordered_json;
  // Has to outlive the references below, which point either into stats or at this object. It is
  // const like stats, so the conditional expressions yield a reference and not a copy.
  const json empty = json::object();
  // The key is tested first because operator[] on a const json requires it to exist.
  const auto section = [&](const char* key) -> const json& {
    return stats.contains(key) && stats[key].is_object() ? stats[key] : empty;
  };
  // Missing and null both read as 0; a number goes through dump(), so 42 becomes 42 and a string
  // keeps no quotes.
  const auto count = [](const json& object, const char* key) -> std::string {
    if (!object.contains(key) || object[key].is_null()) return "0";
    return object[key].is_string() ? object[key].get<std::string>() : object[key].dump();
  };
  // Strict on the type: a number 1 or the string "true" shows as False, and get<bool>() is reached
  // only for a real boolean, as it throws on others.
  const auto flag = [](const json& object, const char* key) {
    return py_bool(object.contains(key) && object[key].is_boolean() && object[key].get<bool>());
  };

  const json& db = section("database");
  const json& types =
      db.contains("by_document_type") && db["by_document_type"].is_object() ? db["by_document_type"] : empty;
  const json& extensions = section("extensions");
  // A copy, unlike the sections around it, because the fallback array is a temporary.
  const json recent = stats.contains("recent_files") && stats["recent_files"].is_array()
                          ? stats["recent_files"]
                          : json::array();
  const json& orchestrator = section("orchestrator");
  const json& counters =
      orchestrator.contains("stats") && orchestrator["stats"].is_object() ? orchestrator["stats"] : empty;
  const json& model = section("model");
  const json& config = section("config");

  std::vector<std::string> lines;
  lines.push_back("Total files indexed: " + count(db, "total_files"));
  lines.push_back(fmt::format("Unique document types: {}", types.size()));
  // A missing, null or empty last_indexed all end up as Never.
  const bool indexed = db.contains("last_indexed") && db["last_indexed"].is_string() &&
                       !db["last_indexed"].get<std::string>().empty();
  lines.push_back("Last indexed: " +
                  (indexed ? db["last_indexed"].get<std::string>() : std::string("Never")));
  lines.push_back("Unique tags: " + count(db, "unique_tags_count"));
  lines.push_back("Waiting for the model: " + count(db, "waiting_for_model"));
  if (!types.empty()) {
    lines.insert(lines.end(), {"", "Document types:"});
    int shown = 0;
    for (const auto& [type, n] : types.items()) {
      // Ten entries are printed and the eleventh ends the loop. ordered_json keeps insertion
      // order, so these are the first ten as supplied, with no sorting here.
      if (shown++ == 10) break;
      lines.push_back(fmt::format("  {}: {} files", type, json_text(n, "0")));
    }
  }
  if (!extensions.empty()) {
    lines.insert(lines.end(), {"", "File extensions:"});
    int shown = 0;
    for (const auto& [ext, n] : extensions.items()) {
      if (shown++ == 10) break;
      lines.push_back(fmt::format("  {}: {} files", ext, json_text(n, "0")));
    }
  }
  if (!recent.empty()) {
    lines.insert(lines.end(), {"", "Recently indexed (last 5):"});
    for (const auto& file : recent) {
      // The default json() is null, so an absent key and a stored null both give "unknown". Each
      // entry must be an object, since value() throws on anything else.
      lines.push_back(fmt::format("  \u2022 {} ({})", json_text(file.value("file_name", json()), "unknown"),
                                  json_text(file.value("document_type", json()), "unknown")));
    }
  }
  lines.insert(lines.end(),
               {"", "System status:", std::string("  Running: ") + flag(orchestrator, "is_running"),
                std::string("  Paused: ") + flag(orchestrator, "is_paused"),
                std::string("  Watcher active: ") + flag(orchestrator, "watcher_active")});
  // The number test guards get<double>(), which would throw on a string. Both session lines depend
  // on processed and are left out while it is 0.
  if (counters.contains("processed") && counters["processed"].is_number() &&
      counters["processed"].get<double>() > 0) {
    lines.push_back("  Session indexed: " + count(counters, "processed"));
    lines.push_back("  Session failed: " + count(counters, "failed"));
  }
  lines.insert(lines.end(),
               {"", "Model info:", std::string("  Text model loaded: ") + flag(model, "text_model_loaded"),
                std::string("  Vision model loaded: ") + flag(model, "vision_model_loaded"),
                std::string("  GPU enabled: ") + flag(model, "use_gpu")});
  for (const auto& line : model_status_lines(section("models"))) lines.push_back("  " + line);
  // The same default of 50 as in get_detailed_stats, for stats that come without the key;
  // json_text covers a stored null.
  const json max_size = config.contains("max_file_size_mb") ? config["max_file_size_mb"] : json(50);
  lines.insert(lines.end(), {"", "Configuration:", "  Watched folders: " + count(config, "watched_folders"),
                             "  File extensions: " + count(config, "file_extensions"),
                             "  Max file size: " + json_text(max_size, "50") + " MB"});

  // File names and document types come from the disk and the model: a
  // name may not drive the terminal that shows this text.
  std::string text;
  // The separator goes before each line but the first, so the text has no trailing newline. Lines
  // are escaped one at a time, before they are joined, which keeps these separators out of the
  // escaping.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += escape_control_characters(lines[i]);
  }
  return text;
}

}  // namespace kavrel
