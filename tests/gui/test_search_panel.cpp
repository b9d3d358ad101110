// The Results tab over a real index that keeps texts: snippets under the
// summary with the matched words in bold, rows that wait for the model, even
// row heights, the filter bar's tagging choice and the detail dialog's
// matching passages; the searches' own thread, where a newer search
// interrupts and supersedes the one running.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <QComboBox>
#include <QSignalSpy>
#include <QImage>
#include <QPainter>
#include <QTreeWidget>

#include "gui/dialogs/file_detail_dialog.h"
#include "gui/panels/search_panel.h"
#include "gui/panels/search_runner.h"
#include "gui/widgets/filter_bar.h"
#include "gui/widgets/snippet_delegate.h"
#include "gui_test_support.h"
#include "search/engine.h"
#include "store/sqlite.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The bytes \x02 and \x03 open and close a match. Escaping has to cover the text without touching
// the added b tags: "<b>" in the input becomes "&lt;b&gt;", while a marked word gets real tags. A
// C++ hex escape swallows each hex digit after it, so a marked word starting with a to f needs its
// literal split.
TEST(MarkedText, MatchesBecomeBoldAndTheRestIsEscaped) {
  EXPECT_EQ(marked_text_html("a <b> \x02heron\x03 & \x02two words\x03"),
            "a &lt;b&gt; <b>heron</b> &amp; <b>two words</b>");
  EXPECT_EQ(marked_text_plain("a \x02heron\x03 here"), "a heron here");
}

// Three files cover the cases: tagged.txt has a summary and text, waiting.txt has text but no
// metadata, and other.txt has only a summary. So "heron" finds the first two through their text,
// and "garden" finds the last through its summary.
class SearchPanelTest : public ::testing::Test {
 protected:
  // The engine and the panel are members, so they already exist when this body fills the index.
  SearchPanelTest() {
    tagged_ = gui_home_.add_file("tagged.txt",
                                 {{"summary", "Bird survey"}, {"document_type", "Reports & Analysis"}});
    FileDatabase().write_content_only(tagged_, "Counting every heron on the north shore");
    waiting_ = gui_home_.docs() / "waiting.txt";
    std::ofstream(waiting_) << "x";
    // The empty object means no metadata, which is what makes the file count as waiting. The angle
    // brackets in the text are there for the escaping checks further down.
    FileDatabase().write_extracted(waiting_, json::object(), "h", "a heron <nest> near the reeds", "m");
    gui_home_.add_file("other.txt", {{"summary", "Garden plan"}});
  }

  // Returns null when no top-level row has this name, so callers assert on the pointer before
  // using it.
  QTreeWidgetItem* row_named(const QString& name) {
    for (int i = 0; i < panel_.tree()->topLevelItemCount(); ++i)
      if (panel_.tree()->topLevelItem(i)->text(0) == name) return panel_.tree()->topLevelItem(i);
    return nullptr;
  }

  // Order matters here: members are built from top to bottom and destroyed in reverse. The home
  // must exist before anything opens the index, and engine_ must outlive the panel_ that is given
  // it.
  test::GuiHome gui_home_;
  fs::path tagged_, waiting_;
  SearchEngine engine_;
  SearchPanel panel_{engine_, {}};
};

