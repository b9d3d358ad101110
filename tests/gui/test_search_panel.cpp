// The Results tab over a real index that keeps texts: snippets under the
// summary with the matched words in bold, rows that wait for the model, even
// row heights, the filter bar's tagging choice and the detail dialog's
// matching passages.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <QTreeWidget>

#include "gui/dialogs/file_detail_dialog.h"
#include "gui/panels/search_panel.h"
#include "gui/widgets/filter_bar.h"
#include "gui/widgets/snippet_delegate.h"
#include "gui_test_support.h"
#include "search/engine.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(MarkedText, MatchesBecomeBoldAndTheRestIsEscaped) {
  EXPECT_EQ(marked_text_html("a <b> \x02heron\x03 & \x02two words\x03"),
            "a &lt;b&gt; <b>heron</b> &amp; <b>two words</b>");
  EXPECT_EQ(marked_text_plain("a \x02heron\x03 here"), "a heron here");
}

class SearchPanelTest : public ::testing::Test {
 protected:
  SearchPanelTest() {
    tagged_ = gui_home_.add_file("tagged.txt",
                                 {{"summary", "Bird survey"}, {"document_type", "Reports & Analysis"}});
    FileDatabase().write_content_only(tagged_, "Counting every heron on the north shore");
    waiting_ = gui_home_.docs() / "waiting.txt";
    std::ofstream(waiting_) << "x";
    FileDatabase().write_extracted(waiting_, json::object(), "h", "a heron <nest> near the reeds", "m");
    gui_home_.add_file("other.txt", {{"summary", "Garden plan"}});
  }

  QTreeWidgetItem* row_named(const QString& name) {
    for (int i = 0; i < panel_.tree()->topLevelItemCount(); ++i)
      if (panel_.tree()->topLevelItem(i)->text(0) == name) return panel_.tree()->topLevelItem(i);
    return nullptr;
  }

  test::GuiHome gui_home_;
  fs::path tagged_, waiting_;
  SearchEngine engine_;
  SearchPanel panel_{engine_, {}};
};

TEST_F(SearchPanelTest, SnippetsSitUnderTheSummaryAndWaitingRowsSaySo) {
  panel_.resize(1200, 600);
  panel_.show();
  panel_.kavrelview("heron", {});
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
  EXPECT_EQ(waiting->text(kSummary), "");
  EXPECT_TRUE(waiting->toolTip(kSummary).startsWith(WAITING_FOR_MODEL))
      << waiting->toolTip(kSummary).toStdString();
  EXPECT_TRUE(waiting->toolTip(kSummary).contains("a heron <nest> near the reeds"));

  // Two lines for every row, one height for all.
  EXPECT_TRUE(panel_.summary_delegate()->two_lines());
  const int height = panel_.tree()->visualItemRect(tagged).height();
  EXPECT_EQ(panel_.tree()->visualItemRect(waiting).height(), height);
  EXPECT_GE(height, 2 * panel_.tree()->fontMetrics().lineSpacing());
  QImage image(panel_.size(), QImage::Format_ARGB32);
  QPainter painter(&image);
  panel_.render(&painter);  // the delegate draws without failing

  // Without any text match, rows fall back to one line.
  panel_.kavrelview("garden", {});
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_FALSE(panel_.summary_delegate()->two_lines());
}

TEST_F(SearchPanelTest, TheTaggingChoiceFiltersWaitingAndTaggedFiles) {
  FilterBar bar;
  ASSERT_EQ(bar.tagging_combo()->count(), 3);
  EXPECT_EQ(bar.tagging_combo()->itemText(0), "All Files");
  bar.tagging_combo()->setCurrentText("Waiting for the model");
  EXPECT_EQ(bar.get_filters(), (Filters{{"tagging", "waiting"}}));
  panel_.kavrelview("heron", bar.get_filters());
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel_.tree()->topLevelItem(0)->text(0), "waiting.txt");

  bar.tagging_combo()->setCurrentText("Tagged");
  bar.type_combo()->setCurrentText("Reports & Analysis");
  EXPECT_EQ(bar.get_filters(), (Filters{{"doc_type", "Reports & Analysis"}, {"tagging", "tagged"}}));
  panel_.kavrelview("heron", bar.get_filters());
  ASSERT_EQ(panel_.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel_.tree()->topLevelItem(0)->text(0), "tagged.txt");
  bar.clear_filters();
  EXPECT_TRUE(bar.get_filters().isEmpty());
}

TEST_F(SearchPanelTest, TheDetailDialogShowsThePassagesOfTheQuery) {
  FileDetailDialog dialog({{"file_path", waiting_.string()}}, engine_, nullptr, "heron");
  ASSERT_EQ(dialog.passages().size(), 1u);
  EXPECT_TRUE(dialog.waiting_for_model());
  const QString html = dialog.render_html();
  EXPECT_TRUE(html.contains("Matching passages"));
  EXPECT_TRUE(html.contains("a <b>heron</b> &lt;nest&gt; near the reeds")) << html.toStdString();
  EXPECT_TRUE(html.contains(WAITING_FOR_MODEL));

  FileDetailDialog without_query({{"file_path", tagged_.string()}}, engine_);
  EXPECT_TRUE(without_query.passages().empty());
  EXPECT_FALSE(without_query.render_html().contains("Matching passages"));
  EXPECT_FALSE(without_query.waiting_for_model());
}

}  // namespace
}  // namespace kavrel
