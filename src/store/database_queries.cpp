/*
 * Answers the read queries over the file index: ranked full-text searches, LIKE searches, and
 * plain listings by language, age or type. The methods take a connection from _get_connection,
 * bind their inputs as SQL parameters and return rows as JSON records, with list columns either
 * decoded or left as stored text. Three full-text tables take part: files_fts for a file's
 * metadata, content_fts for its stored text and contact_fts for contact details; their rowid is
 * the id in indexed_files, which is how a match leads back to a file. search_filtered combines the
 * first two, placing metadata matches ahead of files that matched by text alone. Where results are
 * ranked, the lowest rank comes first.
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

// The trigram expression whose matches include every row where one of the
// four columns is LIKE "%text%": each run of three or more characters
// between LIKE wildcards must occur in the row. Empty when no run is long
// enough (or one is not UTF-8): then only reading every row will do.
std::string contact_index_expression(std::string_view text) {
  // Both % and _ split the text, as LIKE gives them a meaning in the same text. "ab%smith_jo" has
  // the runs "ab", "smith" and "jo"; only "smith" is long enough, so the result is the single
  // quoted term "smith". Two long runs are joined with AND, which says nothing about their order;
  // the LIKE condition checks that later.
  std::string expression;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find_first_of("%_", start), text.size());
    const std::string_view run = text.substr(start, end - start);
    // Length is counted in code points, not bytes, because a trigram is three characters: "éa" has
    // three bytes but cannot form one.
    if (code_points(run) >= 3) {
      // Gives up on the whole expression, including terms already gathered, so the caller takes
      // its route without the index.
      if (!valid_utf8(run)) return {};
      if (!expression.empty()) expression += " AND ";
      expression += '"';
      // Inside an FTS5 string a double quote is written twice, so a run a"bc becomes "a""bc" and
      // cannot end the string early.
      for (const char c : run) expression += c == '"' ? std::string("\"\"") : std::string(1, c);
      expression += '"';
    }
    // Steps over the wildcard. After the last run end equals text.size(), so start passes it and
    // the loop stops; an empty text goes round once with an empty run.
    start = end + 1;
  }
  return expression;
}

// Searches the stored texts and returns the best matches with a snippet, leaving out the paths in
// exclude_paths. A blank expression or a limit of 0 gives an empty list without opening a
// connection; a negative limit means no limit to SQLite.
std::vector<FileRecord> FileDatabase::search_content(std::string_view expression, std::int64_t limit,
                                                     const std::set<std::string>& exclude_paths) const {
  const std::string clean_query = trimmed(expression);
  if (clean_query.empty() || limit == 0) return {};
  // The paths travel as one JSON parameter, so the SQL stays the same for any number of them. An
  // empty set becomes [] and excludes nothing.
  json excluded = json::array();
  for (const auto& path : exclude_paths) excluded.push_back(path);
  auto conn = _get_connection();
  std::vector<sqlite::Row> rows;
  const std::string settled = content_index::settled_prefix(conn, clean_query);
  try {
    // When there is no floor, INT64_MIN is bound instead and lets every rowid pass, so one
    // statement serves both cases. The rank function is built from the same floor and the same
    // settled expression as the MATCH; keep the three in step.
    const auto floor = content_index::candidate_floor(conn, "content_fts", settled);
    // One statement, so that the snippets are made only for the rows returned.
    rows = conn.query(
        "SELECT " + std::string(kRankedColumns) +
            ", c.rank AS search_rank, kavrel_snippet(content_fts, ?1) AS "
            "snippet, "
            "EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) AS waiting_for_model "
            "FROM content_fts c JOIN indexed_files f ON f.id = c.rowid WHERE content_fts MATCH ?2 "
            "AND c.rowid >= ?5 AND c.rank MATCH ?6 AND f.file_path NOT IN (SELECT value FROM json_each(?3)) "
            "ORDER BY c.rank LIMIT ?4",
        SNIPPET_WORDS, settled, excluded.dump(-1, ' ', false, json::error_handler_t::replace), limit,
        floor.value_or(INT64_MIN), content_index::rank_function(floor, settled));
  } catch (const sqlite::Error& e) {
    // An operational error counts as "nothing found"; other database errors go on to the caller.
    if (!e.is_operational()) throw;
    return {};
  }
  auto records = decoded(std::move(rows));
  for (auto& record : records) {
    // The SQL yields 0 or 1 for each row. Callers see the key as a JSON true or not at all, the
    // same form search_filtered produces.
    if (record["waiting_for_model"] == 1)
      record["waiting_for_model"] = true;
    else
      record.erase("waiting_for_model");
  }
  return records;
}

// Collects, for known paths, whether the file still waits for tagging and the snippet that matches
// the expression. A path has an entry only if one of the two applies, so a missing key means
// neither, or that the path is not indexed. A blank expression still reports the waiting files.
std::unordered_map<std::string, ContentNote> FileDatabase::get_content_notes(
    std::string_view expression, const std::vector<std::string>& paths) const {
  std::unordered_map<std::string, ContentNote> notes;
  if (paths.empty()) return notes;
  json path_list = json::array();
  for (const auto& path : paths) path_list.push_back(path);
  auto conn = _get_connection();
  std::vector<std::int64_t> ids;
  // Snippets come back by file id while callers ask by path; this map leads back. The at() below
  // relies on it holding each id handed to snippets_for.
  std::unordered_map<std::int64_t, std::string> path_of;
  auto stmt = conn.prepare(
      "SELECT f.id, f.file_path, EXISTS (SELECT 1 FROM pending_tagging p WHERE p.file_id = f.id) FROM "
      "indexed_files f "
      "WHERE f.file_path IN (SELECT value FROM json_each(?))");
  // By default dump throws on text that is not UTF-8, which a POSIX file name may be; the replace
  // handler keeps it from throwing.
  stmt.bind(1, path_list.dump(-1, ' ', false, json::error_handler_t::replace));
  while (stmt.step()) {
    const auto id = stmt.column_int64(0);
    ids.push_back(id);
    path_of.emplace(id, stmt.column_text(1));
    if (stmt.column_int64(2) != 0) notes[stmt.column_text(1)].waiting = true;
  }
  const std::string clean_query = trimmed(expression);
  // A file that is already marked as waiting keeps its entry and gains the snippet; for others the
  // entry is created here.
  if (!clean_query.empty())
    for (auto& [id, snippet] : content_index::snippets_for(conn, clean_query, ids))
      notes[path_of.at(id)].snippet = std::move(snippet);
  return notes;
}

std::vector<std::string> FileDatabase::get_content_passages(const platform::Utf8Path& file_path,
                                                            std::string_view expression,
                                                            std::size_t max_passages) const {
  const std::string clean_query = trimmed(expression);
  if (clean_query.empty()) return {};
  auto conn = _get_connection();
  // The lookup is by exact text, so the path must first be brought into its index form by
  // to_index_path. A file that is not indexed yields an empty list, not an error.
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
    // A missing floor becomes INT64_MIN below, which excludes no row. The values are bound in the
    // order of the placeholders: query, floor, rank function, limit.
    const auto floor = content_index::candidate_floor(conn, "files_fts", clean_query);
    rows = conn.query(std::string("SELECT ") + std::string(kRankedColumns) +
                          ", files_fts.rank AS search_rank FROM files_fts JOIN indexed_files f ON f.id = "
                          "files_fts.rowid WHERE files_fts MATCH ? AND files_fts.rowid >= ? AND files_fts.rank "
                          "MATCH ? ORDER BY files_fts.rank LIMIT ?",
                      clean_query, floor.value_or(INT64_MIN), content_index::rank_function(floor, clean_query), limit);
  } catch (const sqlite::Error& e) {
    // An operational error is logged and ends as an empty result, so a query FTS5 cannot run does
    // not reach the caller as an exception.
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
  // These files were found by their metadata, so their text need not match; those without a match
  // get no snippet key.
  const auto snippets = content_index::snippets_for(conn, expression, ids);
  for (auto& record : records) {
    const auto id = record["id"].get<std::int64_t>();
    if (const auto it = snippets.find(id); it != snippets.end()) record["snippet"] = it->second;
    if (content_index::is_waiting(conn, id)) record["waiting_for_model"] = true;
  }

  // Then the files only their text matched, best content rank first; twice
  // the room left, for the filters.
  const std::int64_t room = limit < 0 ? limit : limit - static_cast<std::int64_t>(records.size());
  // The metadata matches already fill the limit. They have their snippets by now, so only the
  // search for further files is skipped.
  if (room == 0) return;
  std::unordered_map<std::int64_t, content_index::Match> match_of;
  json content_ids = json::array();
  std::set<std::int64_t> excluded;
  // This holds all metadata candidates, also those the filters dropped. Such a file would fail the
  // same filters again below, so skipping it loses nothing.
  for (const auto& id : metadata_ids) excluded.insert(id.get<std::int64_t>());
  // The excluded files may turn up among the matches, so their number is added to the request.
  // With a limit of 10, 7 records and 20 metadata candidates, room is 3 and 3 * 2 + 20 = 26
  // matches are asked for; even if all 20 are skipped, 6 are left for the filters. A negative room
  // is passed on unchanged, as no limit.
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
  // The values follow the id list in the order filter_conditions wrote their clauses. The tagging
  // clauses have no placeholder, so the values may be fewer than the clauses.
  for (const auto& value : where.values) stmt.bind(++index, value);
  auto found = decoded(stmt.all());
  for (auto& record : found) {
    const auto& match = match_of.at(record["id"].get<std::int64_t>());
    record["search_rank"] = match.rank;
    record["snippet"] = match.snippet;
    if (content_index::is_waiting(conn, match.file_id)) record["waiting_for_model"] = true;
  }
  // The SELECT by id does not return rows in match order, so the content rank is applied here.
  std::stable_sort(found.begin(), found.end(), [](const FileRecord& a, const FileRecord& b) {
    return a["search_rank"].get<double>() < b["search_rank"].get<double>();
  });
  for (auto& record : found) {
    // Up to twice the room may have passed the filters, so the cut is made here. The new files go
    // behind the metadata matches without a common sort, since the ranks come from two different
    // indexes.
    if (room >= 0 && static_cast<std::int64_t>(records.size()) >= limit) break;
    records.push_back(std::move(record));
  }
}

}  // namespace

// Runs in stages: files_fts proposes candidates, indexed_files applies the filters to them, and
// add_content_matches adds snippets and files found by their text. A blank query skips all that
// and lists the filtered files, newest first.
std::vector<FileRecord> FileDatabase::search_filtered(std::string_view query, const SearchFilters& filters,
                                                      std::int64_t limit) const {
  const std::string clean_query = trimmed(query);
  const Conditions where = filter_conditions(filters);
  auto conn = _get_connection();

  // "WHERE 1" is there because each filter clause starts with AND. No ranking takes place, so
  // search_rank is set to 0 to keep the field present for callers.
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
    // A limit of 10 fetches up to 20 candidates. A limit of 0 fetches none, and the later stage
    // then finds no room either, so the result is empty.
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
  // No metadata matched, but the stored texts still may; the empty record list leaves them the
  // whole limit.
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
  // at() cannot fail: the SELECT returns only ids from candidate_ids, and each of those was
  // entered in rank_of with its rank.
  for (auto& record : records) record["search_rank"] = rank_of.at(record["id"].get<std::int64_t>());
  // Stable: equal ranks keep the newest-first order.
  std::stable_sort(records.begin(), records.end(), [](const FileRecord& a, const FileRecord& b) {
    return a["search_rank"].get<double>() < b["search_rank"].get<double>();
  });
  add_content_matches(conn, clean_query, where, limit, candidate_ids, records);
  return records;
}

// The pattern goes to LIKE as given, so the caller supplies the % and _ wildcards; without them a
// column must match as a whole. The numbered ?1 lets one bound value serve all five columns.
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
  // In SQLite a plain ? takes the number after the highest used so far. The five uses of ?1
  // therefore count once: with a type and a status filter, the pattern is 1, the filters are 2 and
  // 3, and the limit is 4.
  int index = 0;
  stmt.bind(++index, pattern);
  for (const auto& value : where.values) stmt.bind(++index, value);
  stmt.bind(++index, limit);
  return _parse_like_rows(stmt.all());
}

// Finds the trimmed text anywhere in the name, summary or type. Wildcards within the text keep
// their meaning: "a_b" becomes "%a_b%" and also finds "axb".
std::vector<FileRecord> FileDatabase::search_like_fallback(std::string_view text, std::int64_t limit) const {
  const std::string clean = trimmed(text);
  if (clean.empty()) return {};
  auto conn = _get_connection();
  return _parse_like_rows(conn.query("SELECT " + std::string(kListingColumns) +
                                         " FROM indexed_files WHERE file_name LIKE ?1 OR summary LIKE ?1 OR "
                                         "document_type LIKE ?1 ORDER BY indexed_at DESC LIMIT ?2",
                                     "%" + clean + "%", limit));
}

// Finds text in the contact columns by one of three routes: the newest rows only, when the text
// gives no index expression; reading and sorting all candidates, when they are few; or walking the
// rows by time, when they are many. The text is not trimmed, so blanks at its ends must match too.
// List columns are returned as stored text.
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
    // The expression matches at least every row the LIKE condition would accept, so an empty
    // candidate list proves there is no result.
    auto stmt = conn.prepare("SELECT rowid FROM contact_fts WHERE contact_fts MATCH ?");
    stmt.bind(1, expression);
    while (stmt.step()) candidates.push_back(stmt.column_int64(0));
  }
  if (candidates.empty()) return {};
  // Few candidates: read them and sort. Many: walk the rows newest first and
  // stop at the limit, which is soon when so many rows qualify. Equal time
  // stamps come newest row first either way, as the walk gives them.
  const bool many = candidates.size() > kReadEveryCandidateUpTo;
  // 2000 candidates are still read and sorted; 2001 switch to the walk. INDEXED BY is a demand,
  // not a hint: SQLite refuses the statement if idx_indexed_at is missing, so a change to that
  // index must be carried over here and to the short-text query above.
  return undecoded(conn.query(select + (many ? "INDEXED BY idx_indexed_at " : "") +
                                  "WHERE id IN (SELECT value FROM json_each(?3)) AND " + condition +
                                  " ORDER BY indexed_at DESC, id DESC LIMIT ?2",
                              pattern, limit, candidates.dump()));
}

// The shared last step of the LIKE searches that return decoded list columns;
// search_contact_fields does not use it.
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

// Lists files indexed within the last given number of days, newest first. With 0 days the cut-off
// is the present moment.
std::vector<FileRecord> FileDatabase::get_recent_files(int days, std::int64_t limit) const {
  // Calendar arithmetic on the local wall-clock time, so the cut-off keeps the
  // time of day across a daylight-saving change.
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::string now_text = format_timestamp(now);
  // Relies on format_timestamp putting the year, month and day at offsets 0, 5 and 8, ten
  // characters in all; a change of that format breaks this parsing.
  const year_month_day today{year{std::stoi(now_text.substr(0, 4))},
                             month{static_cast<unsigned>(std::stoi(now_text.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(now_text.substr(8, 2)))}};
  // Going through sys_days carries over month and year ends: 2 March 2024 less 3 days is 28
  // February 2024.
  const year_month_day cut_day{sys_days(today) - std::chrono::days(days)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(cut_day.year()),
                static_cast<unsigned>(cut_day.month()), static_cast<unsigned>(cut_day.day()));
  // Only the date part is replaced. The cut-off keeps the zero-padded form of a full time stamp,
  // which the comparison with indexed_at needs, as text order then equals time order.
  const std::string cutoff = date + now_text.substr(10);

  auto conn = _get_connection();
  return undecoded(conn.query(
      "SELECT file_path, file_name, extension, summary, document_type, date_hint, indexed_at, parent_folder, "
      "status_hint, project_name FROM indexed_files WHERE indexed_at >= ? ORDER BY indexed_at DESC LIMIT ?",
      cutoff, limit));
}

// Compares the whole type, without wildcards, just as the doc_type filter does; a part of a type
// name finds nothing.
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
