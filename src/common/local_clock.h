#pragma once
// Local wall-clock time as the reminders and their tests see it.
//
// Times are naive local date-times (no zone): date arithmetic on them is plain
// calendar arithmetic, which is what "now minus seven days" or "31 December of
// the expiry year" mean to the user. Tests pin the clock with
// set_local_clock(); production code never does. Never fails.

#include <chrono>
#include <functional>
#include <string>

namespace kavrel {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
using LocalClock = std::function<LocalTime()>;

// The current local time, from the pinned clock when one is set.
LocalTime local_now();
std::chrono::year_month_day local_today();

// Pins the clock for the whole process; an empty function restores the system clock.
void set_local_clock(LocalClock clock);

// 2024-05-01T14:03:27.512034, or 2024-05-01T14:03:27 when the microseconds are zero.
std::string format_local_timestamp(LocalTime time);
// 2024-05-01
std::string format_iso_date(std::chrono::year_month_day date);

}  // namespace kavrel
