/*
 * Works out from the configured hour ranges whether indexing should be paused at a given local
 * time, and when a range next begins or ends. Nothing is remembered between calls: each result
 * follows from the arguments alone. Times are floored to their day first, and the rest gives the
 * hour or the clock text.
 */
#include "desktop/schedule.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace kavrel {

namespace {

int hour_member(const nlohmann::ordered_json& entry, const char* key) {
  if (!entry.is_object()) return 0;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

}  // namespace

std::vector<ScheduleRange> schedule_ranges(const Config& config) {
  std::vector<ScheduleRange> ranges;
  const auto it = config.find("indexing_schedules");
  if (it == config.end() || !it->is_array()) return ranges;
  for (const auto& entry : *it) {
    ScheduleRange range{hour_member(entry, "from_hour"), hour_member(entry, "to_hour")};
    // A malformed entry reads as 0 to 0 and is dropped here together with deliberately empty ones.
    if (range.from_hour != range.to_hour) ranges.push_back(range);
  }
  return ranges;
}

bool schedule_enabled(const Config& config) {
  const auto it = config.find("schedule_enabled");
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

bool schedule_covers(const std::vector<ScheduleRange>& ranges, int hour) {
  // The end hour itself is outside: 1 to 5 covers 4 but not 5, and a to_hour of 24 includes hour
  // 23.
  return std::any_of(ranges.begin(), ranges.end(),
                     [hour](const ScheduleRange& r) { return r.from_hour <= hour && hour < r.to_hour; });
}

std::optional<bool> scheduled_pause_state(const Config& config, LocalTime now) {
  if (!schedule_enabled(config)) return std::nullopt;
  const auto ranges = schedule_ranges(config);
  if (ranges.empty()) return std::nullopt;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const int hour = static_cast<int>(std::chrono::floor<std::chrono::hours>(now - day).count());
  // With a range of 1 to 5, 04:59 has hour 4 and gives false (run), while 05:00 gives true
  // (pause).
  return !schedule_covers(ranges, hour);
}

LocalTime next_hour_of_day(LocalTime now, int hour) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  LocalTime candidate = day + std::chrono::hours(hour);
  // At exactly 10:00, hour 10 moves to tomorrow and hour 11 stays today.
  if (candidate <= now) candidate += std::chrono::days(1);
  return candidate;
}

std::optional<LocalTime> next_schedule_boundary(const std::vector<ScheduleRange>& ranges, LocalTime now) {
  if (ranges.empty()) return std::nullopt;
  // A set, so that an hour shared by two ranges is looked at once.
  std::set<int> hours;
  for (const auto& r : ranges) {
    hours.insert(r.from_hour);
    hours.insert(r.to_hour);
  }
  std::optional<LocalTime> earliest;
  for (int hour : hours) {
    const LocalTime moment = next_hour_of_day(now, hour);
    // At 03:30 with a range of 1 to 5, hour 1 falls on tomorrow and hour 5 on today, so 05:00
    // today wins.
    if (!earliest || moment < *earliest) earliest = moment;
  }
  return earliest;
}

std::string format_clock_12h(LocalTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::minutes>(time - day)};
  const int hour = static_cast<int>(clock.hours().count());
  // Hours 0 and 12 both show as 12: 00:05 is "12:05 AM" and 13:05 is "1:05 PM".
  const int shown = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", shown, clock.minutes().count(), hour < 12 ? "AM" : "PM");
}

void copy_schedule_settings(const Config& fresh, Config& target) {
  const auto enabled = fresh.find("schedule_enabled");
  target["schedule_enabled"] = enabled != fresh.end() && enabled->is_boolean() ? enabled->get<bool>() : false;
  const auto ranges = fresh.find("indexing_schedules");
  // Copied as it stands, whatever its type; schedule_ranges() reads anything but an array as no
  // ranges.
  target["indexing_schedules"] = ranges != fresh.end() ? *ranges : nlohmann::ordered_json::array();
}

}  // namespace kavrel
