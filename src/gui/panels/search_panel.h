#pragma once
// The Results tab: the rows of the last search, or a welcome picture while
// there is no query. The panel works on the GUI thread; its searches run on a
// thread of their own (SearchRunner), the newest superseding the others.

#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "gui/panels/search_runner.h"
#include "gui/widgets/filter_bar.h"

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace kavrel {

class SearchEngine;
class SnippetDelegate;

class SearchPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int SEARCH_LIMIT = 50;

  // `embed_svg` is the welcome picture; empty for the plain text welcome.
  SearchPanel(SearchEngine& engine, const QByteArray& embed_svg, QWidget* parent = nullptr);

  // Starts a search (filtered when `filters` is non-empty) and shows its rows
  // when it is done, unless another search was started meanwhile.
  void kavrelview(const QString& query, const Filters& filters);
  // Whether a search started here has not shown its rows yet.
  bool searching() const { return runner_.busy(); }
  void _show_welcome();
  void _on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated);

  QTreeWidget* tree() const { return tree_; }  // null until the first search
  SnippetDelegate* summary_delegate() const { return summary_delegate_; }
  QWidget* welcome_view() const { return welcome_; }
  QLabel* summary_label() const { return summary_label_; }
  // The record behind a row; null for message rows.
  const nlohmann::ordered_json* record_of(QTreeWidgetItem* item) const;
  // The delete flow for one row: question, engine delete, row removal.
  void delete_item(QTreeWidgetItem* item);

 signals:
  void status_changed(const QString& text);
  // The newest search's rows (or its failure) are shown.
  void search_finished();

 private:
  void ensure_tree();
  void show_results(const QString& query, const Filters& filters,
                    const std::vector<nlohmann::ordered_json>& records, const std::optional<std::string>& error);
  void fill_tree(const std::vector<nlohmann::ordered_json>& records, const QString& query,
                 const Filters& filters);
  void add_message_row(const QString& text, const char* colour);
  void fill_row(QTreeWidgetItem* item, const nlohmann::ordered_json& record);
  void on_item_double_clicked(QTreeWidgetItem* item);
  void on_context_menu(const QPoint& pos);

  SearchEngine& engine_;
  QByteArray embed_svg_;
  QVBoxLayout* layout_;
  QLabel* summary_label_;
  QWidget* welcome_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  SnippetDelegate* summary_delegate_ = nullptr;  // draws the Summary column; owned by tree_
  QString last_query_;                           // the detail dialog shows its passages
  QHash<QTreeWidgetItem*, nlohmann::ordered_json> item_map_;
  SearchRunner runner_{this};  // last member: its thread stops before the rest goes
};

}  // namespace kavrel
