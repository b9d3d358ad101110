#pragma once
// The index store: one SQLite file (table indexed_files, external-content FTS5
// table files_fts kept in step by triggers) shared by the service and the
// search window.
//
// Contract:
// - Every operation runs as one transaction. With ConnectionUse::per_call it
//   opens its own connection and closes it at the end (the search window's
//   short-lived connections); with ConnectionUse::per_thread (the service)
//   each thread keeps one connection open for the store's lifetime. Either
//   way one instance may be used from any thread, and several processes may
//   use the file at once (WAL, synchronous=NORMAL: a power cut may lose the
//   last commits, never what was committed before them).
// - Opening brings a database of an earlier version up to date: tables added
//   since (the trigram index over the contact columns, the running tallies
//   behind the statistics and duplicate groups) are created and filled.
// - Records (FileRecord) are JSON objects keyed by column name. The eight list
//   columns are stored as JSON list text and decoded by decode_list_columns();
//   queries may add computed keys (search_rank).
// - Errors: every SQLite failure rolls the operation back and reaches the
//   caller as sqlite::Error (busy after the 5 s wait, constraint, corruption,
//   "file is not a database"), except where an operation says otherwise
//   (search, search_filtered). upsert_file throws std::invalid_argument when no
//   hash can be had. Failing to change a file mode is ignored.
// - Every path, query, pattern, filter and metadata value is bound as a
//   parameter; none is ever part of the SQL text.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text_paths.h"
#include "store/config_loader.h"
#include "store/interrupter.h"
#include "store/sqlite.h"

namespace kavrel {

using FileRecord = nlohmann::ordered_json;

// The columns stored as JSON list text.
inline constexpr std::array<std::string_view, 8> LIST_COLUMNS = {
    "tags",          "keywords",         "people_mentioned", "client_or_org",
    "location_hint", "monetary_amounts", "email_addresses",  "phone_numbers"};

// The listing set: every column but file_hash and expiry_year, as SQL text.
inline constexpr std::string_view LISTING_COLUMNS =
    "id, file_path, file_name, extension, summary, document_type, tags, keywords, people_mentioned, "
    "date_hint, indexed_at, client_or_org, location_hint, status_hint, monetary_amounts, email_addresses, "
    "phone_numbers, language, parent_folder, file_size_kb, word_count, project_name";

// Values of SearchFilters::tagging.
inline constexpr std::string_view TAGGING_TAGGED = "tagged";
inline constexpr std::string_view TAGGING_WAITING = "waiting";

// Filters shared by the filtered queries; an empty member adds no condition,
// the given ones must all hold. Dates compare as text.
struct SearchFilters {
  std::string doc_type{};   // document_type equals it (case-sensitive)
  std::string date_from{};  // date_hint not null and >= it
  std::string date_to{};    // date_hint not null and <= it
  std::string status{};     // status_hint equals it
  std::string language{};   // language equals it
  std::string tagging{};    // TAGGING_TAGGED or TAGGING_WAITING (for the model)
};

// The summary of the record kept for a file that could not be read; the
// reason follows.
inline constexpr std::string_view UNREADABLE_SUMMARY_PREFIX = "Could not read this file: ";

// Where a file stands in the two indexing steps.
struct IndexState {
  std::int64_t id = 0;
  bool has_content = false;  // its text is in the content index
  bool waiting = false;      // the model has not tagged it yet
  bool unreadable = false;   // its record says it could not be read
  std::optional<std::string> file_hash;  // as recorded; absent when NULL
};

// What the tagging step needs of a file that waits for the model.
struct PendingTagging {
  std::int64_t id = 0;
  std::string file_path;
  std::string model_text;  // the text extraction kept for the model
};

// What a search result gets from the content index.
struct ContentNote {
  std::optional<std::string> snippet;  // when the file's text matched; matches marked (content_index.h)
  bool waiting = false;                // the file waits for the model
};

// ---- Encodings shared by every writer of indexed_files ----

// The stored form of a path: made absolute against the working directory,
// "." components and repeated or trailing separators removed, ".." and
// symbolic links kept (the disk is never consulted); a drive letter in upper case.
std::string to_index_path(const platform::Utf8Path& path);
// Lower-cased suffix of the last component, dot included; empty when the last
// dot is the component's first or last character or there is none.
std::string file_suffix(const platform::Utf8Path& path);
// Local wall-clock time as 2024-05-01T14:03:27.512034, without the fraction
// when the microseconds are zero.
std::string format_timestamp(std::chrono::system_clock::time_point when);
std::string current_timestamp();
// JSON text of a list, ", " between elements, ASCII only (\uXXXX escapes);
// bytes that are not UTF-8 become U+FFFD rather than failing.
std::string to_json_list_text(const nlohmann::ordered_json& list);
// Decodes the list columns present in `record` in place: null or empty text ->
// []; valid JSON -> its value; invalid JSON -> the raw text for client_or_org
// and location_hint, [] for the other six.
void decode_list_columns(FileRecord& record);
// The contact index expression for a LIKE "%text%" search; empty when the
// index cannot narrow it down (no run of three characters between wildcards).
std::string contact_index_expression(std::string_view text);

class ThreadConnections;
class WalCheckpointer;

enum class ConnectionUse { per_call, per_thread };

class FileDatabase {
 public:
  // Reads the configuration (load_config) and takes database_path from it.
  FileDatabase();
  // Takes database_path from an already loaded configuration.
  explicit FileDatabase(const Config& config, ConnectionUse use = ConnectionUse::per_call);

