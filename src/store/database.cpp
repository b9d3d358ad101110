#include "store/database.h"

#include "store/content_index.h"
#include "store/md5.h"
#include "store/model_waits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "store/thread_connections.h"
#include "store/wal_checkpointer.h"

namespace kavrel {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS indexed_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT UNIQUE NOT NULL,
    file_name TEXT NOT NULL,
    extension TEXT,
    summary TEXT,
    document_type TEXT,
    tags TEXT,
    keywords TEXT,
    people_mentioned TEXT,
    date_hint TEXT,
    indexed_at TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    client_or_org TEXT,
    location_hint TEXT,
    status_hint TEXT,
    monetary_amounts TEXT,
    email_addresses TEXT,
    phone_numbers TEXT,
    language TEXT,
    parent_folder TEXT,
    file_size_kb INTEGER,
    word_count INTEGER,
    project_name TEXT,
    expiry_year INTEGER
);
CREATE INDEX IF NOT EXISTS idx_file_path ON indexed_files(file_path);
CREATE INDEX IF NOT EXISTS idx_document_type ON indexed_files(document_type);
CREATE INDEX IF NOT EXISTS idx_indexed_at ON indexed_files(indexed_at);
CREATE INDEX IF NOT EXISTS idx_extension ON indexed_files(extension);
CREATE INDEX IF NOT EXISTS idx_status_hint ON indexed_files(status_hint);
CREATE INDEX IF NOT EXISTS idx_date_hint ON indexed_files(date_hint);
CREATE INDEX IF NOT EXISTS idx_parent_folder ON indexed_files(parent_folder);
CREATE INDEX IF NOT EXISTS idx_file_hash ON indexed_files(file_hash);
CREATE INDEX IF NOT EXISTS idx_expiry ON indexed_files(document_type, expiry_year);

CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(
    file_name, summary, tags, keywords, document_type,
    client_or_org, location_hint, project_name, parent_folder,
    content='indexed_files', content_rowid='id', prefix='1 2 3'
);

