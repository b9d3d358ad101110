// The tray in this process: its pictures pixel by pixel, its labels and
// statistics text, and a TrayApp built on a real orchestrator (index file,
// folder, scripted model) with the stand-in search window program. The icon
// itself is made on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <thread>

#include "desktop/tray_app.h"
#include "desktop/tray_fixture.h"
#include "store/sqlite.h"
#include "support/log_capture.h"

namespace kavrel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using State = TrayIconState;

// ---- pictures -------------------------------------------------------------------

struct PixelCase {
  // Column and row in the 64 by 64 picture, counted from 0 at the top left, so both must stay
  // within 0 to 63.
  int x;
  int y;
  QColor colour;  // alpha 0 means transparent
};

// Marks a point that must be empty. expect_pixels looks at its alpha alone, so the three zero
// colour values have no effect.
const QColor kNone(0, 0, 0, 0);

// The size is asserted before any pixel is read, which keeps the coordinates in range. A failed
// ASSERT leaves this helper but not the calling test.
void expect_pixels(const QImage& image, const std::vector<PixelCase>& cases) {
  ASSERT_EQ(image.size(), QSize(64, 64));
  ASSERT_TRUE(image.hasAlphaChannel());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel (" << c.x << ", " << c.y << ")");
    const QColor got = image.pixelColor(c.x, c.y);
    // A fully transparent pixel shows no colour, so whatever colour values are stored beneath it
    // are ignored.
    if (c.colour.alpha() == 0) {
      EXPECT_EQ(got.alpha(), 0);
    } else {
      // rgba() includes alpha, so a half-transparent edge pixel fails too: the waiting ring (140,
      // 140, 140) has to come back as exactly 0xff8c8c8c.
      EXPECT_EQ(got.rgba(), c.colour.rgba())
          << got.red() << "," << got.green() << "," << got.blue() << "," << got.alpha();
    }
  }
}

// Points shared by every state: corners, ring, cross, needle.
std::vector<PixelCase> compass_points(QColor ring, QColor needle) {
  // Points sit in neighbouring pairs to pin an edge to one pixel. In row 33 the ring covers
  // columns 4 to 7, since 3 and 8 are empty; in row 45 the cross is two pixels wide, 31 and 32,
  // with 30 and 33 empty.
  return {
      {0, 0, kNone},    {63, 0, kNone},   {0, 63, kNone},   {63, 63, kNone}, {10, 10, kNone}, {4, 33, ring},
      {7, 33, ring},    {3, 33, kNone},   {8, 33, kNone},   {12, 12, ring},  {52, 12, ring},  {59, 33, ring},
      {60, 33, ring},   {61, 33, kNone},  {32, 3, kNone},   {32, 4, ring},   {31, 60, ring},  {32, 60, ring},
      {32, 61, kNone},  {31, 45, ring},   {32, 45, ring},   {30, 45, kNone}, {33, 45, kNone}, {45, 31, ring},
      {45, 32, ring},   {45, 30, kNone},  {45, 33, kNone},  {4, 31, ring},   {3, 31, kNone},  {32, 8, needle},
      {32, 20, needle}, {24, 30, needle}, {40, 30, needle}, {23, 30, kNone}, {41, 30, kNone}, {26, 18, kNone},
  };
}

TEST(TrayPictureTest, WaitingIsAGreyCompass) {
  expect_pixels(draw_tray_picture(State::waiting),
                compass_points(QColor(140, 140, 140), QColor(100, 100, 100)));
}

TEST(TrayPictureTest, IndexingAddsAGreenBadgeWithAWhiteOutline) {
  // No shared point lies under the badge, so the list is used whole here, unlike in the paused
  // test.
  auto points = compass_points(QColor(50, 205, 50), QColor(76, 175, 80));
  const QColor white(255, 255, 255);
  const QColor fill(76, 175, 80);
  // The badge is centred on (48, 48) and its outline lies 8 pixels out: 40 and 56 are white, 39
  // and 57 empty. (41, 41) is about 9.9 pixels from the centre and empty, which tells a round
  // badge from a square one.
  points.insert(points.end(), {{48, 48, fill},
                               {44, 50, fill},
                               {48, 40, white},
                               {48, 56, white},
                               {40, 48, white},
                               {56, 48, white},
                               {48, 39, kNone},
                               {57, 48, kNone},
                               {41, 41, kNone}});
  expect_pixels(draw_tray_picture(State::indexing), points);
}

