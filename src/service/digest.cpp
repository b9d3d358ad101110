/*
 * Turns the index database into a short summary and shows it at most once per due day.
 * run_if_due() chains the steps: should_send_today() tests weekday, recorded date and hour,
 * generate_digest() queries the index into a JSON record, send_notification() renders and shows
 * that record, and _save_last_sent() writes the day. The state file is the only memory between
 * runs; the object itself holds just settings, so its methods can all be const. An index without
 * its table gives the same record with zeros, which lets the later steps work without special
 * cases.
 */
#include "service/digest.h"

#include <array>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/desktop_notification.h"
#include "common/local_clock.h"
#include "store/alerts.h"
#include "store/sqlite.h"

namespace kavrel {

namespace {

// Used only when the configuration has no "alert_types" key. A list that is present but empty is
// kept as it is, and then no document counts as expiring.
const std::vector<std::string> DEFAULT_ALERT_TYPES = {"passport", "contract", "certificate", "insurance",
                                                      "visa"};
const std::string RULE(60, '=');
constexpr int EXPIRY_WINDOW_DAYS = 90;

// What the index says about one week; absent when the index has no table yet.
struct DigestCounts {
  long long total_new = 0;
  std::vector<std::pair<std::string, long long>> by_type;  // most frequent first
  std::vector<std::string> top_folders;
  long long expiring_soon = 0;
};

// Takes the name from a fixed table, so the text stays English whatever the locale. Months count
// from 1 and the table from 0: 1 May reads entry 4 and gives "May 01". An invalid month makes at()
// throw instead of reading outside the table.
std::string month_day(std::chrono::year_month_day date) {
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {:02}", MONTHS.at(static_cast<unsigned>(date.month()) - 1),
                     static_cast<unsigned>(date.day()));
}

std::string plural(long long count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The expiry moment is the start of 31 December of the expiry year.
bool expires_within(long long expiry_year, LocalTime now, int days) {
  using namespace std::chrono;
  // The year comes from the database as a 64-bit number. This bound keeps the cast to int below
  // within range and drops values that are no plausible year.
  if (expiry_year < 1 || expiry_year > 9999) return false;
  const LocalTime moment{local_days{year{static_cast<int>(expiry_year)} / December / 31}};
  // Both ends are included. With 90 days, a document of 2025 counts from 2 October 2025 00:00 up
  // to 31 December 00:00; one minute later it is past and no longer counts.
  return now <= moment && moment <= now + std::chrono::days{days};
}

// Distinct alert-worthy rows (a tag exactly equal to an alert type) whose
// expiry falls within the window. Tags that are not JSON fail the query.
long long count_expiring(sqlite::Connection& db, LocalTime now, const std::vector<std::string>& alert_types) {
  // Without types nothing can match, so the query is not run at all, and tags that are not JSON
  // cannot fail it either.
  if (alert_types.empty()) return 0;
  std::string placeholders;
  // Three types give "?, ?, ?". The types themselves are bound as values and never become part of
  // the SQL text.
  for (std::size_t i = 0; i < alert_types.size(); ++i) placeholders += i ? ", ?" : "?";
  // json_each yields one row per tag, so a file tagged both "visa" and "passport" comes up twice;
  // DISTINCT on the id brings it back to one.
  sqlite::Statement query = db.prepare(
      "SELECT DISTINCT f.id, f.expiry_year FROM indexed_files AS f, json_each(f.tags) AS t "
      "WHERE f.expiry_year IS NOT NULL AND t.value IN (" +
      placeholders + ")");
  // SQLite numbers its parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < alert_types.size(); ++i) query.bind(static_cast<int>(i + 1), alert_types[i]);
  long long count = 0;
  for (const sqlite::Row& row : query.all()) {
    const auto& year = row["expiry_year"];
    // SQLite columns may hold values of any type, so a year that is not stored as an integer is
    // passed over rather than converted.
    if (year.is_number_integer() && expires_within(year.get<long long>(), now, EXPIRY_WINDOW_DAYS)) ++count;
  }
  return count;
}

// A connection of its own, without pragmas. A missing index file reads like
// one without the table, so nothing is created on the way.
std::optional<DigestCounts> read_digest_counts(const std::filesystem::path& database_path,
                                               const std::string& cutoff, LocalTime now,
                                               const std::vector<std::string>& alert_types) {
  std::error_code ec;
  // Only a clear "not there" ends here. If the check itself fails, ec is set and the code goes on
  // to open the database, so that a real problem is not reported as an empty week.
  if (!std::filesystem::exists(database_path, ec) && !ec) return std::nullopt;
  sqlite::OpenOptions options;
  options.create = false;
  sqlite::Connection db(database_path, options);
  if (!db.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'indexed_files'")) {
    return std::nullopt;
  }

  DigestCounts counts;
  // The cutoff is bound as a string, so this comparison follows time only while indexed_at holds
  // timestamps in the format that format_local_timestamp() writes.
  counts.total_new =
      db.query_value<long long>("SELECT COUNT(*) FROM indexed_files WHERE indexed_at >= ?", cutoff)
          .value_or(0);
  // Equal counts are ordered by name, which keeps the result the same from run to run. The order
  // matters later: digest_message() takes the first entry as the top type.
  for (const sqlite::Row& row :
       db.query("SELECT document_type, COUNT(*) AS count FROM indexed_files WHERE indexed_at >= ? "
                "AND document_type IS NOT NULL AND document_type != '' "
                "GROUP BY document_type ORDER BY count DESC, document_type ASC",
                cutoff)) {
    // A value that is not text is shown as its JSON form, so a stored number 7 becomes "7" instead
    // of making the conversion throw.
    counts.by_type.emplace_back(row["document_type"].is_string() ? row.get<std::string>("document_type")
                                                                 : row["document_type"].dump(),
                                row.get<long long>("count"));
  }
  for (const sqlite::Row& row :
       db.query("SELECT parent_folder, COUNT(*) AS count FROM indexed_files WHERE indexed_at >= ? "
                "AND parent_folder IS NOT NULL AND parent_folder != '' "
                "GROUP BY parent_folder ORDER BY count DESC, parent_folder ASC LIMIT 3",
                cutoff)) {
    counts.top_folders.push_back(row["parent_folder"].is_string() ? row.get<std::string>("parent_folder")
                                                                  : row["parent_folder"].dump());
  }
  counts.expiring_soon = count_expiring(db, now, alert_types);
  return counts;
}

// The block is assembled in memory and written in one go. "by_type" must be in the record, since
// at() throws without it, while a missing date range prints as empty.
void print_digest_block(const std::string& message, const DigestRecord& digest) {
  std::ostringstream out;
  out << '\n' << RULE << '\n' << digest::NOTIFICATION_TITLE << '\n' << RULE << '\n' << message << "\n\n";
  out << "📊 Detailed stats:\n";
  out << "   Date range: " << digest.value("date_range", std::string()) << '\n';
  const auto& by_type = digest.at("by_type");
  if (!by_type.empty()) {
    out << "   By type: ";
    int shown = 0;
    for (const auto& [type, count] : by_type.items()) {
      // Entries arrive most frequent first, so stopping at five keeps the biggest ones. The
      // counter also picks the separator: nothing before the first entry, ", " before the others.
      if (shown == 5) break;
      out << (shown++ ? ", " : "") << type << ": " << count.get<long long>();
    }
    out << '\n';
  }
  out << RULE << "\n\n";
  std::cout << out.str() << std::flush;
}

}  // namespace

namespace digest {

std::chrono::weekday weekday_from_name(const std::string& name) {
  using namespace std::chrono;
  static const std::array<std::pair<const char*, weekday>, 7> DAYS = {{{"Monday", Monday},
                                                                       {"Tuesday", Tuesday},
                                                                       {"Wednesday", Wednesday},
                                                                       {"Thursday", Thursday},
                                                                       {"Friday", Friday},
                                                                       {"Saturday", Saturday},
                                                                       {"Sunday", Sunday}}};
  for (const auto& [day_name, day] : DAYS) {
    if (name == day_name) return day;
  }
  return Monday;
}

std::string date_range(std::chrono::year_month_day start, std::chrono::year_month_day end) {
  return month_day(start) + " – " + month_day(end);
}

// Builds three lines: the file count, the folders and one closing fact. The closing line prefers
// expiring documents, then the top type, and only then says that nothing expires. Missing counts
// read as 0, but "top_folders" and "by_type" must be present.
std::string digest_message(const DigestRecord& digest) {
  const long long total = digest.value("total_new", 0LL);
  const long long expiring = digest.value("expiring_soon", 0LL);
  const auto& folders = digest.at("top_folders");
  const auto& by_type = digest.at("by_type");

  std::string message = "📁 " + plural(total, "file") + " indexed this week\n";
  if (!folders.empty()) {
    message += "📂 Top folders: ";
    for (std::size_t i = 0; i < folders.size(); ++i) {
      message += (i ? ", " : "") + folders[i].get<std::string>();
    }
  } else {
    message += "📂 No folders with new files";
  }
  message += '\n';
  if (expiring > 0) {
    message += "⚠️ " + plural(expiring, "document") + " expiring soon";
  } else if (!by_type.empty()) {
    // The ordered JSON type keeps insertion order, so the first key is the most frequent type. A
    // plain nlohmann::json would sort the keys by name and give the wrong one.
    const auto first = by_type.items().begin();
    message += fmt::format("📄 Top type: {} ({})", first.key(), first.value().get<long long>());
  } else {
    message += "✅ No expiring documents";
  }
  return message;
}

}  // namespace digest

WeeklyDigest::WeeklyDigest() : WeeklyDigest(load_config()) {}

WeeklyDigest::WeeklyDigest(const Config& config) {
  warn_once_if_notifications_unavailable("digest");
  enabled_ = config.value("digest_enabled", true);
  day_ = digest::weekday_from_name(config.value("digest_day", std::string("Monday")));
  hour_ = config.value("digest_hour", 9);
  last_sent_path_ = config.contains("digest_last_sent_path")
                        ? std::filesystem::path(config["digest_last_sent_path"].get<std::string>())
                        : get_user_data_dir() / "digest_last_sent.json";
  alert_types_ = config.contains("alert_types") ? config["alert_types"].get<std::vector<std::string>>()
                                                : DEFAULT_ALERT_TYPES;
  database_path_ = config.contains("database_path")
                       ? std::filesystem::path(config["database_path"].get<std::string>())
                       : get_user_data_dir() / "file_index.db";
}

// The state file is looked at only on the right weekday, after the cheap tests.
bool WeeklyDigest::should_send_today() const {
  if (!enabled_) return false;
  const LocalTime now = local_now();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  if (std::chrono::weekday{day} != day_) return false;
  const auto last_sent = _load_last_sent();
  // Compared as text, so this must use the same format_iso_date() form that _save_last_sent()
  // writes.
  if (last_sent && *last_sent == format_iso_date(std::chrono::year_month_day{day})) return false;
  const std::chrono::hh_mm_ss clock{now - day};
  // Only whole hours count: with hour_ at 9, 08:59 gives 8 and is too early, while 09:00 and any
  // later time that day pass.
  return clock.hours().count() >= hour_;
}

DigestRecord WeeklyDigest::generate_digest(int days) const {
  // The clock is read once, so the cutoff, the expiry window and the printed range all describe
  // the same moment. With 7 days, 8 May 10:00 gives a cutoff of 1 May 10:00 and the range "May 01
  // – May 08".
  const LocalTime now = local_now();
  const LocalTime cutoff = now - std::chrono::days{days};
  const auto counts = read_digest_counts(database_path_, format_local_timestamp(cutoff), now, alert_types_);

  DigestRecord result;
  result["total_new"] = counts ? counts->total_new : 0;
  // Set explicitly, so that a week without types yields an empty object and not null.
  result["by_type"] = DigestRecord::object();
  if (counts) {
    for (const auto& [type, count] : counts->by_type) result["by_type"][type] = count;
  }
  result["top_folders"] = counts ? DigestRecord(counts->top_folders) : DigestRecord::array();
  result["date_range"] =
      digest::date_range(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(cutoff)},
                         std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)});
  result["expiring_soon"] = counts ? counts->expiring_soon : 0;
  return result;
}

