/*
 * Writes, renames, deletes and looks up the rows of indexed_files, and takes a file through
 * indexing in two steps. write_extracted stores the text and marks the file as waiting;
 * write_tagged later merges the model's metadata into the row and clears the mark. Paths from
 * callers go through to_index_path first, so that lookups and writes agree on the key. Full rows
 * are written by upsert_row, which opens no transaction itself and relies on its callers holding
 * an immediate one. Triggers on the table carry row changes into the metadata search, the contact
 * search and the tallies.
 */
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

// ---------------------------------------------------------------- writes

void FileDatabase::upsert_file(const platform::Utf8Path& file_path, const json& metadata_in,
                               std::optional<std::string> file_hash) const {
  const std::string path = to_index_path(file_path);
  // A hash passed in is used as it is; otherwise the file is read here, before the write lock is
  // taken, so hashing a large file does not hold up other writers. An empty hash means failure and
  // nothing is written.
  const std::string hash = file_hash ? *file_hash : _compute_file_hash(path_from_text(path));
  if (hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);
  // Immediate: the lookup and the write happen under one write lock, so a
  // concurrent writer of the same path cannot slip in between.
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  upsert_row(conn, path, metadata_in, hash);
}

// Inserts or updates the row for a path and returns its id in both cases. Apart from id and
// file_path, an update overwrites every column, so metadata that lacks a key resets that column to
// its default instead of keeping the old value. Callers that want to keep earlier metadata must
// not come through here; write_extracted has its own narrower UPDATE for that reason.
std::int64_t FileDatabase::upsert_row(sqlite::Connection& conn, const std::string& path,
                                      const json& metadata_in, const std::string& hash) {
  const fs::path absolute = path_from_text(path);
  const std::string name = path_text(absolute.filename());
  const std::string extension = file_suffix(absolute);

  static const json kNoMetadata = json::object();
  // Anything but a JSON object is treated as empty metadata, which yields a row of defaults
  // instead of an error.
  const json& metadata = metadata_in.is_object() ? metadata_in : kNoMetadata;
  json parent = value_or(metadata, "parent_folder", nullptr);
  // A null or empty folder is replaced by the one derived from the path.
  if (parent.is_null() || (parent.is_string() && parent.get_ref<const std::string&>().empty()))
    parent = folder_name(absolute);

  // Values in column order, from summary to expiry_year with file_name first.
  const json summary = value_or(metadata, "summary", "");
  const json document_type = value_or(metadata, "document_type", "other");
  // The tally triggers count tags only when this text is a valid JSON array; any other text counts
  // as no tags.
  const std::string tags = list_column_text(metadata, "tags");
  const std::string keywords = list_column_text(metadata, "keywords");
  const std::string people = list_column_text(metadata, "people_mentioned");
  const json date_hint = value_or(metadata, "date_hint", nullptr);
  // Taken anew on updates too, so indexed_at tells when the row was last written, not when it was
  // first added.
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
    // No row leaves id empty, which selects the INSERT below.
    auto find = conn.prepare_cached("SELECT id FROM indexed_files WHERE file_path = ?");
    find->bind(1, path);
    if (find->step()) id = find->column_int64(0);
  }
  if (id) {
    // An UPDATE keeps the id, under which the stored text and the waiting mark are filed; REPLACE
    // would delete the row and give it a new one. Values are bound by position, so a new column
    // has to be added at the same place in the SQL and in bind_all, with the id last.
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
    // Here file_path comes first and there is no trailing id; otherwise the values follow the same
    // order as in the UPDATE.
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
  // The triggers insert rows of their own, but SQLite restores this value when a trigger ends, so
  // it is the id of the new indexed_files row.
  return conn.last_insert_rowid();
}

bool FileDatabase::is_indexed(const platform::Utf8Path& file_path) const {
  auto conn = _get_connection();
  auto find = conn.prepare_cached("SELECT 1 FROM indexed_files WHERE file_path = ? LIMIT 1");
  find->bind(1, to_index_path(file_path));
  return find->step();
}