// The bars are painted over the compass, so shared points beneath them no longer hold and are
// replaced by points of the bars themselves.
TEST(TrayPictureTest, PausedAddsTwoAmberBarsOverTheCompass) {
  const QColor bar(255, 193, 7);
  auto points = compass_points(bar, QColor(200, 120, 0));
  // The bars cover (14, 18)-(24, 46) and (40, 18)-(50, 46), corners included.
  std::erase_if(points, [](const PixelCase& p) {
    // Both ends are inclusive, to match the bars. (24, 30), a needle point of the shared list,
    // goes; (26, 18), in the gap between the bars, stays.
    return ((p.x >= 14 && p.x <= 24) || (p.x >= 40 && p.x <= 50)) && p.y >= 18 && p.y <= 46;
  });
  // (24, 30) and (40, 30) were needle points and must now have the bar's colour. The empty points
  // lie one pixel beyond a bar's edge, except (48, 48), which shows that the paused picture has no
  // indexing badge.
  points.insert(points.end(), {{14, 18, bar},
                               {24, 18, bar},
                               {14, 46, bar},
                               {24, 46, bar},
                               {40, 18, bar},
                               {50, 46, bar},
                               {24, 30, bar},
                               {40, 30, bar},
                               {20, 32, bar},
                               {13, 18, kNone},
                               {25, 20, kNone},
                               {14, 17, kNone},
                               {51, 40, kNone},
                               {50, 47, kNone},
                               {48, 48, kNone}});
  expect_pixels(draw_tray_picture(State::paused), points);
}

// ---- labels and statistics text ----------------------------------------------

TEST(TrayTextTest, HotkeyLabelCapitalisesEveryRunOfLetters) {
  // A digit or a sign ends a run, so the y in "x1y" starts a new one and becomes Y. Letters after
  // the first of a run are lowered, as in ALT to Alt, and spaces are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+f9", "Ctrl+F9"}, {"ctrl+shift+f", "Ctrl+Shift+F"},
      {"ALT+x1y", "Alt+X1Y"}, {"super + space", "Super + Space"},
      {"f12", "F12"},         {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hotkey_display_text(in), out) << in;
}

TEST(TrayTextTest, StatisticsLines) {
  // With a null date, no types and a session of zeros, the heading and the session line are left
  // out instead of being shown empty.
  nlohmann::ordered_json empty = {
      {"total_files", 0}, {"by_document_type", nlohmann::ordered_json::object()}, {"last_indexed", nullptr}};
  EXPECT_EQ(stats_notification_lines(empty, 0, 0),
            (std::vector<std::string>{"Total files:  0", "Last indexed: Never"}));

  // The ordered JSON type keeps insertion order, which matters for the tie: note and photo both
  // have 2, three types are shown, and note, entered first, takes the third place.
  nlohmann::ordered_json full = {
      {"total_files", 12},
      {"by_document_type", {{"note", 2}, {"invoice", 5}, {"contract", 3}, {"photo", 2}}},
      {"last_indexed", "2026-12-01T14:03:27.512034"}};
  // The last two arguments are the session's indexed and failed counts. The timestamp is cut to
  // the minute and its T becomes a space.
  EXPECT_EQ(stats_notification_lines(full, 4, 1),
            (std::vector<std::string>{"Total files:  12", "Last indexed: 2026-12-01 14:03",
                                      "Top types:", "  invoice: 5", "  contract: 3", "  note: 2",
                                      "Session: 4 indexed, 1 failed"}));

  // Text that does not look like a timestamp is passed through unchanged.
  full["last_indexed"] = "yesterday";
  EXPECT_EQ(stats_notification_lines(full, 0, 0)[1], "Last indexed: yesterday");
  // The waiting count comes last. The session counts are zero here, so no session line stands
  // before it.
  full["waiting_for_model"] = 7;
  EXPECT_EQ(stats_notification_lines(full, 0, 0).back(), "Waiting for the model: 7");
}