-- With external content FTS5 cannot read the old values once the row has
-- changed, so the update and delete triggers hand them over for removal.
CREATE TRIGGER IF NOT EXISTS files_fts_insert AFTER INSERT ON indexed_files BEGIN
    INSERT INTO files_fts(rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES (new.id, new.file_name, new.summary, new.tags, new.keywords, new.document_type,
            new.client_or_org, new.location_hint, new.project_name, new.parent_folder);
END;
CREATE TRIGGER IF NOT EXISTS files_fts_update AFTER UPDATE ON indexed_files BEGIN
    INSERT INTO files_fts(files_fts, rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES ('delete', old.id, old.file_name, old.summary, old.tags, old.keywords, old.document_type,
            old.client_or_org, old.location_hint, old.project_name, old.parent_folder);
    INSERT INTO files_fts(rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES (new.id, new.file_name, new.summary, new.tags, new.keywords, new.document_type,
            new.client_or_org, new.location_hint, new.project_name, new.parent_folder);
END;
CREATE TRIGGER IF NOT EXISTS files_fts_delete AFTER DELETE ON indexed_files BEGIN
    INSERT INTO files_fts(files_fts, rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES ('delete', old.id, old.file_name, old.summary, old.tags, old.keywords, old.document_type,
            old.client_or_org, old.location_hint, old.project_name, old.parent_folder);
END;
)sql";

// ---- Tables added after the first release ----
// Each step creates its table with the triggers that keep it in step with
// indexed_files and fills it from the rows already there, so a database
// written by an earlier version is brought up to date when it is opened.

// A trigram index over the contact and amount columns: substring searches
// ("%smith%") over them find their candidate rows here instead of reading
// every row. Unchanged values skip the update trigger.
constexpr std::string_view kContactIndexSchema = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS contact_fts USING fts5(
    email_addresses, phone_numbers, monetary_amounts, people_mentioned,
    content='indexed_files', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS contact_fts_insert AFTER INSERT ON indexed_files BEGIN
    INSERT INTO contact_fts(rowid, email_addresses, phone_numbers, monetary_amounts, people_mentioned)
    VALUES (new.id, new.email_addresses, new.phone_numbers, new.monetary_amounts, new.people_mentioned);
END;
CREATE TRIGGER IF NOT EXISTS contact_fts_update AFTER UPDATE ON indexed_files
WHEN old.id IS NOT new.id OR old.email_addresses IS NOT new.email_addresses
  OR old.phone_numbers IS NOT new.phone_numbers OR old.monetary_amounts IS NOT new.monetary_amounts
  OR old.people_mentioned IS NOT new.people_mentioned
BEGIN
    INSERT INTO contact_fts(contact_fts, rowid, email_addresses, phone_numbers, monetary_amounts, people_mentioned)
    VALUES ('delete', old.id, old.email_addresses, old.phone_numbers, old.monetary_amounts, old.people_mentioned);
    INSERT INTO contact_fts(rowid, email_addresses, phone_numbers, monetary_amounts, people_mentioned)
    VALUES (new.id, new.email_addresses, new.phone_numbers, new.monetary_amounts, new.people_mentioned);
END;
CREATE TRIGGER IF NOT EXISTS contact_fts_delete AFTER DELETE ON indexed_files BEGIN
    INSERT INTO contact_fts(contact_fts, rowid, email_addresses, phone_numbers, monetary_amounts, people_mentioned)
    VALUES ('delete', old.id, old.email_addresses, old.phone_numbers, old.monetary_amounts, old.people_mentioned);
END;
)sql";
constexpr std::string_view kContactIndexFill = "INSERT INTO contact_fts(contact_fts) VALUES ('rebuild')";

// Running counts behind the statistics and the duplicate groups, so that
// neither has to read every row:
// - index_tallies: rows per document type, extension and status (non-null
//   values), and the totals 'files' (row count) and 'size_kb' (sum of sizes);
// - tag_tallies: occurrences of each tag value, keyed by quote(value) so that
//   text, numbers and null stay apart as DISTINCT keeps them apart;
// - hash_tallies: rows, rows with a size, and summed size per content hash.
constexpr std::string_view kTalliesTables = R"sql(
CREATE TABLE IF NOT EXISTS index_tallies (
    kind TEXT NOT NULL,
    value TEXT NOT NULL,
    n NOT NULL,
    PRIMARY KEY (kind, value)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tag_tallies (
    tag_key TEXT PRIMARY KEY NOT NULL,
    tag,
    n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS hash_tallies (
    file_hash TEXT PRIMARY KEY NOT NULL,
    n INTEGER NOT NULL,
    sized INTEGER NOT NULL,
    size_kb NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS hash_tallies_shared ON hash_tallies(n) WHERE n >= 2;
)sql";

// The tags of row R as json_each can read them: a JSON list, else none.
constexpr std::string_view kTagsOf =
    "json_each(CASE WHEN R.tags IS NOT NULL AND json_valid(R.tags) AND json_type(R.tags) = 'array' "
    "THEN R.tags ELSE '[]' END)";

// Statements that count row R in (add) or out of (remove) every tally; R is
// replaced by new or old.
constexpr std::string_view kTallyAdd = R"sql(
    INSERT INTO index_tallies (kind, value, n) SELECT 'document_type', R.document_type, 1
      WHERE R.document_type IS NOT NULL ON CONFLICT (kind, value) DO UPDATE SET n = n + 1;
    INSERT INTO index_tallies (kind, value, n) SELECT 'extension', R.extension, 1
      WHERE R.extension IS NOT NULL ON CONFLICT (kind, value) DO UPDATE SET n = n + 1;
    INSERT INTO index_tallies (kind, value, n) SELECT 'status_hint', R.status_hint, 1
      WHERE R.status_hint IS NOT NULL ON CONFLICT (kind, value) DO UPDATE SET n = n + 1;
    INSERT INTO index_tallies (kind, value, n) VALUES ('files', '', 1)
      ON CONFLICT (kind, value) DO UPDATE SET n = n + 1;
    INSERT INTO index_tallies (kind, value, n) VALUES ('size_kb', '', COALESCE(R.file_size_kb, 0) + 0)
      ON CONFLICT (kind, value) DO UPDATE SET n = n + excluded.n;
    INSERT INTO tag_tallies (tag_key, tag, n) SELECT quote(value), value, 1 FROM TAGS WHERE 1
      ON CONFLICT (tag_key) DO UPDATE SET n = n + 1;
    INSERT INTO hash_tallies (file_hash, n, sized, size_kb)
      SELECT R.file_hash, 1, R.file_size_kb IS NOT NULL, COALESCE(R.file_size_kb, 0) + 0
      WHERE R.file_hash IS NOT NULL AND R.file_hash != ''
      ON CONFLICT (file_hash) DO UPDATE SET n = n + 1, sized = sized + excluded.sized,
                                           size_kb = size_kb + excluded.size_kb;
)sql";
constexpr std::string_view kTallyRemove = R"sql(
    UPDATE index_tallies SET n = n - 1 WHERE kind = 'document_type' AND value = R.document_type;
    UPDATE index_tallies SET n = n - 1 WHERE kind = 'extension' AND value = R.extension;
    UPDATE index_tallies SET n = n - 1 WHERE kind = 'status_hint' AND value = R.status_hint;
    DELETE FROM index_tallies WHERE kind IN ('document_type', 'extension', 'status_hint') AND n <= 0
      AND value IN (R.document_type, R.extension, R.status_hint);
    UPDATE index_tallies SET n = n - 1 WHERE kind = 'files' AND value = '';
    UPDATE index_tallies SET n = n - (COALESCE(R.file_size_kb, 0) + 0) WHERE kind = 'size_kb' AND value = '';
    UPDATE tag_tallies SET n = n - (SELECT COUNT(*) FROM TAGS WHERE quote(value) = tag_tallies.tag_key)
      WHERE tag_key IN (SELECT quote(value) FROM TAGS);
    DELETE FROM tag_tallies WHERE n <= 0 AND tag_key IN (SELECT quote(value) FROM TAGS);
    UPDATE hash_tallies SET n = n - 1, sized = sized - (R.file_size_kb IS NOT NULL),
                            size_kb = size_kb - (COALESCE(R.file_size_kb, 0) + 0)
      WHERE file_hash = R.file_hash;
    DELETE FROM hash_tallies WHERE file_hash = R.file_hash AND n <= 0;
)sql";

// Fills the tallies from the rows already there (run once, on empty tallies).
constexpr std::string_view kTalliesFill = R"sql(
INSERT INTO index_tallies (kind, value, n)
    SELECT 'document_type', document_type, COUNT(*) FROM indexed_files WHERE document_type IS NOT NULL
      GROUP BY document_type
    UNION ALL SELECT 'extension', extension, COUNT(*) FROM indexed_files WHERE extension IS NOT NULL
      GROUP BY extension
    UNION ALL SELECT 'status_hint', status_hint, COUNT(*) FROM indexed_files WHERE status_hint IS NOT NULL
      GROUP BY status_hint
    UNION ALL SELECT 'files', '', COUNT(*) FROM indexed_files
    UNION ALL SELECT 'size_kb', '', TOTAL(COALESCE(file_size_kb, 0) + 0) FROM indexed_files;
INSERT INTO tag_tallies (tag_key, tag, n)
    SELECT quote(t.value), t.value, COUNT(*) FROM indexed_files AS f,
      json_each(CASE WHEN f.tags IS NOT NULL AND json_valid(f.tags) AND json_type(f.tags) = 'array'
                THEN f.tags ELSE '[]' END) AS t
    GROUP BY quote(t.value);
INSERT INTO hash_tallies (file_hash, n, sized, size_kb)
    SELECT file_hash, COUNT(*), COUNT(file_size_kb), TOTAL(COALESCE(file_size_kb, 0) + 0) FROM indexed_files
    WHERE file_hash IS NOT NULL AND file_hash != '' GROUP BY file_hash;
)sql";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The tally statements for row `row` ("new" or "old").
std::string tally_statements(std::string_view templ, std::string_view row) {
  std::string text = replace_all(std::string(templ), "TAGS",
                                 replace_all(std::string(kTagsOf), "R.", std::string(row) + "."));
  return replace_all(std::move(text), "R.", std::string(row) + ".");
}

std::string tallies_schema() {
  std::string sql(kTalliesTables);
  sql += "CREATE TRIGGER IF NOT EXISTS index_tallies_insert AFTER INSERT ON indexed_files BEGIN";
  sql += tally_statements(kTallyAdd, "new");
  sql += "END;\n";
  sql +=
      "CREATE TRIGGER IF NOT EXISTS index_tallies_update AFTER UPDATE ON indexed_files\n"
      "WHEN old.document_type IS NOT new.document_type OR old.extension IS NOT new.extension\n"
      "  OR old.status_hint IS NOT new.status_hint OR old.file_size_kb IS NOT new.file_size_kb\n"
      "  OR old.tags IS NOT new.tags OR old.file_hash IS NOT new.file_hash\nBEGIN";
  sql += tally_statements(kTallyRemove, "old");
  sql += tally_statements(kTallyAdd, "new");
  sql += "END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS index_tallies_delete AFTER DELETE ON indexed_files BEGIN";
  sql += tally_statements(kTallyRemove, "old");
  sql += "END;\n";
  return sql;
}

// One table added after the first release: its name, its schema (table,
// indexes, triggers) and the statement that fills it from existing rows
// (none when there is nothing to fill it from).
struct DerivedTable {
  std::string_view name;
  std::string schema;
  std::string_view fill;
};

const std::vector<DerivedTable>& derived_tables() {
  static const std::vector<DerivedTable> tables = {
      {"contact_fts", std::string(kContactIndexSchema), kContactIndexFill},
      {"index_tallies", tallies_schema(), kTalliesFill},
      // The files' texts are not in the index yet: the next scan stores each
      // unchanged file's text without tagging it again.
      {"content_fts", std::string(content_index::schema()), {}},
      {"waiting_model", std::string(model_waits::schema()), model_waits::fill()},
  };
  return tables;
}

constexpr std::string_view kListingColumns = LISTING_COLUMNS;

// Above this many candidate rows a contact search walks the rows by time
// instead of reading every candidate.
constexpr std::size_t kReadEveryCandidateUpTo = 2000;

constexpr std::string_view kRankedColumns =
    "f.file_path, f.file_name, f.extension, f.summary, f.document_type, f.tags, f.keywords, "
    "f.people_mentioned, f.date_hint, f.indexed_at, f.client_or_org, f.location_hint, f.status_hint, "
    "f.monetary_amounts, f.email_addresses, f.phone_numbers, f.language, f.parent_folder, f.file_size_kb, "
    "f.word_count, f.project_name";

constexpr std::string_view kWildcardCondition =
    "(file_name LIKE ?1 OR summary LIKE ?1 OR document_type LIKE ?1 OR tags LIKE ?1 OR keywords LIKE ?1)";

// SQLite's own temporary files (sorts, statement journals, transient indexes) stay in memory:
// they are unlinked only after they are opened, so a service killed in between would leave
// one behind in the temporary directory.
sqlite::OpenOptions index_options() {
  return sqlite::OpenOptions{
      .busy_timeout = std::chrono::seconds(5),
      .pragmas = {"foreign_keys = ON", "journal_mode = WAL", "synchronous = NORMAL", "temp_store = MEMORY"},
      .on_open = content_index::add_functions};
}

// Stored text of a path: native bytes on POSIX (file names need not be UTF-8).
std::string path_text(const fs::path& path) {
#ifdef _WIN32
  const auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
  return path.native();
#endif
}

fs::path path_from_text(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return fs::path(text);
#endif
}

std::string folder_name(const fs::path& absolute) { return path_text(absolute.parent_path().filename()); }

// A clause fragment and its values; the fragment holds only constant SQL and
// placeholders.
struct Conditions {
  std::string sql;
  std::vector<std::string> values;
};

Conditions filter_conditions(const SearchFilters& filters) {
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

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// ensure_ascii JSON with ", " and ": " separators, the one list format every
// writer of the table shares.
void append_json_text(std::string& out, const json& value) {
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
std::string list_column_text(const json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "[]";
  return to_json_list_text(*it);
}

// client_or_org and location_hint keep a single text (or null) as given.
json mixed_column_value(const json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return nullptr;
  if (it->is_array()) return to_json_list_text(*it);
  return *it;
}

json value_or(const json& metadata, const char* key, json fallback) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? std::move(fallback) : *it;
}

std::vector<FileRecord> decoded(std::vector<sqlite::Row> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    records.push_back(std::move(row).json());
    decode_list_columns(records.back());
  }
  return records;
}

std::vector<FileRecord> undecoded(std::vector<sqlite::Row> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(std::move(row).json());
  return records;
}

std::string key_text(const json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A count mapping from rows of (value, count), in the rows' order.
json count_mapping(sqlite::Connection& conn, std::string_view sql) {
  json mapping = json::object();
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    auto key = key_text(stmt.column_value(0));
    if (!mapping.contains(key)) mapping[key] = stmt.column_int64(1);
  }
  return mapping;
}

bool valid_utf8(std::string_view text) {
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

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

// The trigram expression whose matches include every row where one of the
// four columns is LIKE "%text%": each run of three or more characters
// between LIKE wildcards must occur in the row. Empty when no run is long
// enough (or one is not UTF-8): then only reading every row will do.
std::string contact_index_expression(std::string_view text) {
  std::string expression;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find_first_of("%_", start), text.size());
    const std::string_view run = text.substr(start, end - start);
    if (code_points(run) >= 3) {
      if (!valid_utf8(run)) return {};
      if (!expression.empty()) expression += " AND ";
      expression += '"';
      for (const char c : run) expression += c == '"' ? std::string("\"\"") : std::string(1, c);
      expression += '"';
    }
    start = end + 1;
  }
  return expression;
}

namespace {

double size_of(const FileRecord& record) {
  const auto it = record.find("file_size_kb");
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

// ---------------------------------------------------------------- encodings

std::string to_index_path(const fs::path& path) {
  fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  fs::path result = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
#ifdef _WIN32
  result.make_preferred();
#endif
  return path_text(result);
}

std::string file_suffix(const fs::path& path) {
  const std::string name = path_text(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return ascii_lower(name.substr(dot));
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch());
  auto fraction = micros.count() % 1'000'000;
  auto seconds_since_epoch = micros.count() / 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds_since_epoch;
  }
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buffer[48];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buffer, n);
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    text += buffer;
  }
  return text;
}

