// The duplicates and alerts panels against a real index: groups dissolving
// on delete, sizes, urgency colours and counts, dismissals that do not last,
// and the record the detail dialog gets for an alert.

#include <QBrush>
#include <QLabel>
#include <QSignalSpy>
#include <QTreeWidget>
#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/local_clock.h"
#include "gui/gui_test_support.h"
#include "gui/panels/alerts_panel.h"
#include "gui/panels/duplicates_panel.h"
#include "gui/theme.h"
#include "search/engine.h"
#include "store/alerts.h"
#include "store/config_loader.h"

namespace kavrel::test {
namespace {

using json = nlohmann::ordered_json;

// Builds the duplicates and alerts panels over real index records and checks their rows, summaries
// and status messages after loads, deletions, dismissals and saved edits. A panel loads while it
// is being constructed, so the records have to be in the index first. Later changes reach it
// through refresh(), delete_item() or the slot for saved records. The alert tests set the local
// clock from the fixture's today_, so the same documents can be graded on another day. Sizes turn
// into megabytes from 1024 KB on, so 1536 KB reads "1.50 MB".
TEST(DuplicateSizes, KilobytesBelowOneMegabyteMegabytesFromThere) {
  EXPECT_EQ(duplicate_size_text(512), "512 KB");
  EXPECT_EQ(duplicate_size_text(1023), "1023 KB");
  EXPECT_EQ(duplicate_size_text(1024), "1.00 MB");
  EXPECT_EQ(duplicate_size_text(1536), "1.50 MB");
  EXPECT_EQ(duplicate_size_text(0), "0 KB");
}

class DuplicatesPanelTest : public ::testing::Test {
 protected:
  GuiHome home_;

  // Copies become duplicates through their equal bytes on disk; the record says nothing about
  // content. size_kb is simply stored, so a test can have large totals with tiny files.
  void add_copies(const std::string& stem, int copies, const std::string& content, int size_kb) {
    for (int i = 0; i < copies; ++i) {
      const auto path = home_.docs() / (stem + std::to_string(i) + ".txt");
      std::ofstream(path) << content;
      FileDatabase().upsert_file(path, {{"file_name", path.filename().string()},
                                        {"document_type", "Financial"},
                                        {"parent_folder", "docs"},
                                        {"file_size_kb", size_kb}});
    }
  }

  // Looks for the text anywhere in the title, not just at its start, and returns the first match
  // or null.
  static QTreeWidgetItem* group_titled(QTreeWidget* tree, const QString& prefix) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->text(0).contains(prefix)) return tree->topLevelItem(i);
    return nullptr;
  }
};

