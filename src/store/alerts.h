#pragma once
// Expiry alerts: indexed documents whose expiry year is near or past, graded
// by urgency, and a desktop notification about the urgent ones at most once a
// day (a text block on standard output where notifications are unavailable).
//
// Shared by the service's daily check and the search window's Alerts tab.
// Reads the index with a connection of its own and never writes to it.
// Errors: check_alerts() lets database errors reach the caller (missing file,
// busy after the wait); the notification and the state file never fail
// towards the caller (failures are logged, the text block is printed).
// Settings are read once, at construction. Today comes from local_clock.h.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config_loader.h"

namespace kavrel {

// One graded document: id, file_path, file_name, document_type, date_hint
// (both as stored, possibly null), urgency ("expired", "critical", "warning",
// "notice"), summary (empty text when null), file_hash.
using AlertRecord = nlohmann::ordered_json;

class ExpiryAlerts {
 public:
  // Reads the settings from load_config().
  ExpiryAlerts();
  // Reads the settings from the given configuration; missing keys take their defaults.
  explicit ExpiryAlerts(const Config& config);

  // The graded documents, most urgent first (ascending id within one urgency).
  // days_ahead is the horizon of the "notice" level; absent means alert_days_ahead.
  std::vector<AlertRecord> check_alerts(std::optional<int> days_ahead = std::nullopt) const;

  // Notifies about the "expired" and "critical" ones among the given alerts,
  // unless a notification was already shown today.
  void send_alert_notification(const std::vector<AlertRecord>& alerts) const;

  // check_alerts() with the configured horizon, then send_alert_notification().
  void run_daily_check() const;

  bool enabled() const { return enabled_; }

 private:
  bool _already_sent_today() const;
  void _save_last_sent_today() const;

  bool enabled_ = true;
  int days_ahead_ = 180;
  std::vector<std::string> alert_types_;  // lower case
  std::filesystem::path last_sent_path_;
  std::filesystem::path database_path_;
};

// Grading rules, exposed for the search window's counts and for tests.
namespace alerts {

inline constexpr const char* NOTIFICATION_TITLE = "File Indexer — Document Alert";
inline constexpr const char* APP_NAME = "File Indexer";
inline constexpr int NOTIFICATION_SECONDS = 10;

// Days from today to 31 December of expiry_year; absent when the year is not
// a calendar year (outside 1 to 9999).
std::optional<long> days_left(long long expiry_year, std::chrono::year_month_day today);
// "expired", "critical", "warning", "notice", or absent for no alert.
std::optional<std::string> urgency_for(long days_left, int days_ahead);
// 0 for "expired" up to 3 for "notice".
int urgency_rank(const std::string& urgency);
bool is_urgent(const std::string& urgency);

}  // namespace alerts

}  // namespace kavrel
