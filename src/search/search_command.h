#pragma once
// `kavrelcli --search QUERY [--limit N] [--json]`: the window's search from
// the command line. It reads the index directly through the search engine,
// whether or not the service runs, and prints the results in the engine's
// order: per result the path, then type and summary, then the snippet when
// the file's text matched; or, with --json, one JSON object per line.
//
// Errors: a failing search prints "Search failed: {e}" on standard error and
// gives status 1; nothing throws.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavrel {

// How matched words show in the plain listing.
enum class MatchStyle {
  brackets,  // [word]
  bold,      // ANSI bold, for a terminal
};

// One result as the --json line: path, file_name, type, summary, snippet
// (plain text), highlights (the matches as [start, length] pairs in code
// points of the snippet), waiting_for_model, exists, source.
nlohmann::ordered_json search_result_json(const nlohmann::ordered_json& record);
// One result as the plain listing's lines.
std::string search_result_text(const nlohmann::ordered_json& record, MatchStyle style);

// Runs the search and prints to `out`; returns the exit status.
int run_search_command(std::string_view query, std::int64_t limit, bool as_json, std::ostream& out,
                       MatchStyle style);

}  // namespace kavrel
