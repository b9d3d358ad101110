// The indexing schedule's rules on a fixed clock: which hours run, and the
// next boundary that the status label shows.

#include <gtest/gtest.h>

#include "desktop/schedule.h"

namespace kavrel {
namespace {

using namespace std::chrono;

// A minute in December 2026, on the 10th unless a day is given, so at(1, 0, 11) is 01:00 on the
// following day.
LocalTime at(int hour, int minute, int day = 10) {
  return local_days{year{2026} / December / day} + hours{hour} + minutes{minute};
}

// Starts from an empty object, so these two keys are the only ones the schedule code can find.
Config schedule(bool enabled, nlohmann::ordered_json ranges) {
  Config config = Config::object();
  config["schedule_enabled"] = enabled;
  config["indexing_schedules"] = std::move(ranges);
  return config;
}

// One real range, 01:00 to 04:00, and one entry with equal hours, which counts as no range at all.
const nlohmann::ordered_json kDefaultRanges = {{{"from_hour", 1}, {"to_hour", 4}},
                                               {{"from_hour", 0}, {"to_hour", 0}}};

struct PauseCase {
  const char* name;
  nlohmann::ordered_json ranges;
  int hour;
  int minute;
  bool paused;
};

// A range includes its first hour and excludes its last: with 1 to 4, 01:00 and 03:59 run, while
// 00:59 and 04:00 are paused. For the same reason 0 to 23 is paused at 23:30, since that range
// ends at 23:00.
TEST(ScheduleTest, PausesOutsideTheRangesAndRunsInside) {
  const nlohmann::ordered_json two = {{{"from_hour", 9}, {"to_hour", 12}},
                                      {{"from_hour", 13}, {"to_hour", 17}}};
  const nlohmann::ordered_json whole_day = {{{"from_hour", 0}, {"to_hour", 23}}};
  const PauseCase cases[] = {
      {"default before", kDefaultRanges, 0, 59, true}, {"default start", kDefaultRanges, 1, 0, false},
      {"default last", kDefaultRanges, 3, 59, false},  {"default end", kDefaultRanges, 4, 0, true},
      {"two ranges lunch", two, 12, 0, true},          {"two ranges lunch end", two, 12, 59, true},
      {"two ranges afternoon", two, 13, 0, false},     {"two ranges evening", two, 17, 0, true},
      {"two ranges morning", two, 8, 59, true},        {"two ranges first", two, 9, 0, false},
      {"whole day late", whole_day, 23, 30, true},     {"whole day midnight", whole_day, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scheduled_pause_state(schedule(true, c.ranges), at(c.hour, c.minute)), c.paused);
  }
}

// No value is a third answer besides paused and running: the schedule has no say. It is given when
// the schedule is switched off, when every entry has equal hours, and when the config lacks both
// keys.
TEST(ScheduleTest, DoesNothingWhenDisabledOrWithoutRanges) {
  const nlohmann::ordered_json empty_entries = {{{"from_hour", 5}, {"to_hour", 5}},
                                                {{"from_hour", 0}, {"to_hour", 0}}};
  EXPECT_EQ(scheduled_pause_state(schedule(false, kDefaultRanges), at(10, 0)), std::nullopt);
  EXPECT_EQ(scheduled_pause_state(schedule(true, empty_entries), at(10, 0)), std::nullopt);
  EXPECT_EQ(scheduled_pause_state(Config::object(), at(10, 0)), std::nullopt);
  EXPECT_TRUE(schedule_ranges(schedule(true, empty_entries)).empty());
  EXPECT_EQ(next_schedule_boundary(schedule_ranges(schedule(true, empty_entries)), at(10, 0)), std::nullopt);
}

TEST(ScheduleTest, RangesKeepOrderAndCountMissingMembersAsZero) {
  const nlohmann::ordered_json ranges = {{{"from_hour", 13}, {"to_hour", 17}},
                                         {{"to_hour", 6}},
                                         {{"from_hour", "x"}, {"to_hour", 2}},
                                         {{"from_hour", 7}}};
  // A missing hour and the text "x" both read as 0, which gives {0, 6} and {0, 2}. The last entry
  // becomes {7, 0} and is kept although it ends before it starts; entries are dropped for equal
  // hours, as 5 to 5 is above.
  EXPECT_EQ(schedule_ranges(schedule(true, ranges)),
            (std::vector<ScheduleRange>{{13, 17}, {0, 6}, {0, 2}, {7, 0}}));
}

// Both ends of a range are boundaries, and the result lies strictly after the given moment. At
// 02:00 the next is 04:00, but at 04:00 exactly it is 01:00 on the 11th.
TEST(ScheduleTest, NextBoundaryTreatsAnEqualMomentAsPassed) {
  const auto ranges = schedule_ranges(schedule(true, kDefaultRanges));
  EXPECT_EQ(next_schedule_boundary(ranges, at(23, 30)), at(1, 0, 11));
  EXPECT_EQ(next_schedule_boundary(ranges, at(2, 0)), at(4, 0));
  EXPECT_EQ(next_schedule_boundary(ranges, at(4, 0)), at(1, 0, 11));
  EXPECT_EQ(next_schedule_boundary(ranges, at(0, 59)), at(1, 0));
}

// At 08:59 the next nine o'clock is one minute away, at 09:00 it is a whole day away. On the
// clock, hour 0 is shown as 12 AM and hour 12 as 12 PM, and only the minutes are padded: 00:05
// gives "12:05 AM".
TEST(ScheduleTest, NextHourOfDayAndTwelveHourClock) {
  EXPECT_EQ(next_hour_of_day(at(8, 59), 9), at(9, 0));
  EXPECT_EQ(next_hour_of_day(at(9, 0), 9), at(9, 0, 11));
  // The last day of the month rolls into the next month.
  EXPECT_EQ(next_hour_of_day(at(10, 0, 31), 9), local_days{year{2027} / January / 1} + hours{9});
  EXPECT_EQ(format_clock_12h(at(1, 0)), "1:00 AM");
  EXPECT_EQ(format_clock_12h(at(0, 5)), "12:05 AM");
  EXPECT_EQ(format_clock_12h(at(12, 0)), "12:00 PM");
  EXPECT_EQ(format_clock_12h(at(23, 30)), "11:30 PM");
}

// The fresh config has neither schedule key, so the target gets the defaults, false and an empty
// list, instead of keeping its old values. Its own hotkey stays although the fresh config has
// another.
TEST(ScheduleTest, CopiesOnlyTheTwoScheduleKeys) {
  Config target = {
      {"search_hotkey", "ctrl+f9"}, {"schedule_enabled", true}, {"indexing_schedules", kDefaultRanges}};
  Config fresh = {{"search_hotkey", "alt+x"}};
  copy_schedule_settings(fresh, target);
  EXPECT_EQ(target["search_hotkey"], "ctrl+f9");
  EXPECT_EQ(target["schedule_enabled"], false);
  EXPECT_EQ(target["indexing_schedules"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace kavrel