// A count of 0 leaves the bare name, and larger counts carry no thousands separator. The optional
// second argument goes on a line of its own.
TEST(TrayTextTest, TooltipSaysHowManyFilesWaitForTheModel) {
  EXPECT_EQ(tray_tooltip_text(0), "Kavrel");
  EXPECT_EQ(tray_tooltip_text(1234), "Kavrel \u2014 1234 waiting for the model");
  EXPECT_EQ(tray_tooltip_text(3, "Downloading the text model: 1.2 of 2.5 GB"),
            "Kavrel \u2014 3 waiting for the model\nDownloading the text model: 1.2 of 2.5 GB");
}

// ---- a TrayApp on a real orchestrator -----------------------------------------------

LocalTime at(int hour, int minute) {
  // The date is fixed at 10 December 2026, so expected log lines can be written out in full; the
  // following day is reached by adding days(1).
  return local_days{year{2026} / December / 10} + hours{hour} + minutes{minute};
}

// The factory throws when a hotkey is registered, which takes the tray down its failure path
// without touching a real keyboard. build() uses it unless told otherwise.
KeyboardListenerFactory no_hook() {
  return [](KeyHandler, KeyHandler) -> std::unique_ptr<KeyboardListener> {
    throw HotkeyError("no hook in tests");
  };
}

// Registration succeeds, but both key handlers are dropped, so no key press can ever reach the
// tray.
KeyboardListenerFactory idle_hook() {
  return [](KeyHandler, KeyHandler) -> std::unique_ptr<KeyboardListener> {
    return std::make_unique<KeyboardListener>();
  };
}

// Tests call build() themselves, because the tray acts on the clock and the configuration while it
// is being constructed; both must be in place before that.
class TrayAppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The orchestrator is stopped first, then the tray goes before the orchestrator it refers to.
    // The null check covers a build() that failed early. Clearing the clock keeps a pinned time
    // from leaking into the next test of this process.
    if (orchestrator_) orchestrator_->stop();
    tray_.reset();
    orchestrator_.reset();
    set_local_clock({});
  }

  void build(const Config& overrides = Config::object(), KeyboardListenerFactory hook = no_hook()) {
    // The configuration has to be on disk before the orchestrator is made, and the orchestrator
    // must exist before the tray, which receives a reference to it.
    home_.write_config(overrides);
    orchestrator_ = home_.make_orchestrator();
    tray_ = std::make_unique<TrayApp>(*orchestrator_, TrayOptions{home_.program_dir, std::move(hook)});
  }
  void pin_clock(LocalTime time) {
    // The time is captured by value, so the clock stands still until it is pinned again.
    set_local_clock([time] { return time; });
  }
  // Polls the condition, which is called repeatedly and so must bear repetition. Use it for
  // effects that arrive from another thread or process, or through Qt's event queue.
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      // Nobody runs an event loop in these tests, so queued icon and menu updates are delivered
      // here. Tests that create no Qt application skip this.
      if (QCoreApplication::instance()) QCoreApplication::processEvents();
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, in case the condition came true during the final sleep.
    return condition();
  }
  void start_orchestrator() {
    orchestrator_->start();
    ASSERT_TRUE(orchestrator_->is_running());
  }

  // Members are destroyed in reverse order, so the home outlives the orchestrator and the tray
  // that use its files.
  test::TrayHome home_;
  std::unique_ptr<FileIndexerOrchestrator> orchestrator_;
  std::unique_ptr<TrayApp> tray_;
};

// Indexing is allowed from 01:00 to 04:00: the times 23:30 and 10:00 used below fall outside the
// window, 02:00 inside.
const Config kNightSchedule = {{"schedule_enabled", true},
                               {"indexing_schedules", {{{"from_hour", 1}, {"to_hour", 4}}}}};

