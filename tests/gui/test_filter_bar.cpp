// The filter bar's mapping (keys in their fixed order, only the set ones) and
// when it announces changes.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "gui/widgets/filter_bar.h"
#include "gui_test_support.h"

namespace kavrel {
namespace {

// Checks that the filter bar turns its controls into a Filters mapping and announces changes
// through filters_changed. Each test gets a new bar, sets controls by their text, and compares
// get_filters() or the mapping in the newest signal, which last_emitted unpacks. That helper needs
// at least one recorded emission. Where controls are preset, the spy is attached afterwards, so
// its count covers only the action under test.
Filters last_emitted(const QSignalSpy& spy) { return spy.last().at(0).value<Filters>(); }

class FilterBarTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom, and Qt aborts when a widget is created without an
  // application, so this must stay above bar.
  QApplication& app = test::gui_app();  // before any widget
  FilterBar bar;
};

TEST_F(FilterBarTest, DefaultsGiveAnEmptyMappingAndBlankDatesStayOut) {
  EXPECT_TRUE(bar.get_filters().isEmpty());
  bar.date_from_edit()->setText("   ");
  bar.date_to_edit()->setText("\t");
  EXPECT_TRUE(bar.get_filters().isEmpty());
}

TEST_F(FilterBarTest, EverySetControlAppearsInTheFixedKeyOrderWithTrimmedDates) {
  // Fills the list first, so that German is there to be picked below.
  bar.set_languages({"English", "German"});
  // Set in an order different from the mapping's to show the order is fixed.
  bar.date_to_edit()->setText(" 2024-12-31 ");
  bar.language_combo()->setCurrentText("German");
  bar.status_combo()->setCurrentText("expiring soon");
  bar.date_from_edit()->setText("2024");
  bar.type_combo()->setCurrentText("Identity & Legal");
  const Filters expected = {{"doc_type", "Identity & Legal"},
                            {"status", "expiring soon"},
                            {"language", "German"},
                            {"date_from", "2024"},
                            {"date_to", "2024-12-31"}};
  EXPECT_EQ(bar.get_filters(), expected);
}

TEST_F(FilterBarTest, OffersTheElevenTypesAndThreeStatusesAfterTheirNoFilterEntries) {
  // Eleven types plus the entry for no filter make 12, which puts the last type at index 11.
  ASSERT_EQ(bar.type_combo()->count(), 12);
  EXPECT_EQ(bar.type_combo()->itemText(0), "All Types");
  EXPECT_EQ(bar.type_combo()->itemText(1), "Financial");
  EXPECT_EQ(bar.type_combo()->itemText(11), "Other / Misc");
  ASSERT_EQ(bar.status_combo()->count(), 4);
  EXPECT_EQ(bar.status_combo()->itemText(0), "All Statuses");
  EXPECT_EQ(bar.status_combo()->itemText(3), "expiring soon");
  EXPECT_FALSE(bar.type_combo()->isEditable());
}

TEST_F(FilterBarTest, EmitsOnEachComboChangeAndEachKeystroke) {
  QSignalSpy spy(&bar, &FilterBar::filters_changed);
  bar.type_combo()->setCurrentText("Financial");
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(last_emitted(spy), (Filters{{"doc_type", "Financial"}}));

  // Four typed characters emit four times, which takes the count from 1 to 5.
  QTest::keyClicks(bar.date_from_edit(), "2024");
  ASSERT_EQ(spy.count(), 5);
  EXPECT_EQ(last_emitted(spy), (Filters{{"doc_type", "Financial"}, {"date_from", "2024"}}));
}

TEST_F(FilterBarTest, SetLanguagesKeepsTheChoiceWhenStillOfferedAndNeverEmits) {
  bar.set_languages({"English", "French"});
  bar.language_combo()->setCurrentText("French");
  QSignalSpy spy(&bar, &FilterBar::filters_changed);

  bar.set_languages({"Dutch", "French", "English"});
  EXPECT_EQ(bar.language_combo()->currentText(), "French");
  // Three languages plus the "All Languages" entry.
  EXPECT_EQ(bar.language_combo()->count(), 4);

  // French is no longer offered, so the choice falls back to no filter, and even that change stays
  // silent: the count of 0 below covers all three calls.
  bar.set_languages({"Dutch"});
  EXPECT_EQ(bar.language_combo()->currentText(), "All Languages");

  bar.set_languages({});
  EXPECT_EQ(bar.language_combo()->count(), 1);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(bar.get_filters().isEmpty());
}

TEST_F(FilterBarTest, ClearFiltersResetsEverythingWithOneEmissionPerChangeAndOneMore) {
  bar.status_combo()->setCurrentText("expired");
  bar.date_to_edit()->setText("2025-01-01");
  QSignalSpy spy(&bar, &FilterBar::filters_changed);

  QTest::mouseClick(bar.clear_button(), Qt::LeftButton);
  EXPECT_EQ(spy.count(), 3);  // status, date to, then the closing emission
  // Only the last mapping is checked, since the earlier ones are sent while the controls are still
  // being reset one after another.
  EXPECT_TRUE(last_emitted(spy).isEmpty());
  EXPECT_TRUE(bar.get_filters().isEmpty());
}

}  // namespace
}  // namespace kavrel
