/*
 * Turns typed text into index queries, and completes the rows that come back with facts such as
 * whether the file exists and its size in readable form. Text with an asterisk becomes a LIKE
 * pattern; other text goes through _preprocess_query, which builds a full-text expression.
 * search_all merges full-text, contact and content matches, using one set of paths to keep out
 * repeats and one sort key to order them. Some methods catch store errors, print them and give an
 * empty or zeroed result; the others let them reach the caller.
 */
#include "search/engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "common/console.h"
#include "common/local_clock.h"
#include "common/text.h"
#include "common/unicode_classes.h"
#include "common/utf8.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace kavrel {
namespace {

bool is_wildcard(const std::string& query) { return query.find('*') != std::string::npos; }

// The asterisk becomes the LIKE wildcard, so report*.pdf turns into report%.pdf. A % or _ already
// in the query passes through unchanged.
std::string like_pattern(std::string query) {
  std::replace(query.begin(), query.end(), '*', '%');
  return query;
}

// A record without a text path counts as not existing. The error_code form of exists gives false
// for a place that cannot be examined, where the other form would throw.
bool exists_on_disk(const json& record) {
  if (!record.contains("file_path") || !record["file_path"].is_string()) return false;
  std::error_code ec;
  return fs::exists(fs::path(record["file_path"].get<std::string>()), ec);
}

// A missing or null size counts as 0, which add_size_readable then shows as 0 B.
std::int64_t size_kb_of(const json& record) {
  if (!record.contains("file_size_kb") || !record["file_size_kb"].is_number()) return 0;
  return record["file_size_kb"].get<std::int64_t>();
}

void add_size_readable(json& record) {
  record["size_readable"] = SearchEngine::_format_file_size(size_kb_of(record) * 1024);
}

SearchEngine::Records with_exists(std::vector<FileRecord> records) {
  for (auto& record : records) record["exists"] = exists_on_disk(record);
  return records;
}

// One code point of the query and its length in bytes; a byte that starts no
// valid UTF-8 sequence stands for itself (and is no letter).
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  char32_t cp = 0;
  length = decode_utf8_at(text, i, cp);
  if (length == 0) {
    // Callers advance by this length, so it must not stay 0, or their loops would never get past a
    // bad byte.
    length = 1;
    return 0xFFFD;
  }
  return cp;
}

// A word character for the whole-word test of AND, OR and NOT: Unicode
// letters, digits and combining marks, and the underscore. Punctuation such
// as « » — is not, whatever script it belongs to.
bool is_word_character(char32_t c) {
  if (c == U'_') return true;
  return is_letter_number_or_mark(c);
}

// Unicode white space (the no-break and ideographic spaces included) separates words.
bool is_blank(char32_t c) { return is_separator_space(c); }

// Copies the text but puts a space in place of each whole word AND, OR or NOT, in upper or lower
// case, so that a typed operator does not become a search term. In "cats and dogs" the middle word
// goes and three spaces remain; "sandy" stays, because a run of word characters is compared as a
// whole.
std::string remove_boolean_words(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    if (!is_word_character(code_point_at(text, i, length))) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    std::size_t j = i + length;
    while (j < text.size() && is_word_character(code_point_at(text, j, length))) j += length;
    std::string word = text.substr(i, j - i);
    // Only this copy is upper-cased for the comparison; a word that is kept goes out as it was
    // typed. The unsigned char parameter matters because toupper is undefined for negative values,
    // which UTF-8 bytes can be as plain char.
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    out += (upper == "AND" || upper == "OR" || upper == "NOT") ? std::string(" ") : word;
    i = j;
  }
  return out;
}

// Sunday comes first because weekday::c_encoding numbers it 0. Months count from 1, so day_label
// subtracts 1 for its index.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::chrono::year_month_day> parse_iso_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // Exactly three conversions must succeed. The %c catches anything after the day: 2024-1-5xx is
  // ten characters long but yields four conversions and is refused.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Refuses days that the calendar lacks, such as 2023-02-30.
  if (!date.ok()) return std::nullopt;
  return date;
}

// "%a %b %d" in English whatever the locale, such as "Mon Mar 03".
std::string day_label(std::chrono::year_month_day date) {
  const std::chrono::weekday weekday{std::chrono::sys_days(date)};
  return fmt::format("{} {} {:02}", kWeekdays[weekday.c_encoding()], kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<unsigned>(date.day()));
}

}  // namespace

// ---------------------------------------------------------------------------

