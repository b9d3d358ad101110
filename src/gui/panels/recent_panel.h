#pragma once
// The Recent tab: files indexed within a chosen range of days, newest first.
// Loads at construction, on refresh() and on its Refresh button only.

#include <QHash>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

class QDateEdit;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kavrel {

class SearchEngine;

// "3 invoices, 1 report, 2 Financial": the usual types first in a fixed order
// with plural endings, then the rest in the order given, without.
QString recent_type_parts(const nlohmann::ordered_json& type_counts);

class RecentPanel : public QWidget {
  Q_OBJECT

 public:
  explicit RecentPanel(SearchEngine& engine, QWidget* parent = nullptr);

  void refresh();
  void _on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated);

  QTreeWidget* tree() const { return tree_; }
  QLabel* summary_label() const { return summary_label_; }
  QDateEdit* date_from_edit() const { return date_from_; }
  QDateEdit* date_to_edit() const { return date_to_; }
  const nlohmann::ordered_json* record_of(QTreeWidgetItem* item) const;
  void delete_item(QTreeWidgetItem* item);

 signals:
  void status_changed(const QString& text);

 private:
  void fill_tree(const nlohmann::ordered_json& groups, const nlohmann::ordered_json& summary,
                 const QString& from, const QString& to);
  void add_message_row(const QString& text, const char* colour);
  void fill_row(QTreeWidgetItem* item, const nlohmann::ordered_json& record);
  void on_item_double_clicked(QTreeWidgetItem* item);
  void on_context_menu(const QPoint& pos);

  SearchEngine& engine_;
  QLabel* summary_label_;
  QDateEdit* date_from_;
  QDateEdit* date_to_;
  QPushButton* refresh_button_;
  QTreeWidget* tree_;
  QHash<QTreeWidgetItem*, nlohmann::ordered_json> item_map_;
};

}  // namespace kavrel
