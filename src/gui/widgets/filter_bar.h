#pragma once
// The row of search filters under the search box. It turns its controls into
// the mapping of active filters, keys in the fixed order doc_type, status,
// language, date_from, date_to, each present only when set. Texts go as
// chosen or typed (trimmed); nothing is validated here.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace kavrel {

// An ordered mapping from filter key to value.
using Filters = QList<QPair<QString, QString>>;

// The value of `key`, or an empty string when that filter is not set.
QString filter_value(const Filters& filters, const QString& key);

class FilterBar : public QWidget {
  Q_OBJECT

 public:
  explicit FilterBar(QWidget* parent = nullptr);

  Filters get_filters() const;
  // Refills the language list keeping the chosen language when it is still
  // offered; emits nothing.
  void set_languages(const QStringList& languages);

  QComboBox* type_combo() const { return type_combo_; }
  QComboBox* status_combo() const { return status_combo_; }
  QComboBox* language_combo() const { return language_combo_; }
  QLineEdit* date_from_edit() const { return date_from_edit_; }
  QLineEdit* date_to_edit() const { return date_to_edit_; }
  QPushButton* clear_button() const { return clear_button_; }

 public slots:
  // Every control back to its default; each control that changes emits on its
  // own, and one more emission follows.
  void clear_filters();

 signals:
  void filters_changed(const kavrel::Filters& filters);

 private:
  void emit_changed();

  QComboBox* type_combo_;
  QComboBox* status_combo_;
  QComboBox* language_combo_;
  QLineEdit* date_from_edit_;
  QLineEdit* date_to_edit_;
  QPushButton* clear_button_;
};

}  // namespace kavrel