SearchEngine::SearchEngine() : SearchEngine(load_config()) {}

// Settles the trash question now, before any deletion made through this engine.
SearchEngine::SearchEngine(const Config& config) : db_(config) { trash_available(); }

SearchEngine::~SearchEngine() { close(); }

// ---- Queries ----

std::string SearchEngine::_preprocess_query(std::string_view query) {
  const std::string trimmed = trim(query);
  if (trimmed.empty()) return {};
  const std::string text = remove_boolean_words(trimmed);

  // Splits the text at blanks outside quotes, while a quoted run keeps its blanks and becomes one
  // phrase. The query tax "annual report" gives the two entries tax and annual report, and so the
  // expression "tax" AND "annual report".
  std::vector<std::string> words;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, i, length);
    // The quote character only switches the state and is never copied. No entry can therefore
    // contain one, which the quoting of the entries below depends on.
    if (c == U'"') {
      if (quoted && !current.empty()) words.push_back(std::exchange(current, {}));
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current.append(text, i, length);
    }
    i += length;
  }
  // Takes the last word, or the whole rest of the text when a quote was left open.
  if (!current.empty()) words.push_back(current);
  // Reached when nothing but blanks and quotes is left. The query NOT, for example, has become a
  // single space, which is returned as it is.
  if (words.empty()) return text;

  // A single entry also matches as a prefix: invoice becomes "invoice"* and finds invoices.
  // Several entries must each match in full, without the star.
  if (words.size() == 1) return "\"" + words[0] + "\"*";
  std::string expression;
  for (const auto& word : words) expression += (expression.empty() ? "\"" : " AND \"") + word + "\"";
  return expression;
}

SearchEngine::Records SearchEngine::_search_non_fts_fields(std::string_view query, std::int64_t limit) const {
  const std::string term = ascii_lower(trim(query));
  if (term.empty()) return {};
  return db_.search_contact_fields(term, limit);
}

SearchEngine::Records SearchEngine::search_all(std::string_view query, std::int64_t limit) const {
  const std::string text = trim(query);
  if (text.empty()) return {};
  // A wildcard query ends here: it takes no part in the contact and content steps, and its records
  // carry no search_source.
  if (is_wildcard(text)) return with_exists(db_.search_wildcard_like(like_pattern(text), limit));

  // The full-text, contact and content steps read one connection.
  const auto shared = db_.share_connection();
  std::vector<FileRecord> full_text;
  try {
    full_text = db_.search(_preprocess_query(text), limit);
  } catch (const std::exception& e) {
    say("FTS5 search failed: {}", e.what());
    // An expression that the full-text index rejects still gets results this way, and the later
    // steps go on as usual.
    full_text = db_.search_like_fallback(text, limit);
  }
  const Records contacts = _search_non_fts_fields(text, limit);

  Records merged;
  std::set<std::string> taken;
  const auto take = [&](json record, const char* source) {
    // The path identifies a file across the sources; records without one all share the empty path,
    // so only the first of them is kept.
    const std::string path = record.value("file_path", "");
    if (!taken.insert(path).second) return;
    record["exists"] = exists_on_disk(record);
    record["search_source"] = source;
    merged.push_back(std::move(record));
  };
  // Full-text records go first, so a file found both ways keeps the record that has the rank. Rows
  // from the LIKE fallback are labelled fts as well.
  for (auto& record : full_text) take(std::move(record), "fts");
  for (const auto& record : contacts) take(record, "json_fields");

  // Metadata matches (full-text by rank, then contacts), then the files only
  // their text matched, by the rank of that match.
  const auto key = [](const json& record) {
    // Indexing a const json needs the key to be present; take and add_content_results set it on
    // each record they put into merged.
    const json& source = record["search_source"];
    const int group = source == "fts" ? 0 : source == "json_fields" ? 1 : 2;
    // Lower ranks sort first, and a missing rank goes behind them. Two full-text matches ranked
    // -5.2 and -1.3 and one contact match get the keys (0, -5.2), (0, -1.3) and (1, 999999), in
    // that order. Equal ranks are settled by indexed_at in ascending text order.
    const double rank = group != 1 && record.contains("search_rank") && record["search_rank"].is_number()
                            ? record["search_rank"].get<double>()
                            : 999999.0;
    const std::string indexed_at = record.contains("indexed_at") && record["indexed_at"].is_string()
                                       ? record["indexed_at"].get<std::string>()
                                       : std::string();
    return std::make_tuple(group, rank, indexed_at);
  };
  const auto by_key = [&](const json& a, const json& b) { return key(a) < key(b); };
  // A negative limit counts as 0; converted directly to the unsigned size it would become a huge
  // number.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
  // The metadata matches past the limit are dropped before their snippets are made.
  std::stable_sort(merged.begin(), merged.end(), by_key);
  if (merged.size() > keep) merged.resize(keep);
  try {
    // Changes merged and taken in place. If it fails, the metadata matches are still there to
    // return.
    add_content_results(text, limit, merged, taken);
  } catch (const std::exception& e) {
    say("Content search failed: {}", e.what());
  }
  // Content records were appended at the end, so this pass orders them by rank within their own
  // group. The metadata matches keep their places, as their keys have not changed.
  std::stable_sort(merged.begin(), merged.end(), by_key);
  if (merged.size() > keep) merged.resize(keep);
  return merged;
}

