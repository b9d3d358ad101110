#pragma once
// The Alerts tab: documents whose expiry year is near or past, most urgent
// first, each row in its urgency's colour. Keeps the alert list as loaded;
// dismissing changes only that list, so the next load brings the alert back.
// Loads at construction, on refresh(), on its Refresh button and after any
// edit saved in a detail dialog opened from it. GUI thread only.

#include <QHash>
#include <QString>
#include <QWidget>
#include <vector>

#include <nlohmann/json.hpp>

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kavrel {

class SearchEngine;

// The record the detail dialog gets for an alert whose file is not in the
// index: the alert with every missing field added empty.
nlohmann::ordered_json alert_fallback_record(const nlohmann::ordered_json& alert);

class AlertsPanel : public QWidget {
  Q_OBJECT

 public:
  explicit AlertsPanel(SearchEngine& engine, QWidget* parent = nullptr);

  void refresh();
  void _on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated);
  void dismiss_selected();

  QTreeWidget* tree() const { return tree_; }
  QLabel* summary_label() const { return summary_label_; }
  QPushButton* dismiss_button() const { return dismiss_button_; }
  QPushButton* refresh_button() const { return refresh_button_; }
  const std::vector<nlohmann::ordered_json>& alerts() const { return alerts_; }
  const nlohmann::ordered_json* record_of(QTreeWidgetItem* item) const;
  // The full record behind an alert row, or the fallback record.
  nlohmann::ordered_json details_record(const nlohmann::ordered_json& alert) const;
  void open_details(QTreeWidgetItem* item);
  void delete_item(QTreeWidgetItem* item);

 signals:
  void status_changed(const QString& text);

 private:
  void fill_tree();
  void set_summary();
  void on_context_menu(const QPoint& pos);

  SearchEngine& engine_;
  QLabel* summary_label_;
  QPushButton* dismiss_button_;
  QPushButton* refresh_button_;
  QTreeWidget* tree_;
  std::vector<nlohmann::ordered_json> alerts_;
  QHash<QTreeWidgetItem*, nlohmann::ordered_json> item_map_;
};

}  // namespace kavrel