void WeeklyDigest::send_notification(const DigestRecord& digest) const {
  const std::string message = digest::digest_message(digest);
  if (!desktop_notifications_available()) {
    print_digest_block(message, digest);
    return;
  }
  // A failure to show the notification ends here in the printed block. run_if_due() therefore sees
  // a normal return and records the day as done.
  try {
    show_desktop_notification(digest::NOTIFICATION_TITLE, message, alerts::APP_NAME,
                              alerts::NOTIFICATION_SECONDS);
  } catch (const std::exception& e) {
    spdlog::error("Failed to send notification: {}", e.what());
    print_digest_block(message, digest);
    return;
  }
  spdlog::info("Weekly digest sent: {} files, {} expiring", digest.value("total_new", 0LL),
               digest.value("expiring_soon", 0LL));
}

// The day is recorded after a digest and after an empty week, but not after an exception, so a
// failed attempt is tried again at the next check.
bool WeeklyDigest::run_if_due() const {
  if (!should_send_today()) return false;
  spdlog::info("Generating weekly digest...");
  try {
    const DigestRecord digest = generate_digest(7);
    if (digest.value("total_new", 0LL) == 0 && digest.value("expiring_soon", 0LL) == 0) {
      spdlog::info("No new files and no expiring documents, skipping digest");
      _save_last_sent(local_today());
      return false;
    }
    send_notification(digest);
  } catch (const std::exception& e) {
    spdlog::error("Failed to generate or send digest: {}", e.what());
    return false;
  }
  _save_last_sent(local_today());
  return true;
}

