#pragma once
// What the parts of FileDatabase share: the column lists, the connection
// options, and the helpers that turn values into stored text and rows into
// records. Only the store's own files include this.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_paths.h"
#include "store/content_index.h"
#include "store/database.h"

namespace kavrel::database_internal {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::string_view kListingColumns = LISTING_COLUMNS;

// Above this many candidate rows a contact search walks the rows by time
// instead of reading every candidate.
inline constexpr std::size_t kReadEveryCandidateUpTo = 2000;

inline constexpr std::string_view kRankedColumns =
    "f.file_path, f.file_name, f.extension, f.summary, f.document_type, f.tags, f.keywords, "
    "f.people_mentioned, f.date_hint, f.indexed_at, f.client_or_org, f.location_hint, f.status_hint, "
    "f.monetary_amounts, f.email_addresses, f.phone_numbers, f.language, f.parent_folder, f.file_size_kb, "
    "f.word_count, f.project_name";

inline constexpr std::string_view kWildcardCondition =
    "(file_name LIKE ?1 OR summary LIKE ?1 OR document_type LIKE ?1 OR tags LIKE ?1 OR keywords LIKE ?1)";

// SQLite's own temporary files (sorts, statement journals, transient indexes) stay in memory:
// they are unlinked only after they are opened, so a service killed in between would leave
// one behind in the temporary directory.
inline sqlite::OpenOptions index_options() {
  return sqlite::OpenOptions{
      .busy_timeout = std::chrono::seconds(5),
      .pragmas = {"foreign_keys = ON", "journal_mode = WAL", "synchronous = NORMAL", "temp_store = MEMORY"},
      .on_open = content_index::add_functions};
}

// Stored text of a path: native bytes on POSIX (file names need not be UTF-8), UTF-8 on Windows.
inline std::string path_text(const fs::path& path) { return platform::path_to_utf8(path); }

inline fs::path path_from_text(const std::string& text) { return platform::path_from_utf8(text); }

inline std::string folder_name(const fs::path& absolute) { return path_text(absolute.parent_path().filename()); }

// A clause fragment and its values; the fragment holds only constant SQL and
// placeholders.
struct Conditions {
  std::string sql;
  std::vector<std::string> values;
};

inline Conditions filter_conditions(const SearchFilters& filters) {
  Conditions c;
  auto add = [&](const std::string& value, std::string_view clause) {
    if (value.empty()) return;
    c.sql += " AND ";
    c.sql += clause;
    c.values.push_back(value);
  };
  add(filters.doc_type, "document_type = ?");
  add(filters.date_from, "date_hint IS NOT NULL AND date_hint >= ?");
  add(filters.date_to, "date_hint IS NOT NULL AND date_hint <= ?");
  add(filters.status, "status_hint = ?");
  add(filters.language, "language = ?");
  // Fixed SQL without a value: the choice only picks one of two clauses.
  if (filters.tagging == TAGGING_WAITING) c.sql += " AND id IN (SELECT file_id FROM pending_tagging)";
  if (filters.tagging == TAGGING_TAGGED) c.sql += " AND id NOT IN (SELECT file_id FROM pending_tagging)";
  return c;
}

inline std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

inline std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// ensure_ascii JSON with ", " and ": " separators, the one list format every
// writer of the table shares.
inline void append_json_text(std::string& out, const json& value) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_json_text(out, element);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += json(key).dump(-1, ' ', true, json::error_handler_t::replace);
      out += ": ";
      append_json_text(out, element);
    }
    out += '}';
  } else {
    out += value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// The value bound for one list column: lists and any other given value as
// JSON text; a null or missing value as an empty list.
inline std::string list_column_text(const json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "[]";
  return to_json_list_text(*it);
}

// client_or_org and location_hint keep a single text (or null) as given.
inline json mixed_column_value(const json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return nullptr;
  if (it->is_array()) return to_json_list_text(*it);
  return *it;
}

inline json value_or(const json& metadata, const char* key, json fallback) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? std::move(fallback) : *it;
}

inline std::vector<FileRecord> decoded(std::vector<sqlite::Row> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    records.push_back(std::move(row).json());
    decode_list_columns(records.back());
  }
  return records;
}

inline std::vector<FileRecord> undecoded(std::vector<sqlite::Row> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(std::move(row).json());
  return records;
}

inline std::string key_text(const json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A count mapping from rows of (value, count), in the rows' order.
inline json count_mapping(sqlite::Connection& conn, std::string_view sql) {
  json mapping = json::object();
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    auto key = key_text(stmt.column_value(0));
    if (!mapping.contains(key)) mapping[key] = stmt.column_int64(1);
  }
  return mapping;
}

inline bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xe  ? 3
                               : (c >> 3) == 0x1e ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += length;
  }
  return true;
}

inline std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace kavrel::database_internal
