// The window over a real index: searching from the box, the Results summary,
// tab switching, the Recent tab, deleting from a tree and the stats line.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTreeWidget>

#include "gui/main_window.h"
#include "gui/panels/panel_support.h"
#include "gui/panels/recent_panel.h"
#include "gui/panels/search_panel.h"
#include "gui/theme.h"
#include "gui/widgets/filter_bar.h"
#include "gui_test_support.h"
#include "search/engine.h"
#include "store/sqlite.h"

namespace kavrel {
namespace {

using nlohmann::ordered_json;

// Drives a MainWindow over a real index and checks what it puts on screen: tree rows, summary
// labels, status messages, tabs and message boxes. A test indexes its files through the fixture's
// home, with records shaped by meta(), and the first call of window() then builds the window that
// loads them. Searches go through search_for(), which presses Return in the box and waits for the
// panel to finish, so rows can be read straight after it. The functions that format the stats
// line, the type counts and the date cells need no window and are checked at the end from tables.
ordered_json meta(const std::string& type, const std::string& summary,
                  const std::string& language = "English") {
  return {{"summary", summary}, {"document_type", type}, {"tags", {"alpha", "beta"}},
          {"keywords", {"k1"}}, {"language", language},  {"status_hint", "final"}};
}

class MainWindowTest : public ::testing::Test {
 protected:
  // The window is built after the fixture's files, so that its first loads see them.
  MainWindow& window() {
    // Later calls return the same window, so query, filters and current tab carry on through a
    // test. The false decides what close() does: this window really closes, while the tray test
    // passes true and gets one that hides.
    if (!window_) window_ = std::make_unique<MainWindow>(false, QByteArray());
    return *window_;
  }

  // Replaces the whole text in one go, presses Return and blocks until the search has ended. A
  // blank query starts no search, and the wait has to succeed then too.
  void search_for(const QString& text) {
    window().search_entry()->setText(text);
    QTest::keyClick(window().search_entry(), Qt::Key_Return);
    finish_search();
  }
  // A failed ASSERT leaves this helper but not the test that called it; the test body runs on with
  // whatever rows are there.
  void finish_search() { ASSERT_TRUE(test::finish_search(*window().search_panel())); }

  // Null until a first search has made the tree, so a test has to search before it dereferences
  // this.
  QTreeWidget* results() { return window().search_panel()->tree(); }
  QString results_summary() { return window().search_panel()->summary_label()->text(); }
  QString status() { return window().statusBar()->currentMessage(); }

  // Reads the top-level rows from top to bottom, in the order they are shown, so comparing two
  // lists also compares their sorting.
  QStringList column_texts(QTreeWidget* tree, int column) {
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) texts << tree->topLevelItem(i)->text(column);
    return texts;
  }