void WeeklyDigest::send_digest_now() const { send_notification(generate_digest(7)); }

// An empty result means "not sent". An unreadable state file therefore lets the digest go out
// rather than blocking it.
std::optional<std::string> WeeklyDigest::_load_last_sent() const {
  std::error_code ec;
  if (!std::filesystem::exists(last_sent_path_, ec) && !ec) {
    // Dated a week and a day back so that the file exists from now on and
    // still reads as "not sent yet".
    _save_last_sent(std::chrono::year_month_day{std::chrono::sys_days{local_today()} - std::chrono::days{8}});
    return std::nullopt;
  }
  try {
    const auto state = nlohmann::json::parse(read_whole_file(last_sent_path_));
    // Thrown to reach the handler below, so that valid JSON of the wrong shape is logged like a
    // parse error.
    if (!state.is_object()) throw std::runtime_error("not a JSON object");
    const auto last = state.find("last_sent");
    if (last == state.end() || !last->is_string()) return std::nullopt;
    return last->get<std::string>();
  } catch (const std::exception& e) {
    spdlog::warn("Failed to read last_sent file: {}", e.what());
    return std::nullopt;
  }
}

// Failures stay inside, so neither the due test nor a digest already shown is undone by a state
// file that cannot be written.
void WeeklyDigest::_save_last_sent(std::chrono::year_month_day date) const {
  try {
    if (last_sent_path_.has_parent_path()) std::filesystem::create_directories(last_sent_path_.parent_path());
    nlohmann::ordered_json state;
    state["last_sent"] = format_iso_date(date);
    write_file_atomically(last_sent_path_, state.dump(2));
  } catch (const std::exception& e) {
    spdlog::error("Failed to save last_sent file: {}", e.what());
  }
}

bool run_digest_check() { return WeeklyDigest().run_if_due(); }

}  // namespace kavrel
