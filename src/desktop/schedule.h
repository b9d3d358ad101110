#pragma once
// The indexing schedule: up to two ranges of whole local hours in which
// indexing may run; outside them the tray keeps the orchestrator paused.
//
// Pure rules over the configuration mapping and a local time, so that the
// tray (which owns the pausing, the reload and the notifications) and the
// tests share them. "Now" is always passed in; callers take it from
// local_now() (common/local_clock.h), which tests can pin. Never fails:
// malformed entries count as empty ranges.

#include <optional>
#include <string>
#include <vector>

#include "common/local_clock.h"
#include "store/config_loader.h"

namespace kavrel {

// Covers the hours h with from_hour <= h < to_hour.
struct ScheduleRange {
  int from_hour = 0;
  int to_hour = 0;
  bool operator==(const ScheduleRange&) const = default;
};

// The non-empty entries of `indexing_schedules`, in configured order; a
// missing or non-integer member counts as 0.
std::vector<ScheduleRange> schedule_ranges(const Config& config);
bool schedule_enabled(const Config& config);
bool schedule_covers(const std::vector<ScheduleRange>& ranges, int hour);

// The pause state the schedule wants at `now`, or absent when it does not act
// (disabled, or no ranges).
std::optional<bool> scheduled_pause_state(const Config& config, LocalTime now);

// The earliest moment after `now` at which a range begins or ends (a boundary
// equal to `now` counts as passed), or absent without ranges.
std::optional<LocalTime> next_schedule_boundary(const std::vector<ScheduleRange>& ranges, LocalTime now);

// The moment that `hour` o'clock comes next: today when that is after `now`, else tomorrow.
LocalTime next_hour_of_day(LocalTime now, int hour);

// "1:00 AM", "12:00 PM": 12-hour clock, no leading zero on the hour.
std::string format_clock_12h(LocalTime time);

// Copies schedule_enabled (false when absent) and indexing_schedules (empty
// when absent) from a freshly loaded configuration; no other key.
void copy_schedule_settings(const Config& fresh, Config& target);

}  // namespace kavrel