std::string current_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::string to_json_list_text(const json& list) {
  std::string out;
  append_json_text(out, list);
  return out;
}

void decode_list_columns(FileRecord& record) {
  if (!record.is_object()) return;
  for (const auto column : LIST_COLUMNS) {
    const auto it = record.find(std::string(column));
    if (it == record.end()) continue;
    json& value = *it;
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      value = json::array();
      continue;
    }
    if (!value.is_string()) continue;  // a number stored by some writer is already a value
    json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded()) {
      value = std::move(parsed);
    } else if (column != "client_or_org" && column != "location_hint") {
      value = json::array();
    }
  }
}

namespace {

// Whether files_fts was made without the prefix indexes that one to three
// letters need (FTS5 options cannot be altered).
bool metadata_index_needs_prefixes(sqlite::Connection& conn) {
  const auto sql =
      conn.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'files_fts'");
  return sql && sql->find("prefix") == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- construction

FileDatabase::FileDatabase() : FileDatabase(load_config()) {}

FileDatabase::FileDatabase(const Config& config, ConnectionUse use) {
  const auto it = config.find("database_path");
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw std::invalid_argument("Configuration has no database_path");
  db_path_ = path_from_text(it->get<std::string>());

  const fs::path dir = db_path_.parent_path();
  // Owner-only when we make it; a directory the user made (a shared one with
  // its setgid bit, say) keeps the bits the user gave it.
  if (!dir.empty() && fs::create_directories(dir)) secure_dir(dir);
  if (use == ConnectionUse::per_thread) {
    // The kept connections leave their checkpoints to a thread of their own:
    // a write never waits for the log to be copied and flushed.
    auto checkpointer = std::make_shared<WalCheckpointer>(db_path_, index_options());
    checkpointer_ = checkpointer;
    thread_connections_ = std::make_shared<ThreadConnections>(
        db_path_, index_options(),
        [checkpointer](sqlite::Connection& connection) { checkpointer->attach(connection); });
  }
  create_schema();
  restrict_file_modes();
}

void FileDatabase::create_schema() const {
  {
    auto conn = _get_connection();
    conn.exec(kSchema);
  }
  add_derived_tables();
  upgrade_content_index();
}

void FileDatabase::upgrade_content_index() const {
  const auto needs = [](sqlite::Connection& conn) {
    return content_index::needs_upgrade(conn) || metadata_index_needs_prefixes(conn);
  };
  {
    auto conn = _get_connection();
    if (!needs(conn)) return;
  }
  // Another process may be doing the same: look again under the write lock.
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  if (content_index::needs_upgrade(conn)) {
    spdlog::info("Rebuilding the content index for quick short searches");
    content_index::upgrade(conn);
  }
  if (metadata_index_needs_prefixes(conn)) {
    spdlog::info("Rebuilding the metadata index for quick short searches");
    // External content: the words are read again from indexed_files. The
    // triggers name files_fts, so they go with it and come back with the schema.
    conn.exec(
        "DROP TRIGGER IF EXISTS files_fts_insert; DROP TRIGGER IF EXISTS files_fts_update;"
        "DROP TRIGGER IF EXISTS files_fts_delete; DROP TABLE files_fts;");
    conn.exec(kSchema);
    conn.exec("INSERT INTO files_fts(files_fts) VALUES ('rebuild')");
  }
}

void FileDatabase::add_derived_tables() const {
  const auto missing = [&](sqlite::Connection& conn) {
    std::vector<const DerivedTable*> absent;
    for (const auto& table : derived_tables())
      if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table.name))
        absent.push_back(&table);
    return absent;
  };
  {
    auto conn = _get_connection();
    if (missing(conn).empty()) return;
  }
  // Another process may be doing the same: look again under the write lock.
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  for (const DerivedTable* table : missing(conn)) {
    const bool has_rows = conn.query_one("SELECT 1 FROM indexed_files LIMIT 1").has_value();
    if (has_rows) spdlog::info("Adding {} to the index", table->name);
    conn.exec(table->schema);
    if (has_rows && !table->fill.empty()) conn.exec(table->fill);
  }
}