void SearchEngine::add_content_results(const std::string& text, std::int64_t limit, Records& merged,
                                       std::set<std::string>& taken) const {
  const std::string expression = _preprocess_query(text);
  std::vector<std::string> paths;
  for (const auto& record : merged) paths.push_back(record.value("file_path", ""));
  // Asks for the notes of all kept matches in one call, then pairs them with the records by path.
  // A record without a note gets neither of the two keys.
  const auto notes = db_.get_content_notes(expression, paths);
  for (auto& record : merged) {
    const auto it = notes.find(record.value("file_path", ""));
    if (it == notes.end()) continue;
    if (it->second.snippet) record["snippet"] = *it->second.snippet;
    if (it->second.waiting) record["waiting_for_model"] = true;
  }
  // Metadata matches come first, so only the room they leave is looked for.
  const std::int64_t room = limit - static_cast<std::int64_t>(merged.size());
  // With a limit of 50 and 12 metadata matches, 38 places are left. A full list stops here, after
  // its snippets have been added.
  if (room <= 0) return;
  // These records are appended without a check for repeats, so leaving out the files already
  // listed is up to search_content, which receives taken for that.
  for (auto& record : db_.search_content(expression, room, taken)) {
    taken.insert(record.value("file_path", ""));
    record["exists"] = exists_on_disk(record);
    record["search_source"] = "content";
    merged.push_back(std::move(record));
  }
}

std::vector<std::string> SearchEngine::get_content_passages(const std::string& file_path,
                                                            std::string_view query,
                                                            std::size_t max_passages) const {
  const std::string text = trim(query);
  // A wildcard query is never turned into a full-text expression, so there is nothing to look up
  // passages with.
  if (text.empty() || is_wildcard(text)) return {};
  try {
    return db_.get_content_passages(file_path, _preprocess_query(text), max_passages);
  } catch (const std::exception& e) {
    say("Error getting passages: {}", e.what());
    return {};
  }
}

SearchEngine::Records SearchEngine::search_filtered(
    std::string_view query, const std::optional<std::string>& doc_type,
    const std::optional<std::string>& date_from, const std::optional<std::string>& date_to,
    const std::optional<std::string>& status, const std::optional<std::string>& language, std::int64_t limit,
    const std::optional<std::string>& tagging) const {
  const std::string text = trim(query);
  // An absent filter is handed to the store as an empty string, so the store sees no difference
  // between absent and empty.
  const SearchFilters filters{doc_type.value_or(""), date_from.value_or(""), date_to.value_or(""),
                              status.value_or(""),   language.value_or(""),  tagging.value_or("")};
  if (is_wildcard(text)) return with_exists(db_.search_wildcard_like_filtered(like_pattern(text), filters, limit));
  // Unlike in search and search_all, empty text does not end the search: the store is asked with
  // an empty expression and the filters.
  return with_exists(db_.search_filtered(text.empty() ? std::string() : _preprocess_query(text), filters, limit));
}

SearchEngine::Records SearchEngine::search(std::string_view query, std::int64_t limit) const {
  const std::string text = trim(query);
  if (text.empty()) return {};
  Records records;
  if (is_wildcard(text)) {
    records = with_exists(db_.search_wildcard_like(like_pattern(text), limit));
  } else {
    try {
      records = with_exists(db_.search(_preprocess_query(text), limit));
    } catch (const std::exception& e) {
      say("FTS5 search failed, falling back to LIKE: {}", e.what());
      records = with_exists(db_.search_like_fallback(text, limit));
    }
  }
  // Files still on disk come first, then names in byte order, so B.txt precedes a.txt. The limit
  // has already gone to the store, so this only rearranges the rows that came back, and their rank
  // order is lost.
  std::stable_sort(records.begin(), records.end(), [](const json& a, const json& b) {
    const bool ea = a.value("exists", false), eb = b.value("exists", false);
    if (ea != eb) return ea;
    return a.value("file_name", "") < b.value("file_name", "");
  });
  return records;
}