TEST_F(TrayAppTest, ConstructionStartsTheHiddenWindowArmsTheDailyCheckAndKeepsGoingWithoutHotkey) {
  test::LogCapture log;
  // One minute before the daily check, so the wait is short and the date in the log is still
  // today's.
  pin_clock(at(8, 59));
  testing::internal::CaptureStdout();
  build();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(eventually([&] { return !home_.standin_lines().empty(); }));
  const auto first = home_.standin_lines().front();
  EXPECT_NE(first.find("--tray-managed --no-splash --start-hidden"), std::string::npos) << first;
  EXPECT_TRUE(log.contains("Scheduling next daily check at 2026-12-10 09:00"));
  EXPECT_TRUE(log.contains("[HOTKEY] Failed to register 'ctrl+f9': no hook in tests"));
  EXPECT_EQ(tray_->_schedule_daily(), minutes(1));
  pin_clock(at(9, 0));
  // At nine exactly the next check is tomorrow's. A wait of 0 would make a check that has just
  // fired run again at once.
  EXPECT_EQ(tray_->_schedule_daily(), hours(24));
  EXPECT_TRUE(log.contains("Scheduling next daily check at 2026-12-11 09:00"));
  // The label shows the configured hotkey even though registering it failed.
  EXPECT_EQ(tray_->_search_label(), "Open Search (Ctrl+F9)");
}

TEST_F(TrayAppTest, StatusLabelFollowsRunningPauseQueueAndSchedule) {
  build();
  EXPECT_EQ(tray_->_status_label(), "Status: Stopped");
  start_orchestrator();
  EXPECT_EQ(tray_->_status_label(), "Status: Running (Q: 0)");
  EXPECT_EQ(tray_->_pause_label(), "Pause Indexing");
  // Paused before the files are queued, so no worker takes one away and the count stays at 3.
  orchestrator_->pause();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    test::write_text(home_.docs / name, "text");
    orchestrator_->_enqueue_process_file((home_.docs / name).string());
  }
  EXPECT_EQ(tray_->_status_label(), "Status: Paused (Q: 3)");
  EXPECT_EQ(tray_->_pause_label(), "Resume Indexing");
}

TEST_F(TrayAppTest, ScheduledPauseShowsTheNextBoundaryInTwelveHourTime) {
  test::LogCapture log;
  pin_clock(at(23, 30));
  build(kNightSchedule);
  // Applied once while the tray is built; without an icon the notice goes to the log.
  EXPECT_TRUE(orchestrator_->is_paused());
  EXPECT_TRUE(log.contains("[Schedule] Indexing paused (scheduled)"));
  EXPECT_TRUE(log.contains("[Notification] Kavrel: Indexing paused (scheduled)"));
  start_orchestrator();
  orchestrator_->pause();  // start() may have opened the gate
  EXPECT_EQ(tray_->_status_label(), "Status: Paused until 1:00 AM (scheduled) (Q: 0)");
  // The boundary is on the next day: from 23:30 on the 10th to 01:00 on the 11th, 90 minutes
  // later.
  EXPECT_EQ(tray_->_next_schedule_boundary(), at(1, 0) + days(1));
}