void FileDatabase::restrict_file_modes() const {
#ifndef _WIN32
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db_path_;
    file += suffix;
    std::error_code ec;
    if (fs::exists(file, ec)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
#endif
}

thread_local FileDatabase::SharedConnection* FileDatabase::shared_ = nullptr;

FileDatabase::SharedConnection::SharedConnection(const FileDatabase& db, sqlite::Interrupter* interrupter)
    : db_(&db), outer_(shared_) {
  // Inside a guard of the same store the outer one's connection serves.
  if (db.thread_connections_ || (shared_ && shared_->db_ == &db)) return;
  try {
    connection_ = std::make_unique<sqlite::Connection>(db.db_path_, index_options());
  } catch (const sqlite::Error&) {
    return;  // nothing shared: each call opens its own and reports the failure as before
  }
  shared_ = this;
  if (interrupter) {
    interrupter_ = interrupter;
    interrupter_->attach(*connection_);
  }
}

FileDatabase::SharedConnection::~SharedConnection() {
  if (interrupter_) interrupter_->detach();
  if (connection_) shared_ = outer_;
}

sqlite::ScopedConnection FileDatabase::_get_connection(sqlite::TransactionMode mode) const {
  if (shared_ && shared_->db_ == this && !shared_->connection_->in_transaction())
    return sqlite::ScopedConnection(sqlite::Connection::borrow(*shared_->connection_), mode);
  if (thread_connections_) {
    sqlite::Connection& kept = thread_connections_->for_this_thread();
    // A caller already inside one of our transactions on this thread (a
    // nested call) gets a connection of its own, as every call used to.
    if (!kept.in_transaction()) return sqlite::ScopedConnection(sqlite::Connection::borrow(kept), mode);
  }
  return sqlite::ScopedConnection(db_path_, index_options(), mode);
}

// ---------------------------------------------------------------- hashing

std::string FileDatabase::_compute_file_hash(const fs::path& file_path) {
  Md5Digest md5;
  if (!md5.ok()) {
    std::cout << "Error hashing file " << path_text(file_path) << ": MD5 is not available" << std::endl;
    return {};
  }
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(_wfopen(file_path.c_str(), L"rb"), &std::fclose);
#else
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(file_path.c_str(), "rb"), &std::fclose);
#endif
  if (!file) {
    std::cout << "Error hashing file " << path_text(file_path) << ": " << std::strerror(errno) << std::endl;
    return {};
  }
  // Large reads go straight from the kernel into this buffer, bypassing the
  // stream's own; one per thread, as the scan hashes every file it meets.
  thread_local std::vector<unsigned char> chunk(std::size_t{1} << 17);
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (n > 0) md5.update(chunk.data(), n);
    if (n < chunk.size()) {
      if (std::ferror(file.get())) {
        std::cout << "Error hashing file " << path_text(file_path) << ": " << std::strerror(errno)
                  << std::endl;
        return {};
      }
      break;
    }
  }
  return md5.hex();
}

// ---------------------------------------------------------------- writes

void FileDatabase::upsert_file(const fs::path& file_path, const json& metadata_in,
                               std::optional<std::string> file_hash) const {
  const std::string path = to_index_path(file_path);
  const std::string hash = file_hash ? *file_hash : _compute_file_hash(path_from_text(path));
  if (hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);
  // Immediate: the lookup and the write happen under one write lock, so a
  // concurrent writer of the same path cannot slip in between.
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  upsert_row(conn, path, metadata_in, hash);
}

std::int64_t FileDatabase::upsert_row(sqlite::Connection& conn, const std::string& path,
                                      const json& metadata_in, const std::string& hash) {
  const fs::path absolute = path_from_text(path);
  const std::string name = path_text(absolute.filename());
  const std::string extension = file_suffix(absolute);

  static const json kNoMetadata = json::object();
  const json& metadata = metadata_in.is_object() ? metadata_in : kNoMetadata;
  json parent = value_or(metadata, "parent_folder", nullptr);
  if (parent.is_null() || (parent.is_string() && parent.get_ref<const std::string&>().empty()))
    parent = folder_name(absolute);

  // Values in column order, from summary to expiry_year with file_name first.
  const json summary = value_or(metadata, "summary", "");
  const json document_type = value_or(metadata, "document_type", "other");
  const std::string tags = list_column_text(metadata, "tags");
  const std::string keywords = list_column_text(metadata, "keywords");
  const std::string people = list_column_text(metadata, "people_mentioned");
  const json date_hint = value_or(metadata, "date_hint", nullptr);
  const std::string indexed_at = current_timestamp();
  const json client = mixed_column_value(metadata, "client_or_org");
  const json location = mixed_column_value(metadata, "location_hint");
  const json status = value_or(metadata, "status_hint", "unknown");
  const std::string amounts = list_column_text(metadata, "monetary_amounts");
  const std::string emails = list_column_text(metadata, "email_addresses");
  const std::string phones = list_column_text(metadata, "phone_numbers");
  const json language = value_or(metadata, "language", "unknown");
  const json size_kb = value_or(metadata, "file_size_kb", 0);
  const json words = value_or(metadata, "word_count", 0);
  const json project = value_or(metadata, "project_name", nullptr);
  const json expiry = value_or(metadata, "expiry_year", nullptr);

  // The statements are kept with a kept connection: compiling them with
  // their triggers costs more than running them.
  std::optional<std::int64_t> id;
  {
    auto find = conn.prepare_cached("SELECT id FROM indexed_files WHERE file_path = ?");
    find->bind(1, path);
    if (find->step()) id = find->column_int64(0);
  }
  if (id) {
    conn.prepare_cached(
            "UPDATE indexed_files SET file_name = ?, extension = ?, summary = ?, document_type = ?, tags = "
            "?, "
            "keywords = ?, people_mentioned = ?, date_hint = ?, indexed_at = ?, file_hash = ?, client_or_org "
            "= "
            "?, "
            "location_hint = ?, status_hint = ?, monetary_amounts = ?, email_addresses = ?, phone_numbers = "
            "?, "
            "language = ?, parent_folder = ?, file_size_kb = ?, word_count = ?, project_name = ?, "
            "expiry_year = "
            "? "
            "WHERE id = ?")
        ->bind_all(name, extension, summary, document_type, tags, keywords, people, date_hint, indexed_at,
                   hash, client, location, status, amounts, emails, phones, language, parent, size_kb, words,
                   project, expiry, *id)
        .run();
    return *id;
  }
  {
    conn.prepare_cached(
            "INSERT INTO indexed_files (file_path, file_name, extension, summary, document_type, tags, "
            "keywords, "
            "people_mentioned, date_hint, indexed_at, file_hash, client_or_org, location_hint, status_hint, "
            "monetary_amounts, email_addresses, phone_numbers, language, parent_folder, file_size_kb, "
            "word_count, "
            "project_name, expiry_year) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, "
            "?, ?)")
        ->bind_all(path, name, extension, summary, document_type, tags, keywords, people, date_hint,
                   indexed_at, hash, client, location, status, amounts, emails, phones, language, parent,
                   size_kb, words, project, expiry)
        .run();
  }
  return conn.last_insert_rowid();
}