  // Must stay declared before window_: members are destroyed in reverse order, so the window is
  // gone before the home it works on.
  test::GuiHome home;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, BlankQueryShowsTheWelcomeViewAndDoesNotSearch) {
  home.add_file("alpha.txt", meta("report", "alpha text"));
  search_for("   ");
  EXPECT_EQ(results(), nullptr);  // the tree is made by the first search only
  // The window is never shown in this test, so isVisible() would be false for every widget.
  // isVisibleTo() asks whether the view would appear if the panel did.
  EXPECT_TRUE(window().search_panel()->welcome_view()->isVisibleTo(window().search_panel()));
  EXPECT_EQ(window().current_tab(), "results");
}

TEST_F(MainWindowTest, StarListsEveryFileInTheEngineOrder) {
  home.add_file("b_first.txt", meta("report", "one"));
  home.add_file("a_second.txt", meta("invoice", "two"));
  home.add_file("c_third.txt", meta("notes", "three"));
  search_for("*");

  ASSERT_NE(results(), nullptr);
  ASSERT_EQ(results()->topLevelItemCount(), 3);
  EXPECT_EQ(status(), "Found 3 results for: *");
  EXPECT_EQ(results_summary(), "🔍  3 results for: *");
  // The rows keep the engine's ranking, not an order by name.
  QStringList engine_order;
  // Runs the same query directly on the engine, with a limit of 50 that is well above the three
  // files, to get the order the rows must have before any header click.
  for (const auto& record : window().engine().search_all("*", 50))
    engine_order << QString::fromStdString(record["file_name"].get<std::string>());
  EXPECT_EQ(column_texts(results(), 0), engine_order);

  // A header click sorts by that column.
  QTest::mouseClick(results()->header()->viewport(), Qt::LeftButton, {},
                    QPoint(results()->header()->sectionViewportPosition(0) + 5, 5));
  // The files were added as b, a, c, so neither the order of adding nor its reverse could pass for
  // this ascending order by name.
  EXPECT_EQ(column_texts(results(), 0), (QStringList{"a_second.txt", "b_first.txt", "c_third.txt"}));
}

TEST_F(MainWindowTest, ResultsFollowTheTypingOnceItPausesAndAnEmptiedBoxShowsTheWelcome) {
  home.add_file("alpha.txt", meta("report", "ledger entries"));
  home.add_file("beta.txt", meta("report", "other words"));
  // Set up before the first key, so that a search started for part of the word would show up as
  // extra status messages.
  QSignalSpy statuses(window().search_panel(), &SearchPanel::status_changed);
  QTest::keyClicks(window().search_entry(), "ledg");
  EXPECT_EQ(results(), nullptr);  // nothing is searched while the keys come
  // Turns the event loop for up to about 10 seconds (2000 waits of 5 ms) and stops once the tree
  // exists. The tree can be there before its rows are, hence the finish_search() that follows.
  for (int i = 0; i < 2000 && !results(); ++i) QTest::qWait(5);
  ASSERT_NE(results(), nullptr);
  finish_search();
  ASSERT_EQ(results()->topLevelItemCount(), 1);
  EXPECT_EQ(results()->topLevelItem(0)->text(0), "alpha.txt");
  // One search, for the whole word typed.
  ASSERT_EQ(statuses.count(), 2);
  // The escaped bytes are the UTF-8 form of the ellipsis character. Two messages, one at the start
  // and one at the end, stand for one search; searching for "l", "le" and "led" as well would give
  // more.
  EXPECT_EQ(statuses.at(0).at(0).toString(), QString::fromUtf8("Searching\xE2\x80\xA6"));
  EXPECT_EQ(statuses.at(1).at(0).toString(), "Found 1 results for: ledg");

  // Four presses take away the four letters of "ledg" one by one and leave the box empty without
  // Return being pressed.
  for (int i = 0; i < 4; ++i) QTest::keyClick(window().search_entry(), Qt::Key_Backspace);
  QWidget* panel = window().search_panel();
  // Emptying the box hides the tree but does not delete it, so results() can still be dereferenced
  // here and below.
  for (int i = 0; i < 2000 && results()->isVisibleTo(panel); ++i) QTest::qWait(5);
  EXPECT_TRUE(window().search_panel()->welcome_view()->isVisibleTo(panel));
  EXPECT_FALSE(results()->isVisibleTo(panel));
}

TEST_F(MainWindowTest, OneResultReadsSingularInTheSummaryButNotInTheStatus) {
  home.add_file("alpha.txt", meta("report", "quarterly figures"));
  home.add_file("other.txt", meta("report", "nothing related"));
  // The query is only the beginning of "quarterly" and has to match all the same, while other.txt
  // must stay out.
  search_for("quarter");

  ASSERT_EQ(results()->topLevelItemCount(), 1);
  EXPECT_EQ(results_summary(), "🔍  1 result for: quarter");
  EXPECT_EQ(status(), "Found 1 results for: quarter");
  const QTreeWidgetItem* row = results()->topLevelItem(0);
  EXPECT_EQ(row->text(0), "alpha.txt");
  EXPECT_EQ(row->text(1), "report");
  // meta() has no folder field, so this column cannot come from the record that the test wrote.
  // The tags in column 4 are a list in the record and are joined with a comma and a space.
  EXPECT_EQ(row->text(2), "docs");
  EXPECT_EQ(row->text(3), "quarterly figures");
  EXPECT_EQ(row->text(4), "alpha, beta");
  EXPECT_EQ(row->text(5), "k1");
}

TEST_F(MainWindowTest, FilesMissingFromDiskAreCountedAndDrawnInRed) {
  home.add_file("one.txt", meta("report", "shared word"));
  const auto gone = home.add_file("two.txt", meta("report", "shared word"));
  home.add_file("three.txt", meta("report", "shared word"));
  // The file goes from disk but its record stays in the index, so the search still finds three
  // rows and the panel has to notice the gap itself.
  std::filesystem::remove(gone);
  search_for("shared");

  ASSERT_EQ(results()->topLevelItemCount(), 3);
  EXPECT_TRUE(results_summary().endsWith("  ·  1 missing from disk")) << results_summary().toStdString();
  for (int i = 0; i < 3; ++i) {
    const QTreeWidgetItem* row = results()->topLevelItem(i);
    // Finds the missing file by name, since the order of three equal matches is not fixed here.
    // Comparing against this flag checks both ways: all six cells of two.txt are red, and no cell
    // of the others is.
    const bool missing = row->text(0) == "two.txt";
    for (int column = 0; column < 6; ++column)
      EXPECT_EQ(row->foreground(column).color() == QColor(theme::ACCENT_DANGER), missing)
          << row->text(0).toStdString() << " column " << column;
  }
}

TEST_F(MainWindowTest, AFilterChangeSearchesAgainAndTheSummaryNamesTheFilters) {
  home.add_file("money.txt", meta("Financial", "ledger entries"));
  home.add_file("notes.txt", meta("Personal & Correspondence", "ledger notes", "German"));
  search_for("ledger");
  ASSERT_EQ(results()->topLevelItemCount(), 2);

  // Changing the combo box starts the search without Return, so the test only has to wait for it.
  // The summary then names the filter by its key, doc_type, and not by the chosen value.
  window().filter_bar()->type_combo()->setCurrentText("Financial");
  finish_search();
  ASSERT_EQ(results()->topLevelItemCount(), 1);
  EXPECT_EQ(results()->topLevelItem(0)->text(0), "money.txt");
  EXPECT_TRUE(results_summary().endsWith("  ·  Filters: doc_type")) << results_summary().toStdString();

  // Lifts the type filter by going back to the first entry, then sets two others and waits once
  // for all three changes. notes.txt is German but its status is "final", and money.txt is
  // English, so nothing passes both filters.
  window().filter_bar()->type_combo()->setCurrentIndex(0);
  window().filter_bar()->status_combo()->setCurrentText("expired");
  window().filter_bar()->language_combo()->setCurrentText("German");
  finish_search();
  EXPECT_EQ(results()->topLevelItemCount(), 1);  // the "No results" row
  // A row count of 1 would also fit a real hit, so the text is what tells the message row from a
  // result.
  EXPECT_EQ(results()->topLevelItem(0)->text(0), "No results for: ledger");
  EXPECT_EQ(results_summary(), "No results for: ledger");
}

TEST_F(MainWindowTest, LanguagesOfTheIndexFillTheLanguageFilter) {
  home.add_file("a.txt", meta("report", "x", "German"));
  home.add_file("b.txt", meta("report", "y", "English"));
  // This call builds the window, after both files are indexed, so the filter is filled from their
  // records. Three entries are "All Languages" plus German and English.
  QComboBox* languages = window().filter_bar()->language_combo();
  ASSERT_EQ(languages->count(), 3);
  EXPECT_EQ(languages->itemText(0), "All Languages");
}

TEST_F(MainWindowTest, ResultsButtonRepeatsTheSearchButFocusingTheBoxDoesNot) {
  home.add_file("alpha.txt", meta("report", "shared"));
  search_for("shared");
  ASSERT_EQ(results()->topLevelItemCount(), 1);
  // Indexed after the search, so the rows on screen are now out of date. The count tells whether a
  // search has run since: 1 row means the old result, 2 rows mean a new one.
  home.add_file("beta.txt", meta("report", "shared"));

  QTest::mouseClick(window().tab_button("recent"), Qt::LeftButton);
  EXPECT_EQ(window().current_tab(), "recent");
  // The page numbers follow the tabs: 2 is Recent here, and 0 is Results further down. The filter
  // bar belongs to Results and is hidden with it.
  EXPECT_EQ(window().page_stack()->currentIndex(), 2);
  EXPECT_FALSE(window().filter_bar()->isVisibleTo(&window()));

  // Focusing the box brings Results forward with the rows shown before.
  window().show();
  // A widget receives keyboard focus only in an active window, so the window is shown and
  // activated before setFocus(), and processEvents() lets the resulting events arrive.
  QApplication::setActiveWindow(&window());
  window().search_entry()->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(window().current_tab(), "results");
  EXPECT_EQ(window().page_stack()->currentIndex(), 0);
  EXPECT_TRUE(window().filter_bar()->isVisibleTo(&window()));
  EXPECT_EQ(results()->topLevelItemCount(), 1);

  QTest::mouseClick(window().tab_button("results"), Qt::LeftButton);
  finish_search();
  EXPECT_EQ(results()->topLevelItemCount(), 2);
}

TEST_F(MainWindowTest, ClearingEmptiesTheBoxShowsWelcomeAndKeepsTheFilters) {
  home.add_file("alpha.txt", meta("Financial", "shared"));
  window().filter_bar()->type_combo()->setCurrentText("Financial");
  search_for("shared");
  // Clearing hides the tree and empties the box but leaves the filter bar alone, so the next
  // search is still limited to "Financial".
  window()._clear_search();
  EXPECT_TRUE(window().search_entry()->text().isEmpty());
  EXPECT_TRUE(window().search_panel()->welcome_view()->isVisibleTo(window().search_panel()));
  EXPECT_FALSE(results()->isVisibleTo(window().search_panel()));
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(window().filter_bar()->get_filters(), (Filters{{"doc_type", "Financial"}}));
}

TEST_F(MainWindowTest, ShowingTheWindowStartsFreshOnTheResultsTab) {
  home.add_file("alpha.txt", meta("report", "shared"));
  search_for("shared");
  // Leaves the window with a query in the box and another tab in front, so that each part of the
  // reset has something to undo.
  QTest::mouseClick(window().tab_button("recent"), Qt::LeftButton);
  // The window has not been shown yet, so the first toggle shows it and resets tab, box and view;
  // the second one hides it.
  window().toggle_visibility();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(window().current_tab(), "results");
  EXPECT_TRUE(window().search_entry()->text().isEmpty());
  EXPECT_TRUE(window().search_panel()->welcome_view()->isVisibleTo(window().search_panel()));
  window().toggle_visibility();
  EXPECT_FALSE(window().isVisible());
}

TEST_F(MainWindowTest, DeletingAResultRemovesFileRowAndRecountsTheSummary) {
  const auto first = home.add_file("first.txt", meta("report", "shared"));
  const auto second = home.add_file("second.txt", meta("report", "shared"));
  search_for("shared");
  ASSERT_EQ(results()->topLevelItemCount(), 2);
  QTreeWidgetItem* row = results()->topLevelItem(0);
  // Both files match equally well, so the path is taken from whichever of them landed in the first
  // row.
  const auto path = std::filesystem::path(row->text(0) == "first.txt" ? first : second);

  {  // "No" changes nothing.
    // Message boxes are answered from this list in order, and their titles and texts are recorded.
    // The block limits the answers to this one deletion.
    test::MessageBoxAnswers answers({QMessageBox::No});
    window().search_panel()->delete_item(row);
    ASSERT_EQ(answers.titles, QStringList{"Confirm Delete"});
    EXPECT_EQ(answers.texts[0], QString("Are you sure you want to permanently delete this file?\n\n%1")
                                    .arg(QString::fromStdString(path.string())));
  }
  EXPECT_EQ(results()->topLevelItemCount(), 2);
  EXPECT_TRUE(std::filesystem::exists(path));

  {
    test::MessageBoxAnswers answers({QMessageBox::Yes});
    window().search_panel()->delete_item(row);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A new FileDatabase reads the index itself, so this checks the stored record and not what the
  // window remembers.
  EXPECT_FALSE(FileDatabase().is_indexed(path));
  ASSERT_EQ(results()->topLevelItemCount(), 1);
  // After a deletion the summary is built from the number of rows left, and the query is no longer
  // part of it. With the last row gone it reads "0 results", not the "No results for" text of an
  // empty search.
  EXPECT_EQ(results_summary(), "🔍  1 result");

  {
    test::MessageBoxAnswers answers({QMessageBox::Yes});
    window().search_panel()->delete_item(results()->topLevelItem(0));
  }
  EXPECT_EQ(results_summary(), "🔍  0 results");
}

TEST_F(MainWindowTest, AFailedDeleteSaysSoAndKeepsTheRow) {
  const auto path = home.add_file("locked.txt", meta("report", "shared"));
  search_for("shared");
  ASSERT_EQ(results()->topLevelItemCount(), 1);
  // A directory under the file's name cannot be deleted as a file.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);

  // Two boxes are expected: Yes confirms the deletion, then Ok closes the report that it failed.
  test::MessageBoxAnswers answers({QMessageBox::Yes, QMessageBox::Ok});
  window().search_panel()->delete_item(results()->topLevelItem(0));
  EXPECT_EQ(answers.titles, (QStringList{"Confirm Delete", "Delete Failed"}));
  // value(1) gives an empty string if the second box never came, so the check fails without
  // reading past the end of the list.
  EXPECT_EQ(answers.texts.value(1),
            QString("Could not delete the file:\n%1").arg(QString::fromStdString(path.string())));
  EXPECT_EQ(results()->topLevelItemCount(), 1);
  // The record leaves the index only together with the file. After a failed deletion both the row
  // and the record have to be there.
  EXPECT_TRUE(FileDatabase().is_indexed(path));
}

TEST_F(MainWindowTest, RecentTabSummarisesTypesAndDeletesLikeResults) {
  for (int i = 0; i < 3; ++i) home.add_file("inv" + std::to_string(i) + ".pdf", meta("invoice", "bill"));
  const auto report = home.add_file("report.pdf", meta("report", "yearly"));
  home.add_file("money.xlsx", meta("Financial", "sheet"));
  home.add_file("money2.xlsx", meta("Financial", "sheet"));

  QSignalSpy spy(window().recent_panel(), &RecentPanel::status_changed);
  QTest::mouseClick(window().tab_button("recent"), Qt::LeftButton);
  RecentPanel* panel = window().recent_panel();
  // The range the panel starts with runs from seven days ago to today, worked out here from the
  // same date the window sees.
  const QString from = QDate::currentDate().addDays(-7).toString("yyyy-MM-dd");
  const QString to = QDate::currentDate().toString("yyyy-MM-dd");
  // The six files are 3 invoices, 1 report and 2 Financial, all indexed on one day. "1 days" is
  // the expected wording, since the day count has no singular form.
  EXPECT_EQ(
      panel->summary_label()->text(),
      QString("📊  6 files  ·  1 days  --  3 invoices, 1 report, 2 Financial  ·  %1 → %2").arg(from, to));
  // The panel may load more than once by now, so the messages are read from the end: the last two
  // belong to the newest load.
  ASSERT_GE(spy.count(), 2);
  EXPECT_EQ(spy.at(spy.count() - 2).at(0).toString(),
            QString("Loading recent files %1 → %2...").arg(from, to));
  EXPECT_EQ(spy.last().at(0).toString(), "Found 6 files across 1 days");
  ASSERT_EQ(panel->tree()->topLevelItemCount(), 6);
  EXPECT_EQ(panel->tree()->topLevelItem(0)->text(0), to);

  QTreeWidgetItem* report_row = nullptr;
  for (int i = 0; i < 6; ++i)
    if (panel->tree()->topLevelItem(i)->text(1) == "report.pdf") report_row = panel->tree()->topLevelItem(i);
  ASSERT_NE(report_row, nullptr);
  test::MessageBoxAnswers answers({QMessageBox::Yes});
  panel->delete_item(report_row);
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_EQ(panel->tree()->topLevelItemCount(), 5);
  // Deleting a row leaves just the file count; the days, the types and the range appear again with
  // the next load.
  EXPECT_EQ(panel->summary_label()->text(), "📊  5 files");
}

TEST_F(MainWindowTest, AnEmptyRecentRangeShowsOneMutedRow) {
  home.add_file("today.txt", meta("report", "x"));
  RecentPanel* panel = window().recent_panel();
  panel->date_from_edit()->setDate(QDate(2001, 1, 1));
  panel->date_to_edit()->setDate(QDate(2001, 1, 31));
  // Created after both dates are set. What matters is the last message, from the refresh() below,
  // when the whole of January 2001 is the range and today's file lies outside it.
  QSignalSpy spy(panel, &RecentPanel::status_changed);
  panel->refresh();
  ASSERT_EQ(panel->tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel->tree()->topLevelItem(0)->text(0), "No files indexed between 2001-01-01 and 2001-01-31");
  EXPECT_EQ(panel->tree()->topLevelItem(0)->foreground(0).color(), QColor(theme::TEXT_MUTED));
  EXPECT_EQ(panel->summary_label()->text(), "No files between 2001-01-01 and 2001-01-31");
  EXPECT_EQ(spy.last().at(0).toString(), "No files found in date range");
}

TEST_F(MainWindowTest, ASavedRecordUpdatesItsRowsWithoutANewSearch) {
  const auto path = home.add_file("alpha.txt", meta("report", "old summary"));
  search_for("old");
  QTest::mouseClick(window().tab_button("recent"), Qt::LeftButton);
  const ordered_json updated = {
      {"document_type", "contract"}, {"summary", "new summary"}, {"tags", {"x", "y"}}, {"keywords", {"z"}}};
  const QString file_path = QString::fromStdString(path.string());
  // Both slots are called directly and nothing is written to the index. The old summary is still
  // stored there, so the new texts in the rows can only come from the record passed in.
  window().search_panel()->_on_metadata_saved(file_path, updated);
  window().recent_panel()->_on_metadata_saved(file_path, updated);

  const QTreeWidgetItem* row = results()->topLevelItem(0);
  EXPECT_EQ(row->text(1), "contract");
  EXPECT_EQ(row->text(3), "new summary");
  EXPECT_EQ(row->text(4), "x, y");
  EXPECT_EQ(row->text(5), "z");
  const QTreeWidgetItem* recent_row = window().recent_panel()->tree()->topLevelItem(0);
  // Recent starts with the day and the file name, so the type is in column 2 here and in column 1
  // in Results.
  EXPECT_EQ(recent_row->text(2), "contract");
  EXPECT_EQ(recent_row->text(3), "new summary");
}

TEST_F(MainWindowTest, ClosingStandaloneFoldsTheWriteAheadLogBackIntoTheDatabase) {
  home.add_file("alpha.txt", meta("report", "x"));
  const auto db_path = window().engine().database_path();
  // A reader that stays open keeps the log alive after the next write.
  sqlite::Connection reader(db_path);
  reader.query("SELECT count(*) FROM indexed_files");
  home.add_file("beta.txt", meta("report", "y"));
  const auto wal = std::filesystem::path(db_path.string() + "-wal");
  // Makes sure there is something to fold back; with an empty log the final check would hold
  // without close() doing anything.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  window().show();
  EXPECT_TRUE(window().close());
  // The reader is still open, so the log file stays on disk and its size can be read. A length of
  // zero is what a truncating checkpoint leaves; other checkpoints copy the pages back but keep
  // the file's length.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST_F(MainWindowTest, ClosingATrayManagedWindowOnlyHidesIt) {
  MainWindow managed(true, QByteArray());
  managed.show();
  // close() returns false because the window refuses the close event; it hides instead and can be
  // shown again.
  EXPECT_FALSE(managed.close());
  EXPECT_FALSE(managed.isVisible());
  managed.toggle_visibility();
  EXPECT_TRUE(managed.isVisible());
}

TEST_F(MainWindowTest, StatsLineOfAnEmptyIndex) {
  window()._update_stats();
  EXPECT_EQ(window().stats_label()->text(), "📊  0 files  ·  last indexed Never");
}

TEST(StatsLine, FormatsTotalsAndTimes) {
  struct Case {
    ordered_json stats;
    const char* expected;
  };
  // Numbers are grouped in threes, both "T" and a space may separate date and time, and seconds
  // are cut off, so 14:03:27 becomes 14:03. A missing total counts as 0, a null time reads
  // "Never", and a time that cannot be parsed is shown as it is. The waiting part appears for 4321
  // but not for 0.
  const Case cases[] = {
      {{{"total_files", 1234}, {"last_indexed", "2024-05-01T14:03:27.512034"}},
       "📊  1,234 files  ·  last indexed 2024-05-01 14:03"},
      {{{"total_files", 1234567}, {"last_indexed", "2024-05-01 09:05:00"}},
       "📊  1,234,567 files  ·  last indexed 2024-05-01 09:05"},
      {{{"last_indexed", nullptr}}, "📊  0 files  ·  last indexed Never"},
      {{{"total_files", 7}, {"last_indexed", "yesterday"}}, "📊  7 files  ·  last indexed yesterday"},
      {{{"total_files", 5000}, {"last_indexed", nullptr}, {"waiting_for_model", 4321}},
       "📊  5,000 files  ·  last indexed Never  ·  4,321 waiting for the model"},
      {{{"total_files", 3}, {"last_indexed", nullptr}, {"waiting_for_model", 0}},
       "📊  3 files  ·  last indexed Never"},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_line_text(c.stats), QString(c.expected)) << c.stats.dump();
}

TEST(RecentTypeParts, UsualTypesFirstWithPluralsThenOthersAsCounted) {
  struct Case {
    ordered_json counts;
    const char* expected;
  };
  // The usual types have a fixed order and a plural, so "report", "invoice" comes out as "3
  // invoices, 1 report". Other types follow in the order they were counted, without a plural: Zeta
  // stays before Financial. That needs ordered_json, as a sorted object would put Financial first.
  const Case cases[] = {
      {{{"report", 1}, {"invoice", 3}}, "3 invoices, 1 report"},
      {{{"Financial", 2}}, "2 Financial"},
      {{{"Zeta", 1}, {"other", 1}, {"Financial", 2}, {"photo", 2}}, "2 photos, 1 other, 1 Zeta, 2 Financial"},
      {ordered_json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_type_parts(c.counts), QString(c.expected)) << c.counts.dump();
}

TEST(DateCell, ShowsTheDateOfIsoStampsAndUnknownOtherwise) {
  // The date is the first ten characters, but it also has to exist: "2024-13-01" has the right
  // shape and still gives "Unknown", because there is no month 13.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-03T23:59:58.999999", "2024-05-03"},
      {"2024-05-03 10:00:00", "2024-05-03"},
      {"2024-05-03", "2024-05-03"},
      {"", "Unknown"},
      {"Unknown", "Unknown"},
      {"2024-13-01", "Unknown"},
      {"last tuesday", "Unknown"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(date_cell_text(input), QString(expected)) << input;
}

}  // namespace
}  // namespace kavrel