// Answers true whenever the file cannot be shown to be unchanged: it is not found on disk, its
// hash cannot be computed, it has no row, or the row has no hash. Only an equal stored hash gives
// false. The disk work comes before the connection is taken.
bool FileDatabase::file_changed(const platform::Utf8Path& file_path, std::optional<std::string> file_hash) const {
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

// Changes only the database, not the disk. The row keeps its id and hash, so what is stored under
// the id stays attached and the file need not be indexed again. The result is false when the old
// path has no row or the new one is already taken, which includes renaming an indexed path to
// itself.
bool FileDatabase::rename_file_path(const platform::Utf8Path& old_path, const platform::Utf8Path& new_path) const {
  const std::string from = to_index_path(old_path);
  const std::string to = to_index_path(new_path);
  // file_path is UNIQUE, so updating to a path already taken would fail with a constraint error;
  // this turns the case into a warning and false.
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

// Returns false when the path was not indexed. The delete triggers take the row out of the
// metadata search, the contact search and the tallies.
bool FileDatabase::delete_file(const platform::Utf8Path& file_path) const {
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
  // With nothing to remove, the write lock is never asked for.
  if (missing.empty()) return 0;
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  auto stmt = conn.prepare("DELETE FROM indexed_files WHERE id = ?");
  std::int64_t deleted = 0;
  for (const auto id : missing) {
    // A row that someone else deleted after the scan adds 0, so the result can be smaller than the
    // number of missing files found.
    deleted += stmt.bind(1, id).run();
  }
  // The count is returned only once the deletions are committed.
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

// The list columns are decoded before the record is returned, unlike in the records of
// find_duplicates, which keep the stored text.
std::optional<FileRecord> FileDatabase::get_file_by_path(const platform::Utf8Path& file_path) const {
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
    // Counting and deleting share one write lock, so the count matches what is removed. The block
    // has to close before vacuum() runs, because SQLite refuses VACUUM while a transaction is open
    // and needs the other connections out of its way.
    auto conn = _get_connection(sqlite::TransactionMode::immediate);
    count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM indexed_files").value_or(0);
    conn.execute("DELETE FROM indexed_files");
    spdlog::info("Cleared {} records from database", count);
  }
  vacuum();
  return count;
}

// Deleting rows leaves free pages inside the database file; VACUUM rewrites the file without them.
// It fails inside a transaction, hence a connection of its own instead of one from
// _get_connection.
void FileDatabase::vacuum() const {
  sqlite::Connection conn(db_path_);  // default options: the 5 s busy time-out, no pragmas
  conn.exec("VACUUM");
}

// Merges the segments that many small writes leave in the full-text index, which makes later
// searches quicker. FTS5 takes such commands as an insert into the column named like the table.
// Only files_fts is treated, not the contact or content index.
void FileDatabase::optimize_fts() const {
  auto conn = _get_connection();
  conn.execute("INSERT INTO files_fts(files_fts) VALUES ('optimize')");
}

// ---------------------------------------------------------------- the two indexing steps

std::int64_t FileDatabase::write_extracted(const platform::Utf8Path& file_path, const json& attributes,
                                           const std::string& file_hash, std::string_view content,
                                           std::string_view model_text) const {
  const std::string path = to_index_path(file_path);
  // Unlike upsert_file, this never computes the hash itself: the caller must supply it.
  if (file_hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);
  // Cleaned before the transaction begins, so that a long text does not keep the write lock busy.
  const std::string stored = content_index::clean_content(content, content.size());
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  auto id = conn.query_value<std::int64_t>("SELECT id FROM indexed_files WHERE file_path = ?", path);
  if (id) {
    // The earlier record stays until the model has described the new text.
    const fs::path absolute = path_from_text(path);
    json parent = value_or(attributes, "parent_folder", nullptr);
    if (parent.is_null() || (parent.is_string() && parent.get_ref<const std::string&>().empty()))
      parent = folder_name(absolute);
    // The new hash is stored at once, so from here on file_changed reports the file as unchanged
    // even though the model has not seen it. The waiting mark set below is what records the work
    // still to do.
    conn.execute(
        "UPDATE indexed_files SET file_size_kb = ?, word_count = ?, parent_folder = ?, file_hash = ?, "
        "indexed_at = ? WHERE id = ?",
        value_or(attributes, "file_size_kb", 0), value_or(attributes, "word_count", 0), parent, file_hash,
        current_timestamp(), *id);
  } else {
    // A new file gets a full row straight away, with defaults such as type "other" where the
    // attributes say nothing, so it is listed before the model has run.
    id = upsert_row(conn, path, attributes, file_hash);
  }
  // Row, text and waiting mark are written in one transaction; split up, an interruption could
  // leave a new hash without the mark, and the file would pass as finished.
  content_index::store(conn, *id, stored);
  content_index::mark_waiting(conn, *id, model_text, current_timestamp());
  return *id;
}

// Replaces the whole row with the given record and drops any text stored for an earlier, readable
// state. get_index_state recognises such a file by the start of its summary, so the record has to
// carry UNREADABLE_SUMMARY_PREFIX there.
void FileDatabase::write_unreadable(const platform::Utf8Path& file_path, const json& record,
                                    const std::optional<std::string>& file_hash) const {
  const std::string path = to_index_path(file_path);
  const std::string hash = file_hash ? *file_hash : _compute_file_hash(path_from_text(path));
  if (hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  content_index::remove(conn, upsert_row(conn, path, record, hash));
}

// Adds the text to a file that is already indexed, without writing to its row or marking it for
// the model. This serves databases whose rows are older than the content index. A path without a
// row gives false and stores nothing.
bool FileDatabase::write_content_only(const platform::Utf8Path& file_path, std::string_view content) const {
  const std::string stored = content_index::clean_content(content, content.size());
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  const auto id = conn.query_value<std::int64_t>("SELECT id FROM indexed_files WHERE file_path = ?",
                                                 to_index_path(file_path));
  if (!id) return false;
  content_index::store(conn, *id, stored);
  return true;
}

std::optional<IndexState> FileDatabase::get_index_state(const platform::Utf8Path& file_path) const {
  // One statement: the scan asks this of every unchanged file at each start.
  static const std::string query =
      "SELECT f.id, " + content_index::has_content_condition("f.id") +
      " AS has_content, "
      "EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) AS waiting, "
      "COALESCE(substr(f.summary, 1, length(?2)) = ?2, 0) AS unreadable, f.file_hash FROM indexed_files f "
      "WHERE f.file_path = ?1";
  auto conn = _get_connection();
  // The numbers in the query fix the binding: ?1 is the path and ?2 the prefix, although ?2
  // appears first in the text. A null summary makes the comparison null, which COALESCE turns into
  // "not unreadable".
  const auto row =
      conn.prepare_cached(query)->bind_all(to_index_path(file_path), UNREADABLE_SUMMARY_PREFIX).first();
  if (!row) return std::nullopt;
  const auto& hash = (*row)["file_hash"];
  // The fields are filled by position, so their order must match IndexState: id, has content,
  // waiting, unreadable, hash.
  return IndexState{row->get<std::int64_t>("id"), row->get<std::int64_t>("has_content") != 0,
                    row->get<std::int64_t>("waiting") != 0, row->get<std::int64_t>("unreadable") != 0,
                    hash.is_string() ? std::optional<std::string>(hash.get<std::string>()) : std::nullopt};
}

std::vector<std::int64_t> FileDatabase::get_waiting_ids() const {
  auto conn = _get_connection();
  return content_index::waiting_ids(conn);
}

// The join means that a mark whose row has gone gives no result, just like an id that is not
// waiting.
std::optional<PendingTagging> FileDatabase::get_pending_tagging(std::int64_t id) const {
  auto conn = _get_connection();
  auto row = conn.query_one(
      "SELECT f.file_path, p.model_text FROM pending_tagging p JOIN indexed_files f ON f.id = p.file_id "
      "WHERE p.file_id = ?",
      id);
  if (!row) return std::nullopt;
  return PendingTagging{id, row->get<std::string>("file_path"), row->get<std::string>("model_text")};
}

// Second indexing step: returns the merged record that was written, or nothing when the file is no
// longer waiting or its row is gone.
std::optional<json> FileDatabase::write_tagged(std::int64_t id, const json& metadata) const {
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  // Checked under the write lock, so of two results for the same mark only the first is written;
  // the second finds the mark cleared.
  if (!content_index::is_waiting(conn, id)) return std::nullopt;
  auto row = conn.query_one(
      "SELECT file_path, file_hash, file_size_kb, word_count, parent_folder FROM indexed_files WHERE id = ?",
      id);
  if (!row) return std::nullopt;
  json record = metadata.is_object() ? metadata : json::object();
  // upsert_row would reset these columns to defaults if they were absent, so the values stored at
  // extraction are carried over. They also win over anything the model returned under the same
  // keys.
  for (const char* key : {"file_size_kb", "word_count", "parent_folder"}) record[key] = (*row)[key];
  // The path comes from the row itself, so this updates the same row under the same id, and the
  // stored hash is passed on without reading the file again.
  upsert_row(conn, row->get<std::string>("file_path"), record, row->get<std::string>("file_hash"));
  // In the same transaction as the update, so a failure leaves the file waiting instead of half
  // done.
  content_index::clear_waiting(conn, id);
  return record;
}

// Gives up on the model step without touching the row: the metadata stays as it was, and a later
// write_tagged for this id returns nothing.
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
  // Callers tell the two counts apart by position alone: text first, vision second.
  return {counts.text, counts.vision};
}

}  // namespace kavrel