TEST_F(DuplicatesPanelTest, GroupsSizesAndDeletesThatDissolveAGroupOfTwo) {
  // Two copies of 1536 KB make 3072 KB, shown as 3.00 MB, and three of 512 KB make 1536 KB, shown
  // as 1.50 MB. The single file forms no group, which leaves 2 groups with 5 files.
  add_copies("pair", 2, "same pair bytes", 1536);
  add_copies("trio", 3, "same trio bytes", 512);
  add_copies("single", 1, "alone", 4);
  SearchEngine engine;
  DuplicatesPanel panel(engine);
  QTreeWidget* tree = panel.tree();

  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  2 duplicate groups · 5 total files");
  QTreeWidgetItem* pair = group_titled(tree, "2 files");
  QTreeWidgetItem* trio = group_titled(tree, "3 files");
  ASSERT_TRUE(pair && trio);
  EXPECT_TRUE(pair->text(0).endsWith("— 2 files, 3.00 MB total")) << pair->text(0).toStdString();
  // 24 is the length of the expected ending, dash included; the number has to change with the
  // text.
  EXPECT_EQ(trio->text(0).right(24), "— 3 files, 1.50 MB total");
  EXPECT_TRUE(pair->isExpanded());
  EXPECT_EQ(panel.record_of(pair), nullptr) << "group rows are not actionable";
  QTreeWidgetItem* first = pair->child(0);
  EXPECT_EQ(first->text(2), "Financial");
  EXPECT_EQ(first->text(3), "docs");
  EXPECT_EQ(first->text(4), "1.50 MB");
  EXPECT_EQ(first->text(5).size(), 10);

  // Deleting one of three keeps the group and its title as loaded.
  QTreeWidgetItem* survivor_of_pair = pair->child(1);
  // Copies the record, because the row it belongs to disappears when the pair is dissolved below.
  const auto survivor = *panel.record_of(survivor_of_pair);
  {
    MessageBoxAnswers yes({QMessageBox::Yes});
    panel.delete_item(trio->child(0));
    EXPECT_EQ(yes.titles, QStringList{"Confirm Delete"});
  }
  EXPECT_EQ(trio->childCount(), 2);
  EXPECT_TRUE(trio->text(0).contains("3 files"));
  // The total drops from 5 to 4 at once, although the group's title still says 3 files.
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  2 duplicate groups · 4 total files");

  // Deleting one of two removes the whole group; the other file stays on disk
  // and in the index but is no longer actionable here.
  {
    MessageBoxAnswers yes({QMessageBox::Yes});
    panel.delete_item(pair->child(0));
  }
  EXPECT_EQ(tree->topLevelItemCount(), 1);
  // The total falls from 4 to 2, not to 3: the deleted file and its partner both stop counting,
  // since a single file is no duplicate.
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  1 duplicate group · 2 total files");
  EXPECT_TRUE(std::filesystem::exists(survivor["file_path"].get<std::string>()));
  EXPECT_TRUE(engine.get_file_by_path(survivor["file_path"].get<std::string>()).has_value());

  // Emptying the last group shows the no-duplicates row.
  {
    MessageBoxAnswers yes({QMessageBox::Yes});
    // The trio is down to two files by now, so deleting one of them dissolves it as well.
    panel.delete_item(tree->topLevelItem(0)->child(0));
  }
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "✓ No duplicate files found");
  EXPECT_EQ(panel.summary_label()->text(), "No duplicate files found");
}

TEST_F(DuplicatesPanelTest, RefreshReportsAndDeclinedDeleteChangesNothing) {
  add_copies("pair", 2, "same pair bytes", 10);
  SearchEngine engine;
  DuplicatesPanel panel(engine);
  // Attached after construction, so the messages of the first load are not among the two counted
  // here.
  QSignalSpy status(&panel, &DuplicatesPanel::status_changed);
  panel.refresh();
  ASSERT_EQ(status.size(), 2);
  EXPECT_EQ(status[0][0].toString(), "Loading duplicates...");
  EXPECT_EQ(status[1][0].toString(), "Found 1 duplicate group (2 total files)");

  QTreeWidgetItem* file = panel.tree()->topLevelItem(0)->child(0);
  MessageBoxAnswers no({QMessageBox::No});
  panel.delete_item(file);
  EXPECT_EQ(panel.tree()->topLevelItem(0)->childCount(), 2);

  // The slot gets a record with another size, 9999, while the row keeps the size it was loaded
  // with. Name and type are taken over.
  panel._on_metadata_saved(
      QString::fromStdString(panel.record_of(file)->at("file_path").get<std::string>()),
      {{"file_name", "renamed.txt"}, {"document_type", "Professional"}, {"file_size_kb", 9999}});
  EXPECT_EQ(file->text(1), "renamed.txt");
  EXPECT_EQ(file->text(2), "Professional");
  EXPECT_EQ(file->text(4), "10 KB") << "the size column stays";
}

// ---- alerts

class AlertsPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A horizon past next year, so that one day sees expired, critical and
    // notice documents at once.
    Config config = get_default_config();
    config["alert_days_ahead"] = 400;
    save_config(config);
    // The function reads today_ on each call, so assigning a new date moves the clock at once. It
    // reports noon, well away from the change of day.
    set_local_clock([this] { return LocalTime(std::chrono::local_days(today_)) + std::chrono::hours(12); });
  }
  // The clock function holds a pointer to this fixture and must be removed before the fixture is
  // destroyed.
  void TearDown() override { set_local_clock({}); }

  // The first expiry year that the grading puts at `urgency` today.
  int year_for(const std::string& urgency) const {
    // Tries the years in order and takes the first match, so "expired" gives the earliest year
    // graded that way. A year without a day count is skipped.
    for (int y = 2000; y < 2100; ++y) {
      const auto days = alerts::days_left(y, today_);
      // The 400 has to equal alert_days_ahead in SetUp(); otherwise the years chosen here and the
      // grades given by the panel would drift apart.
      if (days && alerts::urgency_for(*days, 400) == urgency) return y;
    }
    ADD_FAILURE() << urgency;
    return 0;
  }

  // The year is worked out when the file is added, so today_ has to be set before that. The date
  // hint does not depend on it and serves only to show which of the two the Expiry column uses.
  std::filesystem::path add_alert_file(const std::string& name, const std::string& urgency,
                                       const std::string& summary) {
    return home_.add_file(name, {{"file_name", name},
                                 {"document_type", "Identity & Legal"},
                                 {"summary", summary},
                                 {"date_hint", "2025-03"},
                                 {"expiry_year", year_for(urgency)}});
  }

  GuiHome home_;
  std::chrono::year_month_day today_{std::chrono::year(2025) / std::chrono::December / 15};
};

TEST_F(AlertsPanelTest, RowsColouredByUrgencyWithUrgentCount) {
  // Added from least to most urgent, the reverse of the expected rows, so the order in the tree
  // must come from sorting.
  add_alert_file("notice-passport.pdf", "notice", "renew some day");
  add_alert_file("critical-passport.pdf", "critical", "");
  add_alert_file("expired-passport.pdf", "expired", std::string(400, 'x'));
  SearchEngine engine;
  AlertsPanel panel(engine);
  QTreeWidget* tree = panel.tree();

  ASSERT_EQ(tree->topLevelItemCount(), 3);
  // Expired and critical both count as urgent; notice does not.
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  3 alerts  ·  2 urgent");
  const std::vector<std::pair<QString, QString>> expected = {
      {"expired", "#fb923c"}, {"critical", "#fb923c"}, {"notice", theme::TEXT_SECONDARY}};
  for (int i = 0; i < 3; ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    EXPECT_EQ(item->text(2), expected[i].first);
    EXPECT_EQ(item->text(3), "2025-03") << "the Expiry column shows the date hint";
    for (int column = 0; column < 5; ++column)
      EXPECT_EQ(item->foreground(column).color().name(), expected[i].second) << i << "/" << column;
  }
  // The 400 characters are cut to 150 for the cell, and the empty summary of the critical file is
  // replaced by a text.
  EXPECT_EQ(tree->topLevelItem(0)->text(4).size(), 150);
  EXPECT_EQ(tree->topLevelItem(1)->text(4), "No summary");

  // Two months earlier this year's documents are only a warning, in amber.
  today_ = std::chrono::year(2025) / std::chrono::October / 15;
  panel.refresh();
  // Going back 61 days puts the notice document beyond the 400-day horizon, so it drops out. The
  // critical one becomes a warning, which is not urgent, and one urgent alert is left.
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(1)->text(2), "warning");
  EXPECT_EQ(tree->topLevelItem(1)->foreground(4).color().name(), theme::ACCENT_WARNING);
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  2 alerts  ·  1 urgent");
}

TEST_F(AlertsPanelTest, DismissLastsUntilTheNextLoad) {
  add_alert_file("a-passport.pdf", "expired", "one");
  add_alert_file("b-passport.pdf", "notice", "two");
  SearchEngine engine;
  AlertsPanel panel(engine);
  QSignalSpy status(&panel, &AlertsPanel::status_changed);

  // Nothing is selected yet, so this must report that and leave both rows in place.
  panel.dismiss_selected();
  EXPECT_EQ(status.back()[0].toString(), "Please select an alert to dismiss");
  EXPECT_EQ(panel.tree()->topLevelItemCount(), 2);

  panel.tree()->topLevelItem(0)->setSelected(true);
  panel.dismiss_selected();
  EXPECT_EQ(status.back()[0].toString(), "Dismissed alert for a-passport.pdf");
  ASSERT_EQ(panel.tree()->topLevelItemCount(), 1);
  // The dismissed row was the expired one, so the urgent count falls to 0 along with the total.
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  1 alert  ·  0 urgent");

  // Dismissing removes the row and stores nothing, so loading again brings the alert back.
  panel.refresh();
  EXPECT_EQ(panel.tree()->topLevelItemCount(), 2);
  EXPECT_EQ(status.back()[0].toString(), "Loaded 2 alerts · 1 urgent");

  // Deleting the last alert leaves an empty tree and a zero count.
  for (int i = 0; i < 2; ++i) {
    MessageBoxAnswers yes({QMessageBox::Yes});
    // The next alert moves up after each deletion, so the first row is the right one both times.
    panel.delete_item(panel.tree()->topLevelItem(0));
  }
  // Deleting down to nothing leaves no rows at all, unlike a load that finds no alerts and puts a
  // message row in the tree.
  EXPECT_EQ(panel.tree()->topLevelItemCount(), 0);
  EXPECT_EQ(panel.summary_label()->text(), "⚠️  0 alerts  ·  0 urgent");
}

