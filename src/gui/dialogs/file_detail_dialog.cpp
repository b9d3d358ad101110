/*
 * Shows the metadata of one indexed file as HTML and lets the user correct it, or open, delete or
 * re-index the file. record_ is the state everything shares: the constructor fills it from the
 * database, render_html displays it and build_form copies it into input widgets. On saving,
 * collect_form checks and converts the inputs, write_to_database stores them, and only then do
 * record_ and the view change. The list from detail_fields drives view, form and saving alike.
 * collect_form needs the widgets that build_form created, so it has to run before _leave_edit_mode
 * deletes them.
 */
#include "gui/dialogs/file_detail_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>
#include <limits>

#include "gui/panels/panel_support.h"
#include "gui/reindex_runner.h"
#include "gui/theme.h"
#include "gui/widgets/snippet_delegate.h"
#include "search/engine.h"
#include "store/database.h"
#include "store/document_types.h"

namespace kavrel {

using json = nlohmann::ordered_json;

// The order here is the order of rows in the view and the form. Every key that is_editable accepts
// also becomes a column name in the UPDATE of write_to_database, so it must exist in
// indexed_files.
const std::vector<DetailField>& detail_fields() {
  static const std::vector<DetailField> fields = {
      {"File Name", "file_name"},
      {"File Path", "file_path"},
      {"Document Type", "document_type"},
      {"Summary", "summary"},
      {"Tags", "tags"},
      {"Keywords", "keywords"},
      {"People Mentioned", "people_mentioned"},
      {"Client / Organization", "client_or_org"},
      {"Location Hint", "location_hint"},
      {"Date Hint", "date_hint"},
      {"Status Hint", "status_hint"},
      {"Monetary Amounts", "monetary_amounts"},
      {"Email Addresses", "email_addresses"},
      {"Phone Numbers", "phone_numbers"},
      {"Language", "language"},
      {"Parent Folder", "parent_folder"},
      {"File Size", "file_size_kb"},
      {"Word Count", "word_count"},
      {"Project Name", "project_name"},
      {"Indexed At", "indexed_at"},
      {"Expiry Year", "expiry_year"},
  };
  return fields;
}

// Fields whose column holds a JSON array as text. They are shown joined by commas and split again
// on saving.
const QStringList LIST_FIELDS = {"tags",          "keywords",         "people_mentioned", "client_or_org",
                                 "location_hint", "monetary_amounts", "email_addresses",  "phone_numbers"};
// Shown in the form but left out by collect_form, so saving never writes them.
const QStringList READONLY_FIELDS = {"file_path", "indexed_at", "file_size_kb", "parent_folder"};
// The record's document types, offered in alphabetical order.
const QStringList VALID_DOCUMENT_TYPES = [] {
  QStringList types;
  for (const char* type : kDocumentTypes) types << QString::fromUtf8(type);
  types.sort();
  return types;
}();
// Built from VALID_DOCUMENT_TYPES, so it must stay below it: objects of one source file are
// initialised in order of definition. The empty first choice is saved as null.
const QStringList DOCUMENT_TYPE_CHOICES = QStringList{""} + VALID_DOCUMENT_TYPES;
const QStringList STATUS_CHOICES = {"", "draft", "final", "signed", "expired", "unknown"};

namespace {

const char* const INT_FIELDS[] = {"word_count", "expiry_year"};

// Each entry is compared by position; a new one in INT_FIELDS needs its own comparison here.
bool is_int_field(const QString& key) { return key == INT_FIELDS[0] || key == INT_FIELDS[1]; }

bool is_editable(const QString& key) { return key != "file_name" && !READONLY_FIELDS.contains(key); }

bool all_digits(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (!c.isDigit()) return false;
  return true;
}

// Any decimal digit counts, so the value is built from each digit's value.
std::optional<long long> digits_value(const QString& text) {
  long long value = 0;
  for (QChar c : text) {
    const int digit = c.digitValue();
    // Tests before multiplying, as signed overflow is undefined. With 922337203685477580 read so
    // far, a 7 still fits and gives the largest long long, while an 8 returns nullopt.
    if (digit < 0 || value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A list column holds its list as JSON text; a record given by a caller may
// hold the array itself.
std::optional<json> stored_list(const json& value) {
  // nullopt means there is no list at all, as for null, broken JSON or JSON of another type; an
  // empty array is a list and is returned.
  if (value.is_array()) return value;
  if (value.is_string()) {
    try {
      json parsed = json::parse(value.get<std::string>());
      if (parsed.is_array()) return parsed;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

QString list_display(const json& value) {
  // Anything that is not a list shows as empty text. Elements other than strings appear as JSON,
  // so ["a", 5] becomes "a, 5".
  const json list = stored_list(value).value_or(json::array());
  QStringList parts;
  for (const auto& element : list)
    parts << (element.is_string() ? QString::fromStdString(element.get<std::string>())
                                  : QString::fromStdString(element.dump()));
  return parts.join(", ");
}

QString size_display(const json& value) {
  // A missing size counts as 0. Kilobytes are cut, not rounded: 1023.9 gives "1023 KB" and 1536
  // gives "1.50 MB".
  const double kb = value.is_number() ? value.get<double>() : 0.0;
  if (kb < 1024) return QString("%1 KB").arg(static_cast<long long>(kb));
  return QString("%1 MB").arg(kb / 1024.0, 0, 'f', 2);
}

// With `digit_groups`, a comma between two digits belongs to a number
// ("1,250.00 EUR") and does not end the item.
QStringList split_items(const QString& text, bool digit_groups = false) {
  QStringList items;
  QString current;
  const auto flush = [&] {
    const QString item = current.trimmed();
    if (!item.isEmpty()) items << item;
    current.clear();
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    // "1,250.00 EUR, 90 USD" gives two items with digit_groups, since the second comma is followed
    // by a space, and three without. The bounds are tested before the neighbours are read.
    const bool separator = text[i] == QLatin1Char(',') &&
                           !(digit_groups && i > 0 && i + 1 < text.size() && text[i - 1].isDigit() &&
                             text[i + 1].isDigit());
    if (separator)
      flush();
    else
      current += text[i];
  }
  flush();
  return items;
}

QString input_style() {
  return QString(
             "background-color: %1; color: %2; border: 1px solid %3; border-radius: 5px; "
             "padding: 5px 8px; font-size: 13px;")
      .arg(theme::BG_BASE, theme::TEXT_PRIMARY, theme::BORDER_CARD);
}

}  // namespace

QString detail_display_value(const json& record, const QString& key) {
  const std::string name = key.toStdString();
  // operator[] on a const json requires the key to exist, hence the test with contains; a missing
  // key then behaves like null.
  const json value = record.is_object() && record.contains(name) ? record[name] : json();
  if (LIST_FIELDS.contains(key)) return list_display(value);
  if (key == "file_size_kb") return size_display(value);
  if (value.is_null()) return {};
  return value.is_string() ? QString::fromStdString(value.get<std::string>())
                           : QString::fromStdString(value.dump());
}

std::optional<QString> validate_detail_field(const QString& key, const QString& text) {
  // Any field may be cleared, so empty text passes for every key. nullopt means the text is
  // accepted.
  if (text.isEmpty()) return std::nullopt;
  if (key == "date_hint") {
    // Year, optionally month, and a day only after a month. The option lets \d match digits of
    // other scripts, which is why the numbers are taken with digits_value.
    static const QRegularExpression pattern(R"(^(\d{4})(?:-(\d{2})(?:-(\d{2}))?)?$)",
                                            QRegularExpression::UseUnicodePropertiesOption);
    const auto match = pattern.match(text);
    bool ok = match.hasMatch();
    if (ok && match.hasCaptured(2)) {
      const auto month = digits_value(match.captured(2));
      ok = month && *month >= 1 && *month <= 12;
      if (ok && match.hasCaptured(3)) {
        const auto year = digits_value(match.captured(1));
        const auto day = digits_value(match.captured(3));
        // QDate rejects days that the month does not have: 2024-02-30 fails, 2024-02-29 passes.
        // month was checked just above, so it holds a value.
        ok = year && day &&
             QDate(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day)).isValid();
      }
    }
    if (!ok) return QString("Date Hint must be YYYY or YYYY-MM (e.g. 2024 or 2024-03).");
  } else if (key == "expiry_year") {
    if (text.size() != 4 || !all_digits(text))
      return QString("Expiry Year must be a 4-digit year (e.g. 2027).");
  } else if (key == "word_count") {
    // A run of digits too long for long long has no value and is refused here; collect_form relies
    // on this when it dereferences digits_value.
    if (!all_digits(text) || !digits_value(text)) return QString("Word Count must be a whole number.");
  } else if (key == "email_addresses") {
    static const QRegularExpression pattern(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)",
                                            QRegularExpression::UseUnicodePropertiesOption);
    QStringList failing;
    // Every failing item is named, not just the first. "a@b" fails for lack of a dot after the @.
    for (const QString& item : split_items(text))
      if (!pattern.match(item).hasMatch()) failing << item;
    if (!failing.isEmpty())
      return QString("These don't look like e-mail addresses: %1").arg(failing.join(", "));
  } else if (key == "document_type") {
    if (!VALID_DOCUMENT_TYPES.contains(text))
      return QString("'%1' is not a recognised document type.").arg(text);
  }
  return std::nullopt;
}

QString escape_html_text(const QString& text) {
  QString out = text;
  // The ampersand goes first; otherwise the & of a fresh "&lt;" would be escaped again. Quotes are
  // left alone, so the result fits between tags but not inside an attribute value.
  out.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
  return out;
}

// The record given is only a starting point: its path is used to load the current row, which
// replaces it whole. Without a path, or when loading the row throws or finds nothing, the given
// record stays. query is used for the matching passages alone.
FileDetailDialog::FileDetailDialog(const json& record, SearchEngine& engine, QWidget* parent,
                                   const QString& query)
    : QDialog(parent), engine_(engine), record_(record.is_object() ? record : json::object()) {
  const QString title_name = record_text(record_, "file_name", "Unknown");
  if (const QString path = record_text(record_, "file_path"); !path.isEmpty()) {
    try {
      auto connection = engine_.database()._get_connection();
      if (auto row =
              connection.query_one("SELECT * FROM indexed_files WHERE file_path = ?", path.toStdString()))
        record_ = std::move(*row).json();
      if (const auto state = engine_.database().get_index_state(path.toStdString()))
        waiting_ = state->waiting;
    } catch (const std::exception&) {
      // The record as given is shown.
    }
    passages_ = engine_.get_content_passages(path.toStdString(), query.toStdString());
  }

  setWindowTitle("File Details: " + title_name);
  setMinimumSize(580, 520);
  resize(780, 680);
  setWindowModality(Qt::ApplicationModal);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);

  view_ = new QTextEdit(this);
  view_->setReadOnly(true);
  view_->setLineWrapMode(QTextEdit::WidgetWidth);
  view_->setStyleSheet(QString("QTextEdit { background-color: %1; color: %2; border: 1px solid %3; "
                               "border-radius: 8px; padding: 12px; font-family: 'Segoe UI', 'Helvetica', "
                               "sans-serif; font-size: 13px; }")
                           .arg(theme::BG_BASE, theme::TEXT_PRIMARY, theme::BORDER_CARD));
  layout->addWidget(view_, 1);

  form_area_ = new QScrollArea(this);
  form_area_->setFrameShape(QFrame::NoFrame);
  form_area_->setWidgetResizable(true);
  form_area_->setStyleSheet(QString("QScrollArea { background-color: %1; }").arg(theme::BG_BASE));
  form_area_->hide();
  layout->addWidget(form_area_, 1);

  error_label_ = new QLabel(this);
  error_label_->setWordWrap(true);
  error_label_->setStyleSheet("color: #e05252; font-size: 12px;");
  error_label_->hide();
  layout->addWidget(error_label_);

  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  row->addStretch();
  const QList<QPair<QString, QString>> buttons = {{"reindex", "🔄  Re-Index"}, {"edit", "✏️  Edit"},
                                                  {"open", "📄  Open File"},   {"delete", "🗑  Delete"},
                                                  {"save", "💾  Save"},        {"cancel", "Cancel"},
                                                  {"close", "Close"}};
  for (const auto& [name, text] : buttons) {
    auto* button = new QPushButton(text, this);
    // Qt makes buttons in a dialog auto-default, so whichever has the focus would take over the
    // Enter key. Switched off, Enter is left to the Open button.
    button->setAutoDefault(false);
    buttons_.insert(name, button);
    row->addWidget(button);
  }
  layout->addLayout(row);
  buttons_["open"]->setDefault(true);
  buttons_["delete"]->setStyleSheet(QString("QPushButton { background-color: %1; border-radius: 6px; "
                                            "padding: 6px 12px; font-weight: bold; }"
                                            "QPushButton:hover { background-color: %2; }")
                                        .arg(theme::ACCENT_DANGER, theme::ACCENT_DANGER_H));
  buttons_["save"]->hide();
  buttons_["cancel"]->hide();

  connect(buttons_["reindex"], &QPushButton::clicked, this, &FileDetailDialog::_reindex);
  connect(buttons_["edit"], &QPushButton::clicked, this, &FileDetailDialog::_enter_edit_mode);
  connect(buttons_["open"], &QPushButton::clicked, this, &FileDetailDialog::_open_file);
  connect(buttons_["delete"], &QPushButton::clicked, this, &FileDetailDialog::_delete_file);
  connect(buttons_["save"], &QPushButton::clicked, this, [this] { _save(); });
  connect(buttons_["cancel"], &QPushButton::clicked, this, &FileDetailDialog::_leave_edit_mode);
  connect(buttons_["close"], &QPushButton::clicked, this, &QDialog::accept);

  render_view();
}

FileDetailDialog::~FileDetailDialog() = default;

QString FileDetailDialog::file_path() const { return record_text(record_, "file_path"); }

QString FileDetailDialog::render_html() const {
  QString html =
      QString(
          "<html><head><style>"
          "body { background-color: %1; color: %2; font-family: 'Segoe UI', 'Helvetica', sans-serif; "
          "font-size: 13px; line-height: 1.5; margin: 0; padding: 8px; }"
          "table { width: 100%; border-collapse: collapse; }"
          "td.label { color: %3; font-weight: 600; vertical-align: top; padding: 8px 12px 8px 0; "
          "width: 30%; border-bottom: 1px solid %4; }"
          "td.value { color: %2; vertical-align: top; padding: 8px 0 8px 12px; "
          "border-bottom: 1px solid %4; word-break: break-all; }"
          "h2 { font-size: 18px; font-weight: bold; color: %5; padding: 4px 0 12px 0; "
          "border-bottom: 2px solid %6; margin-bottom: 16px; }"
          "</style></head><body>")
          .arg(theme::BG_BASE, theme::TEXT_PRIMARY, theme::TEXT_SECONDARY, theme::BORDER_SUBTLE,
               theme::TEXT_ACCENT, theme::ACCENT_PRIMARY);
  const QString name = detail_display_value(record_, "file_name");
  if (!name.isEmpty()) html += "<h2>📄 " + escape_html_text(name) + "</h2>";
  html += "<table width=\"100%\" cellspacing=\"0\">";
  for (const auto& field : detail_fields()) {
    if (QString(field.key) == "file_name") continue;
    QString value = detail_display_value(record_, field.key);
    if (value.isEmpty()) value = "—";
    // Both values go into one arg() call, so a "%1" or "%2" inside the record's text is left as it
    // is; chained calls would replace it.
    html += QString("<tr><td class=\"label\" width=\"30%\">%1</td><td class=\"value\">%2</td></tr>")
                .arg(escape_html_text(field.label), escape_html_text(value));
  }
  if (waiting_)
    html +=
        QString("<tr><td class=\"label\" width=\"30%\">Tagging</td><td class=\"value\"><i>%1</i></td></tr>")
            .arg(WAITING_FOR_MODEL);
  html += "</table>";
  if (!passages_.empty()) {
    html += QString("<h3 style=\"color: %1; font-size: 14px; margin-top: 16px;\">Matching passages</h3>")
                .arg(theme::TEXT_ACCENT);
    for (const auto& passage : passages_)
      html +=
          QString("<p style=\"margin: 6px 0 10px 0; padding-left: 8px; border-left: 3px solid %1;\">%2</p>")
              .arg(theme::ACCENT_PRIMARY, marked_text_html(QString::fromStdString(passage)));
  }
  html += "</body></html>";
  return html;
}

void FileDetailDialog::render_view() { view_->setHtml(render_html()); }

void FileDetailDialog::build_form() {
  form_widgets_.clear();
  // Created without a parent; setWidget at the end takes ownership.
  auto* container = new QWidget();
  container->setObjectName("DetailForm");
  container->setStyleSheet(QString("QWidget#DetailForm { background-color: %1; }").arg(theme::BG_BASE));
  auto* form = new QFormLayout(container);
  form->setContentsMargins(12, 12, 12, 12);
  form->setSpacing(10);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);

  for (const auto& field : detail_fields()) {
    const QString key = field.key;
    if (key == "file_name") continue;
    auto* label = new QLabel(QString(field.label) + ":", container);
    label->setStyleSheet(QString("color: %1; font-weight: 600; font-size: 13px;").arg(theme::TEXT_SECONDARY));
    QWidget* input = nullptr;
    // The same text as in the view. collect_form compares a list field with it later to see
    // whether the user changed it.
    const QString value = detail_display_value(record_, key);
    if (READONLY_FIELDS.contains(key)) {
      auto* line = new QLineEdit(value, container);
      line->setReadOnly(true);
      line->setFrame(false);
      // Shown from its start and never the first stop of the keyboard focus,
      // so that opening the form does not highlight the path.
      line->setFocusPolicy(Qt::ClickFocus);
      line->setCursorPosition(0);
      line->setStyleSheet(QString("QLineEdit { color: %1; background: transparent; border: none; }")
                              .arg(theme::TEXT_SECONDARY));
      input = line;
    } else if (key == "document_type" || key == "status_hint") {
      auto* box = new QComboBox(container);
      box->addItems(key == "document_type" ? DOCUMENT_TYPE_CHOICES : STATUS_CHOICES);
      const int index = box->findText(value, Qt::MatchExactly);
      box->setCurrentIndex(index >= 0 ? index : 0);
      box->setStyleSheet("QComboBox { " + input_style() + " }");
      input = box;
    } else if (key == "summary") {
      auto* editor = new QPlainTextEdit(value, container);
      editor->setFixedHeight(80);
      editor->setStyleSheet("QPlainTextEdit { " + input_style() + " }");
      input = editor;
    } else {
      auto* line = new QLineEdit(value, container);
      if (LIST_FIELDS.contains(key))
        line->setPlaceholderText("comma-separated values");
      else if (key == "date_hint")
        line->setPlaceholderText("YYYY or YYYY-MM");
      else if (key == "expiry_year")
        line->setPlaceholderText("YYYY");
      else if (key == "word_count")
        line->setPlaceholderText("numeric");
      line->setStyleSheet("QLineEdit { " + input_style() + " }");
      input = line;
    }
    input->setObjectName(key);
    // collect_form finds the inputs through this map and tells their kind by qobject_cast, so a
    // new kind of widget must be handled there too.
    form_widgets_.insert(key, input);
    form->addRow(label, input);
  }
  form_area_->setWidget(container);  // the previous form, if any, is deleted
}

void FileDetailDialog::_enter_edit_mode() {
  // Built afresh from record_ each time, so input dropped by Cancel does not come back.
  build_form();
  view_->hide();
  error_label_->hide();
  form_area_->show();
  for (const char* name : {"reindex", "edit", "open", "delete", "close"}) buttons_[name]->hide();
  buttons_["save"]->show();
  buttons_["cancel"]->show();
  edit_mode_ = true;
}

void FileDetailDialog::_leave_edit_mode() {
  form_area_->hide();
  // takeWidget hands ownership back, so the form is deleted here, and the map is cleared because
  // its pointers now dangle. Save and Cancel are not inside the form, so this can run from their
  // own clicks.
  delete form_area_->takeWidget();
  form_widgets_.clear();
  error_label_->clear();
  error_label_->hide();
  view_->show();
  for (const char* name : {"reindex", "edit", "open", "delete", "close"}) buttons_[name]->show();
  buttons_["save"]->hide();
  buttons_["cancel"]->hide();
  edit_mode_ = false;
}

bool FileDetailDialog::collect_form(json& stored, json& announced, QStringList& messages) const {
  // stored holds what goes into the columns, announced what goes into record_ and the signal: a
  // list is JSON text in the first and an array in the second. Both are complete only when the
  // result is true, as a rejected field is left out.
  stored = json::object();
  announced = json::object();
  for (const auto& field : detail_fields()) {
    const QString key = field.key;
    if (!is_editable(key)) continue;
    // The form must have been built: without a widget the text stays empty, and the field would be
    // collected as null or an empty list.
    QWidget* widget = form_widgets_.value(key);
    QString text;
    if (auto* box = qobject_cast<QComboBox*>(widget))
      text = box->currentText();
    else if (auto* editor = qobject_cast<QPlainTextEdit*>(widget))
      text = editor->toPlainText();
    else if (auto* line = qobject_cast<QLineEdit*>(widget))
      text = line->text();
    text = text.trimmed();
    const std::string name = key.toStdString();

    // A list the user left as shown keeps its stored items: split again at
    // commas, "Smith, John" or "1,250.00 EUR" would become two.
    if (LIST_FIELDS.contains(key) && record_.contains(name) &&
        text == detail_display_value(record_, key).trimmed()) {
      if (const auto items = stored_list(record_[name])) {
        // Text from the database is written back unchanged; an array, as left in record_ by an
        // earlier save, is turned into text. Skipping the rest also means that an untouched list
        // is not validated.
        stored[name] = record_[name].is_string() ? record_[name] : json(to_json_list_text(*items));
        announced[name] = *items;
        continue;
      }
    }
    // Checking goes on after a failure, so the user sees all messages at once.
    if (auto message = validate_detail_field(key, text)) {
      messages << *message;
      continue;
    }
    if (LIST_FIELDS.contains(key)) {
      json items = json::array();
      // Only monetary_amounts keeps commas between digits. A cleared list becomes an empty array,
      // a cleared field of another kind becomes null.
      for (const QString& item : split_items(text, key == "monetary_amounts")) items.push_back(item.toStdString());
      stored[name] = to_json_list_text(items);
      announced[name] = items;
    } else if (is_int_field(key)) {
      // digits_value is known to succeed: expiry_year has four digits and word_count has passed
      // the overflow check in validate_detail_field.
      json value = text.isEmpty() ? json() : json(*digits_value(text));
      stored[name] = value;
      announced[name] = value;
    } else {
      json value = text.isEmpty() ? json() : json(text.toStdString());
      stored[name] = value;
      announced[name] = value;
    }
  }
  return messages.isEmpty();
}

void FileDetailDialog::write_to_database(const std::string& path, const json& stored) const {
  // An immediate transaction takes the write lock at once, so no other writer can come between the
  // update and the reading of the row below.
  auto connection = engine_.database()._get_connection(sqlite::TransactionMode::immediate);
  std::string sql = "UPDATE indexed_files SET ";
  bool first = true;
  for (const auto& [column, value] : stored.items()) {
    // Column names cannot be bound as parameters; they come from detail_fields and never from the
    // input, while the values are bound.
    sql += (first ? "" : ", ") + column + " = ?";
    first = false;
  }
  sql += " WHERE file_path = ?";
  auto update = connection.prepare(sql);
  int index = 0;
  // Both loops walk the same object, so placeholders and values line up: sixteen editable fields,
  // then the path as number 17.
  for (const auto& [column, value] : stored.items()) update.bind(++index, value);
  update.bind(++index, path);
  update.run();

  // The update trigger has already put the new values into the full-text
  // index; they are refreshed once more here by hand, removed with exactly
  // the values the index now holds, so the entry cannot go stale.
  const auto row = connection.query_one(
      "SELECT id, file_name, summary, tags, keywords, document_type, client_or_org, location_hint, "
      "project_name, parent_folder FROM indexed_files WHERE file_path = ?",
      path);
  if (!row) return;
  // Must list the same nine columns in the same order as column_list, because values are bound by
  // position.
  const char* const columns[] = {"file_name",     "summary",       "tags",
                                 "keywords",      "document_type", "client_or_org",
                                 "location_hint", "project_name",  "parent_folder"};
  const std::string column_list =
      "file_name, summary, tags, keywords, document_type, client_or_org, location_hint, project_name, "
      "parent_folder";
  // The FTS5 'delete' command takes the old values rather than looking them up; with other values,
  // terms would stay behind in the index.
  auto remove = connection.prepare("INSERT INTO files_fts(files_fts, rowid, " + column_list +
                                   ") VALUES ('delete', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto insert = connection.prepare("INSERT INTO files_fts(rowid, " + column_list +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Removal has to come first, or it would take out the entry just inserted. Both statements take
  // the id at 1 and the columns at 2 to 10.
  for (auto* statement : {&remove, &insert}) {
    statement->bind(1, (*row)["id"]);
    int i = 1;
    for (const char* column : columns) statement->bind(++i, (*row)[column]);
    statement->run();
  }
}

// Returns false, with the form still open and the input intact, when a field is refused, the path
// is missing or the database throws.
bool FileDetailDialog::_save() {
  json stored;
  json announced;
  QStringList messages;
  if (!collect_form(stored, announced, messages)) {
    error_label_->setText(messages.join("\n"));
    error_label_->show();
    return false;
  }
  error_label_->hide();

  const QString path = file_path();
  if (path.isEmpty()) {
    QMessageBox::critical(this, "Save Error", "Cannot save: file path is missing.");
    return false;
  }
  try {
    write_to_database(path.toStdString(), stored);
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "Save Error",
                          QString("Database update failed:\n%1").arg(QString::fromUtf8(e.what())));
    return false;
  }
  // Reached only after the database has accepted the values, so record_ never runs ahead of it.
  // Lists enter as arrays, which stored_list reads as well as text.
  for (const auto& [key, value] : announced.items()) record_[key] = value;
  render_view();
  _leave_edit_mode();
  // Sent last, so that receivers find the database, the record and the dialog already up to date.
  emit metadata_saved(path, announced);
  return true;
}

void FileDetailDialog::_open_file() {
  if (const QString path = file_path(); !path.isEmpty()) {
    try {
      engine_.open_file(path.toStdString());
    } catch (const std::exception&) {
    }
  }
  accept();
}

void FileDetailDialog::_delete_file() {
  const QString path = file_path();
  if (path.isEmpty()) {
    QMessageBox::warning(this, "Delete", "File path is missing.");
    return;
  }
  if (confirm_and_delete_file(this, engine_, path)) accept();
}

void FileDetailDialog::_reindex() {
  const QString path = file_path();
  if (path.isEmpty()) {
    QMessageBox::warning(this, "Re-Index", "File path is missing.");
    return;
  }
  const auto answer = QMessageBox::question(
      this, "Confirm Re-Index", QString("Are you sure you want to re-index this file?\n\n%1").arg(path),
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // The callback may run after the dialog has been deleted; the QPointer is null by then.
  QPointer<FileDetailDialog> self(this);
  auto* runner = new ReindexRunner(path, this, engine_, [self] {
    if (self) self->accept();
  });
  // Set before start(), so that closeEvent finds the runner from the first moment of the run.
  runner_ = runner;
  runner->start();
}

void FileDetailDialog::closeEvent(QCloseEvent* event) {
  if (runner_) runner_->detach();
  event->accept();
  QDialog::closeEvent(event);
}

}  // namespace kavrel
