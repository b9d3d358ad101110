#include "store/content_index.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <sqlite3.h>

#include "common/utf8.h"
#include "store/content_snippet.h"

namespace kavrel::content_index {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS content_fts USING fts5(
    body,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
CREATE TABLE IF NOT EXISTS pending_tagging (
    file_id INTEGER PRIMARY KEY,
    model_text TEXT NOT NULL,
    queued_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_tagging_by_time ON pending_tagging(queued_at);
-- A trigger rather than a foreign key: the readers of the index (alerts,
-- digest, older versions) do not all switch foreign keys on.
CREATE TRIGGER IF NOT EXISTS content_delete AFTER DELETE ON indexed_files BEGIN
    DELETE FROM content_fts WHERE rowid = old.id;
    DELETE FROM pending_tagging WHERE file_id = old.id;
END;
)sql";


// Length of the well-formed UTF-8 sequence at text[pos] (overlong forms,
// surrogates and values above U+10FFFF are not), or 0.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  return length;
}

// BM25 of the row for every phrase of the query, each weighted 1; lower is
// better, as FTS5's rank.
void flat_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int, sqlite3_value**) {
  constexpr double k1 = 1.2, b = 0.75;
  sqlite3_int64 rows = 0, total = 0;
  int length = 0, instances = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &total) != SQLITE_OK ||
      api->xColumnSize(fts, -1, &length) != SQLITE_OK || api->xInstCount(fts, &instances) != SQLITE_OK) {
    sqlite3_result_error(context, "kavrel_flat_bm25: cannot read the row", -1);
    return;
  }
  std::vector<int> hits(static_cast<std::size_t>(std::max(0, api->xPhraseCount(fts))), 0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) == SQLITE_OK && phrase >= 0 &&
        static_cast<std::size_t>(phrase) < hits.size())
      ++hits[static_cast<std::size_t>(phrase)];
  }
  const double average = rows > 0 ? static_cast<double>(total) / static_cast<double>(rows) : 1.0;
  const double norm = k1 * (1 - b + b * static_cast<double>(length) / std::max(average, 1.0));
  double score = 0;
  for (const int tf : hits) score += tf * (k1 + 1) / (tf + norm);
  sqlite3_result_double(context, -score);
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

// The last token of a query text, as content_fts's tokenizer makes it (folded
// case, no diacritics); empty when there is none or the tokenizer is missing.
std::string last_token(fts5_api* api, std::string_view text) {
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "unicode61", &user, &tokenizer) != SQLITE_OK) return {};
  // The table's own tokenizer options (kSchema).
  const char* options[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* instance = nullptr;
  if (tokenizer.xCreate(user, options, 2, &instance) != SQLITE_OK) return {};
  std::string last;
  tokenizer.xTokenize(instance, &last, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()),
                      [](void* context, int, const char* token, int length, int, int) {
                        static_cast<std::string*>(context)->assign(token, static_cast<std::size_t>(length));
                        return SQLITE_OK;
                      });
  tokenizer.xDelete(instance);
  return last;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view schema() { return kSchema; }

void add_functions(sqlite::Connection& conn) {
  fts5_api* api = fts5_of(conn.native_handle());
  if (!api || api->iVersion < 2) throw sqlite::Error(SQLITE_ERROR, "FTS5 is not available");
  if (api->xCreateFunction(api, "kavrel_flat_bm25", nullptr, &flat_bm25, nullptr) != SQLITE_OK)
    throw sqlite::Error(SQLITE_ERROR, "cannot register kavrel_flat_bm25");
  if (!content_snippet::add_function(api)) throw sqlite::Error(SQLITE_ERROR, "cannot register kavrel_snippet");
}

bool needs_upgrade(sqlite::Connection& conn) {
  const auto sql =
      conn.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'content_fts'");
  return sql && sql->find("prefix") == std::string::npos;
}

void upgrade(sqlite::Connection& conn) {
  // The trigger names content_fts: it goes while no table has that name and
  // comes back with the rest of the schema.
  conn.exec("DROP TRIGGER IF EXISTS content_delete");
  conn.exec("ALTER TABLE content_fts RENAME TO content_fts_old");
  conn.exec(kSchema);
  conn.exec("INSERT INTO content_fts(rowid, body) SELECT rowid, body FROM content_fts_old");
  conn.exec("DROP TABLE content_fts_old");
}