TEST_F(SearchPanelTest, SnippetsSitUnderTheSummaryAndWaitingRowsSaySo) {
  panel_.resize(1200, 600);
  panel_.show();
  panel_.kavrelview("heron", {});
  // The search runs on another thread, so the rows can be read only after this wait.
  ASSERT_TRUE(test::finish_search(panel_));
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 2);
  QTreeWidgetItem* tagged = row_named("tagged.txt");
  QTreeWidgetItem* waiting = row_named("waiting.txt");
  ASSERT_TRUE(tagged && waiting);

  constexpr int kSummary = 3;
  EXPECT_EQ(tagged->text(kSummary), "Bird survey");
  EXPECT_EQ(marked_text_html(tagged->data(kSummary, SNIPPET_ROLE).toString()),
            "Counting every <b>heron</b> on the north shore");
  EXPECT_FALSE(tagged->data(kSummary, WAITING_ROLE).toBool());
  EXPECT_TRUE(waiting->data(kSummary, WAITING_ROLE).toBool());
  // The cell's own text stays empty for a waiting file; the notice is carried by WAITING_ROLE and
  // the tooltip.
  EXPECT_EQ(waiting->text(kSummary), "");
  EXPECT_TRUE(waiting->toolTip(kSummary).startsWith(WAITING_FOR_MODEL))
      << waiting->toolTip(kSummary).toStdString();
  EXPECT_TRUE(waiting->toolTip(kSummary).contains("a heron <nest> near the reeds"));

  // Two lines for every row, one height for all.
  EXPECT_TRUE(panel_.summary_delegate()->two_lines());
  const int height = panel_.tree()->visualItemRect(tagged).height();
  EXPECT_EQ(panel_.tree()->visualItemRect(waiting).height(), height);
  EXPECT_GE(height, 2 * panel_.tree()->fontMetrics().lineSpacing());
  // No pixel is compared, so the image is not filled first. The painter is declared after the
  // image and therefore ends before it is destroyed.
  QImage image(panel_.size(), QImage::Format_ARGB32);
  QPainter painter(&image);
  panel_.render(&painter);  // the delegate draws without failing

  // Without any text match, rows fall back to one line.
  panel_.kavrelview("garden", {});
  // "Garden plan" is a summary and other.txt has no stored text, so no row has a snippet and the
  // two-line setting from the search before must be switched off.
  ASSERT_TRUE(test::finish_search(panel_));
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_FALSE(panel_.summary_delegate()->two_lines());
}

TEST_F(SearchPanelTest, TheTaggingChoiceFiltersWaitingAndTaggedFiles) {
  // This bar is not connected to the panel; its filters are handed over in each call.
  FilterBar bar;
  ASSERT_EQ(bar.tagging_combo()->count(), 3);
  EXPECT_EQ(bar.tagging_combo()->itemText(0), "All Files");
  bar.tagging_combo()->setCurrentText("Waiting for the model");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(bar.get_filters(), (Filters{{"tagging", "waiting"}}));
  panel_.kavrelview("heron", bar.get_filters());
  ASSERT_TRUE(test::finish_search(panel_));
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel_.tree()->topLevelItem(0)->text(0), "waiting.txt");

  // On a combo box that is not editable, setCurrentText ignores a text it does not list, so a
  // mistyped label would leave the earlier choice in place. The get_filters check below catches
  // that.
  bar.tagging_combo()->setCurrentText("Tagged");
  bar.type_combo()->setCurrentText("Reports & Analysis");
  EXPECT_EQ(bar.get_filters(), (Filters{{"doc_type", "Reports & Analysis"}, {"tagging", "tagged"}}));
  panel_.kavrelview("heron", bar.get_filters());
  ASSERT_TRUE(test::finish_search(panel_));
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel_.tree()->topLevelItem(0)->text(0), "tagged.txt");
  bar.clear_filters();
  EXPECT_TRUE(bar.get_filters().isEmpty());
}

TEST_F(SearchPanelTest, OnlyTheNewestSearchShowsItsRows) {
  QSignalSpy finished(&panel_, &SearchPanel::search_finished);
  QSignalSpy statuses(&panel_, &SearchPanel::status_changed);
  panel_.kavrelview("heron", {});
  EXPECT_TRUE(panel_.searching());
  EXPECT_EQ(statuses.last().at(0).toString(), QString::fromUtf8("Searching\xE2\x80\xA6"));
  // Started before the event loop has turned, so the "heron" rows cannot have been shown yet.
  panel_.kavrelview("garden", {});
  ASSERT_TRUE(test::finish_search(panel_));
  QTest::qWait(50);  // room for the older search's rows to arrive, were they not dropped
  // Two searches were started but one signal came: a superseded search does not announce its end
  // either.
  EXPECT_EQ(finished.count(), 1);
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel_.tree()->topLevelItem(0)->text(0), "other.txt");
  EXPECT_EQ(statuses.last().at(0).toString(), "Found 1 results for: garden");

  // The welcome view drops a search still running.
  panel_.kavrelview("heron", {});
  panel_._show_welcome();
  EXPECT_FALSE(panel_.searching());
  QTest::qWait(50);
  EXPECT_EQ(finished.count(), 1);
  // The panel is never shown in this test, so isVisible would be false; isVisibleTo asks whether
  // the view would appear if the panel did.
  EXPECT_TRUE(panel_.welcome_view()->isVisibleTo(&panel_));
}

