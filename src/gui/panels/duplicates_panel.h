#pragma once
// The Duplicates tab: groups of indexed files with identical content, as the
// engine finds them, one group row with its file rows beneath. Rows keep the
// engine's order. Loads at construction, on refresh() and on its Refresh
// button. GUI thread only; failures show in the tree and in status_changed.

#include <QHash>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kavrel {

class SearchEngine;

// "512 KB" below 1024 KB, else "1.50 MB".
QString duplicate_size_text(double size_kb);

class DuplicatesPanel : public QWidget {
  Q_OBJECT

 public:
  explicit DuplicatesPanel(SearchEngine& engine, QWidget* parent = nullptr);

  void refresh();
  void _on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated);

  QTreeWidget* tree() const { return tree_; }
  QLabel* summary_label() const { return summary_label_; }
  QPushButton* refresh_button() const { return refresh_button_; }
  const nlohmann::ordered_json* record_of(QTreeWidgetItem* item) const;
  void delete_item(QTreeWidgetItem* item);
  void open_details(QTreeWidgetItem* item);

 signals:
  void status_changed(const QString& text);

 private:
  void show_no_duplicates();
  void set_summary(int groups, int files);
  void fill_file_row(QTreeWidgetItem* item, const nlohmann::ordered_json& record, bool with_size);
  void on_context_menu(const QPoint& pos);

  SearchEngine& engine_;
  QLabel* summary_label_;
  QPushButton* refresh_button_;
  QTreeWidget* tree_;
  QHash<QTreeWidgetItem*, nlohmann::ordered_json> item_map_;
};

}  // namespace kavrel