TEST_F(TrayAppTest, TheMinuteTickReversesAManualResumeAndReadsTheFileAgain) {
  test::LogCapture log;
  pin_clock(at(10, 0));
  build();
  EXPECT_FALSE(orchestrator_->is_paused());
  tray_->_schedule_tick();  // schedule still off: nothing happens
  EXPECT_FALSE(orchestrator_->is_paused());

  // The settings dialog turns the schedule on in config.json.
  home_.write_config(kNightSchedule);
  // The tray is not rebuilt; the tick itself reads the new config.json and finds 10:00 outside the
  // window.
  tray_->_schedule_tick();
  EXPECT_TRUE(orchestrator_->is_paused());
  EXPECT_TRUE(log.contains("[Notification] Kavrel: Indexing paused (scheduled)"));

  // A manual resume lasts until the next tick, because the schedule still calls for a pause at
  // 10:00.
  tray_->_toggle_pause();
  EXPECT_FALSE(orchestrator_->is_paused());
  EXPECT_TRUE(log.contains("[Tray] Indexing resumed"));
  EXPECT_TRUE(log.contains("[Notification] Kavrel: Indexing resumed"));
  tray_->_schedule_tick();
  EXPECT_TRUE(orchestrator_->is_paused());

  // An unreadable file keeps the schedule in force.
  test::write_text(home_.home.config_dir() / "config.json", "{ not json");
  // Resumed first, so the pause seen afterwards must come from the tick, working with the last
  // schedule it could read.
  orchestrator_->resume();
  tray_->_schedule_tick();
  EXPECT_TRUE(log.contains("[Schedule] Failed to reload config:"));
  EXPECT_TRUE(orchestrator_->is_paused());

  // Turning it off leaves the pause as it is.
  home_.write_config();
  tray_->_schedule_tick();
  EXPECT_TRUE(orchestrator_->is_paused());
  // 02:00 lies inside the former window, so this also shows that a schedule turned off no longer
  // acts.
  pin_clock(at(2, 0));
  tray_->_schedule_tick();
  EXPECT_TRUE(orchestrator_->is_paused());
}

TEST_F(TrayAppTest, StatisticsOfAnEmptyIndexAreTwoLines) {
  test::LogCapture log;
  build();
  tray_->_show_stats();
  EXPECT_TRUE(log.contains("[Notification] Kavrel Stats: Total files:  0\nLast indexed: Never"));
  // The service keeps its connection open, so the failure has to reach the open file: another
  // program drops a table the statistics read.
  sqlite::Connection(home_.home.data_dir() / "file_index.db").exec("DROP TABLE tag_tallies");
  // The temporary connection is closed by now and the table is gone. The error must end in a log
  // line and a notice, not escape to the caller.
  tray_->_show_stats();
  EXPECT_TRUE(log.contains("[Tray] Error getting stats:"));
  EXPECT_TRUE(log.contains("[Notification] Kavrel: Could not retrieve stats:"));
}

TEST_F(TrayAppTest, ANewHotkeyIsRegisteredSavedAndAnnounced) {
  test::LogCapture log;
  testing::internal::CaptureStdout();
  build(Config::object(), idle_hook());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tray_->hotkey().is_registered());
  home_.home.set("KAVREL_STANDIN_REPLY", "ctrl+shift+k");
  tray_->_change_hotkey_dialog();
  // Read back from the file, which shows that the hotkey was saved and not just changed in memory.
  EXPECT_EQ(load_config()["search_hotkey"], "ctrl+shift+k");
  EXPECT_EQ(tray_->hotkey().hotkey_string(), "ctrl+shift+k");
  EXPECT_EQ(tray_->_search_label(), "Open Search (Ctrl+Shift+K)");
  EXPECT_TRUE(log.contains("[Notification] Kavrel: Hotkey changed to ctrl+shift+k"));

  // This reply means that the dialog was dismissed; it must not be taken for a hotkey.
  home_.home.set("KAVREL_STANDIN_REPLY", "CANCEL");
  tray_->_change_hotkey_dialog();
  EXPECT_EQ(load_config()["search_hotkey"], "ctrl+shift+k");
}

TEST_F(TrayAppTest, AHotkeyThatCannotBeSetLeavesTheConfigurationAlone) {
  test::LogCapture log;
  // The default hook throws, so the new hotkey cannot be registered either, and a hotkey that
  // fails must not reach the file.
  build();
  home_.home.set("KAVREL_STANDIN_REPLY", "alt+q");
  tray_->_change_hotkey_dialog();
  EXPECT_TRUE(log.contains("[Notification] Kavrel: Failed to set hotkey 'alt+q'. Check permissions."));
  EXPECT_EQ(load_config()["search_hotkey"], "ctrl+f9");
  EXPECT_EQ(tray_->_search_label(), "Open Search (Ctrl+F9)");
}

