// Expiry alerts without a session bus: grading against a real index file,
// the notification's text block on standard output, and the daily state file.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/alerts.h"
#include "support/reminders_support.h"

namespace kavrel::test {
namespace {

using json = nlohmann::ordered_json;

// Exercises expiry alerts from stored row to printed text: rows go into a real index file, the
// clock is pinned, and an ExpiryAlerts built from config_ grades the rows or prints records made
// by hand. Two table-driven suites cover the urgency bounds and the term filter; the single tests
// cover order, errors, output and the once-a-day state. Configuration, rows and date have to be in
// place before the call under test, since the result depends on all three. Row ids count up from 1
// in insertion order, so ids_of lets a test state both which rows came back and in what order.
std::vector<std::int64_t> ids_of(const std::vector<AlertRecord>& alerts) {
  std::vector<std::int64_t> ids;
  for (const auto& alert : alerts) ids.push_back(alert["id"].get<std::int64_t>());
  return ids;
}

// Builds a record by hand so that the notification tests need no index. The type is json rather
// than a string because a null type is one of the cases; the id and hash are fixed fillers, so two
// records made here differ only in name, type and urgency.
AlertRecord alert(const std::string& name, const json& type, const std::string& urgency) {
  AlertRecord record;
  record["id"] = 1;
  record["file_path"] = "/docs/" + name;
  record["file_name"] = name;
  record["document_type"] = type;
  record["date_hint"] = nullptr;
  record["urgency"] = urgency;
  record["summary"] = "";
  record["file_hash"] = std::string(32, 'a');
  return record;
}

class ExpiryAlertsTest : public RemindersTest {
 protected:
  // Returns what one call prints. A new ExpiryAlerts is built for each call, so a second call in
  // the same test can only know about the first through the state file or process-wide state.
  std::string notify_and_capture(const std::vector<AlertRecord>& alerts) {
    ::testing::internal::CaptureStdout();
    ExpiryAlerts(config_).send_alert_notification(alerts);
    return ::testing::internal::GetCapturedStdout();
  }
};

// ---- grading: days left to 31 December of the expiry year, by the urgency table

struct GradeCase {
  const char* label;
  LocalTime today;
  // Held as json so that the table can store text or an out-of-range number in the column as
  // easily as a valid year.
  json expiry_year;
  std::optional<int> horizon;  // absent: the configured 180 days
  const char* urgency;         // empty: no alert
};

// Gives GoogleTest a readable name for a failing parameter; without it the struct would be printed
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const GradeCase& c) { return out << c.label; }

class ExpiryGradingTest : public ExpiryAlertsTest, public ::testing::WithParamInterface<GradeCase> {};

TEST_P(ExpiryGradingTest, GradesByDaysLeftToTheEndOfTheExpiryYear) {
  const GradeCase& c = GetParam();
  create_index();
  // The name contains "passport", which is one of the default alert terms, so the row passes the
  // term filter and the outcome depends on the year alone.
  add_row({{"file_name", "passport.pdf"}, {"expiry_year", c.expiry_year}});
  pin_clock(c.today);

  const auto alerts = ExpiryAlerts(config_).check_alerts(c.horizon);

  // An empty urgency in the table means that no alert may come back, not an alert with an empty
  // level.
  if (std::string(c.urgency).empty()) {
    // The streamed text is evaluated only when the expectation fails, that is when there is at
    // least one alert, so front() is not reached on an empty vector.
    EXPECT_TRUE(alerts.empty()) << alerts.front().dump();
  } else {
    // ASSERT rather than EXPECT, because the next line indexes the first element.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["urgency"], c.urgency);
  }
}

// The dates sit on both sides of each bound: 1 December leaves 30 days and is critical, 30
// November leaves 31 and is a warning; 2 October leaves 90 and is still a warning, 1 October
// leaves 91 and is a notice. Only a notice depends on the horizon, so 60 days with a horizon of 10
// still warns while 91 days does not alert. The horizon of 5000000 for year 10000 is far more than
// the days left, so that row is dropped for its year and not for its distance.
INSTANTIATE_TEST_SUITE_P(
    Dates, ExpiryGradingTest,
    ::testing::Values(
        GradeCase{"last_year", local_at(2025, 6, 1), 2024, {}, "expired"},
        GradeCase{"213_days_beyond_default_horizon", local_at(2025, 6, 1), 2025, {}, ""},
        GradeCase{"213_days_within_horizon_213", local_at(2025, 6, 1), 2025, 213, "notice"},
        GradeCase{"213_days_beyond_horizon_212", local_at(2025, 6, 1), 2025, 212, ""},
        GradeCase{"30_days", local_at(2025, 12, 1), 2025, {}, "critical"},
        GradeCase{"31_december_is_day_zero", local_at(2025, 12, 31, 23, 59, 59), 2025, {}, "critical"},
        GradeCase{"1_january_after", local_at(2026, 1, 1, 0, 0, 0), 2025, {}, "expired"},
        GradeCase{"31_days", local_at(2025, 11, 30), 2025, {}, "warning"},
        GradeCase{"90_days", local_at(2025, 10, 2), 2025, {}, "warning"},
        GradeCase{"91_days", local_at(2025, 10, 1), 2025, {}, "notice"},
        GradeCase{"warning_ignores_a_shorter_horizon", local_at(2025, 11, 1), 2025, 10, "warning"},
        GradeCase{"notice_needs_the_horizon", local_at(2025, 10, 1), 2025, 10, ""},
        GradeCase{"long_expired", local_at(2025, 6, 1), 1, {}, "expired"},
        GradeCase{"last_calendar_year", local_at(2025, 6, 1), 9999, 4000000, "notice"},
        GradeCase{"year_zero", local_at(2025, 6, 1), 0, {}, ""},
        GradeCase{"negative_year", local_at(2025, 6, 1), -2024, {}, ""},
        GradeCase{"year_10000", local_at(2025, 6, 1), 10000, 5000000, ""},
        GradeCase{"text_year", local_at(2025, 6, 1), "soon", {}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the term test over name, type, summary, tags (JSON-quoted) and keywords

struct TermCase {
  const char* label;
  // Only the columns that matter to the case; the test body adds the expiry year and, where
  // absent, a file name.
  json row;
  json alert_types;  // null: the defaults
  bool matches;
};

std::ostream& operator<<(std::ostream& out, const TermCase& c) { return out << c.label; }

// Kept apart from the grading suite because here the date is fixed and only the searched text
// varies.
class ExpiryTermTest : public ExpiryAlertsTest, public ::testing::WithParamInterface<TermCase> {};

TEST_P(ExpiryTermTest, OnlyRowsNamingAnAlertTermAreGraded) {
  const TermCase& c = GetParam();
  create_index();
  json row = c.row;
  // "scan.pdf" matches no default term, so a hit has to come from the column the case fills in.
  if (!row.contains("file_name")) row["file_name"] = "scan.pdf";
  // 2024 has already ended on the pinned date, so a matching row is expired whatever the horizon
  // is. The number of alerts therefore shows the term filter's decision and nothing else.
  row["expiry_year"] = 2024;
  add_row(row);
  // Has to happen before ExpiryAlerts is constructed below. A configured list replaces the default
  // terms, it does not extend them.
  if (!c.alert_types.is_null()) config_["alert_types"] = c.alert_types;
  pin_clock(local_at(2025, 6, 1));

  EXPECT_EQ(ExpiryAlerts(config_).check_alerts().size(), c.matches ? 1u : 0u);
}

// Matching is by substring and ignores case, so "reinsurance" counts as insurance. Fields are
// searched separately: "pass" in the name and "port of call" in the summary do not make
// "passport". The last two cases fix how the lists are searched: tags stored as ["visa"] are
// quoted again, which puts a backslash before each inner quote and lets the term \"visa\" match,
// while the same text in keywords keeps its plain quotes and does not.
INSTANTIATE_TEST_SUITE_P(
    Terms, ExpiryTermTest,
    ::testing::Values(
        TermCase{"file_name", {{"file_name", "Passport_scan.pdf"}}, nullptr, true},
        TermCase{"document_type", {{"document_type", "Insurance"}}, nullptr, true},
        TermCase{"summary", {{"summary", "Reminder of a passport renewal"}}, nullptr, true},
        TermCase{"tag", {{"tags", R"(["passport"])"}}, nullptr, true},
        TermCase{"keyword", {{"keywords", R"(["visa", "travel"])"}}, nullptr, true},
        TermCase{"inside_a_longer_word", {{"summary", "reinsurance treaty"}}, nullptr, true},
        TermCase{"no_term_anywhere",
                 {{"file_name", "beach.jpg"}, {"summary", "Holiday photo"}, {"tags", R"(["travel"])"}},
                 nullptr,
                 false},
        TermCase{"tags_are_not_joined", {{"tags", R"(["pass", "port"])"}}, nullptr, false},
        TermCase{
            "fields_are_kept_apart", {{"file_name", "pass"}, {"summary", "port of call"}}, nullptr, false},
        TermCase{
            "configured_terms_in_any_case", {{"summary", "LEASE agreement"}}, json::array({"Lease"}), true},
        TermCase{
            "tags_text_is_quoted_once_more", {{"tags", R"(["visa"])"}}, json::array({R"(\"visa\")"}), true},
        TermCase{"keywords_text_is_not_quoted",
                 {{"keywords", R"(["visa"])"}},
                 json::array({R"(\"visa\")"}),
                 false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- order and record

TEST_F(ExpiryAlertsTest, MostUrgentFirstKeepingIdOrderWithinALevel) {
  // The rows go in deliberately out of urgency order, with two per level, so that both the sort by
  // level and its stability show up. The ids 1 to 6 correspond to the names a to f.
  create_index();
  add_row({{"file_name", "a-passport.pdf"}, {"expiry_year", 2026}});  // notice
  add_row({{"file_name", "b-passport.pdf"}, {"expiry_year", 2020}});  // expired
  add_row({{"file_name", "c-passport.pdf"}, {"expiry_year", 2025}});  // critical
  add_row({{"file_name", "d-passport.pdf"}, {"expiry_year", 2024}});  // expired
  add_row({{"file_name", "e-passport.pdf"}, {"expiry_year", 2025}});  // critical
  add_row({{"file_name", "f-passport.pdf"}, {"expiry_year", 2026}});  // notice
  pin_clock(local_at(2025, 12, 1));

  // The horizon of 400 is needed for the two notices: from 1 December 2025 to 31 December 2026 is
  // 395 days, more than the configured 180.
  EXPECT_EQ(ids_of(ExpiryAlerts(config_).check_alerts(400)), (std::vector<std::int64_t>{2, 4, 3, 5, 1, 6}));
}

TEST_F(ExpiryAlertsTest, RecordCarriesTheStoredValues) {
  create_index();
  // The two null columns are treated differently in the record: a null document_type stays null,
  // while a null summary becomes an empty string.
  add_row({{"file_path", "/home/u/ids/Passport.pdf"},
           {"file_name", "Passport.pdf"},
           {"document_type", nullptr},
           {"date_hint", "2024-03"},
           {"summary", nullptr},
           {"file_hash", "0123456789abcdef0123456789abcdef"},
           {"expiry_year", 2024}});
  pin_clock(local_at(2025, 6, 1));

  const auto alerts = ExpiryAlerts(config_).check_alerts();

  ASSERT_EQ(alerts.size(), 1u);
  // Comparing the dumped text fixes the order of the keys as well as the values. The expiry year
  // is used for grading but is not part of the record.
  EXPECT_EQ(alerts[0].dump(), json({{"id", 1},
                                    {"file_path", "/home/u/ids/Passport.pdf"},
                                    {"file_name", "Passport.pdf"},
                                    {"document_type", nullptr},
                                    {"date_hint", "2024-03"},
                                    {"urgency", "expired"},
                                    {"summary", ""},
                                    {"file_hash", "0123456789abcdef0123456789abcdef"}})
                                  .dump());
}

TEST_F(ExpiryAlertsTest, UndatableRowsDoNotHideTheOthers) {
  // Four of the six rows have a year that cannot be graded: zero, text, null and one with too many
  // digits. They are skipped one by one, so the valid rows after them are still reached.
  create_index();
  add_row({{"file_name", "passport-0.pdf"}, {"expiry_year", 0}});
  add_row({{"file_name", "passport-ok.pdf"}, {"expiry_year", 2024}});
  add_row({{"file_name", "passport-text.pdf"}, {"expiry_year", "n/a"}});
  add_row({{"file_name", "passport-null.pdf"}, {"expiry_year", nullptr}});
  add_row({{"file_name", "passport-big.pdf"}, {"expiry_year", 123456}});
  add_row({{"file_name", "passport-ok2.pdf"}, {"expiry_year", 2025}});
  pin_clock(local_at(2025, 12, 20));

  // Row 2 has expired and row 6 is critical with 11 days left, which is also their order in the
  // result.
  EXPECT_EQ(ids_of(ExpiryAlerts(config_).check_alerts()), (std::vector<std::int64_t>{2, 6}));
}

TEST_F(ExpiryAlertsTest, DatabaseErrorsReachTheCaller) {
  pin_clock(local_at(2025, 6, 1));
  // No index was created in this test, so opening it has to fail with an error instead of giving
  // an empty result that would look like "no alerts".
  EXPECT_THROW(ExpiryAlerts(config_).check_alerts(), sqlite::Error);
  EXPECT_FALSE(std::filesystem::exists(database_path())) << "reading must not create the index";

  // Opening through sqlite::Connection does create the file. It now exists but lacks the table the
  // query needs, which is a second way to fail; this step has to follow the check that the file is
  // absent.
  sqlite::Connection(database_path()).exec("CREATE TABLE other (x)");
  EXPECT_THROW(ExpiryAlerts(config_).check_alerts(), sqlite::Error);
}

TEST_F(ExpiryAlertsTest, DisabledAlertsReportNothing) {
  // With no index present, any attempt to query would throw, so the empty result below also shows
  // that the switch is tested before the database is opened.
  config_["alerts_enabled"] = false;  // and no index at all
  pin_clock(local_at(2025, 6, 1));
  ExpiryAlerts alerts(config_);

  EXPECT_TRUE(alerts.check_alerts().empty());
  ::testing::internal::CaptureStdout();
  // An expired record would be printed if alerts were enabled, so silence here is due to the
  // switch.
  alerts.send_alert_notification({alert("passport.pdf", "passport", "expired")});
  alerts.run_daily_check();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(log_text().find("Alerts disabled, skipping daily check"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(alert_state_path()));
}

TEST_F(ExpiryAlertsTest, DefaultConstructionReadsTheConfigurationFile) {
  // Must be written before the default constructor runs below, because that is what reads it.
  write_config_file(
      {{"database_path", database_path().string()}, {"alert_types", {"Lease"}}, {"alert_days_ahead", 400}});
  create_index();
  add_row({{"file_name", "lease.pdf"}, {"expiry_year", 2026}});
  add_row({{"file_name", "passport.pdf"}, {"expiry_year", 2026}});
  pin_clock(local_at(2025, 12, 1));

  // Both rows end 395 days ahead, within the file's 400. Only the lease comes back, since the
  // file's term list leaves out "passport".
  EXPECT_EQ(ids_of(ExpiryAlerts().check_alerts()), std::vector<std::int64_t>{1});
  // An explicit argument overrides the configured horizon: 394 is one day short of 395.
  EXPECT_TRUE(ExpiryAlerts().check_alerts(394).empty());
}

// ---- notification text (printed: this program has no session bus)

TEST_F(ExpiryAlertsTest, OneUrgentAlertPrintsTheWholeBlock) {
  pin_clock(local_at(2025, 6, 1));
  const std::string out = notify_and_capture(
      {alert("id-card.pdf", "IDENTITY & Legal", "expired"), alert("lease.pdf", "contract", "warning")});
  const std::string rule(60, '=');
  // With a single urgent alert the headline uses the type with a capital first letter and the rest
  // in lower case, "Identity & legal", whereas the detail line keeps the stored spelling. The
  // warning for lease.pdf appears in neither.
  EXPECT_EQ(out, "\n" + rule + "\nFile Indexer — Document Alert\n" + rule +
                     "\nIdentity & legal (expired): id-card.pdf\n\nDetails:\n  • id-card.pdf (IDENTITY & "
                     "Legal) - expired\n" +
                     rule + "\n\n");
}

TEST_F(ExpiryAlertsTest, SeveralUrgentAlertsAreSummedUp) {
  pin_clock(local_at(2025, 6, 1));
  const std::string two =
      notify_and_capture({alert("a.pdf", "passport", "expired"), alert("b.pdf", nullptr, "notice"),
                          alert("c.pdf", "Visa", "critical")});
  // With more than one urgent alert the headline counts them and keeps each type as stored, so
  // "passport" is not capitalised. The notice is left out of the count of 2.
  EXPECT_NE(two.find("\n2 documents need attention: passport (expired), Visa (critical)\n"),
            std::string::npos)
      << two;
  EXPECT_NE(two.find("  • c.pdf (Visa) - critical\n"), std::string::npos);
  EXPECT_EQ(two.find("b.pdf"), std::string::npos) << "only urgent alerts are listed";

  std::vector<AlertRecord> five;
  // The second record has a null type, which prints as nothing and leaves two spaces before
  // "(critical)" in the expected headline.
  for (int i = 0; i < 5; ++i)
    five.push_back(alert("f" + std::to_string(i), i == 1 ? json(nullptr) : json("T"), "critical"));
  const std::string out = notify_and_capture(five);
  // The headline names the first two alerts and counts the others, 5 - 2 = 3. The detail list is
  // not shortened, which is why f4 is looked for afterwards.
  EXPECT_NE(out.find("\n5 documents need attention: T (critical),  (critical) +3 more\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  • f4 (T) - critical\n"), std::string::npos);
}

TEST_F(ExpiryAlertsTest, NothingUrgentNothingShown) {
  pin_clock(local_at(2025, 6, 1));
  EXPECT_EQ(notify_and_capture({alert("a.pdf", "passport", "warning"), alert("b.pdf", "visa", "notice")}),
            "");
  EXPECT_EQ(notify_and_capture({}), "");
}

TEST_F(ExpiryAlertsTest, MissingNotificationServiceIsReportedOnce) {
  // A fresh process: the decision is taken once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test again in a child process, so the once-per-process
  // decision has not been taken yet. The child reports through its exit code, 0 when two objects
  // produced exactly one log line.
  EXPECT_EXIT(
      {
        ExpiryAlerts first(config_);
        ExpiryAlerts second(config_);
        std::exit(log_count("alert notifications will be printed to stdout instead") == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the once-a-day state file

TEST_F(ExpiryAlertsTest, WithoutNotificationsTheBlockIsPrintedOnEveryRun) {
  pin_clock(local_at(2025, 6, 1));
  const std::vector<AlertRecord> urgent = {alert("a.pdf", "passport", "expired")};
  EXPECT_NE(notify_and_capture(urgent), "");
  EXPECT_NE(notify_and_capture(urgent), "");
  // Printing does not record the day as done, which is why the second run above prints again.
  EXPECT_FALSE(std::filesystem::exists(alert_state_path()));
}

TEST_F(ExpiryAlertsTest, StateFileDecidesWhetherTodayWasDone) {
  const std::vector<AlertRecord> urgent = {alert("a.pdf", "passport", "expired")};
  std::filesystem::create_directories(alert_state_path().parent_path());
  write_text(alert_state_path(), "{\n  \"last_alert_sent\": \"2025-06-01\"\n}");

  // The last second of the stored day and, further down, the first second of the next one: the
  // comparison is by local calendar date, so one second is enough to allow a new notification.
  pin_clock(local_at(2025, 6, 1, 23, 59, 59));
  EXPECT_EQ(notify_and_capture(urgent), "");
  EXPECT_NE(log_text().find("Alert notification already sent today, skipping"), std::string::npos);

  pin_clock(local_at(2025, 6, 2, 0, 0, 0));
  EXPECT_NE(notify_and_capture(urgent), "");
}

TEST_F(ExpiryAlertsTest, UnreadableStateFileCountsAsNotSent) {
  const std::vector<AlertRecord> urgent = {alert("a.pdf", "passport", "expired")};
  pin_clock(local_at(2025, 6, 1));
  std::filesystem::create_directories(alert_state_path().parent_path());
  // Broken JSON, valid JSON that is not an object, and an empty file. Each is logged and then
  // treated like a missing date, so a damaged file cannot suppress alerts.
  for (const char* content : {"{not json", "[\"2025-06-01\"]", ""}) {
    SCOPED_TRACE(content);
    write_text(alert_state_path(), content);
    EXPECT_NE(notify_and_capture(urgent), "");
    EXPECT_NE(log_text().find("Failed to read last_alert_sent file: "), std::string::npos);
  }
}

TEST_F(ExpiryAlertsTest, DailyCheckGradesThenNotifies) {
  create_index();
  // The critical row is added before the expired one, so the headline below also shows that the
  // daily check passes on the sorted list. The second row has no type, hence the gap before
  // "(expired)".
  add_row({{"file_name", "visa.pdf"}, {"document_type", "visa"}, {"expiry_year", 2025}});
  add_row({{"file_name", "old-contract.pdf"}, {"expiry_year", 2024}});
  pin_clock(local_at(2025, 12, 1));
  ::testing::internal::CaptureStdout();
  ExpiryAlerts(config_).run_daily_check();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("2 documents need attention:  (expired), visa (critical)"), std::string::npos) << out;

  pin_clock(local_at(2025, 1, 1));
  // Removes the rows but keeps the table, so the check finds nothing to report instead of failing
  // with a database error.
  sqlite::Connection(database_path()).exec("DELETE FROM indexed_files");
  ::testing::internal::CaptureStdout();
  ExpiryAlerts(config_).run_daily_check();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(log_text().find("No alert-worthy documents found"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::test
