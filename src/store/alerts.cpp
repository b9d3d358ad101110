/*
 * Grades rows of the file index by how close the end of their expiry year is and reports the
 * pressing ones to the user. Rows flow from a read-only query through a term match and a day count
 * into JSON records, which are sorted by urgency and then filtered and worded for the
 * notification. Grading leaves nothing behind; the only state kept between calls is a small JSON
 * file holding the date of the last notification shown, read before sending and written after
 * success. A disabled configuration stops each of the three public operations before it touches
 * the database or that file.
 */
#include "store/alerts.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/desktop_notification.h"
#include "common/local_clock.h"
#include "common/text_case.h"
#include "store/sqlite.h"

namespace kavrel {

namespace {

const std::vector<std::string> DEFAULT_ALERT_TYPES = {"passport", "contract", "certificate", "insurance",
                                                      "visa"};
// The parentheses matter: with braces the string would hold the two characters 60 and '=' instead
// of sixty equals signs.
const std::string RULE(60, '=');

// One row of the index with an expiry year, as the grading reads it.
struct ExpiryRow {
  long long id = 0;
  std::string file_path;
  std::string file_name;
  // The optional columns keep NULL apart from empty text, so that make_alert can pass a null on to
  // the record.
  std::optional<std::string> document_type;
  std::optional<std::string> date_hint;
  std::optional<std::string> summary;
  std::optional<std::string> keywords;
  std::optional<std::string> tags;
  std::optional<std::string> file_hash;
  // Absent when the stored value is not an integer: such a row cannot be dated.
  std::optional<long long> expiry_year;
};

// SQLite columns may hold values of another type than declared, so a number becomes its text (2027
// gives "2027"); null and anything else count as absent.
std::optional<std::string> optional_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// A connection of its own, without pragmas: the grading only reads, and a
// missing index is an error for the caller rather than a new empty file.
std::vector<ExpiryRow> read_expiry_rows(const std::filesystem::path& database_path) {
  sqlite::OpenOptions options;
  options.create = false;
  sqlite::Connection db(database_path, options);
  // The order by id is part of the result: check_alerts sorts stably and relies on it for the
  // order within one urgency.
  const std::vector<sqlite::Row> rows = db.query(
      "SELECT id, file_path, file_name, document_type, date_hint, summary, keywords, tags, file_hash, "
      "expiry_year FROM indexed_files WHERE expiry_year IS NOT NULL ORDER BY id ASC");
  std::vector<ExpiryRow> result;
  result.reserve(rows.size());
  for (const sqlite::Row& row : rows) {
    ExpiryRow entry;
    entry.id = row.get<long long>("id");
    entry.file_path = optional_text(row["file_path"]).value_or("");
    entry.file_name = optional_text(row["file_name"]).value_or("");
    entry.document_type = optional_text(row["document_type"]);
    entry.date_hint = optional_text(row["date_hint"]);
    entry.summary = optional_text(row["summary"]);
    entry.keywords = optional_text(row["keywords"]);
    entry.tags = optional_text(row["tags"]);
    entry.file_hash = optional_text(row["file_hash"]);
    // A year stored as text or as a real number leaves the field absent, and check_alerts then
    // drops the row instead of failing on it.
    if (row["expiry_year"].is_number_integer()) entry.expiry_year = row.get<long long>("expiry_year");
    result.push_back(std::move(entry));
  }
  return result;
}

std::string to_lower(const std::string& text) { return unicode_lower(text); }

// First character in upper case, all others in lower case.
std::string capitalize(const std::string& text) {
  if (text.empty()) return text;
  // The first character's UTF-8 sequence: its lead byte and the continuation bytes after it.
  std::size_t head = 1;
  while (head < text.size() && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) ++head;
  const std::string_view view(text);
  // Cutting after the whole first sequence keeps both halves valid UTF-8: in "éCOLE" head is 2,
  // which gives "École". Cutting after one byte would split the letter.
  return unicode_upper(view.substr(0, head)) + unicode_lower(view.substr(head));
}

// A null document type prints as nothing, where a direct get<std::string>() would throw.
std::string text_or_empty(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The tags text enters the term test JSON-encoded once more (quoted, inner
// quotes escaped, non-ASCII as \u escapes), as the search text always did.
std::string json_quoted(const std::string& text) {
  // An indent of -1 keeps the output on one line, and the replace handler substitutes invalid
  // UTF-8 where the default handler would throw and abort the whole grading.
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Joins the row's texts with spaces, lower-cases the result and looks for each term as a plain
// substring, so "contract" also matches "Subcontractor.pdf". The terms must already be in lower
// case, which the constructor sees to. With an empty term list no row matches.
bool matches_terms(const ExpiryRow& row, const std::vector<std::string>& terms) {
  std::string text;
  auto add = [&text](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!text.empty()) text += ' ';
    text += *part;
  };
  add(row.file_name);
  add(row.document_type);
  add(row.summary);
  if (row.tags && !row.tags->empty()) add(json_quoted(*row.tags));
  add(row.keywords);
  text = to_lower(text);
  return std::any_of(terms.begin(), terms.end(),
                     [&text](const std::string& term) { return text.find(term) != std::string::npos; });
}

// Sets every key on each record, with null for absent values, because the readers below index
// const records, where a missing key is undefined behaviour in nlohmann::json.
AlertRecord make_alert(const ExpiryRow& row, const std::string& urgency) {
  auto nullable = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  AlertRecord alert;
  alert["id"] = row.id;
  alert["file_path"] = row.file_path;
  alert["file_name"] = row.file_name;
  alert["document_type"] = nullable(row.document_type);
  alert["date_hint"] = nullable(row.date_hint);
  alert["urgency"] = urgency;
  alert["summary"] = row.summary.value_or("");
  alert["file_hash"] = nullable(row.file_hash);
  return alert;
}

// Needs at least one alert; send_alert_notification returns early on an empty list. One alert
// gives "Passport (critical): scan.pdf"; five give "5 documents need attention: " with the first
// two types and " +3 more".
std::string alert_message(const std::vector<AlertRecord>& urgent) {
  if (urgent.size() == 1) {
    const AlertRecord& alert = urgent.front();
    return capitalize(text_or_empty(alert["document_type"])) + " (" + text_or_empty(alert["urgency"]) +
           "): " + text_or_empty(alert["file_name"]);
  }
  std::string message = std::to_string(urgent.size()) + " documents need attention: ";
  // The bound of 2 holds because a single alert has already returned above.
  for (std::size_t i = 0; i < 2; ++i) {
    if (i > 0) message += ", ";
    message += text_or_empty(urgent[i]["document_type"]) + " (" + text_or_empty(urgent[i]["urgency"]) + ")";
  }
  if (urgent.size() > 2) message += " +" + std::to_string(urgent.size() - 2) + " more";
  return message;
}

void print_alert_block(const std::string& message, const std::vector<AlertRecord>& urgent) {
  std::ostringstream out;
  out << '\n' << RULE << '\n' << alerts::NOTIFICATION_TITLE << '\n' << RULE << '\n' << message << "\n\n";
  out << "Details:\n";
  for (const AlertRecord& alert : urgent) {
    out << "  • " << text_or_empty(alert["file_name"]) << " (" << text_or_empty(alert["document_type"])
        << ") - " << text_or_empty(alert["urgency"]) << '\n';
  }
  out << RULE << "\n\n";
  std::cout << out.str() << std::flush;
}

}  // namespace

namespace alerts {

std::optional<long> days_left(long long expiry_year, std::chrono::year_month_day today) {
  using namespace std::chrono;
  // This check must come before the cast to int, which could change a huge stored value into a
  // plausible year.
  if (expiry_year < 1 || expiry_year > 9999) return std::nullopt;
  // The document counts as valid through 31 December. For expiry year 2025, 1 December 2025 gives
  // 30, 31 December gives 0 and 1 January 2026 gives -1.
  const local_days last_day{year{static_cast<int>(expiry_year)} / December / 31};
  return static_cast<long>((last_day - local_days{today}).count());
}

// The tests run from most to least urgent, and the first hit wins. days_ahead only affects
// "notice": with a horizon of 60, a document with 80 days left is still a "warning", and with 180
// one with 181 days left gets no alert.
std::optional<std::string> urgency_for(long days_left, int days_ahead) {
  if (days_left < 0) return "expired";
  if (days_left <= 30) return "critical";
  if (days_left <= 90) return "warning";
  if (days_left <= days_ahead) return "notice";
  return std::nullopt;
}

// Lower ranks sort first. Any text other than the first three levels ranks with "notice".
int urgency_rank(const std::string& urgency) {
  if (urgency == "expired") return 0;
  if (urgency == "critical") return 1;
  if (urgency == "warning") return 2;
  return 3;
}

bool is_urgent(const std::string& urgency) { return urgency == "expired" || urgency == "critical"; }

}  // namespace alerts

ExpiryAlerts::ExpiryAlerts() : ExpiryAlerts(load_config()) {}

ExpiryAlerts::ExpiryAlerts(const Config& config) {
  warn_once_if_notifications_unavailable("alert");
  enabled_ = config.value("alerts_enabled", true);
  days_ahead_ = config.value("alert_days_ahead", 180);
  // A configured list replaces the defaults; it is not added to them.
  const auto types = config.contains("alert_types") ? config["alert_types"].get<std::vector<std::string>>()
                                                    : DEFAULT_ALERT_TYPES;
  for (const std::string& type : types) alert_types_.push_back(to_lower(type));
  last_sent_path_ = config.contains("alert_last_sent_path")
                        ? std::filesystem::path(config["alert_last_sent_path"].get<std::string>())
                        : get_user_data_dir() / "alert_last_sent.json";
  database_path_ = config.contains("database_path")
                       ? std::filesystem::path(config["database_path"].get<std::string>())
                       : get_user_data_dir() / "file_index.db";
}

std::vector<AlertRecord> ExpiryAlerts::check_alerts(std::optional<int> days_ahead) const {
  if (!enabled_) return {};
  const int horizon = days_ahead.value_or(days_ahead_);
  const std::vector<ExpiryRow> rows = read_expiry_rows(database_path_);
  // Taken once, so all rows are graded against the same date even if midnight passes during the
  // loop.
  const auto today = local_today();

  std::vector<AlertRecord> graded;
  for (const ExpiryRow& row : rows) {
    if (!matches_terms(row, alert_types_) || !row.expiry_year) continue;
    const auto left = alerts::days_left(*row.expiry_year, today);
    if (!left) continue;
    const auto urgency = alerts::urgency_for(*left, horizon);
    if (!urgency) continue;
    graded.push_back(make_alert(row, *urgency));
  }
  // Stability keeps the ascending ids from the query within each urgency.
  std::stable_sort(graded.begin(), graded.end(), [](const AlertRecord& a, const AlertRecord& b) {
    return alerts::urgency_rank(a["urgency"].get<std::string>()) <
           alerts::urgency_rank(b["urgency"].get<std::string>());
  });
  return graded;
}

void ExpiryAlerts::send_alert_notification(const std::vector<AlertRecord>& alerts) const {
  if (!enabled_) return;
  std::vector<AlertRecord> urgent;
  // In alerts::is_urgent the parameter named alerts does not hide the namespace, since lookup
  // before :: ignores variables. Each record passed in must have an "urgency" key.
  std::copy_if(alerts.begin(), alerts.end(), std::back_inserter(urgent),
               [](const AlertRecord& alert) { return alerts::is_urgent(text_or_empty(alert["urgency"])); });
  if (urgent.empty()) return;
  // Asked only once something urgent exists, so days with nothing but "warning" or "notice" never
  // read the state file.
  if (_already_sent_today()) {
    spdlog::info("Alert notification already sent today, skipping");
    return;
  }

  const std::string message = alert_message(urgent);
  if (!desktop_notifications_available()) {
    print_alert_block(message, urgent);
    return;
  }
  try {
    show_desktop_notification(alerts::NOTIFICATION_TITLE, message, alerts::APP_NAME,
                              alerts::NOTIFICATION_SECONDS);
  } catch (const std::exception& e) {
    spdlog::error("Failed to send notification: {}", e.what());
    print_alert_block(message, urgent);
    return;
  }
  spdlog::info("Alert notification sent: {} urgent documents", urgent.size());
  // Reached only when the notification call did not throw. The printed fallbacks return earlier
  // and leave the date unrecorded, so a later call on the same day tries again.
  _save_last_sent_today();
}

void ExpiryAlerts::run_daily_check() const {
  if (!enabled_) {
    spdlog::debug("Alerts disabled, skipping daily check");
    return;
  }
  const std::vector<AlertRecord> graded = check_alerts();
  if (graded.empty()) {
    spdlog::debug("No alert-worthy documents found");
    return;
  }
  send_alert_notification(graded);
}

bool ExpiryAlerts::_already_sent_today() const {
  std::error_code ec;
  // A file that does not exist yet is the normal first run and gives no warning. If the existence
  // test itself fails, the read below is still attempted and its failure is logged.
  if (!std::filesystem::exists(last_sent_path_, ec) && !ec) return false;
  try {
    const auto state = nlohmann::json::parse(read_whole_file(last_sent_path_));
    if (!state.is_object()) throw std::runtime_error("not a JSON object");
    const auto last = state.find("last_alert_sent");
    // Only an exact match with today's date blocks sending; a missing key, a non-string value or
    // another date all mean not sent. The text must come from the same format_iso_date that
    // _save_last_sent_today uses.
    return last != state.end() && last->is_string() &&
           last->get<std::string>() == format_iso_date(local_today());
  } catch (const std::exception& e) {
    spdlog::warn("Failed to read last_alert_sent file: {}", e.what());
    return false;
  }
}

void ExpiryAlerts::_save_last_sent_today() const {
  try {
    // A bare file name has no parent path, so there is no directory to create.
    if (last_sent_path_.has_parent_path()) std::filesystem::create_directories(last_sent_path_.parent_path());
    nlohmann::ordered_json state;
    state["last_alert_sent"] = format_iso_date(local_today());
    write_file_atomically(last_sent_path_, state.dump(2));
  } catch (const std::exception& e) {
    // The notification has already been shown, so a failed save is only logged; the date stays
    // unrecorded and another call today may notify again.
    spdlog::error("Failed to save last_alert_sent file: {}", e.what());
  }
}

}  // namespace kavrel
