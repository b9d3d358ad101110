#pragma once
// The content index: the whole extracted text of every indexed file, and the
// files that still wait for the model to tag them. Both live in tables of
// their own beside indexed_files, keyed by its id:
//
//   content_fts      FTS5 (unicode61, diacritics removed), rowid = file id,
//                    one column `body` holding the stored text
//   pending_tagging  file_id, the text the model is to be given, queued_at
//
// A trigger on indexed_files removes both with the row, so every path that
// deletes a row (delete, cleanup, reindex, the window's trash) takes the
// content and the waiting state with it; a rename keeps the id and so keeps
// both. schema() is one step of the index's upgrade chain (FileDatabase adds
// it to an index made before these tables existed).
//
// Contract: every function runs on a connection the caller owns, inside the
// caller's transaction; nothing here opens, commits or rolls back. SQLite
// errors reach the caller as sqlite::Error, except that search() and
// snippets_for() give nothing for an expression FTS5 rejects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/sqlite.h"

namespace kavrel {

// The marks put around matched words in snippets and passages. Stored text
// never holds them (clean_content blanks every C0 control but tab and line
// breaks), so a mark is always a mark.
inline constexpr char MATCH_START = '\x02';
inline constexpr char MATCH_END = '\x03';
// Words around the matches in one snippet.
inline constexpr int SNIPPET_WORDS = 12;
// A query that matches more files than this ranks only the newest of them
// (highest ids): ranking costs a lookup per matching file, and a word found
// in every file says little about which of them is best.
inline constexpr std::int64_t RANKED_CANDIDATES = 2000;
// The newest rows where candidate_floor looks for those candidates first.
inline constexpr std::int64_t PROBE_WINDOW = 5 * RANKED_CANDIDATES;
// content_fts keeps prefix indexes up to this many characters; a longer
// prefix is expanded word by word at each query.
inline constexpr std::size_t LONGEST_INDEXED_PREFIX = 3;

namespace content_index {

// The tables, index and trigger, as idempotent statements.
std::string_view schema();
// Whether content_fts was made without the prefix index that short
// prefixes need; FTS5 options cannot be altered, so upgrade() copies the
// texts into a table made with it. Both run inside the caller's write
// transaction, so a process killed midway leaves the old table as it was.
bool needs_upgrade(sqlite::Connection& conn);
void upgrade(sqlite::Connection& conn);

// The text as it is stored: valid UTF-8 (each byte of a broken sequence
// becomes U+FFFD), C0 controls other than tab, line feed and carriage return
// as blanks, at most max_chars code points.
std::string clean_content(std::string_view text, std::size_t max_chars);

// Replaces the stored text of a file (already cleaned by the caller).
void store(sqlite::Connection& conn, std::int64_t file_id, std::string_view content);
// Removes the stored text and the waiting state of a file that keeps its row.
void remove(sqlite::Connection& conn, std::int64_t file_id);
// The SQL condition "the file with id `id` (an SQL expression) has its text stored".
std::string has_content_condition(std::string_view id);

// ---- Waiting for the model ----
void mark_waiting(sqlite::Connection& conn, std::int64_t file_id, std::string_view model_text,
                  std::string_view queued_at);
void clear_waiting(sqlite::Connection& conn, std::int64_t file_id);
bool is_waiting(sqlite::Connection& conn, std::int64_t file_id);
// Ids of the waiting files, longest waiting first.
std::vector<std::int64_t> waiting_ids(sqlite::Connection& conn);
std::int64_t waiting_count(sqlite::Connection& conn);

// ---- Search ----
// Registers on the connection the ranking that bounded searches use
// (FLAT_RANK): Okapi BM25 without the inverse document frequency, which FTS5
// finds by reading each term's whole doclist. Past RANKED_CANDIDATES matches
// every term is common, so the weights it would give them differ little.
void add_functions(sqlite::Connection& conn);
inline constexpr const char* FLAT_RANK = "kavrel_flat_bm25()";
// The lowest id among the RANKED_CANDIDATES newest rows of `table` (an FTS5
// table that keeps its row sizes) matching the expression, when more rows
// than that match; ranking only the rows from there on bounds the cost of a
// very common word. For more than one word, when the newest PROBE_WINDOW ids
// hold too few matches to promise that many in all, there is no floor,
// whatever the older rows hold.
std::optional<std::int64_t> candidate_floor(sqlite::Connection& conn, std::string_view table,
                                            std::string_view expression);
// Whether the expression is one FTS5 string, optionally a prefix.
bool single_phrase(std::string_view expression);
// Whether it is one string of ASCII letters and digits or non-ASCII
// characters only (so one word to the tokenizer), optionally a prefix.
bool single_word(std::string_view expression);
// The ranking for "rank MATCH ?": FLAT_RANK above a floor or for a single
// phrase (whose order it keeps), FTS5's bm25() else.
std::string rank_function(const std::optional<std::int64_t>& floor, std::string_view expression);
// Whether a prefix in the expression is longer than the prefix indexes.
bool expands_long_prefix(std::string_view expression);
// The expression to search content_fts with: a single phrase whose last word
// is a prefix longer than the prefix indexes, and that no other word in the
// index begins with, loses its prefix mark. It matches the same rows, but
// FTS5 no longer copies and merges the word's whole doclist to expand it
// (a third of a common phrase's time). Any other expression is unchanged.
std::string settled_prefix(sqlite::Connection& conn, std::string_view expression);
struct Match {
  std::int64_t file_id = 0;
  double rank = 0;      // FTS5 rank: negative, lower is better
  std::string snippet;  // about SNIPPET_WORDS words, matches between MATCH_START and MATCH_END
};
// The best `limit` matches of an FTS5 expression over the stored texts (among
// the newest RANKED_CANDIDATES that match), with their snippets.
std::vector<Match> search(sqlite::Connection& conn, std::string_view expression, std::int64_t limit);
// The snippets of those of `file_ids` whose text matches the expression, made
// in one statement.
std::unordered_map<std::int64_t, std::string> snippets_for(sqlite::Connection& conn,
                                                           std::string_view expression,
                                                           const std::vector<std::int64_t>& file_ids);
// Up to max_passages passages of the file's text around its matches, in
// document order, each about `words` words on either side of a match, with
// the matched words marked. Empty when the text does not match.
std::vector<std::string> passages(sqlite::Connection& conn, std::int64_t file_id, std::string_view expression,
                                  std::size_t max_passages = 5, std::size_t words = 15);

// Splits marked text into runs: {text, matched} in order. For the callers that
// draw or print the marks their own way.
struct Run {
  std::string text;
  bool matched = false;
};
std::vector<Run> marked_runs(std::string_view marked);

}  // namespace content_index
}  // namespace kavrel
