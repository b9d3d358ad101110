#pragma once
// The detail dialog every panel opens on a double click: all stored fields of
// one file as a read-only table, an edit form for the metadata the tagger
// produced (saved straight into the shared index, bypassing the service), and
// Open, Delete and Re-Index for the file.
//
// GUI thread only. Failures are shown in message boxes or in the form's error
// label; nothing throws to the caller.

#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/reindex_runner.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;

namespace kavrel {

class SearchEngine;

struct DetailField {
  const char* label;
  const char* key;
};

// The fields in display and form order.
const std::vector<DetailField>& detail_fields();
extern const QStringList LIST_FIELDS;
extern const QStringList READONLY_FIELDS;
extern const QStringList VALID_DOCUMENT_TYPES;
extern const QStringList DOCUMENT_TYPE_CHOICES;  // "" first, then the valid types
extern const QStringList STATUS_CHOICES;         // "" first

// The text a field shows in the view and fills the form's text boxes with.
QString detail_display_value(const nlohmann::ordered_json& record, const QString& key);

// The message for a trimmed field text the field does not accept; nullopt
// when it passes (empty text always does). A date hint may also be a full
// date, since the tagger stores those.
std::optional<QString> validate_detail_field(const QString& key, const QString& text);

// "&", "<" and ">" made safe for the rich-text view.
QString escape_html_text(const QString& text);

class FileDetailDialog : public QDialog {
  Q_OBJECT

 public:
  FileDetailDialog(const nlohmann::ordered_json& record, SearchEngine& engine, QWidget* parent = nullptr);
  ~FileDetailDialog() override;

  const nlohmann::ordered_json& record() const { return record_; }
  bool edit_mode() const { return edit_mode_; }
  QString render_html() const;

  void _enter_edit_mode();
  void _leave_edit_mode();
  // Collects, validates and writes the form; true when saved.
  bool _save();
  void _open_file();
  void _delete_file();
  void _reindex();

  QTextEdit* view() const { return view_; }
  QLabel* error_label() const { return error_label_; }
  QScrollArea* form_area() const { return form_area_; }
  // The edit form's input of a field (null outside edit mode).
  QWidget* field_widget(const QString& key) const { return form_widgets_.value(key); }
  QPushButton* button(const QString& name) const { return buttons_.value(name); }
  ReindexRunner* runner() const { return runner_.data(); }

 signals:
  // After a successful save: the sixteen editable fields as saved, list
  // fields as lists of strings, every other emptied field null.
  void metadata_saved(const QString& file_path, const nlohmann::ordered_json& values);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void render_view();
  void build_form();
  // Values to store (list fields as JSON list text) and to announce, or the
  // validation messages in field order.
  bool collect_form(nlohmann::ordered_json& stored, nlohmann::ordered_json& announced,
                    QStringList& messages) const;
  void write_to_database(const std::string& file_path, const nlohmann::ordered_json& stored) const;
  QString file_path() const;

  SearchEngine& engine_;
  nlohmann::ordered_json record_;
  bool edit_mode_ = false;
  QPointer<ReindexRunner> runner_;
  QMap<QString, QWidget*> form_widgets_;
  QTextEdit* view_ = nullptr;
  QScrollArea* form_area_ = nullptr;
  QLabel* error_label_ = nullptr;
  QMap<QString, QPushButton*> buttons_;
};

}  // namespace kavrel