std::string clean_content(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size() && chars < max_chars) {
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) {
      append_utf8(out, U'\uFFFD');
      ++pos;
    } else if (length == 1) {
      const char c = text[pos];
      const bool control = static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
      out += (control || c == 0x7F) ? ' ' : c;
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
    ++chars;
  }
  return out;
}

void store(sqlite::Connection& conn, std::int64_t file_id, std::string_view content) {
  conn.execute("DELETE FROM content_fts WHERE rowid = ?", file_id);
  conn.execute("INSERT INTO content_fts(rowid, body) VALUES (?, ?)", file_id, content);
}

void remove(sqlite::Connection& conn, std::int64_t file_id) {
  conn.execute("DELETE FROM content_fts WHERE rowid = ?", file_id);
  clear_waiting(conn, file_id);
}

std::string has_content_condition(std::string_view id) {
  // The table's own per-row token count (a few bytes) says whether a row is
  // there; a lookup by rowid in content_fts itself reads the whole text.
  return "EXISTS (SELECT 1 FROM content_fts_docsize WHERE content_fts_docsize.id = " + std::string(id) + ")";
}

void mark_waiting(sqlite::Connection& conn, std::int64_t file_id, std::string_view model_text,
                  std::string_view queued_at) {
  conn.execute("INSERT OR REPLACE INTO pending_tagging(file_id, model_text, queued_at) VALUES (?, ?, ?)",
               file_id, model_text, queued_at);
}

void clear_waiting(sqlite::Connection& conn, std::int64_t file_id) {
  conn.execute("DELETE FROM pending_tagging WHERE file_id = ?", file_id);
}

bool is_waiting(sqlite::Connection& conn, std::int64_t file_id) {
  return conn.query_one("SELECT 1 FROM pending_tagging WHERE file_id = ?", file_id).has_value();
}

std::vector<std::int64_t> waiting_ids(sqlite::Connection& conn) {
  std::vector<std::int64_t> ids;
  auto stmt = conn.prepare("SELECT file_id FROM pending_tagging ORDER BY queued_at, file_id");
  while (stmt.step()) ids.push_back(stmt.column_int64(0));
  return ids;
}

std::int64_t waiting_count(sqlite::Connection& conn) {
  return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM pending_tagging").value_or(0);
}

std::optional<std::int64_t> candidate_floor(sqlite::Connection& conn, std::string_view table,
                                            std::string_view expression) {
  const std::string t(table);
  // FTS5 walks a doclist in rowid order, so the newest matches come first
  // and the walk stops at the last candidate: no ranking, and no more of the
  // doclist read than the candidates themselves.
  auto newest = conn.prepare("SELECT count(*), min(rowid) FROM (SELECT rowid FROM " + t + " WHERE " + t +
                             " MATCH ? AND rowid >= ? ORDER BY rowid DESC LIMIT ?)");
  const auto walk_from = [&](std::int64_t from) -> std::optional<std::int64_t> {
    newest.reset();
    newest.bind_all(expression, from, RANKED_CANDIDATES);
    if (!newest.step() || newest.column_int64(0) < RANKED_CANDIDATES) return std::nullopt;
    return newest.column_int64(1);
  };
  if (single_word(expression)) return walk_from(INT64_MIN);

  // Several words can be common alone and rare together, as a phrase of two
  // common words is: then the walk would read their doclists to the end for
  // nothing, and again to rank. So the newest PROBE_WINDOW ids are counted
  // first, forward (FTS5 matches phrases backward at twice the cost).
  std::int64_t lowest = 0, highest = 0;
  {
    // The table's own per-row token counts hold its ids in a plain b-tree.
    auto span = conn.prepare("SELECT (SELECT min(id) FROM " + t + "_docsize), (SELECT max(id) FROM " + t +
                             "_docsize)");
    if (!span.step() || span.column_is_null(0)) return std::nullopt;
    lowest = span.column_int64(0);
    highest = span.column_int64(1);
  }
  const std::int64_t window_start = std::max(lowest, highest - PROBE_WINDOW + 1);
  const auto in_window = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM (SELECT rowid FROM " + t + " WHERE " + t + " MATCH ? AND rowid >= ? LIMIT ?)",
      expression, window_start, RANKED_CANDIDATES);
  if (in_window.value_or(0) == RANKED_CANDIDATES) return walk_from(window_start);
  if (window_start == lowest) return std::nullopt;
  // Fewer: walk on only when the window's share of matches, over every id,
  // promises more candidates than are ranked.
  const double share = static_cast<double>(in_window.value_or(0)) / static_cast<double>(highest - window_start + 1);
  if (share * static_cast<double>(highest - lowest + 1) < static_cast<double>(RANKED_CANDIDATES)) return std::nullopt;
  return walk_from(INT64_MIN);
}

