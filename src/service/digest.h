#pragma once
// The weekly digest: one desktop notification (or a text block on standard
// output) summing up a week of indexing, due once on the configured weekday
// from the configured hour.
//
// Reads the index with a connection of its own and never writes to it.
// Errors: generate_digest() and send_digest_now() let database errors reach
// the caller; run_if_due() logs every failure and answers false; the state
// file's failures are logged and ignored. Settings are read once, at
// construction. Today and now come from local_clock.h.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config_loader.h"

namespace kavrel {

// total_new, by_type (type -> count, most frequent first), top_folders (up
// to three names), date_range ("May 01 – May 08"), expiring_soon.
using DigestRecord = nlohmann::ordered_json;

class WeeklyDigest {
 public:
  // Reads the settings from load_config().
  WeeklyDigest();
  // Reads the settings from the given configuration; missing keys take their defaults.
  explicit WeeklyDigest(const Config& config);

  // True on the configured weekday, at or after the configured hour, when no
  // digest was recorded today. Creates the state file (dated 8 days back)
  // when it is missing.
  bool should_send_today() const;

  DigestRecord generate_digest(int days = 7) const;

  // Shows the digest, or prints it where notifications are unavailable or fail.
  void send_notification(const DigestRecord& digest) const;

  // The scheduled run: true when a digest was sent.
  bool run_if_due() const;

  // The manual digest: built and shown at once, with no due test and nothing recorded.
  void send_digest_now() const;

 private:
  std::optional<std::string> _load_last_sent() const;
  void _save_last_sent(std::chrono::year_month_day date) const;

  bool enabled_ = true;
  std::chrono::weekday day_ = std::chrono::Monday;
  int hour_ = 9;
  std::filesystem::path last_sent_path_;
  std::vector<std::string> alert_types_;  // compared exactly
  std::filesystem::path database_path_;
};

// Builds a WeeklyDigest from the current configuration and runs it if due.
bool run_digest_check();

namespace digest {

inline constexpr const char* NOTIFICATION_TITLE = "File Indexer — Weekly Summary";

// "Monday" ... "Sunday", compared exactly; any other text is Monday.
std::chrono::weekday weekday_from_name(const std::string& name);
// "{start} – {end}", each as "%b %d" with English month names.
std::string date_range(std::chrono::year_month_day start, std::chrono::year_month_day end);
// The notification's message lines joined by line breaks.
std::string digest_message(const DigestRecord& digest);

}  // namespace digest

}  // namespace kavrel
