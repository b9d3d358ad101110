/*
 * Shows the engine's duplicate groups as a two-level tree and keeps it right while files are
 * edited or deleted. Only file rows have an entry in item_map_; group rows and message rows have
 * none, so record_of() returns null for them and the row actions stop there. refresh() rebuilds
 * everything, whereas a saved edit or a deletion changes just the rows concerned. No separate list
 * of groups is kept, so after a deletion the counts are taken from the tree itself.
 */
#include "gui/panels/duplicates_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/panels/panel_support.h"
#include "gui/theme.h"
#include "search/engine.h"

namespace kavrel {
namespace {

// Must stay in the order of the header labels in the constructor. Group rows fill only GROUP and
// file rows leave it empty.
enum Column { GROUP = 0, NAME, TYPE, DIRECTORY, SIZE, INDEXED, COLUMN_COUNT };

// A missing or non-numeric size counts as 0, so one incomplete record cannot stop the group's
// total from being added up.
double size_kb_of(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("file_size_kb");
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Kilobytes lose their fraction rather than being rounded: 1023.9 gives "1023 KB", while 1024
// gives "1.00 MB".
QString duplicate_size_text(double size_kb) {
  if (size_kb >= 1024) return QString("%1 MB").arg(size_kb / 1024.0, 0, 'f', 2);
  return QString("%1 KB").arg(static_cast<long long>(size_kb));
}

DuplicatesPanel::DuplicatesPanel(SearchEngine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setObjectName("DuplicatesControlBar");
  bar->setStyleSheet(
      QString("QFrame#DuplicatesControlBar { background-color: %1; border: none; }").arg(theme::BG_ELEVATED));
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(16, 8, 16, 8);
  summary_label_ = new QLabel(bar);
  summary_label_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_SECONDARY));
  bar_layout->addWidget(summary_label_, 1);
  refresh_button_ = new QPushButton("⟳ Refresh", bar);
  refresh_button_->setStyleSheet(QString("QPushButton { background-color: %1; border-radius: 6px; "
                                         "padding: 6px 12px; font-weight: bold; }"
                                         "QPushButton:hover { background-color: %2; }")
                                     .arg(theme::ACCENT_PRIMARY, theme::ACCENT_HOVER));
  bar_layout->addWidget(refresh_button_);
  layout->addWidget(bar);

  tree_ = new QTreeWidget(this);
  tree_->setColumnCount(COLUMN_COUNT);
  tree_->setHeaderLabels({"Group", "File Name", "Type", "Directory", "Size", "Indexed"});
  tree_->setIndentation(20);
  tree_->setAlternatingRowColors(true);
  tree_->setSortingEnabled(false);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  tree_->setStyleSheet(QString("QTreeWidget::item:selected { background-color: %1; }"
                               "QTreeWidget::item:hover { background-color: %2; }")
                           .arg(theme::ACCENT_PRIMARY, theme::BG_ELEVATED));
  layout->addWidget(tree_, 1);

  connect(refresh_button_, &QPushButton::clicked, this, &DuplicatesPanel::refresh);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { open_details(item); });
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, &DuplicatesPanel::on_context_menu);

  // Runs after the label and tree exist, since it fills both. Outside listeners cannot be
  // connected during construction, so they miss the status messages of this load.
  refresh();
}

void DuplicatesPanel::refresh() {
  emit status_changed("Loading duplicates...");
  try {
    const auto groups = engine_.find_duplicates();
    // Clearing the tree deletes its items, so the pointer keys in item_map_ have to go at the same
    // moment.
    tree_->clear();
    item_map_.clear();
    int files = 0;
    if (groups.empty()) {
      show_no_duplicates();
    } else {
      int index = 0;
      for (const auto& group : groups) {
        // The total is added up from the raw sizes before formatting. Two files of 700 KB each
        // show "700 KB" in their own rows, and their group shows 1400 / 1024, that is "1.37 MB".
        double total_kb = 0;
        for (const auto& record : group) total_kb += size_kb_of(record);
        auto* group_item = new QTreeWidgetItem(tree_);
        group_item->setText(GROUP, QString("📁 Group %1 — %2 files, %3 total")
                                       .arg(++index)
                                       .arg(group.size())
                                       .arg(duplicate_size_text(total_kb)));
        for (const auto& record : group) {
          auto* item = new QTreeWidgetItem(group_item);
          fill_file_row(item, record, true);
          item_map_.insert(item, record);
          ++files;
        }
        group_item->setExpanded(true);
      }
      set_summary(static_cast<int>(groups.size()), files);
      // Without this the last column would stretch to fill the view instead of keeping the width
      // computed for it below. Each column gets its content width plus 10 pixels.
      tree_->header()->setStretchLastSection(false);
      for (int column = 0; column < COLUMN_COUNT; ++column) {
        tree_->resizeColumnToContents(column);
        tree_->setColumnWidth(column, tree_->columnWidth(column) + 10);
      }
    }
    const int g = static_cast<int>(groups.size());
    // Also sent when nothing was found, as "Found 0 duplicate groups (0 total files)"; only a
    // count of exactly 1 drops the "s".
    emit status_changed(
        QString("Found %1 duplicate group%2 (%3 total files)").arg(g).arg(g == 1 ? "" : "s").arg(files));
  } catch (const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    emit status_changed(QString("Failed to load duplicates: %1").arg(error));
    tree_->clear();
    item_map_.clear();
    auto* item = new QTreeWidgetItem(tree_);
    item->setText(GROUP, QString("Error: %1").arg(error));
    item->setForeground(GROUP, QColor(theme::ACCENT_DANGER));
  }
}