std::string SearchEngine::_format_file_size(std::int64_t size_bytes) {
  if (size_bytes <= 0) return "0 B";
  static const std::pair<const char*, std::int64_t> units[] = {
      {"TB", 1099511627776LL}, {"GB", 1073741824LL}, {"MB", 1048576LL}, {"KB", 1024LL}, {"B", 1LL}};
  // Units run from largest to smallest, and the first one that fits is used: 1536 bytes pass TB,
  // GB and MB and become 1.5 KB, while 500 bytes reach the last entry and give 500 B.
  for (const auto& [name, size] : units) {
    if (size_bytes < size) continue;
    if (size == 1) return fmt::format("{} B", size_bytes);
    return fmt::format("{:.1f} {}", static_cast<double>(size_bytes) / static_cast<double>(size), name);
  }
  return "0 B";
}

// ---- Duplicates ----

std::vector<SearchEngine::Records> SearchEngine::find_duplicates(std::int64_t max_groups) const {
  try {
    auto groups = db_.find_duplicates(max_groups);
    for (auto& group : groups)
      for (auto& record : group) {
        // Copies gone from the disk are marked but stay in their group.
        record["exists"] = exists_on_disk(record);
        add_size_readable(record);
      }
    return groups;
  } catch (const std::exception& e) {
    say("Error finding duplicates: {}", e.what());
    return {};
  }
}

SearchEngine::Record SearchEngine::get_duplicate_summary() const {
  const json none = {{"total_groups", 0}, {"total_wasted_kb", 0}, {"wasted_readable", "0 B"},
                     {"total_files", 0},  {"largest_group_size_kb", 0}};
  try {
    const auto groups = db_.find_duplicates();
    if (groups.empty()) return none;
    std::int64_t wasted = 0, files = 0, largest = 0;
    for (const auto& group : groups) {
      if (group.empty()) continue;
      // The first record's size stands for the whole group. Every copy but one counts as wasted,
      // so three files of 200 KB add 400 KB.
      const std::int64_t size = size_kb_of(group.front());
      const auto count = static_cast<std::int64_t>(group.size());
      wasted += (count - 1) * size;
      files += count;
      largest = std::max(largest, size);
    }
    return {{"total_groups", groups.size()},
            {"total_wasted_kb", wasted},
            {"wasted_readable", _format_file_size(wasted * 1024)},
            {"total_files", files},
            {"largest_group_size_kb", largest},
            {"largest_group_readable", _format_file_size(largest * 1024)}};
  } catch (const std::exception& e) {
    say("Error getting duplicate summary: {}", e.what());
    return none;
  }
}

// ---- Records and statistics ----

SearchEngine::Record SearchEngine::get_stats() const {
  try {
    const auto stats = db_.get_all_stats();
    return {{"total_files", stats.value("total_files", 0)},
            {"missing_files", 0},
            {"by_type", stats.value("by_extension", json::object())},
            {"last_indexed", stats.value("last_indexed", json())},
            {"waiting_for_model", stats.value("waiting_for_model", 0)}};
  } catch (const std::exception& e) {
    say("Error getting stats: {}", e.what());
    // Has the same keys as a successful result, so callers can read either one in the same way.
    return {{"total_files", 0},
            {"missing_files", 0},
            {"by_type", json::object()},
            {"last_indexed", nullptr},
            {"waiting_for_model", 0}};
  }
}

// No value means either that the index has no such row or that the lookup failed; only the printed
// line tells them apart.
std::optional<SearchEngine::Record> SearchEngine::get_file_by_path(const std::string& file_path) const {
  try {
    auto record = db_.get_file_by_path(file_path);
    if (!record) return std::nullopt;
    std::error_code ec;
    (*record)["exists"] = fs::exists(file_path, ec);
    add_size_readable(*record);
    return record;
  } catch (const std::exception& e) {
    say("Error getting file details: {}", e.what());
    return std::nullopt;
  }
}

