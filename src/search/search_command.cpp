/*
 * Runs one search and prints its records, either as a plain listing or as one JSON object per
 * line. run_search_command creates an engine for the single call and hands each record to one of
 * two formatters, which keep no state. Both split the snippet into matched and unmatched runs: the
 * JSON form turns them into plain text with positions, the listing into brackets or bold. Text for
 * the listing is escaped piece by piece before it is put together.
 */
#include "search/search_command.h"

#include <iostream>

#include "common/utf8.h"
#include "search/engine.h"
#include "store/content_index.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;

// A missing key, a null and a non-string value all become empty text; json's own value() would
// throw on a null.
std::string text_of(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx): "é" is two bytes, C3 A9, and
// counts as 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A listing line stays one line whatever the document's text holds, and a
// file name or summary cannot drive the terminal: other control characters
// are shown escaped.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return escape_control_characters(text);
}

}  // namespace

json search_result_json(const json& record) {
  std::string snippet;
  json highlights = json::array();
  for (const auto& run : content_index::marked_runs(text_of(record, "snippet"))) {
    // The start is measured before the run is appended: after "tax ", a matched "bill" gives [4,
    // 4].
    if (run.matched) highlights.push_back({code_points(snippet), code_points(run.text)});
    snippet += run.text;
  }
  // A record without a snippet gives null, which stays distinct from an empty one.
  return {{"path", text_of(record, "file_path")},
          {"file_name", text_of(record, "file_name")},
          {"type", text_of(record, "document_type")},
          {"summary", text_of(record, "summary")},
          {"snippet", record.contains("snippet") ? json(snippet) : json(nullptr)},
          {"highlights", highlights},
          {"waiting_for_model", record.value("waiting_for_model", false)},
          {"exists", record.value("exists", false)},
          {"source", text_of(record, "search_source")}};
}

std::string search_result_text(const json& record, MatchStyle style) {
  std::string text = one_line(text_of(record, "file_path")) + "\n";
  std::string summary = text_of(record, "summary");
  // The placeholder never hides a summary that is already there.
  if (summary.empty() && record.value("waiting_for_model", false)) summary = "(Waiting for the model)";
  std::string type = text_of(record, "document_type");
  text += "  " + (type.empty() ? std::string("other") : one_line(type)) +
          (summary.empty() ? "" : " \u00B7 " + one_line(summary)) + "\n";
  if (record.contains("snippet")) {
    text += "  ";
    for (const auto& run : content_index::marked_runs(text_of(record, "snippet"))) {
      // Each run is escaped before the style codes go round it; escaping the finished line would
      // also hit the bold sequences.
      const std::string words = one_line(run.text);
      if (!run.matched)
        text += words;
      else if (style == MatchStyle::bold)
        text += "\x1b[1m" + words + "\x1b[0m";
      else
        text += "[" + words + "]";
    }
    text += "\n";
  }
  return text;
}

int run_search_command(std::string_view query, std::int64_t limit, bool as_json, std::ostream& out,
                       MatchStyle style) {
  try {
    // Created inside the try, so that a failing constructor also ends in status 1.
    const SearchEngine engine;
    const auto records = engine.search_all(query, limit);
    for (const auto& record : records) {
      // Indent -1 keeps each object on one line, and invalid UTF-8 is replaced, where dump would
      // otherwise throw.
      if (as_json)
        out << search_result_json(record).dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
      else
        out << search_result_text(record, style);
    }
    // Finding nothing is not a failure: the status stays 0, and with JSON the output is simply
    // empty.
    if (!as_json && records.empty()) out << "No results for: " << escape_control_characters(query) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Search failed: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace kavrel
