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

#include "store/database_internal.h"

namespace kavrel {

using namespace database_internal;

namespace {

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


// Whether files_fts was made without the prefix indexes that one to three
// letters need (FTS5 options cannot be altered).
bool metadata_index_needs_prefixes(sqlite::Connection& conn) {
  const auto sql =
      conn.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'files_fts'");
  return sql && sql->find("prefix") == std::string::npos;
}

}  // namespace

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

}  // namespace kavrel
