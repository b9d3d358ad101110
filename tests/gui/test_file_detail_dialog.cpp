// The file detail dialog against a real index: the validators, the save in
// one transaction with the full-text refresh, emptied fields, the view.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <optional>

#include <gtest/gtest.h>

#include "gui/dialogs/file_detail_dialog.h"
#include "gui/gui_test_support.h"
#include "search/engine.h"
#include "store/sqlite.h"

namespace kavrel::test {
namespace {

using json = nlohmann::ordered_json;

// Checks how stored metadata is validated, displayed and saved. Two tests call the free functions
// validate_detail_field and detail_display_value directly; the others open a FileDetailDialog by
// file_path over an index in a temporary home. A save test enters edit mode, fills the form's
// widgets, calls _save and then looks at the result from outside the dialog: the row read back by
// SQL, the full-text search, or the metadata_saved signal. The widgets have to be fetched while
// edit mode is on, because leaving it drops them.
struct ValidatorCase {
  const char* key;
  const char* text;
  bool accepted;
};

TEST(DetailValidators, AcceptAndRejectAsTheFormPromises) {
  // Several rejected texts have the right shape and fail only on their value: 2024-02-30 is no
  // calendar day, 2024-00 and 2024-13 lie just outside months 1 to 12, and the long word count is
  // all digits but exceeds a 64-bit integer. A trailing comma after an address is accepted, as the
  // empty piece behind it is ignored.
  const std::vector<ValidatorCase> cases = {
      {"date_hint", "", true},
      {"date_hint", "2024", true},
      {"date_hint", "2024-12", true},
      {"date_hint", "2024-01", true},
      {"date_hint", "2024-03-15", true},  // the tagger stores full dates
      {"date_hint", "2024-02-30", false},
      {"date_hint", "2024-13", false},
      {"date_hint", "2024-00", false},
      {"date_hint", "24", false},
      {"date_hint", "2024/03", false},
      {"date_hint", "March 2024", false},
      {"expiry_year", "2027", true},
      {"expiry_year", "27", false},
      {"expiry_year", "20270", false},
      {"expiry_year", "２０２７", true},  // any decimal digit
      {"word_count", "1200", true},
      {"word_count", "1,200", false},
      {"word_count", "-5", false},
      {"word_count", "12.5", false},
      {"word_count", "99999999999999999999999", false},
      {"email_addresses", "a@b.co", true},
      {"email_addresses", "a@b.co,", true},
      {"email_addresses", "a@b.co, x@y", false},
      {"email_addresses", "a b@c.de", false},
      {"document_type", "Financial", true},
      {"document_type", "invoice", false},
      {"summary", "anything <at> all", true},
  };
  // The validator returns an error message, or nothing when the text is fine, so an empty result
  // means accepted.
  for (const auto& c : cases)
    EXPECT_EQ(!validate_detail_field(c.key, c.text).has_value(), c.accepted) << c.key << " = " << c.text;

  // Only the failing address is named: the first and third pass, while bad@nodot has no dot after
  // the @.
  EXPECT_EQ(*validate_detail_field("email_addresses", "good@mail.org, bad@nodot, also@fine.io"),
            "These don't look like e-mail addresses: bad@nodot");
  EXPECT_EQ(*validate_detail_field("document_type", "invoice"),
            "'invoice' is not a recognised document type.");
}

TEST(DetailDisplay, ValuesAsTheViewShowsThem) {
  // A list may arrive as JSON text, as in the database column, or as a real array; both are joined
  // with a comma and a space. Text that does not parse as JSON shows as empty instead of raising
  // an error.
  const json record = {{"tags", R"(["a", "b"])"},
                       {"keywords", json::array({"x", 3})},
                       {"people_mentioned", "not json"},
                       {"word_count", 42},
                       {"summary", nullptr}};
  EXPECT_EQ(detail_display_value(record, "tags"), "a, b");
  EXPECT_EQ(detail_display_value(record, "keywords"), "x, 3");
  EXPECT_EQ(detail_display_value(record, "people_mentioned"), "");
  EXPECT_EQ(detail_display_value(record, "word_count"), "42");
  EXPECT_EQ(detail_display_value(record, "summary"), "");
  EXPECT_EQ(detail_display_value({{"file_size_kb", 512}}, "file_size_kb"), "512 KB");
  // Sizes switch to MB above some point between 512 and 1536 KB: 1536 / 1024 gives 1.50. A size
  // that is not a number counts as 0.
  EXPECT_EQ(detail_display_value({{"file_size_kb", 1536}}, "file_size_kb"), "1.50 MB");
  EXPECT_EQ(detail_display_value({{"file_size_kb", "big"}}, "file_size_kb"), "0 KB");
}

// The members depend on their order: home_ sets up the temporary home, path_ is the file that
// home_ writes and indexes, and engine_ is built last, when the index already holds that row.
class DetailDialogTest : public ::testing::Test {
 protected:
  GuiHome home_;
  // The document type "invoice" is one the validator rejects; the save test relies on that to see
  // how the form treats a stored value outside its list.
  std::filesystem::path path_ = home_.add_file("invoice.txt", {{"summary", "quarterly zebrafish invoice"},
                                                               {"document_type", "invoice"},
                                                               {"tags", json::array({"money", "q3"})},
                                                               {"language", "en"},
                                                               {"project_name", "Atlas"},
                                                               {"date_hint", "2024-03-15"}});
  SearchEngine engine_;