bool single_word(std::string_view expression) {
  if (!single_phrase(expression)) return false;
  const std::size_t close = expression.back() == '*' ? expression.size() - 2 : expression.size() - 1;
  for (std::size_t i = 1; i < close; ++i) {
    const unsigned char c = static_cast<unsigned char>(expression[i]);
    if (c < 0x80 && !std::isalnum(c)) return false;
  }
  return close > 1;
}

bool single_phrase(std::string_view expression) {
  if (expression.size() < 2 || expression.front() != '"') return false;
  std::size_t i = 1;
  while (i < expression.size()) {
    if (expression[i] == '"') {
      if (i + 1 < expression.size() && expression[i + 1] == '"') {
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  if (i >= expression.size()) return false;
  const std::string_view rest = expression.substr(i + 1);
  return rest.empty() || rest == "*";
}

std::string rank_function(const std::optional<std::int64_t>& floor, std::string_view expression) {
  // One phrase has one weight, the same in every row, so FTS5's bm25() ranks
  // as the flat one does, after a walk of the whole phrase to find it.
  return floor || single_phrase(expression) ? FLAT_RANK : "bm25()";
}

bool expands_long_prefix(std::string_view expression) {
  // A prefix phrase ends in `"*`; its last word is what FTS5 expands.
  for (std::size_t star = expression.find("\"*"); star != std::string_view::npos;
       star = expression.find("\"*", star + 1)) {
    std::size_t letters = 0;
    for (std::size_t i = star; i > 0; --i) {
      const unsigned char c = static_cast<unsigned char>(expression[i - 1]);
      if (c < 0x80 && !std::isalnum(c)) break;
      if ((c & 0xC0) != 0x80) ++letters;  // count code points, not bytes
    }
    if (letters > LONGEST_INDEXED_PREFIX) return true;
  }
  return false;
}

std::string settled_prefix(sqlite::Connection& conn, std::string_view expression) {
  const std::string unchanged(expression);
  if (!single_phrase(expression) || expression.back() != '*') return unchanged;
  std::string text;
  for (std::size_t i = 1; i + 2 < expression.size(); ++i) {
    text += expression[i];
    if (expression[i] == '"') ++i;  // "" stands for one quote
  }
  fts5_api* api = fts5_of(conn.native_handle());
  if (!api) return unchanged;
  const std::string word = last_token(api, text);
  const auto letters = std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; });
  if (letters <= static_cast<std::ptrdiff_t>(LONGEST_INDEXED_PREFIX)) return unchanged;
  try {
    // An instance-level vocabulary reads only the first instance of the
    // first term found; a row-level one would count the term's documents.
    conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.content_terms USING fts5vocab(main, content_fts, instance)");
    // The first term after the word itself that still begins with it.
    const auto next = conn.query_value<std::string>("SELECT term FROM temp.content_terms WHERE term >= ? LIMIT 1",
                                                    word + '\x01');
    if (next && next->compare(0, word.size(), word) == 0) return unchanged;
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    return unchanged;
  }
  return unchanged.substr(0, unchanged.size() - 1);
}

std::vector<Match> search(sqlite::Connection& conn, std::string_view query, std::int64_t limit) {
  std::vector<Match> matches;
  const std::string expression = settled_prefix(conn, query);
  try {
    const auto floor = candidate_floor(conn, "content_fts", expression);
    auto stmt = conn.prepare(
        "SELECT rowid, rank, kavrel_snippet(content_fts, ?) FROM content_fts "
        "WHERE content_fts MATCH ? AND rowid >= ? AND rank MATCH ? ORDER BY rank LIMIT ?");
    stmt.bind_all(SNIPPET_WORDS, expression, floor.value_or(INT64_MIN), rank_function(floor, expression), limit);
    while (stmt.step()) matches.push_back({stmt.column_int64(0), stmt.column_double(1), stmt.column_text(2)});
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    return {};
  }
  return matches;
}

std::unordered_map<std::int64_t, std::string> snippets_for(sqlite::Connection& conn,
                                                           std::string_view query,
                                                           const std::vector<std::int64_t>& file_ids) {
  std::unordered_map<std::int64_t, std::string> snippets;
  if (file_ids.empty()) return snippets;
  const std::string expression = settled_prefix(conn, query);
  const auto [low, high] = std::minmax_element(file_ids.begin(), file_ids.end());
  std::string ids = "[";
  for (const auto id : file_ids) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
  ids += "]";
  try {
    // One statement. A word or a short prefix is looked up row by row: FTS5
    // seeks each asked id in the doclists. A longer prefix FTS5 expands by
    // merging the doclists of every word it begins, for every lookup; then
    // the statement expands it once and walks the matching rows between the
    // lowest and highest id in rowid order ("+" keeps the IN list from FTS5,
    // which would look up each id), and makes snippets for the asked ids alone.
    auto stmt = conn.prepare(std::string("SELECT rowid, kavrel_snippet(content_fts, ?) "
                                         "FROM content_fts WHERE content_fts MATCH ? AND rowid >= ? AND rowid <= ? "
                                         "AND ") +
                             (expands_long_prefix(expression) ? "+" : "") +
                             "rowid IN (SELECT value FROM json_each(?))");
    stmt.bind_all(SNIPPET_WORDS, expression, *low, *high, ids);
    while (stmt.step()) snippets.emplace(stmt.column_int64(0), stmt.column_text(1));
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    return {};
  }
  return snippets;
}

std::vector<std::string> passages(sqlite::Connection& conn, std::int64_t file_id, std::string_view expression,
                                  std::size_t max_passages, std::size_t words) {
  std::optional<std::string> marked;
  try {
    marked = conn.query_value<std::string>(
        "SELECT highlight(content_fts, 0, char(2), char(3)) FROM content_fts WHERE content_fts MATCH ? AND "
        "rowid = ?",
        expression, file_id);
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
  }
  if (!marked) return {};

  // Words are runs of non-blanks; a phrase's marks may span several of them.
  struct Word {
    std::size_t begin, end;
    bool matched;
  };
  std::vector<Word> list;
  bool inside = false;
  for (std::size_t pos = 0; pos < marked->size();) {
    if (is_blank((*marked)[pos])) {
      ++pos;
      continue;
    }
    Word word{pos, pos, inside};
    while (pos < marked->size() && !is_blank((*marked)[pos])) {
      if ((*marked)[pos] == MATCH_START) inside = true, word.matched = true;
      if ((*marked)[pos] == MATCH_END) inside = false;
      ++pos;
    }
    word.end = pos;
    list.push_back(word);
  }

  // Windows around the matched words, merged where they touch.
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].matched) continue;
    const std::size_t first = i > words ? i - words : 0;
    const std::size_t last = std::min(list.size() - 1, i + words);
    if (!windows.empty() && first <= windows.back().second + 1) {
      windows.back().second = last;
    } else {
      if (windows.size() == max_passages) break;
      windows.emplace_back(first, last);
    }
  }

  std::vector<std::string> out;
  for (const auto& [first, last] : windows) {
    std::string text = first > 0 ? "\xE2\x80\xA6" : "";
    // A passage that starts inside a marked phrase needs its opening mark.
    if (list[first].matched && (*marked)[list[first].begin] != MATCH_START) text += MATCH_START;
    for (std::size_t i = first; i <= last; ++i) {
      if (i > first) text += ' ';
      text.append(*marked, list[i].begin, list[i].end - list[i].begin);
    }
    const auto opened = std::count(text.begin(), text.end(), MATCH_START);
    const auto closed = std::count(text.begin(), text.end(), MATCH_END);
    if (opened > closed) text += MATCH_END;
    if (last + 1 < list.size()) text += "\xE2\x80\xA6";
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<Run> marked_runs(std::string_view marked) {
  std::vector<Run> runs;
  bool matched = false;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) runs.push_back({std::move(current), matched});
    current.clear();
  };
  for (const char c : marked) {
    if (c == MATCH_START || c == MATCH_END) {
      flush();
      matched = c == MATCH_START;
    } else {
      current += c;
    }
  }
  flush();
  return runs;
}

}  // namespace kavrel::content_index