  const std::filesystem::path& db_path() const noexcept { return db_path_; }

  // A connection to the index (5 s busy time-out, foreign keys on, WAL,
  // synchronous=NORMAL) with one transaction: committed when the caller's
  // scope ends normally, rolled back when it ends by an exception. For
  // callers' own statements. Per thread, it is the thread's kept connection
  // unless that one is already inside a transaction.
  sqlite::ScopedConnection _get_connection(
      sqlite::TransactionMode mode = sqlite::TransactionMode::deferred) const;
  // Until the returned guard goes away, this thread's calls on this store
  // share one connection, opened now, instead of opening one per call (the
  // page cache read by the first serves the rest): for a series of reads that
  // belong together, such as the steps of one search. Each call still runs in
  // a transaction of its own. Per thread the store keeps its connections
  // anyway; the guard then holds nothing. Destroy it on the thread that made it.
  // With an `interrupter`, another thread can stop the shared connection's
  // statements while the guard lives. A guard made inside another of the same
  // store holds nothing: the outer one's connection serves both.
  class SharedConnection {
   public:
    ~SharedConnection();
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;

   private:
    friend class FileDatabase;
    SharedConnection(const FileDatabase& db, sqlite::Interrupter* interrupter);
    const FileDatabase* db_;
    std::unique_ptr<sqlite::Connection> connection_;  // null when nothing is shared
    SharedConnection* outer_;                          // the guard it replaces on this thread
    sqlite::Interrupter* interrupter_ = nullptr;       // attached to connection_ while it lives
  };
  [[nodiscard]] SharedConnection share_connection(sqlite::Interrupter* interrupter = nullptr) const {
    return SharedConnection(*this, interrupter);
  }

  // The thread that checkpoints the kept connections' log (per_thread only;
  // null otherwise).
  std::shared_ptr<const WalCheckpointer> _wal_checkpointer() const { return checkpointer_.lock(); }

  // MD5 of the file's bytes as 32 lower-case hex digits; empty text when the
  // file cannot be read (the reason is printed on standard output).
  static std::string _compute_file_hash(const platform::Utf8Path& file_path);

  // ---- Writes ----
  // Inserts or updates the row of `file_path` (an update keeps the row's id).
  // `metadata` is the tag metadata merged with the file attributes; a missing
  // key takes its default.
  void upsert_file(const platform::Utf8Path& file_path, const nlohmann::ordered_json& metadata,
                   std::optional<std::string> file_hash = std::nullopt) const;
  bool is_indexed(const platform::Utf8Path& file_path) const;
  // True when the file must be (re)indexed: gone from disk, unreadable, never
  // indexed, or its content hash differs from the stored one.
  bool file_changed(const platform::Utf8Path& file_path,
                    std::optional<std::string> file_hash = std::nullopt) const;
  bool rename_file_path(const platform::Utf8Path& old_path, const platform::Utf8Path& new_path) const;
  bool delete_file(const platform::Utf8Path& file_path) const;
  // Deletes the rows of files no longer on disk; returns how many.
  std::int64_t delete_missing_files() const;
  std::set<std::string> get_all_file_paths() const;
  // All 24 columns with decoded list columns, or nullopt.
  std::optional<FileRecord> get_file_by_path(const platform::Utf8Path& file_path) const;
  // Deletes every row, then compacts the file; returns the number deleted.
  std::int64_t clear_all() const;
  void vacuum() const;
  void optimize_fts() const;

  // ---- The two indexing steps (content_index.h has the tables) ----
  // Extraction's write, one transaction: a new file gets a row with the
  // record's defaults and the attributes; a known one keeps its record and
  // gets the attributes and hash. Either way the stored text is replaced and
  // the file waits for the model with `model_text`. Returns the row id.
  std::int64_t write_extracted(const platform::Utf8Path& file_path,
                               const nlohmann::ordered_json& attributes, const std::string& file_hash,
                               std::string_view content, std::string_view model_text) const;
  // The record of a file that could not be read, one transaction: written as
  // upsert_file writes it, and the file keeps no text and waits for nothing,
  // so an earlier text neither matches nor gets tagged over the record.
  void write_unreadable(const platform::Utf8Path& file_path, const nlohmann::ordered_json& record,
                        const std::optional<std::string>& file_hash) const;
  // Stores the text of a row that has none (rows indexed before texts were
  // kept), leaving its record and tagging alone. False when there is no row.
  bool write_content_only(const platform::Utf8Path& file_path, std::string_view content) const;
  std::optional<IndexState> get_index_state(const platform::Utf8Path& file_path) const;
  // Ids of the files waiting for the model, longest waiting first.
  std::vector<std::int64_t> get_waiting_ids() const;
  std::optional<PendingTagging> get_pending_tagging(std::int64_t id) const;
  // Tagging's write, one transaction: the record from `metadata` with the
  // stored attributes and hash laid over it, and the end of the wait. Returns
  // the metadata as written; nothing, with nothing written, when the row is
  // gone or no longer waits.
  std::optional<nlohmann::ordered_json> write_tagged(std::int64_t id,
                                                     const nlohmann::ordered_json& metadata) const;
  // Ends the wait without a record (tagging failed for good).
  void drop_waiting(std::int64_t id) const;
  std::int64_t count_waiting_for_model() const;
  // Remembers that a waiting file needs `model` ("text" or "vision"); nothing
  // happens when the file no longer waits.
  void set_waiting_for(std::int64_t id, std::string_view model) const;
  // How many files wait for each model.
  std::pair<std::int64_t, std::int64_t> count_waiting_by_model() const;  // text, vision