  // Queries the table anew on each call, so a test compares what was really written and not the
  // dialog's own copy of the record.
  json row() {
    auto connection = engine_.database()._get_connection();
    return connection.query_one("SELECT * FROM indexed_files WHERE file_path = ?", path_.string())->json();
  }

  // W must be the class the form uses for that key, since the cast gives null for another class
  // just as for a missing widget. Here summary is a QPlainTextEdit, document_type and status_hint
  // are QComboBox, and the other fields are QLineEdit.
  template <class W>
  W* field(FileDetailDialog& dialog, const char* key) {
    auto* widget = qobject_cast<W*>(dialog.field_widget(key));
    EXPECT_NE(widget, nullptr) << key;
    return widget;
  }
};

// The given record is only a pointer to the row: the dialog shows the row.
TEST_F(DetailDialogTest, OpensOnTheFreshRowAndEscapesTheView) {
  FileDetailDialog dialog({{"file_path", path_.string()}, {"file_name", "stale <name>"}}, engine_);
  // The title keeps the name from the record passed in, while the summary, which that record
  // lacks, can only come from the row.
  EXPECT_EQ(dialog.windowTitle(), "File Details: stale <name>");
  EXPECT_EQ(dialog.record()["summary"], "quarterly zebrafish invoice");
  EXPECT_TRUE(dialog.record()["tags"].is_string()) << "list fields stay stored JSON text";

  // No row exists for this path, so the view falls back on the values passed in. Angle brackets
  // and ampersands are escaped, the double quote stays as it is, and an empty value becomes a
  // dash.
  FileDetailDialog unknown({{"file_path", "/nowhere/x.txt"}, {"file_name", "a<b>&c\"d"}, {"summary", ""}},
                           engine_);
  const QString html = unknown.render_html();
  EXPECT_TRUE(html.contains("📄 a&lt;b&gt;&amp;c\"d")) << html.toStdString();
  EXPECT_FALSE(html.contains("a<b>"));
  EXPECT_TRUE(html.contains("<td class=\"value\">—</td>"));
}

TEST_F(DetailDialogTest, SaveUpdatesRowAndFullTextIndexAndAnnouncesTheValues) {
  FileDetailDialog dialog({{"file_path", path_.string()}}, engine_);
  QSignalSpy saved(&dialog, &FileDetailDialog::metadata_saved);
  const std::string indexed_at = row()["indexed_at"];

  dialog._enter_edit_mode();
  EXPECT_TRUE(dialog.edit_mode());
  // The dialog is never shown, so isVisible would be false for all its children; isVisibleTo tells
  // whether a button would appear if the dialog did.
  EXPECT_TRUE(dialog.button("save")->isVisibleTo(&dialog));
  EXPECT_FALSE(dialog.button("edit")->isVisibleTo(&dialog));
  // A stored type outside the list opens as the empty choice.
  EXPECT_EQ(field<QComboBox>(dialog, "document_type")->currentText(), "");
  EXPECT_EQ(field<QLineEdit>(dialog, "tags")->text(), "money, q3");
  EXPECT_EQ(field<QLineEdit>(dialog, "tags")->placeholderText(), "comma-separated values");

  // The inputs carry stray blanks and commas on purpose: " , " holds only empty pieces and becomes
  // an empty list, "Zürich, , budget " loses its middle piece, and a language of blanks counts as
  // emptied.
  field<QPlainTextEdit>(dialog, "summary")->setPlainText("  annual okapi report  ");
  field<QLineEdit>(dialog, "tags")->setText(" , ");
  field<QLineEdit>(dialog, "keywords")->setText("Zürich, , budget ");
  field<QLineEdit>(dialog, "language")->setText("   ");
  field<QLineEdit>(dialog, "word_count")->setText("1200");
  field<QLineEdit>(dialog, "expiry_year")->setText("");
  field<QLineEdit>(dialog, "email_addresses")->setText("boss@corp.com,");
  field<QComboBox>(dialog, "status_hint")->setCurrentText("final");
  ASSERT_TRUE(dialog._save());
  EXPECT_FALSE(dialog.edit_mode());

  const json stored = row();
  EXPECT_EQ(stored["summary"], "annual okapi report");
  EXPECT_EQ(stored["tags"], "[]") << "an emptied list is an empty array, not null";
  // The column holds ASCII-only JSON, with ü written as an escape, whereas the signal checked
  // below carries the plain text.
  EXPECT_EQ(stored["keywords"], "[\"Z\\u00fcrich\", \"budget\"]");
  EXPECT_EQ(stored["email_addresses"], "[\"boss@corp.com\"]");
  EXPECT_TRUE(stored["language"].is_null()) << "an emptied text is null";
  // The combo box opened on its empty choice and was not touched, so saving replaces the stored
  // "invoice" with null.
  EXPECT_TRUE(stored["document_type"].is_null());
  EXPECT_TRUE(stored["expiry_year"].is_null());
  EXPECT_EQ(stored["word_count"], 1200);
  EXPECT_EQ(stored["status_hint"], "final");
  EXPECT_EQ(stored["date_hint"], "2024-03-15");
  EXPECT_EQ(stored["indexed_at"], indexed_at) << "an edit is not an indexing";

  // The summary's new word is found and its old one is not; "budget" shows that keywords are
  // searchable too.
  EXPECT_EQ(engine_.database().search("okapi").size(), 1u);
  EXPECT_TRUE(engine_.database().search("zebrafish").empty()) << "the old summary is gone from the index";
  EXPECT_EQ(engine_.database().search("budget").size(), 1u);
  {
    auto connection = engine_.database()._get_connection();
    // With rank 1, FTS5 also compares the index with an external content table; a mismatch is an
    // SQL error, which would surface here as an exception.
    EXPECT_NO_THROW(connection.exec("INSERT INTO files_fts(files_fts, rank) VALUES ('integrity-check', 1)"));
  }

  ASSERT_EQ(saved.size(), 1);
  EXPECT_EQ(saved[0][0].toString().toStdString(), path_.string());
  // The signal carries the 16 edited values without the path, which is its first argument. Lists
  // are real arrays here, not the JSON text of the row.
  const json values = saved[0][1].value<json>();
  EXPECT_EQ(values.size(), 16u);
  EXPECT_EQ(values["tags"], json::array());
  EXPECT_EQ(values["keywords"], json::array({"Zürich", "budget"}));
  EXPECT_TRUE(values["language"].is_null());
  EXPECT_EQ(values["word_count"], 1200);
  EXPECT_FALSE(values.contains("file_path"));

  EXPECT_TRUE(dialog.render_html().contains("annual okapi report"));
  EXPECT_TRUE(dialog.view()->isVisibleTo(&dialog));
}

// Saving one field must not re-split the lists the user left alone; in an
// edited amounts field, a comma between digits groups them.
TEST_F(DetailDialogTest, ListsKeepTheirItemsUnlessEditedAndAmountsKeepTheirDigitGroups) {
  struct Case {
    const char* key;
    json stored;
    std::optional<const char*> typed;  // nothing: the field is left as shown
    json expected;
  };
  // Only amounts keep a comma that stands directly between digits: "12,5,3 EUR,, 7" gives "12,5,3
  // EUR" and "7", but "1 ,2" splits because of the blank, and "a,1,2" in tags splits at both
  // commas. "Smith, John" survives as one item only while its field is left alone.
  const std::vector<Case> cases = {
      {"monetary_amounts", json::array({"1,250.00 EUR"}), std::nullopt, json::array({"1,250.00 EUR"})},
      {"people_mentioned", json::array({"Smith, John", "Ann"}), std::nullopt,
       json::array({"Smith, John", "Ann"})},
      {"client_or_org", json::array({"Acme, Inc."}), std::nullopt, json::array({"Acme, Inc."})},
      {"monetary_amounts", json::array({"1,250.00 EUR"}), "1,250.00 EUR, 300 USD",
       json::array({"1,250.00 EUR", "300 USD"})},
      {"monetary_amounts", json::array(), "12,5,3 EUR,, 7", json::array({"12,5,3 EUR", "7"})},
      {"monetary_amounts", json::array(), "1 ,2", json::array({"1", "2"})},
      {"people_mentioned", json::array({"Smith, John"}), "Smith, John, Ann",
       json::array({"Smith", "John", "Ann"})},
      {"tags", json::array({"a", "b"}), "a,1,2", json::array({"a", "1", "2"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.stored.dump());
    // Each case gets its own file and row, so no case sees what an earlier one saved.
    const auto path = home_.add_file("case" + std::to_string(++n) + ".txt", {{"summary", "before"}, {c.key, c.stored}});
    FileDetailDialog dialog({{"file_path", path.string()}}, engine_);
    QSignalSpy saved(&dialog, &FileDetailDialog::metadata_saved);
    dialog._enter_edit_mode();
    field<QPlainTextEdit>(dialog, "summary")->setPlainText("after");
    if (c.typed) field<QLineEdit>(dialog, c.key)->setText(*c.typed);
    ASSERT_TRUE(dialog._save());

    auto connection = engine_.database()._get_connection();
    const json row = connection.query_one("SELECT * FROM indexed_files WHERE file_path = ?", path.string())->json();
    EXPECT_EQ(row["summary"], "after");
    // The column is JSON text and has to be parsed before comparing; the signal's value is already
    // an array.
    EXPECT_EQ(json::parse(row[c.key].get<std::string>()), c.expected);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0][1].value<json>()[c.key], c.expected);
  }
}

TEST_F(DetailDialogTest, InvalidFieldsBlockTheSaveWithOneLineEachInFieldOrder) {
  FileDetailDialog dialog({{"file_path", path_.string()}}, engine_);
  QSignalSpy saved(&dialog, &FileDetailDialog::metadata_saved);
  dialog._enter_edit_mode();
  // This change is valid by itself, but one bad field must hold back the whole save, so the row
  // keeps its old summary.
  field<QPlainTextEdit>(dialog, "summary")->setPlainText("would be lost");
  // The fields are filled in another order than the messages are expected in, which shows that the
  // form's order decides.
  field<QLineEdit>(dialog, "expiry_year")->setText("27");
  field<QLineEdit>(dialog, "date_hint")->setText("2024-13");
  field<QLineEdit>(dialog, "word_count")->setText("-5");
  EXPECT_FALSE(dialog._save());
  EXPECT_TRUE(dialog.edit_mode());
  EXPECT_TRUE(dialog.error_label()->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.error_label()->text(),
            "Date Hint must be YYYY or YYYY-MM (e.g. 2024 or 2024-03).\n"
            "Word Count must be a whole number.\n"
            "Expiry Year must be a 4-digit year (e.g. 2027).");
  EXPECT_EQ(row()["summary"], "quarterly zebrafish invoice");
  EXPECT_EQ(saved.size(), 0);

  dialog._leave_edit_mode();
  EXPECT_FALSE(dialog.error_label()->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.field_widget("summary"), nullptr) << "the form's contents are dropped";
}

// A record whose file has left the index: nothing to update, yet the dialog
// shows the values and announces them.
TEST_F(DetailDialogTest, SavingARecordWithoutARowStillAnnounces) {
  FileDetailDialog dialog({{"file_path", (home_.docs() / "gone.pdf").string()}, {"file_name", "gone.pdf"}},
                          engine_);
  QSignalSpy saved(&dialog, &FileDetailDialog::metadata_saved);
  dialog._enter_edit_mode();
  field<QPlainTextEdit>(dialog, "summary")->setPlainText("still shown");
  ASSERT_TRUE(dialog._save());
  EXPECT_EQ(saved.size(), 1);
  EXPECT_TRUE(dialog.render_html().contains("still shown"));
  EXPECT_EQ(row()["summary"], "quarterly zebrafish invoice");
}

TEST_F(DetailDialogTest, MissingPathAndDatabaseErrorsAreShown) {
  FileDetailDialog no_path({{"file_name", "x"}}, engine_);
  no_path._enter_edit_mode();
  // Has to exist before _save runs, because its timer answers the box while _save is still waiting
  // for it.
  MessageBoxAnswers answers({QMessageBox::Ok});
  EXPECT_FALSE(no_path._save());
  ASSERT_EQ(answers.titles.size(), 1);
  EXPECT_EQ(answers.texts[0], "Cannot save: file path is missing.");

  FileDetailDialog dialog({{"file_path", path_.string()}}, engine_);
  dialog._enter_edit_mode();
  field<QPlainTextEdit>(dialog, "summary")->setPlainText("blocked");
  {
    // Another connection holds the write lock for longer than the busy wait.
    sqlite::Connection other(engine_.database_path());
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
    // and leave the dialog's save free to succeed.
    other.exec("BEGIN IMMEDIATE");
    MessageBoxAnswers failure({QMessageBox::Ok});
    EXPECT_FALSE(dialog._save());
    ASSERT_EQ(failure.titles.size(), 1);
    EXPECT_EQ(failure.titles[0], "Save Error");
    EXPECT_TRUE(failure.texts[0].startsWith("Database update failed:\n")) << failure.texts[0].toStdString();
    other.exec("ROLLBACK");
  }
  EXPECT_TRUE(dialog.edit_mode()) << "the form stays for another try";
  EXPECT_EQ(row()["summary"], "quarterly zebrafish invoice");
}

}  // namespace
}  // namespace kavrel::test