std::optional<SearchEngine::Record> SearchEngine::get_file_by_id(std::int64_t id) const {
  try {
    auto connection = db_._get_connection();
    auto row = connection.query_one("SELECT * FROM indexed_files WHERE id = ?", id);
    if (!row) return std::nullopt;
    // The row gives up its contents to the record here and must not be read afterwards.
    json record = std::move(*row).json();
    record["exists"] = exists_on_disk(record);
    add_size_readable(record);
    return record;
  } catch (const std::exception& e) {
    say("Error getting file by id: {}", e.what());
    return std::nullopt;
  }
}

SearchEngine::Record SearchEngine::get_recent_grouped(std::optional<int> days, const std::optional<std::string>& date_from,
                                                      const std::optional<std::string>& date_to) const {
  using namespace std::chrono;
  // The clock is read once, so that today, yesterday and the cutoff agree even if midnight passes
  // during the call.
  const LocalTime now = local_now();
  const year_month_day today{floor<std::chrono::days>(now)};
  // Goes through local_days because year_month_day has no day arithmetic; this way the day before
  // 1 March or 1 January comes out right.
  const year_month_day yesterday{local_days(today) - std::chrono::days(1)};

  auto connection = db_._get_connection();
  const std::string select = "SELECT " + std::string(LISTING_COLUMNS) + " FROM indexed_files ";
  std::vector<sqlite::Row> rows;
  // Both dates are needed for a range; a single one is ignored and the days count applies.
  if (date_from && date_to) {
    // The bounds have a space between date and time. A T sorts after a space, so without REPLACE
    // the stamp 2025-03-03T10:00:00 would compare as later than 2025-03-03 23:59:59 and fall out
    // of that day.
    rows = connection.query(select +
                                "WHERE REPLACE(indexed_at, 'T', ' ') BETWEEN ? AND ? ORDER BY indexed_at DESC LIMIT 200",
                            *date_from + " 00:00:00", *date_to + " 23:59:59");
  } else {
    // The cutoff keeps the time of day: at 15:30 on 10 March, 7 days reach back to 15:30 on 3
    // March, not to that day's midnight.
    const auto cutoff_time = now - std::chrono::days(days.value_or(7));
    const year_month_day cutoff_day{floor<std::chrono::days>(cutoff_time)};
    const hh_mm_ss clock{floor<seconds>(cutoff_time - floor<std::chrono::days>(cutoff_time))};
    const std::string cutoff = fmt::format("{} {:02}:{:02}:{:02}", format_iso_date(cutoff_day), clock.hours().count(),
                                           clock.minutes().count(), clock.seconds().count());
    rows = connection.query(select + "WHERE indexed_at >= ? ORDER BY indexed_at DESC LIMIT 200", cutoff);
  }

  json groups = json::object();
  for (auto& row : rows) {
    json record = std::move(row).json();
    // A missing or null stamp becomes empty text, which parse_iso_date refuses, so the row is left
    // out of the groups.
    std::string stamp = record.value("indexed_at", json()).is_string() ? record["indexed_at"].get<std::string>() : "";
    std::replace(stamp.begin(), stamp.end(), 'T', ' ');
    // Keeps the part before the first space, as 2025-03-03 from 2025-03-03 10:15:00; without a
    // space the whole stamp is tried.
    const auto date = parse_iso_date(stamp.substr(0, stamp.find(' ')));
    if (!date) continue;
    const std::string label = *date == today ? "Today" : *date == yesterday ? "Yesterday" : day_label(*date);
    add_size_readable(record);
    // The ordered json keeps labels in the order they were added, so the days follow the
    // descending order of the query.
    if (!groups.contains(label)) groups[label] = json::array();
    groups[label].push_back(std::move(record));
  }
  return groups;
}

SearchEngine::Record SearchEngine::get_recent_summary(const Record& groups) {
  std::size_t total = 0;
  json type_counts = json::object();
  for (const auto& [label, records] : groups.items()) {
    for (const auto& record : records) {
      ++total;
      // Either branch yields a temporary, which the reference keeps alive to the end of the loop
      // body. A missing or non-text type is counted under the empty key.
      const auto& type = record.contains("document_type") ? record["document_type"] : json();
      const std::string key = type.is_string() ? type.get<std::string>() : "";
      type_counts[key] = type_counts.value(key, 0) + 1;
    }
  }
  // The number of days is the number of labels: two records under Today and one under Yesterday
  // give 3 files and 2 days.
  return {{"total_files", total}, {"total_days", groups.size()}, {"type_counts", type_counts}};
}

}  // namespace kavrel