bool FileDatabase::is_indexed(const fs::path& file_path) const {
  auto conn = _get_connection();
  auto find = conn.prepare_cached("SELECT 1 FROM indexed_files WHERE file_path = ? LIMIT 1");
  find->bind(1, to_index_path(file_path));
  return find->step();
}

bool FileDatabase::file_changed(const fs::path& file_path, std::optional<std::string> file_hash) const {
  const fs::path absolute = path_from_text(to_index_path(file_path));
  std::error_code ec;
  if (!fs::exists(absolute, ec)) return true;
  const std::string hash = file_hash ? *file_hash : _compute_file_hash(absolute);
  if (hash.empty()) return true;
  auto conn = _get_connection();
  auto find = conn.prepare_cached("SELECT file_hash FROM indexed_files WHERE file_path = ?");
  find->bind(1, path_text(absolute));
  if (!find->step() || find->column_is_null(0)) return true;
  return find->column_text(0) != hash;
}

bool FileDatabase::rename_file_path(const fs::path& old_path, const fs::path& new_path) const {
  const std::string from = to_index_path(old_path);
  const std::string to = to_index_path(new_path);
  if (is_indexed(to)) {
    spdlog::warn("Cannot rename: new path already exists in DB: {}", to);
    return false;
  }
  const fs::path target = path_from_text(to);
  auto conn = _get_connection();
  const auto changed = conn.execute(
      "UPDATE indexed_files SET file_path = ?, file_name = ?, parent_folder = ?, indexed_at = ? WHERE "
      "file_path = ?",
      to, path_text(target.filename()), folder_name(target), current_timestamp(), from);
  return changed > 0;
}

bool FileDatabase::delete_file(const fs::path& file_path) const {
  auto conn = _get_connection();
  return conn.execute("DELETE FROM indexed_files WHERE file_path = ?", to_index_path(file_path)) > 0;
}

std::int64_t FileDatabase::delete_missing_files() const {
  // The disk is checked before the write transaction begins so that other
  // writers are not held up for the length of the scan; ids are never
  // reused, so a row replaced meanwhile cannot be hit by mistake.
  std::vector<std::int64_t> missing;
  {
    auto conn = _get_connection();
    auto stmt = conn.prepare("SELECT id, file_path FROM indexed_files");
    while (stmt.step()) {
      std::error_code ec;
      if (!fs::exists(path_from_text(stmt.column_text(1)), ec)) missing.push_back(stmt.column_int64(0));
    }
  }
  if (missing.empty()) return 0;
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  auto stmt = conn.prepare("DELETE FROM indexed_files WHERE id = ?");
  std::int64_t deleted = 0;
  for (const auto id : missing) {
    deleted += stmt.bind(1, id).run();
  }
  conn.commit();
  return deleted;
}

std::set<std::string> FileDatabase::get_all_file_paths() const {
  auto conn = _get_connection();
  std::set<std::string> paths;
  auto stmt = conn.prepare("SELECT file_path FROM indexed_files");
  while (stmt.step()) paths.insert(stmt.column_text(0));
  return paths;
}

std::optional<FileRecord> FileDatabase::get_file_by_path(const fs::path& file_path) const {
  auto conn = _get_connection();
  auto row = conn.query_one("SELECT * FROM indexed_files WHERE file_path = ?", to_index_path(file_path));
  if (!row) return std::nullopt;
  FileRecord record = std::move(*row).json();
  decode_list_columns(record);
  return record;
}

std::int64_t FileDatabase::clear_all() const {
  std::int64_t count = 0;
  {
    auto conn = _get_connection(sqlite::TransactionMode::immediate);
    count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM indexed_files").value_or(0);
    conn.execute("DELETE FROM indexed_files");
    spdlog::info("Cleared {} records from database", count);
  }
  vacuum();
  return count;
}

void FileDatabase::vacuum() const {
  sqlite::Connection conn(db_path_);  // default options: the 5 s busy time-out, no pragmas
  conn.exec("VACUUM");
}

void FileDatabase::optimize_fts() const {
  auto conn = _get_connection();
  conn.execute("INSERT INTO files_fts(files_fts) VALUES ('optimize')");
}

// ---------------------------------------------------------------- the two indexing steps

std::int64_t FileDatabase::write_extracted(const fs::path& file_path, const json& attributes,
                                           const std::string& file_hash, std::string_view content,
                                           std::string_view model_text) const {
  const std::string path = to_index_path(file_path);
  if (file_hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);
  const std::string stored = content_index::clean_content(content, content.size());
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  auto id = conn.query_value<std::int64_t>("SELECT id FROM indexed_files WHERE file_path = ?", path);
  if (id) {
    // The earlier record stays until the model has described the new text.
    const fs::path absolute = path_from_text(path);
    json parent = value_or(attributes, "parent_folder", nullptr);
    if (parent.is_null() || (parent.is_string() && parent.get_ref<const std::string&>().empty()))
      parent = folder_name(absolute);
    conn.execute(
        "UPDATE indexed_files SET file_size_kb = ?, word_count = ?, parent_folder = ?, file_hash = ?, "
        "indexed_at = ? WHERE id = ?",
        value_or(attributes, "file_size_kb", 0), value_or(attributes, "word_count", 0), parent, file_hash,
        current_timestamp(), *id);
  } else {
    id = upsert_row(conn, path, attributes, file_hash);
  }
  content_index::store(conn, *id, stored);
  content_index::mark_waiting(conn, *id, model_text, current_timestamp());
  return *id;
}

