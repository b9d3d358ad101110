// Desktop notifications on a private session bus started for this program:
// the Notify call as a notification service receives it, the state files it
// leaves, and the printed fallback when the call fails.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/desktop_notification.h"
#include "service/digest.h"
#include "store/alerts.h"
#include "support/reminders_support.h"

// Three processes take part: a dbus-daemon started before the first test, a receiver program that
// a test spawns when the call should succeed, and this program, which sends through ExpiryAlerts
// or WeeklyDigest. The receiver takes the notification name on the bus and leaves one JSON line
// per call in the temporary home, where the tests read it back. A test that starts no receiver
// gets a failing call and so the printed fallback. The clock is pinned before each send, because
// the date decides whether one is due and what the state file says.
extern char** environ;

namespace kavrel::test {
namespace {

using json = nlohmann::json;

// A dbus-daemon for the whole program, in place before anything connects.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/kavrel-bus-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // With --fork the daemon moves to the background and the shell command ends, so pclose below
    // returns instead of waiting as long as the bus lives. Both prints go to descriptor 1, the
    // pipe read here.
    const std::string command =
        "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
        (dir_ / "bus").string();
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    // One byte more than the 511 that fscanf may store, for the closing NUL.
    char address[512] = {};
    long pid = 0;
    const bool read = std::fscanf(out, "%511s %ld", address, &pid) == 2;
    pclose(out);
    ASSERT_TRUE(read) << "dbus-daemon did not start";
    pid_ = static_cast<pid_t>(pid);
    // Replaces any address inherited from the desktop session, so no test reaches the real one;
    // the receiver gets it through environ.
    setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  }
  void TearDown() override {
    // pid_ is still 0 if SetUp failed early, and kill(0, ...) would signal this program's own
    // process group.
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

// The variable exists for its initializer, which registers the bus before main runs the tests.
// GoogleTest owns the object and deletes it.
const auto* const bus_environment = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

class ReminderNotificationTest : public RemindersTest {
 protected:
  void TearDown() override {
    // Ended first, so that no receiver is still running while the base fixture tears down.
    stop_receiver();
    RemindersTest::TearDown();
  }

  void start_receiver() {
    // Both strings are named locals because argv holds bare pointers into them, which must last
    // until the spawn.
    const std::string record = record_path().string();
    const std::string ready = (home_.root() / "receiver.ready").string();
    std::vector<char*> argv = {const_cast<char*>(NOTIFICATION_RECEIVER_PATH),
                               const_cast<char*>(record.c_str()), const_cast<char*>(ready.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&receiver_, NOTIFICATION_RECEIVER_PATH, nullptr, nullptr, argv.data(), environ), 0);
    // Waits up to 500 × 10 ms = 5 s for the ready file; a send before the name is taken would fail
    // as if there were no receiver.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
      int status = 0;
      // With WNOHANG, 0 means the child is still running; its pid would mean that it has ended.
      ASSERT_EQ(waitpid(receiver_, &status, WNOHANG), 0) << "the receiver ended early";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the receiver did not take the name";
  }

  void stop_receiver() {
    if (receiver_ <= 0) return;
    kill(receiver_, SIGTERM);
    waitpid(receiver_, nullptr, 0);
    // Back to 0, so that a later call, such as the one from TearDown, returns at once and does not
    // signal a pid that has been reaped.
    receiver_ = 0;
  }

  std::filesystem::path record_path() const { return home_.root() / "notifications.jsonl"; }

  // Reads the record from the start each time, so the result holds the calls since the test began,
  // oldest first; no file gives an empty list. The tests call this right after a send without
  // waiting, so they count on the receiver having written the line by the time the send returns.
  std::vector<json> received() const {
    std::vector<json> calls;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }

  static AlertRecord urgent_alert(const std::string& name, const std::string& type) {
    return {{"id", 1},
            {"file_path", "/d/" + name},
            {"file_name", name},
            {"document_type", type},
            {"date_hint", nullptr},
            {"urgency", "expired"},
            {"summary", ""},
            {"file_hash", "h"}};
  }

  // 0 while no receiver runs.
  pid_t receiver_ = 0;
};

TEST_F(ReminderNotificationTest, AlertIsShownOnceADay) {
  ASSERT_TRUE(desktop_notifications_available());
  start_receiver();
  pin_clock(local_at(2025, 6, 1, 8));
  const std::vector<AlertRecord> alerts = {urgent_alert("passport.pdf", "Passport"),
                                           urgent_alert("visa.pdf", "visa")};

  ::testing::internal::CaptureStdout();
  ExpiryAlerts(config_).send_alert_notification(alerts);
  // A second object on the same day: the skip cannot come from anything kept in the first one.
  ExpiryAlerts(config_).send_alert_notification(alerts);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const auto calls = received();
  ASSERT_EQ(calls.size(), 1u);
  // Compares the whole object, so an added or missing field fails too. With several alerts the
  // body counts them and leaves each type in its own case; a single alert gets the "Type
  // (urgency): name" form seen in the tests below.
  EXPECT_EQ(calls[0], json({{"app_name", "File Indexer"},
                            {"replaces_id", 0},
                            {"app_icon", ""},
                            {"summary", "File Indexer — Document Alert"},
                            {"body", "2 documents need attention: Passport (expired), visa (expired)"},
                            {"actions", json::array()},
                            {"hint_count", 0},
                            {"expire_timeout", 10000}}));
  EXPECT_NE(log_text().find("Alert notification sent: 2 urgent documents"), std::string::npos);
  EXPECT_NE(log_text().find("Alert notification already sent today, skipping"), std::string::npos);
  EXPECT_EQ(read_text(alert_state_path()), "{\n  \"last_alert_sent\": \"2025-06-01\"\n}");

  pin_clock(local_at(2025, 6, 2, 8));
  ExpiryAlerts(config_).send_alert_notification(alerts);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(read_text(alert_state_path()), "{\n  \"last_alert_sent\": \"2025-06-02\"\n}");
}

TEST_F(ReminderNotificationTest, InvalidStateFileIsOverwrittenAfterTheNextNotification) {
  start_receiver();
  std::filesystem::create_directories(alert_state_path().parent_path());
  // JSON cut off in the middle: it must count as no alert sent yet, not stop the notification.
  write_text(alert_state_path(), "{\"last_alert_sent\": ");
  std::filesystem::permissions(alert_state_path(), std::filesystem::perms(0600));
  pin_clock(local_at(2025, 6, 1));

  ExpiryAlerts(config_).send_alert_notification({urgent_alert("id.pdf", "IDENTITY & LEGAL")});

  ASSERT_EQ(received().size(), 1u);
  // The type is lowercased but for its first letter, and the ampersand is escaped.
  EXPECT_EQ(received()[0]["body"], "Identity &amp; legal (expired): id.pdf");
  EXPECT_EQ(read_text(alert_state_path()), "{\n  \"last_alert_sent\": \"2025-06-01\"\n}");
  EXPECT_EQ(std::filesystem::status(alert_state_path()).permissions(), std::filesystem::perms(0600));
}

// The body is markup to the notification service: names and the model's words
// reach it as text.
TEST_F(ReminderNotificationTest, NamesAndModelTextAreEscapedInTheBody) {
  start_receiver();
  struct Case {
    const char* name;
    const char* type;
    const char* body;
  };
  // The second name already looks escaped, but those are its literal characters, so its ampersand
  // is escaped once more. In the third, the double quotes stay as they are.
  const Case cases[] = {
      {"<b>bold</b>.pdf", "visa", "Visa (expired): &lt;b&gt;bold&lt;/b&gt;.pdf"},
      {"a&amp;b.pdf", "visa", "Visa (expired): a&amp;amp;b.pdf"},
      {"x.pdf", "<img src=\"/etc/passwd\">", "&lt;img src=\"/etc/passwd\"&gt; (expired): x.pdf"},
  };
  // Serves as both the date and the expected number of calls, as the record grows by one per case.
  int day = 0;
  for (const auto& c : cases) {
    pin_clock(local_at(2025, 6, ++day, 8));  // one alert a day
    ExpiryAlerts(config_).send_alert_notification({urgent_alert(c.name, c.type)});
    const auto calls = received();
    ASSERT_EQ(calls.size(), static_cast<size_t>(day)) << c.name;
    EXPECT_EQ(calls.back()["body"], c.body) << c.name;
  }

  create_index();
  add_row({{"parent_folder", "R&D <old>"}, {"document_type", "Financial"}, {"indexed_at", "2025-06-01T10:00:00"}});
  // Steps back from 3 June to 2 June, a day that has already had its alert. The digest is still
  // sent, as it keeps its date in a state file of its own.
  pin_clock(local_at(2025, 6, 2, 9));  // Monday
  config_["digest_day"] = "Monday";
  config_["digest_hour"] = 9;
  EXPECT_TRUE(WeeklyDigest(config_).run_if_due());
  EXPECT_NE(received().back()["body"].get<std::string>().find("Top folders: R&amp;D &lt;old&gt;\n"),
            std::string::npos)
      << received().back()["body"];
}

TEST_F(ReminderNotificationTest, FailedCallPrintsTheBlockAndTriesAgainNextTime) {
  pin_clock(local_at(2025, 6, 1));  // no receiver: nobody owns the name
  const std::vector<AlertRecord> alerts = {urgent_alert("passport.pdf", "passport")};

  ::testing::internal::CaptureStdout();
  ExpiryAlerts(config_).send_alert_notification(alerts);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("File Indexer — Document Alert\n"), std::string::npos);
  EXPECT_NE(out.find("  • passport.pdf (passport) - expired\n"), std::string::npos);
  EXPECT_NE(log_text().find("Failed to send notification: org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos)
      << log_text();
  // The day is recorded only after a successful call; otherwise the retry below, on the same
  // pinned day, would be skipped.
  EXPECT_FALSE(std::filesystem::exists(alert_state_path()));

  start_receiver();
  ExpiryAlerts(config_).send_alert_notification(alerts);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(ReminderNotificationTest, DigestIsShownAndRecorded) {
  start_receiver();
  create_index();
  // Indexed 23 hours before the pinned time, so it falls within the digest's week.
  add_row(
      {{"parent_folder", "Invoices"}, {"document_type", "Financial"}, {"indexed_at", "2025-06-01T10:00:00"}});
  pin_clock(local_at(2025, 6, 2, 9));  // Monday
  config_["digest_day"] = "Monday";
  config_["digest_hour"] = 9;

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(WeeklyDigest(config_).run_if_due());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const auto calls = received();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["app_name"], "File Indexer");
  EXPECT_EQ(calls[0]["summary"], "File Indexer — Weekly Summary");
  EXPECT_EQ(calls[0]["body"],
            "📁 1 file indexed this week\n📂 Top folders: Invoices\n📄 Top type: Financial (1)");
  EXPECT_EQ(calls[0]["expire_timeout"], 10000);
  EXPECT_NE(log_text().find("Weekly digest sent: 1 files, 0 expiring"), std::string::npos);
  EXPECT_EQ(read_text(digest_state_path()), "{\n  \"last_sent\": \"2025-06-02\"\n}");
}

// Nothing sets the digest's day or hour here, because send_digest_now is called directly and not
// through run_if_due. The index has no rows, yet the block is still printed.
TEST_F(ReminderNotificationTest, DigestFallsBackToTheBlockWhenTheCallFails) {
  create_index();
  pin_clock(local_at(2025, 6, 2, 9));
  ::testing::internal::CaptureStdout();
  WeeklyDigest(config_).send_digest_now();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The range reaches seven days back from the pinned date: 2 June less 7 days is 26 May.
  EXPECT_NE(out.find("📊 Detailed stats:\n   Date range: May 26 – Jun 02\n"), std::string::npos) << out;
  EXPECT_NE(log_text().find("Failed to send notification: "), std::string::npos);
}

}  // namespace
}  // namespace kavrel::test
