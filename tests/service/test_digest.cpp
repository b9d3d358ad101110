// The weekly digest without a session bus: the due test and its state file,
// the counts read from a real index file, and the printed summary.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service/digest.h"
#include "support/reminders_support.h"

namespace kavrel::test {
namespace {

using json = nlohmann::ordered_json;

// 2 June 2025 is a Monday.
const LocalTime MONDAY_0900 = local_at(2025, 6, 2, 9, 0, 0);

// Keys are added in the order the expected JSON in the generate_digest tests uses, because
// ordered_json keeps insertion order. The date range is fixed, so a printed block built from this
// record always shows May 26 – Jun 02, whatever the clock says.
DigestRecord digest_of(long long total, json by_type, json folders, long long expiring) {
  DigestRecord digest;
  digest["total_new"] = total;
  digest["by_type"] = std::move(by_type);
  digest["top_folders"] = std::move(folders);
  digest["date_range"] = "May 26 – Jun 02";
  digest["expiring_soon"] = expiring;
  return digest;
}

// Adds only the state file to the base fixture. GoogleTest builds a new fixture object per test,
// so changes to config_ in one test or case do not carry over to the next.
class DigestTest : public RemindersTest {
 protected:
  // Creates the parent directory first, since a test may call this before anything else has made
  // it. The date is pasted in without escaping, which the due test relies on: a value holding a
  // quote yields a file that is not valid JSON.
  void write_state(const std::string& date) {
    std::filesystem::create_directories(digest_state_path().parent_path());
    write_text(digest_state_path(), "{\n  \"last_sent\": \"" + date + "\"\n}");
  }
};

// ---- due test

struct DueCase {
  // Doubles as the test name suffix, so it must be unique within the table and hold only letters,
  // digits and underscores.
  const char* label;
  LocalTime now;
  std::optional<std::string> state;  // absent: no state file
  // Merged key by key over the fixture's configuration; an empty object leaves the defaults in
  // force.
  json settings;
  bool due;
  const char* state_after;  // empty: no state file afterwards
};

// GoogleTest uses this to print the parameter when a case fails, giving the label instead of a
// byte dump.
std::ostream& operator<<(std::ostream& out, const DueCase& c) { return out << c.label; }

class DigestDueTest : public DigestTest, public ::testing::WithParamInterface<DueCase> {};

// Only should_send_today runs here, so state_after shows what the check itself writes. A true
// answer does not record today's date; the single write it makes is the starting file when none
// exists on the digest day.
TEST_P(DigestDueTest, DueOnTheWeekdayFromTheHourOnceADay) {
  const DueCase& c = GetParam();
  for (const auto& [key, value] : c.settings.items()) config_[key] = value;
  if (c.state) write_state(*c.state);
  pin_clock(c.now);

  EXPECT_EQ(WeeklyDigest(config_).should_send_today(), c.due);

  // The two outcomes are checked apart because a file that was never created cannot be compared by
  // content.
  if (std::string(c.state_after).empty()) {
    EXPECT_FALSE(std::filesystem::exists(digest_state_path()));
  } else {
    EXPECT_EQ(read_text(digest_state_path()),
              "{\n  \"last_sent\": \"" + std::string(c.state_after) + "\"\n}");
  }
}

// With no settings the digest is due on Monday from 09:00:00. A missing file is created on the
// digest day with a date eight days back, 2 June giving 25 May, even when the hour has not come
// yet; on other days, or when the digest is disabled, none is created. A broken file counts as not
// sent and is left as it was. The lower-case "tuesday" is not recognised and falls back to Monday,
// hence due on 2 June and not on 3 June.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestDueTest,
    ::testing::Values(
        DueCase{"monday_at_the_hour", MONDAY_0900, "2025-05-26", json::object(), true, "2025-05-26"},
        DueCase{"a_minute_early", local_at(2025, 6, 2, 8, 59, 59), "2025-05-26", json::object(), false,
                "2025-05-26"},
        DueCase{"tuesday", local_at(2025, 6, 3, 10), "2025-05-26", json::object(), false, "2025-05-26"},
        DueCase{"already_sent_today", local_at(2025, 6, 2, 10), "2025-06-02", json::object(), false,
                "2025-06-02"},
        DueCase{"first_run_creates_the_file_a_week_and_a_day_back", local_at(2025, 6, 2, 10), std::nullopt,
                json::object(), true, "2025-05-25"},
        DueCase{"file_created_even_before_the_hour", local_at(2025, 6, 2, 7), std::nullopt, json::object(),
                false, "2025-05-25"},
        DueCase{"no_file_created_on_another_day", local_at(2025, 6, 4, 10), std::nullopt, json::object(),
                false, ""},
        DueCase{"unreadable_file_counts_as_not_sent", MONDAY_0900, "x\" broken", json::object(), true,
                "x\" broken"},
        DueCase{"lower_case_day_counts_as_monday",
                MONDAY_0900,
                "2025-05-26",
                {{"digest_day", "tuesday"}},
                true,
                "2025-05-26"},
        DueCase{"lower_case_day_not_on_tuesday",
                local_at(2025, 6, 3, 10),
                "2025-05-26",
                {{"digest_day", "tuesday"}},
                false,
                "2025-05-26"},
        DueCase{"sunday_from_midnight",
                local_at(2025, 6, 1, 0, 0, 0),
                "2025-05-25",
                {{"digest_day", "Sunday"}, {"digest_hour", 0}},
                true,
                "2025-05-25"},
        DueCase{"friday_at_23",
                local_at(2025, 6, 6, 23),
                "2025-05-30",
                {{"digest_day", "Friday"}, {"digest_hour", 23}},
                true,
                "2025-05-30"},
        DueCase{"disabled", MONDAY_0900, std::nullopt, {{"digest_enabled", false}}, false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The text is valid JSON but an array, so there is no last_sent to look up. That is handled like
// broken JSON: the digest counts as not sent, and the reason goes to the log.
TEST_F(DigestTest, UnreadableStateFileIsLogged) {
  std::filesystem::create_directories(digest_state_path().parent_path());
  write_text(digest_state_path(), "[1, 2]");
  pin_clock(MONDAY_0900);
  EXPECT_TRUE(WeeklyDigest(config_).should_send_today());
  EXPECT_NE(log_text().find("Failed to read last_sent file: "), std::string::npos);
}

TEST_F(DigestTest, MissingNotificationServiceIsReportedOnce) {
  // A fresh process: the decision is taken once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code, 0 only if the log line appears exactly once
  // after two objects were constructed. The threadsafe style runs the test binary again for the
  // child, so a decision already taken by earlier tests in this process cannot hide the message.
  EXPECT_EXIT(
      {
        WeeklyDigest first(config_);
        WeeklyDigest second(config_);
        std::exit(log_count("digest notifications will be printed to stdout instead") == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- counts

TEST_F(DigestTest, CountsTheWeekFromTheCutOffInclusive) {
  create_index();
  // now minus 7 days is 2025-05-26T09:00:00; time stamps compare as text.
  add_row({{"parent_folder", "Invoices"},
           {"document_type", "Financial"},
           {"indexed_at", "2025-06-01T10:00:00.500000"}});
  // Exactly at the cut-off, so it counts; with the rows on either side this makes Financial 2 and
  // Personal 1, three in total.
  add_row(
      {{"parent_folder", "Invoices"}, {"document_type", "Financial"}, {"indexed_at", "2025-05-26T09:00:00"}});
  add_row({{"parent_folder", "Scans"}, {"document_type", "Personal"}, {"indexed_at", "2025-06-02T08:00:00"}});
  // One microsecond before the cut-off. As text, "08" sorts before "09" at the hour, so the
  // fraction never comes into play and the row is left out.
  add_row({{"parent_folder", "Old"}, {"document_type", "Old"}, {"indexed_at", "2025-05-26T08:59:59.999999"}});
  pin_clock(MONDAY_0900);

  const DigestRecord digest = WeeklyDigest(config_).generate_digest();

  // Comparing dumps checks the order of keys and types as well as the values.
  EXPECT_EQ(digest.dump(), json({{"total_new", 3},
                                 {"by_type", {{"Financial", 2}, {"Personal", 1}}},
                                 {"top_folders", {"Invoices", "Scans"}},
                                 {"date_range", "May 26 – Jun 02"},
                                 {"expiring_soon", 0}})
                               .dump());
  // With nothing expiring, the third line names the top type instead of a warning.
  EXPECT_EQ(digest::digest_message(digest),
            "📁 3 files indexed this week\n📂 Top folders: Invoices, Scans\n📄 Top type: Financial (2)");
}

TEST_F(DigestTest, TopFoldersAndTypesSkipEmptyNames) {
  create_index();
  const std::string when = "2025-06-01T12:00:00";
  // Folder and type are passed as JSON so that null and the empty string can be stored as two
  // distinct cases.
  auto add = [&](const json& folder, const json& type, int times) {
    for (int i = 0; i < times; ++i)
      add_row({{"parent_folder", folder}, {"document_type", type}, {"indexed_at", when}});
  };
  // The nameless groups are the largest on purpose: if null or empty names were not skipped, they
  // would head both lists.
  add(nullptr, nullptr, 5);
  add("", "", 5);
  add("A", "Legal", 4);
  add("B", "Medical", 3);
  add("C", "Legal", 2);
  add("D", "Other", 1);
  pin_clock(MONDAY_0900);

  const DigestRecord digest = WeeklyDigest(config_).generate_digest();

  // Nameless rows still count towards the total: 5 + 5 + 4 + 3 + 2 + 1 = 20.
  EXPECT_EQ(digest["total_new"], 20);
  // Folders stop at three, so D is dropped, while by_type keeps all three named types, with Legal
  // summed over two folders as 4 + 2 = 6.
  EXPECT_EQ(digest["top_folders"], json({"A", "B", "C"}));
  EXPECT_EQ(digest["by_type"].dump(), json({{"Legal", 6}, {"Medical", 3}, {"Other", 1}}).dump());
}

TEST_F(DigestTest, DateRangeUsesTheCutOffDay) {
  pin_clock(local_at(2025, 1, 3, 0, 0, 0));  // no index at all reads as an empty one
  EXPECT_EQ(WeeklyDigest(config_).generate_digest()["date_range"], "Dec 27 – Jan 03");
  // The argument is the length of the window in days: 3 January minus 30 days is 4 December. The
  // year is not shown, even when the range crosses into a new one.
  EXPECT_EQ(WeeklyDigest(config_).generate_digest(30)["date_range"], "Dec 04 – Jan 03");
  EXPECT_EQ(digest::date_range(std::chrono::year_month_day{std::chrono::year{2024} / 2 / 29},
                               std::chrono::year_month_day{std::chrono::year{2024} / 9 / 1}),
            "Feb 29 – Sep 01");
}

TEST_F(DigestTest, MissingIndexOrTableGivesAnEmptyDigest) {
  pin_clock(MONDAY_0900);
  // The empty collections must come out as {} and [] rather than null, which the dump comparison
  // would tell apart.
  const json empty = {{"total_new", 0},
                      {"by_type", json::object()},
                      {"top_folders", json::array()},
                      {"date_range", "May 26 – Jun 02"},
                      {"expiring_soon", 0}};
  EXPECT_EQ(WeeklyDigest(config_).generate_digest().dump(), empty.dump());
  EXPECT_FALSE(std::filesystem::exists(database_path())) << "reading must not create the index";

  // Now the database file exists but has only an unrelated table, and the result must be the same
  // as with no file.
  sqlite::Connection(database_path()).exec("CREATE TABLE other (x)");
  EXPECT_EQ(WeeklyDigest(config_).generate_digest().dump(), empty.dump());
}

// ---- documents expiring within 90 days: exact tag match, 31 December at midnight

struct ExpiringCase {
  const char* label;
  LocalTime now;
  // Column values for the single row of the case; expiry_year may be left out.
  json row;
  long long counted;
};

std::ostream& operator<<(std::ostream& out, const ExpiringCase& c) { return out << c.label; }

class DigestExpiringTest : public DigestTest, public ::testing::WithParamInterface<ExpiringCase> {};

// Each case indexes one row, so the expected count is 1 or 0, and a row must not be counted once
// per matching tag.
TEST_P(DigestExpiringTest, CountsTaggedDocumentsExpiringWithinNinetyDays) {
  const ExpiringCase& c = GetParam();
  create_index();
  json row = c.row;
  // Cases that do not set a year expire at 2025-12-31 00:00:00.
  if (!row.contains("expiry_year")) row["expiry_year"] = 2025;
  add_row(row);
  pin_clock(c.now);
  EXPECT_EQ(WeeklyDigest(config_).generate_digest()["expiring_soon"], c.counted);
}

// Both ends of the window are inclusive. From 2 October 00:00:00 to 31 December is 29 + 30 + 31 =
// 90 days, which counts; one second earlier does not. At the expiry moment itself the row still
// counts, and one second later it is already past. Tags must match in full and in case, and a
// matching file name or summary has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestExpiringTest,
    ::testing::Values(
        ExpiringCase{"mid_october", local_at(2025, 10, 15), {{"tags", R"(["passport"])"}}, 1},
        ExpiringCase{"exactly_90_days_before", local_at(2025, 10, 2, 0, 0, 0), {{"tags", R"(["visa"])"}}, 1},
        ExpiringCase{
            "a_second_more_than_90_days", local_at(2025, 10, 1, 23, 59, 59), {{"tags", R"(["visa"])"}}, 0},
        ExpiringCase{"at_the_moment", local_at(2025, 12, 31, 0, 0, 0), {{"tags", R"(["passport"])"}}, 1},
        ExpiringCase{"after_midnight_on_31_december",
                     local_at(2025, 12, 31, 0, 0, 1),
                     {{"tags", R"(["passport"])"}},
                     0},
        ExpiringCase{"tag_case_matters", local_at(2025, 10, 15), {{"tags", R"(["Passport"])"}}, 0},
        ExpiringCase{"name_alone_does_not_count",
                     local_at(2025, 10, 15),
                     {{"file_name", "passport.pdf"}, {"summary", "passport"}, {"tags", R"(["travel"])"}},
                     0},
        ExpiringCase{
            "one_row_with_two_alert_tags", local_at(2025, 10, 15), {{"tags", R"(["passport", "visa"])"}}, 1},
        ExpiringCase{
            "year_zero", local_at(2025, 10, 15), {{"tags", R"(["passport"])"}, {"expiry_year", 0}}, 0},
        ExpiringCase{"no_tags", local_at(2025, 10, 15), {{"tags", nullptr}}, 0},
        ExpiringCase{
            "last_year", local_at(2025, 10, 15), {{"tags", R"(["passport"])"}, {"expiry_year", 2024}}, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DigestTest, ConfiguredAlertTypesChooseTheTags) {
  create_index();
  add_row({{"tags", R"(["lease"])"}, {"expiry_year", 2025}});
  add_row({{"tags", R"(["passport"])"}, {"expiry_year", 2025}});
  // Replaces the default list, so the passport row no longer counts. The second entry contains a
  // quote and SQL text and must act as an ordinary tag that matches nothing, leaving only the
  // lease row.
  config_["alert_types"] = json::array({"lease", "x'); DROP TABLE indexed_files; --"});
  pin_clock(local_at(2025, 10, 15));
  EXPECT_EQ(WeeklyDigest(config_).generate_digest()["expiring_soon"], 1);
  // An empty list of alert types gives zero rather than an error.
  config_["alert_types"] = json::array();
  EXPECT_EQ(WeeklyDigest(config_).generate_digest()["expiring_soon"], 0);
}

// ---- the scheduled run

TEST_F(DigestTest, QuietWeekIsRecordedWithoutAMessage) {
  create_index();
  add_row({{"indexed_at", "2025-01-01T00:00:00"}});
  write_state("2025-05-26");
  pin_clock(MONDAY_0900);

  ::testing::internal::CaptureStdout();
  // False means no message was sent, yet today's date is still written, so the same day is not
  // evaluated again.
  EXPECT_FALSE(WeeklyDigest(config_).run_if_due());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(log_text().find("No new files and no expiring documents, skipping digest"), std::string::npos);
  EXPECT_EQ(read_text(digest_state_path()), "{\n  \"last_sent\": \"2025-06-02\"\n}");
}

TEST_F(DigestTest, ExpiringDocumentAloneStillSendsTheDigest) {
  create_index();
  add_row({{"tags", R"(["passport"])"}, {"expiry_year", 2025}, {"indexed_at", "2025-01-01T00:00:00"}});
  // 79 days before 31 December, so the passport row is inside the 90-day window although it was
  // indexed far outside the week.
  pin_clock(local_at(2025, 10, 13, 9, 30));  // a Monday; no state file yet

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(WeeklyDigest(config_).run_if_due());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("📁 0 files indexed this week\n📂 No folders with new files\n⚠️ 1 document expiring "
               "soon\n"),
      std::string::npos)
      << out;
  EXPECT_NE(log_text().find("Generating weekly digest..."), std::string::npos);
  // The due check first creates the file dated eight days back, 2025-10-05; sending then replaces
  // that with today's date.
  EXPECT_EQ(read_text(digest_state_path()), "{\n  \"last_sent\": \"2025-10-13\"\n}");

  ::testing::internal::CaptureStdout();
  // A new object is used, so the state file is what stops the second run.
  EXPECT_FALSE(WeeklyDigest(config_).run_if_due()) << "once a day";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DigestTest, DigestCheckReadsTheConfigurationFile) {
  // run_digest_check takes no configuration argument, so the file must name the test database as
  // well as the day and hour; config_ plays no part in this test.
  write_config_file(
      {{"database_path", database_path().string()}, {"digest_day", "Wednesday"}, {"digest_hour", 20}});
  create_index();
  add_row({{"parent_folder", "Inbox"}, {"indexed_at", "2025-06-03T18:00:00"}});

  pin_clock(local_at(2025, 6, 4, 19, 59, 59));
  // One second too early. As it is the digest day, this call already creates the state file, dated
  // 2025-05-27, and the next call must still find the digest due.
  EXPECT_FALSE(run_digest_check());
  pin_clock(local_at(2025, 6, 4, 20));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run_digest_check());
  EXPECT_NE(
      ::testing::internal::GetCapturedStdout().find("📁 1 file indexed this week\n📂 Top folders: Inbox\n"),
      std::string::npos);
  // The path is spelled out instead of using digest_state_path(), which pins the file's name and
  // location.
  EXPECT_EQ(read_text(home_.data_dir() / "digest_last_sent.json"), "{\n  \"last_sent\": \"2025-06-04\"\n}");
}

TEST_F(DigestTest, FailureIsLoggedAndNotRecorded) {
  create_index();
  // Tags that are not JSON make the expiry query fail, even though this row's expiry date is 212
  // days away and would not be counted.
  add_row({{"tags", "not json"}, {"expiry_year", 2025}, {"indexed_at", "2025-06-01T00:00:00"}});
  write_state("2025-05-26");
  pin_clock(MONDAY_0900);

  EXPECT_THROW(WeeklyDigest(config_).generate_digest(), sqlite::Error);
  // The same error that generate_digest throws is caught here and logged. The old date stays in
  // the state file, so a later check on the same day can try again.
  EXPECT_FALSE(WeeklyDigest(config_).run_if_due());
  EXPECT_NE(log_text().find("Failed to generate or send digest: "), std::string::npos);
  EXPECT_EQ(read_text(digest_state_path()), "{\n  \"last_sent\": \"2025-05-26\"\n}");
}

TEST_F(DigestTest, ManualDigestIsShownEvenWhenEmptyAndRecordsNothing) {
  create_index();
  pin_clock(local_at(2025, 6, 4, 15));
  ::testing::internal::CaptureStdout();
  // Sent on a Wednesday afternoon with nothing to report: neither the schedule nor the quiet-week
  // rule applies, and no state file is created. With no types, the block has no "By type" line.
  WeeklyDigest(config_).send_digest_now();
  const std::string rule(60, '=');
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n" + rule + "\nFile Indexer — Weekly Summary\n" + rule +
                "\n📁 0 files indexed this week\n📂 No folders with new files\n✅ No expiring documents\n\n"
                "📊 Detailed stats:\n   Date range: May 28 – Jun 04\n" +
                rule + "\n\n");
  EXPECT_FALSE(std::filesystem::exists(digest_state_path()));
}

// ---- message lines and the printed block

TEST_F(DigestTest, MessageLinesAndPlurals) {
  // The last line of the message is chosen in order: a warning if anything is expiring, else the
  // top type, else the all-clear. The first case has both a type and an expiring document, and
  // only the warning appears. Zero takes the plural, as in "0 files".
  struct Case {
    DigestRecord digest;
    const char* message;
  } cases[] = {
      {digest_of(1, {{"Legal", 1}}, {"Inbox"}, 1),
       "📁 1 file indexed this week\n📂 Top folders: Inbox\n⚠️ 1 document expiring soon"},
      {digest_of(0, json::object(), json::array(), 2),
       "📁 0 files indexed this week\n📂 No folders with new files\n⚠️ 2 documents expiring soon"},
      {digest_of(12, {{"Medical", 7}, {"Legal", 5}}, {"a", "b", "c"}, 0),
       "📁 12 files indexed this week\n📂 Top folders: a, b, c\n📄 Top type: Medical (7)"},
      {digest_of(2, json::object(), {"x"}, 0),
       "📁 2 files indexed this week\n📂 Top folders: x\n✅ No expiring documents"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest::digest_message(c.digest), c.message);
}

TEST_F(DigestTest, PrintedBlockListsAtMostFiveTypes) {
  // Six types, one more than the block lists: F is missing from the "By type" line, while the
  // total of 21 still includes it.
  const DigestRecord digest =
      digest_of(21, {{"A", 6}, {"B", 5}, {"C", 4}, {"D", 3}, {"E", 2}, {"F", 1}}, {"Inbox"}, 0);
  ::testing::internal::CaptureStdout();
  WeeklyDigest(config_).send_notification(digest);
  const std::string rule(60, '=');
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "\n" + rule + "\nFile Indexer — Weekly Summary\n" + rule +
          "\n📁 21 files indexed this week\n📂 Top folders: Inbox\n📄 Top type: A (6)\n\n"
          "📊 Detailed stats:\n   Date range: May 26 – Jun 02\n   By type: A: 6, B: 5, C: 4, D: 3, E: 2\n" +
          rule + "\n\n");
}

TEST(DigestWeekdays, OnlyTheSevenCapitalisedNamesAreRecognised) {
  using namespace std::chrono;
  EXPECT_EQ(digest::weekday_from_name("Wednesday"), Wednesday);
  EXPECT_EQ(digest::weekday_from_name("Sunday"), Sunday);
  // Unknown names fall back to Monday. "SUNDAY" and " Friday" show that case is not folded and
  // spaces are not trimmed, since either would otherwise give a different day.
  for (const char* other : {"tuesday", "SUNDAY", "Mon", "", " Friday"}) {
    EXPECT_EQ(digest::weekday_from_name(other), Monday) << other;
  }
}

}  // namespace
}  // namespace kavrel::test