TEST_F(AlertsPanelTest, NoAlertsRow) {
  SearchEngine engine;
  AlertsPanel panel(engine);
  ASSERT_EQ(panel.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(panel.tree()->topLevelItem(0)->text(0), "✓ No alerts");
  EXPECT_EQ(panel.tree()->topLevelItem(0)->text(4), "All documents are current");
  EXPECT_EQ(panel.summary_label()->text(), "No alerts");
  panel.tree()->topLevelItem(0)->setSelected(true);
  panel.dismiss_selected();  // a message row is not an alert
  EXPECT_EQ(panel.tree()->topLevelItemCount(), 1);
}

// The detail dialog gets the full row while the file is indexed, and the
// alert filled up with empty fields once it has left the index.
TEST_F(AlertsPanelTest, DetailsRecordFallsBackWhenTheFileLeftTheIndex) {
  const auto path = add_alert_file("c-passport.pdf", "expired", "kept");
  SearchEngine engine;
  AlertsPanel panel(engine);
  ASSERT_EQ(panel.alerts().size(), 1u);
  // A copy, so it can still be passed on after the file has left the index.
  const json alert = panel.alerts()[0];

  const json full = panel.details_record(alert);
  // The alert itself does not carry this field, so it tells the full index row from the filled-up
  // alert.
  EXPECT_TRUE(full.contains("indexed_at"));
  EXPECT_EQ(full["summary"], "kept");

  // Takes away the index record; the file on disk is not touched.
  FileDatabase().delete_file(path);
  const json fallback = panel.details_record(alert);
  EXPECT_FALSE(fallback.contains("indexed_at"));
  EXPECT_EQ(fallback["urgency"], "expired");
  EXPECT_EQ(fallback["summary"], "kept");
  for (const char* key : {"tags", "keywords", "people_mentioned", "client_or_org", "location_hint",
                          "monetary_amounts", "email_addresses", "phone_numbers"})
    EXPECT_EQ(fallback[key], json::array()) << key;
  // These fields are filled with empty text, even word_count and file_size_kb, which otherwise
  // hold numbers; list fields get empty arrays.
  for (const char* key : {"language", "parent_folder", "project_name", "status_hint", "word_count",
                          "file_size_kb", "extension"})
    EXPECT_EQ(fallback[key], "") << key;

  // A stored value is never overwritten by the filling.
  EXPECT_EQ(alert_fallback_record({{"tags", json::array({"t"})}})["tags"], json::array({"t"}));
}

TEST_F(AlertsPanelTest, SavedEditReloadsTheWholePanel) {
  const auto path = add_alert_file("d-passport.pdf", "notice", "first");
  SearchEngine engine;
  AlertsPanel panel(engine);
  ASSERT_EQ(panel.tree()->topLevelItemCount(), 1);
  {
    // The change goes straight into the table, unnoticed by the panel, and a document without an
    // expiry year raises no alert. The block ends the connection before the panel reads again.
    auto connection = engine.database()._get_connection();
    connection.execute("UPDATE indexed_files SET expiry_year = NULL WHERE file_path = ?", path.string());
  }
  // The path matches no row and the record is empty, so updating a single row could not remove the
  // alert; only a full reload does.
  panel._on_metadata_saved("/some/other/path", json::object());
  EXPECT_EQ(panel.tree()->topLevelItem(0)->text(0), "✓ No alerts");
}

}  // namespace
}  // namespace kavrel::test