void FileDatabase::write_unreadable(const fs::path& file_path, const json& record,
                                    const std::optional<std::string>& file_hash) const {
  const std::string path = to_index_path(file_path);
  const std::string hash = file_hash ? *file_hash : _compute_file_hash(path_from_text(path));
  if (hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  content_index::remove(conn, upsert_row(conn, path, record, hash));
}

bool FileDatabase::write_content_only(const fs::path& file_path, std::string_view content) const {
  const std::string stored = content_index::clean_content(content, content.size());
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  const auto id = conn.query_value<std::int64_t>("SELECT id FROM indexed_files WHERE file_path = ?",
                                                 to_index_path(file_path));
  if (!id) return false;
  content_index::store(conn, *id, stored);
  return true;
}

std::optional<IndexState> FileDatabase::get_index_state(const fs::path& file_path) const {
  // One statement: the scan asks this of every unchanged file at each start.
  static const std::string query =
      "SELECT f.id, " + content_index::has_content_condition("f.id") +
      " AS has_content, "
      "EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) AS waiting, "
      "COALESCE(substr(f.summary, 1, length(?2)) = ?2, 0) AS unreadable, f.file_hash FROM indexed_files f "
      "WHERE f.file_path = ?1";
  auto conn = _get_connection();
  const auto row =
      conn.prepare_cached(query)->bind_all(to_index_path(file_path), UNREADABLE_SUMMARY_PREFIX).first();
  if (!row) return std::nullopt;
  const auto& hash = (*row)["file_hash"];
  return IndexState{row->get<std::int64_t>("id"), row->get<std::int64_t>("has_content") != 0,
                    row->get<std::int64_t>("waiting") != 0, row->get<std::int64_t>("unreadable") != 0,
                    hash.is_string() ? std::optional<std::string>(hash.get<std::string>()) : std::nullopt};
}

std::vector<std::int64_t> FileDatabase::get_waiting_ids() const {
  auto conn = _get_connection();
  return content_index::waiting_ids(conn);
}

std::optional<PendingTagging> FileDatabase::get_pending_tagging(std::int64_t id) const {
  auto conn = _get_connection();
  auto row = conn.query_one(
      "SELECT f.file_path, p.model_text FROM pending_tagging p JOIN indexed_files f ON f.id = p.file_id "
      "WHERE p.file_id = ?",
      id);
  if (!row) return std::nullopt;
  return PendingTagging{id, row->get<std::string>("file_path"), row->get<std::string>("model_text")};
}

std::optional<json> FileDatabase::write_tagged(std::int64_t id, const json& metadata) const {
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  if (!content_index::is_waiting(conn, id)) return std::nullopt;
  auto row = conn.query_one(
      "SELECT file_path, file_hash, file_size_kb, word_count, parent_folder FROM indexed_files WHERE id = ?",
      id);
  if (!row) return std::nullopt;
  json record = metadata.is_object() ? metadata : json::object();
  for (const char* key : {"file_size_kb", "word_count", "parent_folder"}) record[key] = (*row)[key];
  upsert_row(conn, row->get<std::string>("file_path"), record, row->get<std::string>("file_hash"));
  content_index::clear_waiting(conn, id);
  return record;
}

void FileDatabase::drop_waiting(std::int64_t id) const {
  auto conn = _get_connection();
  content_index::clear_waiting(conn, id);
}

std::int64_t FileDatabase::count_waiting_for_model() const {
  auto conn = _get_connection();
  return content_index::waiting_count(conn);
}

void FileDatabase::set_waiting_for(std::int64_t id, std::string_view model) const {
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  model_waits::set(conn, id, model);
}

std::pair<std::int64_t, std::int64_t> FileDatabase::count_waiting_by_model() const {
  auto conn = _get_connection();
  const auto counts = model_waits::counts(conn);
  return {counts.text, counts.vision};
}

std::vector<FileRecord> FileDatabase::search_content(std::string_view expression, std::int64_t limit,
                                                     const std::set<std::string>& exclude_paths) const {
  const std::string clean_query = trimmed(expression);
  if (clean_query.empty() || limit == 0) return {};
  json excluded = json::array();
  for (const auto& path : exclude_paths) excluded.push_back(path);
  auto conn = _get_connection();
  std::vector<sqlite::Row> rows;
  try {
    const auto floor = content_index::candidate_floor(conn, "content_fts", clean_query);
    // One statement, so that the snippets are made only for the rows returned.
    rows = conn.query(
        "SELECT " + std::string(kRankedColumns) +
            ", c.rank AS search_rank, snippet(content_fts, 0, char(2), char(3), '\xE2\x80\xA6', ?1) AS "
            "snippet, "
            "EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) AS waiting_for_model "
            "FROM content_fts c JOIN indexed_files f ON f.id = c.rowid WHERE content_fts MATCH ?2 "
            "AND c.rowid >= ?5 AND c.rank MATCH ?6 AND f.file_path NOT IN (SELECT value FROM json_each(?3)) "
            "ORDER BY c.rank LIMIT ?4",
        SNIPPET_WORDS, clean_query, excluded.dump(-1, ' ', false, json::error_handler_t::replace), limit,
        floor.value_or(INT64_MIN), content_index::rank_function(floor, clean_query));
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    return {};
  }
  auto records = decoded(std::move(rows));
  for (auto& record : records) {
    if (record["waiting_for_model"] == 1)
      record["waiting_for_model"] = true;
    else
      record.erase("waiting_for_model");
  }
  return records;
}

std::unordered_map<std::string, ContentNote> FileDatabase::get_content_notes(
    std::string_view expression, const std::vector<std::string>& paths) const {
  std::unordered_map<std::string, ContentNote> notes;
  if (paths.empty()) return notes;
  json path_list = json::array();
  for (const auto& path : paths) path_list.push_back(path);
  auto conn = _get_connection();
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, std::string> path_of;
  auto stmt = conn.prepare(
      "SELECT f.id, f.file_path, EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) FROM "
      "indexed_files f "
      "WHERE f.file_path IN (SELECT value FROM json_each(?))");
  stmt.bind(1, path_list.dump(-1, ' ', false, json::error_handler_t::replace));
  while (stmt.step()) {
    const auto id = stmt.column_int64(0);
    ids.push_back(id);
    path_of.emplace(id, stmt.column_text(1));
    if (stmt.column_int64(2) != 0) notes[stmt.column_text(1)].waiting = true;
  }
  const std::string clean_query = trimmed(expression);
  if (!clean_query.empty())
    for (auto& [id, snippet] : content_index::snippets_for(conn, clean_query, ids))
      notes[path_of.at(id)].snippet = std::move(snippet);
  return notes;
}

std::vector<std::string> FileDatabase::get_content_passages(const fs::path& file_path,
                                                            std::string_view expression,
                                                            std::size_t max_passages) const {
  const std::string clean_query = trimmed(expression);
  if (clean_query.empty()) return {};
  auto conn = _get_connection();
  const auto id = conn.query_value<std::int64_t>("SELECT id FROM indexed_files WHERE file_path = ?",
                                                 to_index_path(file_path));
  if (!id) return {};
  return content_index::passages(conn, *id, clean_query, max_passages);
}

// ---------------------------------------------------------------- queries

std::vector<FileRecord> FileDatabase::search(std::string_view query, std::int64_t limit) const {
  const std::string clean_query = trimmed(query);
  if (clean_query.empty()) return {};
  auto conn = _get_connection();
  std::vector<sqlite::Row> rows;
  try {
    const auto floor = content_index::candidate_floor(conn, "files_fts", clean_query);
    rows = conn.query(std::string("SELECT ") + std::string(kRankedColumns) +
                          ", files_fts.rank AS search_rank FROM files_fts JOIN indexed_files f ON f.id = "
                          "files_fts.rowid WHERE files_fts MATCH ? AND files_fts.rowid >= ? AND files_fts.rank "
                          "MATCH ? ORDER BY files_fts.rank LIMIT ?",
                      clean_query, floor.value_or(INT64_MIN), content_index::rank_function(floor, clean_query), limit);
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    spdlog::warn("FTS5 query failed: {} - {}", clean_query, e.what());
    return {};
  }
  return decoded(std::move(rows));
}

namespace {

// Adds what the stored texts say to the filtered search's metadata matches.
void add_content_matches(sqlite::Connection& conn, const std::string& expression, const Conditions& where,
                         std::int64_t limit, const json& metadata_ids, std::vector<FileRecord>& records) {
  // Snippets and waiting states of the files the metadata found.
  std::vector<std::int64_t> ids;
  for (const auto& record : records) ids.push_back(record["id"].get<std::int64_t>());
  const auto snippets = content_index::snippets_for(conn, expression, ids);
  for (auto& record : records) {
    const auto id = record["id"].get<std::int64_t>();
    if (const auto it = snippets.find(id); it != snippets.end()) record["snippet"] = it->second;
    if (content_index::is_waiting(conn, id)) record["waiting_for_model"] = true;
  }

  // Then the files only their text matched, best content rank first; twice
  // the room left, for the filters.
  const std::int64_t room = limit < 0 ? limit : limit - static_cast<std::int64_t>(records.size());
  if (room == 0) return;
  std::unordered_map<std::int64_t, content_index::Match> match_of;
  json content_ids = json::array();
  std::set<std::int64_t> excluded;
  for (const auto& id : metadata_ids) excluded.insert(id.get<std::int64_t>());
  for (auto& match : content_index::search(
           conn, expression, room < 0 ? room : room * 2 + static_cast<std::int64_t>(excluded.size()))) {
    if (excluded.count(match.file_id)) continue;
    content_ids.push_back(match.file_id);
    match_of.emplace(match.file_id, std::move(match));
  }
  if (content_ids.empty()) return;
  auto stmt =
      conn.prepare("SELECT * FROM indexed_files WHERE id IN (SELECT value FROM json_each(?))" + where.sql);
  int index = 0;
  stmt.bind(++index, content_ids.dump());
  for (const auto& value : where.values) stmt.bind(++index, value);
  auto found = decoded(stmt.all());
  for (auto& record : found) {
    const auto& match = match_of.at(record["id"].get<std::int64_t>());
    record["search_rank"] = match.rank;
    record["snippet"] = match.snippet;
    if (content_index::is_waiting(conn, match.file_id)) record["waiting_for_model"] = true;
  }
  std::stable_sort(found.begin(), found.end(), [](const FileRecord& a, const FileRecord& b) {
    return a["search_rank"].get<double>() < b["search_rank"].get<double>();
  });
  for (auto& record : found) {
    if (room >= 0 && static_cast<std::int64_t>(records.size()) >= limit) break;
    records.push_back(std::move(record));
  }
}

}  // namespace

std::vector<FileRecord> FileDatabase::search_filtered(std::string_view query, const SearchFilters& filters,
                                                      std::int64_t limit) const {
  const std::string clean_query = trimmed(query);
  const Conditions where = filter_conditions(filters);
  auto conn = _get_connection();

  if (clean_query.empty()) {
    auto stmt =
        conn.prepare("SELECT * FROM indexed_files WHERE 1" + where.sql + " ORDER BY indexed_at DESC LIMIT ?");
    int index = 0;
    for (const auto& value : where.values) stmt.bind(++index, value);
    stmt.bind(++index, limit);
    auto records = decoded(stmt.all());
    for (auto& record : records) record["search_rank"] = 0;
    return records;
  }

  // Twice the limit leaves room for the rows the filters will drop.
  std::unordered_map<std::int64_t, double> rank_of;
  json candidate_ids = json::array();
  try {
    auto stmt =
        conn.prepare("SELECT rowid, rank FROM files_fts WHERE files_fts MATCH ? AND rowid >= ? AND rank MATCH ? "
                     "ORDER BY rank LIMIT ?");
    const auto floor = content_index::candidate_floor(conn, "files_fts", clean_query);
    stmt.bind_all(clean_query, floor.value_or(INT64_MIN), content_index::rank_function(floor, clean_query),
                  limit < 0 ? limit : limit * 2);
    while (stmt.step()) {
      const auto id = stmt.column_int64(0);
      rank_of.emplace(id, stmt.column_double(1));
      candidate_ids.push_back(id);
    }
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    return {};
  }
  if (candidate_ids.empty()) {
    std::vector<FileRecord> records;
    add_content_matches(conn, clean_query, where, limit, candidate_ids, records);
    return records;
  }

  // The candidate ids travel as one JSON parameter, so any limit fits.
  auto stmt = conn.prepare("SELECT * FROM indexed_files WHERE id IN (SELECT value FROM json_each(?))" +
                           where.sql + " ORDER BY indexed_at DESC LIMIT ?");
  int index = 0;
  stmt.bind(++index, candidate_ids.dump());
  for (const auto& value : where.values) stmt.bind(++index, value);
  stmt.bind(++index, limit);
  auto records = decoded(stmt.all());
  for (auto& record : records) record["search_rank"] = rank_of.at(record["id"].get<std::int64_t>());
  // Stable: equal ranks keep the newest-first order.
  std::stable_sort(records.begin(), records.end(), [](const FileRecord& a, const FileRecord& b) {
    return a["search_rank"].get<double>() < b["search_rank"].get<double>();
  });
  add_content_matches(conn, clean_query, where, limit, candidate_ids, records);
  return records;
}

std::vector<FileRecord> FileDatabase::search_wildcard_like(std::string_view pattern,
                                                           std::int64_t limit) const {
  auto conn = _get_connection();
  return _parse_like_rows(conn.query("SELECT " + std::string(kListingColumns) + " FROM indexed_files WHERE " +
                                         std::string(kWildcardCondition) +
                                         " ORDER BY indexed_at DESC LIMIT ?2",
                                     pattern, limit));
}

std::vector<FileRecord> FileDatabase::search_wildcard_like_filtered(std::string_view pattern,
                                                                    const SearchFilters& filters,
                                                                    std::int64_t limit) const {
  const Conditions where = filter_conditions(filters);
  auto conn = _get_connection();
  // ?1 is the pattern; the filter values follow it, the limit comes last.
  auto stmt = conn.prepare("SELECT " + std::string(kListingColumns) + " FROM indexed_files WHERE " +
                           std::string(kWildcardCondition) + where.sql + " ORDER BY indexed_at DESC LIMIT ?");
  int index = 0;
  stmt.bind(++index, pattern);
  for (const auto& value : where.values) stmt.bind(++index, value);
  stmt.bind(++index, limit);
  return _parse_like_rows(stmt.all());
}

std::vector<FileRecord> FileDatabase::search_like_fallback(std::string_view text, std::int64_t limit) const {
  const std::string clean = trimmed(text);
  if (clean.empty()) return {};
  auto conn = _get_connection();
  return _parse_like_rows(conn.query("SELECT " + std::string(kListingColumns) +
                                         " FROM indexed_files WHERE file_name LIKE ?1 OR summary LIKE ?1 OR "
                                         "document_type LIKE ?1 ORDER BY indexed_at DESC LIMIT ?2",
                                     "%" + clean + "%", limit));
}

std::vector<FileRecord> FileDatabase::search_contact_fields(std::string_view text, std::int64_t limit) const {
  const std::string pattern = "%" + std::string(text) + "%";
  const std::string select = "SELECT " + std::string(kListingColumns) + " FROM indexed_files ";
  const std::string condition =
      "(email_addresses LIKE ?1 OR phone_numbers LIKE ?1 OR monetary_amounts LIKE ?1 OR people_mentioned "
      "LIKE "
      "?1)";
  const std::string expression = contact_index_expression(text);
  auto conn = _get_connection();
  if (expression.empty()) {
    // Under three characters the trigram index cannot help, and one or two
    // letters are in nearly every address: only the newest RANKED_CANDIDATES
    // rows are read.
    return undecoded(conn.query(select + "WHERE id IN (SELECT id FROM indexed_files INDEXED BY idx_indexed_at "
                                         "ORDER BY indexed_at DESC, id DESC LIMIT ?3) AND " +
                                    condition + " ORDER BY indexed_at DESC, id DESC LIMIT ?2",
                                pattern, limit, RANKED_CANDIDATES));
  }
  // The index only narrows the rows down (it folds case beyond ASCII and
  // ignores which column held what); LIKE still decides on each candidate.
  json candidates = json::array();
  {
    auto stmt = conn.prepare("SELECT rowid FROM contact_fts WHERE contact_fts MATCH ?");
    stmt.bind(1, expression);
    while (stmt.step()) candidates.push_back(stmt.column_int64(0));
  }
  if (candidates.empty()) return {};
  // Few candidates: read them and sort. Many: walk the rows newest first and
  // stop at the limit, which is soon when so many rows qualify. Equal time
  // stamps come newest row first either way, as the walk gives them.
  const bool many = candidates.size() > kReadEveryCandidateUpTo;
  return undecoded(conn.query(select + (many ? "INDEXED BY idx_indexed_at " : "") +
                                  "WHERE id IN (SELECT value FROM json_each(?3)) AND " + condition +
                                  " ORDER BY indexed_at DESC, id DESC LIMIT ?2",
                              pattern, limit, candidates.dump()));
}

std::vector<FileRecord> FileDatabase::_parse_like_rows(std::vector<sqlite::Row> rows) {
  return decoded(std::move(rows));
}

std::vector<std::string> FileDatabase::get_languages() const {
  auto conn = _get_connection();
  std::vector<std::string> languages;
  auto stmt = conn.prepare(
      "SELECT DISTINCT language FROM indexed_files WHERE language IS NOT NULL AND language != '' "
      "ORDER BY language");
  while (stmt.step()) languages.push_back(stmt.column_text(0));
  return languages;
}

std::vector<FileRecord> FileDatabase::get_recent_files(int days, std::int64_t limit) const {
  // Calendar arithmetic on the local wall-clock time, so the cut-off keeps the
  // time of day across a daylight-saving change.
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::string now_text = format_timestamp(now);
  const year_month_day today{year{std::stoi(now_text.substr(0, 4))},
                             month{static_cast<unsigned>(std::stoi(now_text.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(now_text.substr(8, 2)))}};
  const year_month_day cut_day{sys_days(today) - std::chrono::days(days)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(cut_day.year()),
                static_cast<unsigned>(cut_day.month()), static_cast<unsigned>(cut_day.day()));
  const std::string cutoff = date + now_text.substr(10);

  auto conn = _get_connection();
  return undecoded(conn.query(
      "SELECT file_path, file_name, extension, summary, document_type, date_hint, indexed_at, parent_folder, "
      "status_hint, project_name FROM indexed_files WHERE indexed_at >= ? ORDER BY indexed_at DESC LIMIT ?",
      cutoff, limit));
}

std::vector<std::vector<FileRecord>> FileDatabase::find_duplicates(std::int64_t limit_groups) const {
  auto conn = _get_connection();
  // Which groups: the largest total size; the final order is decided below.
  json hashes = json::array();
  {
    // The summed size is null, as SUM gives it, when no member has a size.
    auto stmt = conn.prepare(
        "SELECT file_hash FROM hash_tallies WHERE n >= 2 "
        "ORDER BY CASE WHEN sized > 0 THEN size_kb END DESC, n DESC, file_hash LIMIT ?");
    stmt.bind(1, limit_groups);
    while (stmt.step()) hashes.push_back(stmt.column_text(0));
  }
  if (hashes.empty()) return {};

  auto rows = conn.query(
      "SELECT * FROM indexed_files WHERE file_hash IN (SELECT value FROM json_each(?)) "
      "ORDER BY file_hash, file_path",
      hashes.dump(-1, ' ', false, json::error_handler_t::replace));
  std::vector<std::vector<FileRecord>> groups;
  std::string current;
  for (auto& row : rows) {
    FileRecord record = std::move(row).json();
    const std::string hash = record["file_hash"].get<std::string>();
    if (groups.empty() || hash != current) {
      groups.emplace_back();
      current = hash;
    }
    groups.back().push_back(std::move(record));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return size_of(a.front()) > size_of(b.front()); });
  return groups;
}

json FileDatabase::get_all_stats() const {
  // Everything but the newest time stamp comes from the running tallies.
  auto conn = _get_connection();
  json stats = json::object();
  stats["total_files"] =
      conn.query_value<std::int64_t>("SELECT n FROM index_tallies WHERE kind = 'files' AND value = ''")
          .value_or(0);
  stats["by_document_type"] =
      count_mapping(conn,
                    "SELECT value, n FROM index_tallies WHERE kind = 'document_type' AND value != '' "
                    "ORDER BY n DESC, value");
  stats["by_extension"] = count_mapping(
      conn, "SELECT value, n FROM index_tallies WHERE kind = 'extension' ORDER BY n DESC, value LIMIT 10");
  stats["by_status"] = count_mapping(
      conn, "SELECT value, n FROM index_tallies WHERE kind = 'status_hint' ORDER BY n DESC, value");
  const auto last = conn.query_one("SELECT MAX(indexed_at) AS last FROM indexed_files");
  stats["last_indexed"] = last ? (*last)["last"] : json(nullptr);

  stats["unique_tags_count"] = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM tag_tallies").value_or(0);
  json sample = json::array();
  {
    auto stmt = conn.prepare("SELECT tag FROM tag_tallies LIMIT 20");
    while (stmt.step()) sample.push_back(stmt.column_value(0));
  }
  stats["unique_tags_sample"] = std::move(sample);

  const auto total_kb =
      conn.query_value<double>("SELECT n FROM index_tallies WHERE kind = 'size_kb' AND value = ''");
  if (total_kb && *total_kb != 0) {
    stats["total_size_mb"] = std::round(*total_kb / 1024.0 * 100.0) / 100.0;
  } else {
    stats["total_size_mb"] = 0;
  }
  stats["waiting_for_model"] = content_index::waiting_count(conn);
  return stats;
}

std::vector<FileRecord> FileDatabase::search_by_type(std::string_view document_type,
                                                     std::int64_t limit) const {
  auto conn = _get_connection();
  return undecoded(
      conn.query("SELECT file_path, file_name, extension, summary, document_type, date_hint, indexed_at FROM "
                 "indexed_files "
                 "WHERE document_type = ? ORDER BY indexed_at DESC LIMIT ?",
                 document_type, limit));
}

}  // namespace kavrel