// A statement that would run for minutes: the newer search interrupts it
// through the connection, and only the newer search's results arrive.
TEST(SearchRunner, ANewerSearchInterruptsTheRunningStatementAndItsResultsNeverArrive) {
  test::GuiHome home;
  QObject receiver;
  // The jobs and callbacks hold these by reference, so they are declared outside the inner block
  // and outlive the runner.
  QStringList done;
  std::promise<int> first_code;
  std::atomic<bool> started{false};
  {
    SearchRunner runner(&receiver);
    sqlite::Connection conn(home.home().root() / "endless.db");
    runner.start(
        [&](sqlite::Interrupter& interrupter) {
          // The connection is attached before started is set, so the second search begins only
          // once there is a connection to interrupt.
          interrupter.attach(conn);
          started = true;
          int code = 0;
          try {
            conn.query(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) "
                "SELECT count(*) FROM n");
          } catch (const sqlite::Error& e) {
            code = e.code();
          }
          // Detaching comes before the promise is fulfilled. Once the main thread has the code,
          // the job no longer uses conn, which is destroyed at the end of the block.
          interrupter.detach();
          first_code.set_value(code);
          // The interrupted job still returns a normal record, so "first" stays out of the list
          // because the result is dropped, not because the job threw.
          return SearchRunner::Records{{{"search", 1}}};
        },
        [&](SearchRunner::Records, std::optional<std::string>) { done << "first"; });
    while (!started) QTest::qWait(1);
    runner.start([](sqlite::Interrupter&) { return SearchRunner::Records{{{"search", 2}}}; },
                 [&](SearchRunner::Records records, std::optional<std::string> error) {
                   EXPECT_FALSE(error);
                   done << QString("second:%1").arg(records.at(0)["search"].get<int>());
                 });
    EXPECT_EQ(first_code.get_future().get(), 9 /* SQLITE_INTERRUPT */);
    // Waits at most about 30 seconds (6000 times 5 ms), with the event loop turning so that the
    // callback can arrive.
    for (int i = 0; i < 6000 && runner.busy(); ++i) QTest::qWait(5);
    EXPECT_FALSE(runner.busy());
  }
  EXPECT_EQ(done, QStringList{"second:2"});
}

TEST_F(SearchPanelTest, TheDetailDialogShowsThePassagesOfTheQuery) {
  // The record holds nothing but the path; the passages and the waiting state have to come from
  // the index.
  FileDetailDialog dialog({{"file_path", waiting_.string()}}, engine_, nullptr, "heron");
  ASSERT_EQ(dialog.passages().size(), 1u);
  EXPECT_TRUE(dialog.waiting_for_model());
  const QString html = dialog.render_html();
  EXPECT_TRUE(html.contains("Matching passages"));
  EXPECT_TRUE(html.contains("a <b>heron</b> &lt;nest&gt; near the reeds")) << html.toStdString();
  EXPECT_TRUE(html.contains(WAITING_FOR_MODEL));

  // This file's text contains "heron" too, but without a query there are no passages to look for.
  FileDetailDialog without_query({{"file_path", tagged_.string()}}, engine_);
  EXPECT_TRUE(without_query.passages().empty());
  EXPECT_FALSE(without_query.render_html().contains("Matching passages"));
  EXPECT_FALSE(without_query.waiting_for_model());
}

}  // namespace
}  // namespace kavrel