  // ---- Content search ----
  // Listing-set records of the files whose text matches an FTS5 expression,
  // best first, with search_rank (the content's rank), snippet, and
  // waiting_for_model when true; files in `exclude_paths` are left out.
  std::vector<FileRecord> search_content(std::string_view expression, std::int64_t limit,
                                         const std::set<std::string>& exclude_paths = {}) const;
  // Snippet and waiting state of each of `paths` (as stored) that has either.
  std::unordered_map<std::string, ContentNote> get_content_notes(std::string_view expression,
                                                                 const std::vector<std::string>& paths) const;
  // Passages of the file's text that match the expression, matches marked.
  std::vector<std::string> get_content_passages(const platform::Utf8Path& file_path,
                                                std::string_view expression,
                                                std::size_t max_passages = 5) const;

  // ---- Queries ----
  // FTS5 expression (passed to FTS5 unchanged), best match first. A query
  // FTS5 rejects (or a busy/locked database) gives an empty list and a
  // warning; corruption and other faults throw.
  std::vector<FileRecord> search(std::string_view query, std::int64_t limit = 20) const;
  // All columns plus search_rank. With an expression: the 2*limit best
  // matches are candidates, the newest `limit` of those passing the filters
  // are kept and sorted by rank. Without: the newest `limit` rows passing the
  // filters, search_rank 0.
  std::vector<FileRecord> search_filtered(std::string_view query = "", const SearchFilters& filters = {},
                                          std::int64_t limit = 20) const;
  // LIKE pattern (caller's own wildcards) over file_name, summary,
  // document_type, tags and keywords; newest first.
  std::vector<FileRecord> search_wildcard_like(std::string_view pattern, std::int64_t limit = 50) const;
  std::vector<FileRecord> search_wildcard_like_filtered(std::string_view pattern,
                                                        const SearchFilters& filters,
                                                        std::int64_t limit = 50) const;
  // Substring "%text%" over file_name, summary and document_type; newest first.
  std::vector<FileRecord> search_like_fallback(std::string_view text, std::int64_t limit = 20) const;
  // Rows whose email_addresses, phone_numbers, monetary_amounts or
  // people_mentioned text matches LIKE "%text%" (ASCII case ignored; "%" and
  // "_" in the text are wildcards); newest first; listing set, undecoded.
  // Text with a run of three or more characters between wildcards finds its
  // candidates through the trigram index; shorter text reads every row.
  std::vector<FileRecord> search_contact_fields(std::string_view text, std::int64_t limit = 50) const;
  // Listing-set rows as records with decoded list columns.
  static std::vector<FileRecord> _parse_like_rows(std::vector<sqlite::Row> rows);
  // Distinct non-empty languages in byte order.
  std::vector<std::string> get_languages() const;
  // Rows indexed in the last `days` days, newest first; short records.
  std::vector<FileRecord> get_recent_files(int days = 7, std::int64_t limit = 100) const;
  // Groups of rows sharing a content hash (undecoded full records): the
  // `limit_groups` groups with the largest total size, ordered by the size of
  // each group's first member, largest first.
  std::vector<std::vector<FileRecord>> find_duplicates(std::int64_t limit_groups = 50) const;
  // total_files, by_document_type, by_extension, by_status, last_indexed,
  // unique_tags_count, unique_tags_sample, total_size_mb.
  nlohmann::ordered_json get_all_stats() const;
  // Rows of one document type, newest first; short records.
  std::vector<FileRecord> search_by_type(std::string_view document_type, std::int64_t limit = 50) const;

 private:
  // Inserts or updates the row of `path` (stored form) in the caller's
  // transaction; returns its id.
  static std::int64_t upsert_row(sqlite::Connection& conn, const std::string& path,
                                 const nlohmann::ordered_json& metadata, const std::string& hash);
  void create_schema() const;
  void add_derived_tables() const;
  // Rebuilds content_fts once with the prefix index of this version.
  void upgrade_content_index() const;
  void restrict_file_modes() const;

  static thread_local SharedConnection* shared_;  // innermost guard of this thread

  std::filesystem::path db_path_;
  std::shared_ptr<ThreadConnections> thread_connections_;  // per_thread only
  // per_thread only; owned by the connections' open hook, which outlives them
  std::weak_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace kavrel