// Clears the tree and map itself because it is reached both from a load and from delete_item()
// once the last group has gone.
void DuplicatesPanel::show_no_duplicates() {
  tree_->clear();
  item_map_.clear();
  auto* item = new QTreeWidgetItem(tree_);
  item->setText(GROUP, "✓ No duplicate files found");
  item->setForeground(GROUP, QColor(theme::ACCENT_SUCCESS));
  tree_->resizeColumnToContents(GROUP);
  summary_label_->setText("No duplicate files found");
}

void DuplicatesPanel::set_summary(int groups, int files) {
  summary_label_->setText(QString("⚠️  %1 duplicate group%2 · %3 total files")
                              .arg(groups)
                              .arg(groups == 1 ? "" : "s")
                              .arg(files));
}

// with_size is true when a row is first built and false after a metadata edit, which leaves the
// size cell as it was loaded. The caller passes the record already merged, as this reads nothing
// from item_map_.
void DuplicatesPanel::fill_file_row(QTreeWidgetItem* item, const nlohmann::ordered_json& record,
                                    bool with_size) {
  item->setText(NAME, record_text(record, "file_name", "Unknown"));
  item->setText(TYPE, record_text(record, "document_type", "other"));
  item->setText(DIRECTORY, record_text(record, "parent_folder"));
  if (with_size) item->setText(SIZE, duplicate_size_text(size_kb_of(record)));
  item->setText(INDEXED, date_cell_text(record_text(record, "indexed_at")));
}

const nlohmann::ordered_json* DuplicatesPanel::record_of(QTreeWidgetItem* item) const {
  auto it = item_map_.constFind(item);
  return it == item_map_.constEnd() ? nullptr : &it.value();
}

// Gathers the file rows in display order, group by group, and lets merge_saved_metadata find the
// first one with this path and update its record. A null result means that no row shows the file,
// and nothing changes. When a row is returned, its map entry is known to exist, so the [] lookup
// adds none.
void DuplicatesPanel::_on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated) {
  QList<QTreeWidgetItem*> rows;
  for (int g = 0; g < tree_->topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = tree_->topLevelItem(g);
    for (int i = 0; i < group->childCount(); ++i) rows.append(group->child(i));
  }
  if (QTreeWidgetItem* row = merge_saved_metadata(item_map_, rows, file_path, updated))
    fill_file_row(row, item_map_[row], false);
}

void DuplicatesPanel::open_details(QTreeWidgetItem* item) {
  const nlohmann::ordered_json* record = record_of(item);
  if (!record) return;
  show_file_details(this, engine_, *record,
                    [this](const QString& path, const nlohmann::ordered_json& updated) {
                      _on_metadata_saved(path, updated);
                    });
}

void DuplicatesPanel::on_context_menu(const QPoint& pos) {
  QTreeWidgetItem* item = tree_->itemAt(pos);
  const nlohmann::ordered_json* record = item ? record_of(item) : nullptr;
  if (!record) return;
  // The path is copied out before the menu opens, because the menu runs its own event loop and the
  // record belongs to the map.
  const QString path = record_text(*record, "file_path");
  if (run_file_context_menu(this, tree_, pos, engine_, path)) delete_item(item);
}

// Nothing is touched unless the file was confirmed and deleted. The parent is read before the item
// is destroyed, and destroying the item takes it out of its group, so childCount() below is
// already the new number. A group of three stays with two rows; a group of two drops to one and
// disappears.
void DuplicatesPanel::delete_item(QTreeWidgetItem* item) {
  const nlohmann::ordered_json* record = record_of(item);
  if (!record) return;
  if (!confirm_and_delete_file(this, engine_, record_text(*record, "file_path"))) return;
  QTreeWidgetItem* group = item->parent();
  item_map_.remove(item);
  delete item;
  // A single file left alone is no duplicate.
  if (group && group->childCount() <= 1) {
    // Deleting the group also deletes the remaining child, so the child's map entry must be
    // removed first or its key would dangle.
    if (group->childCount() == 1) item_map_.remove(group->child(0));
    delete group;
  }
  if (tree_->topLevelItemCount() == 0) {
    show_no_duplicates();
    return;
  }
  // Every top-level row left is a group here, so the sum of their children is the number of files
  // still listed.
  int files = 0;
  for (int g = 0; g < tree_->topLevelItemCount(); ++g) files += tree_->topLevelItem(g)->childCount();
  set_summary(tree_->topLevelItemCount(), files);
}

}  // namespace kavrel