// The icon follows the queue through the orchestrator's callback, not the poll.
TEST_F(TrayAppTest, IconTurnsToIndexingAtTheQueueCallbackAndBackWhenTheQueueEmpties) {
  // Qt picks its platform when the application object is made, so this has to come first.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ensure_qt_application();
  test::LogCapture log;
  build();
  tray_->_create_icon();
  EXPECT_EQ(tray_->icon_state(), State::waiting);
  EXPECT_EQ(tray_->icon()->objectName(), "file_indexer");
  EXPECT_EQ(tray_->icon()->toolTip(), "Kavrel");

  test::write_text(home_.docs / "a.txt", "Invoice number 42 from Acme.");
  // The orchestrator has not been started, so the file stays queued. The state is checked
  // directly, without processing events, because the callback sets it at once.
  orchestrator_->_enqueue_process_file((home_.docs / "a.txt").string());
  EXPECT_EQ(tray_->icon_state(), State::indexing);
  const QImage indexing = draw_tray_picture(State::indexing);
  // Images of different pixel formats never compare equal, so the icon's picture is converted
  // first. The icon itself changes through the event queue, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return tray_->icon()->icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32) == indexing;
  }));
  // Actions are addressed by position: 0 is the pause line, 9 the status and 10 the models line.
  // Adding or moving a menu entry means changing these numbers.
  EXPECT_TRUE(eventually([&] { return tray_->menu()->actions().at(9)->text() == "Status: Stopped"; }));

  start_orchestrator();
  EXPECT_TRUE(eventually([&] { return tray_->icon_state() == State::waiting; }, 10s));
  EXPECT_EQ(orchestrator_->stats().processed, 1);

  tray_->_toggle_pause();
  EXPECT_EQ(tray_->icon_state(), State::paused);
  EXPECT_TRUE(log.contains("[Tray] Notification shown: Kavrel: Indexing paused"));
  std::vector<std::string> labels;
  EXPECT_TRUE(eventually([&] {
    // Cleared on each attempt; otherwise the labels would pile up and labels[0] would keep its
    // first, outdated value.
    labels.clear();
    for (auto* action : tray_->menu()->actions()) labels.push_back(action->text().toStdString());
    return labels[0] == "Resume Indexing";
  }));
  // The empty text at position 10 is the hidden models line, which the next check looks at.
  EXPECT_EQ(labels, (std::vector<std::string>{"Resume Indexing", "Open Search (Ctrl+F9)", "Change Hotkey", "",
                                              "View Stats", "Send Digest Now", "", "Quit", "",
                                              "Status: Paused (Q: 0)", "", "Kavrel v0.1.12"}));
  EXPECT_FALSE(tray_->menu()->actions().at(10)->isVisible()) << "no models line while both models are ready";
}

// A model that is not there shows in the tooltip, under the count, and as a
// line of the menu, saying what to do about it.
TEST_F(TrayAppTest, AMissingModelShowsInTheTooltipAndTheMenu) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ensure_qt_application();
  // With downloads off and a path to no file, the model cannot become ready while the test runs.
  build({{"download_models", false}, {"vision_model_path", "models/absent.gguf"}});
  tray_->_create_icon();
  const std::string expected = "Vision model missing (downloads are off): put ggml-model-Q4_K_M.gguf";
  // rfind with position 0 tests for a prefix, so the rest of the advice may vary. Nothing is
  // queued, so the first line is the bare name.
  EXPECT_TRUE(eventually([&] {
    return tray_->icon()->toolTip().toStdString().rfind("Kavrel\n" + expected, 0) == 0;
  })) << tray_->icon()->toolTip().toStdString();
  // The pointer is held while events are processed, so this relies on the menu updating its
  // actions in place.
  QAction* models = tray_->menu()->actions().at(10);
  EXPECT_TRUE(eventually([&] { return models->isVisible(); }));
  EXPECT_EQ(models->text().toStdString().rfind(expected, 0), 0u) << models->text().toStdString();
  // The line is there to be read; there is nothing to trigger.
  EXPECT_FALSE(models->isEnabled());
}

}  // namespace
}  // namespace kavrel
