/*
 * Supplies local time from a replaceable process-wide clock, or from the system clock when none is
 * set, and formats it as ISO text. Both the current time and today's date come through
 * local_now(), so a pinned clock governs both.
 */
#include "common/local_clock.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace kavrel {

namespace {

std::mutex clock_mutex;
LocalClock pinned_clock;  // guarded by clock_mutex; empty means the system clock

LocalTime system_local_now() {
  using namespace std::chrono;
  // Read once, so the calendar fields and the fraction below belong to the same instant.
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 4 give May 2024.
  const local_days day{year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                       static_cast<unsigned>(parts.tm_mday)};
  const auto fraction = now.time_since_epoch() - duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return day + hours{parts.tm_hour} + minutes{parts.tm_min} + std::chrono::seconds{parts.tm_sec} + fraction;
}

}  // namespace

LocalTime local_now() {
  LocalClock clock;
  {
    // Only the copy is made under the lock; the clock runs after its release, so it may itself
    // call set_local_clock() without deadlock.
    std::lock_guard lock(clock_mutex);
    clock = pinned_clock;
  }
  return clock ? clock() : system_local_now();
}

std::chrono::year_month_day local_today() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local_now())};
}

void set_local_clock(LocalClock clock) {
  std::lock_guard lock(clock_mutex);
  pinned_clock = std::move(clock);
}

std::string format_local_timestamp(LocalTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const hh_mm_ss clock{time - day};
  std::string text = fmt::format("{}T{:02}:{:02}:{:02}", format_iso_date(year_month_day{day}),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Padded to six digits, so 34 microseconds become ".000034".
  if (clock.subseconds().count() != 0) text += fmt::format(".{:06}", clock.subseconds().count());
  return text;
}

std::string format_iso_date(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace kavrel
