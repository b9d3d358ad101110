/*
 * Shared helpers for the file panels: turning loosely typed JSON records into cell text, setting
 * up trees, and running the menu, detail and delete steps. The readers answer odd or missing
 * values with a fallback instead of throwing on them. The interactive helpers never touch a
 * panel's rows; they report back through a return value or callback, and the panel updates itself.
 */
#include "gui/panels/panel_support.h"

#include <QRegularExpression>
#include <QStringList>

namespace kavrel {

// A record that is no object, an absent key, null and an empty string all give the fallback.
// Values other than strings appear as JSON, so the number 42 reads "42" and true reads "true".
QString record_text(const nlohmann::ordered_json& record, const char* key, const QString& fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  QString text =
      it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
  return text.isEmpty() ? fallback : text;
}

QString cut_cell_text(const QString& text) { return text.left(CELL_TEXT_LIMIT); }

// Joins first and cuts afterwards, so the limit applies to the whole cell: ["a", 7] gives "a, 7".
// A value that is no array is shown as plain text.
QString record_list_text(const nlohmann::ordered_json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_array()) {
    QStringList parts;
    for (const auto& element : *it)
      parts << (element.is_string() ? QString::fromStdString(element.get<std::string>())
                                    : QString::fromStdString(element.dump()));
    return cut_cell_text(parts.join(", "));
  }
  return cut_cell_text(record_text(record, key));
}

// Accepts a date alone or with hours and minutes, then optional seconds and a fraction of up to
// six digits. A trailing "Z" or offset does not match and gives nullopt. The pattern checks only
// the shape; 2024-02-30 or 25:00 is rejected by the validity tests.
std::optional<QDateTime> parse_local_timestamp(const QString& text) {
  static const QRegularExpression pattern(
      R"(^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?$)");
  const auto match = pattern.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  const QDate date = QDate::fromString(match.captured(1), "yyyy-MM-dd");
  if (!date.isValid()) return std::nullopt;
  QTime time(0, 0);
  if (match.hasCaptured(2)) {
    // Pads the fraction to three digits and then cuts it: "5" becomes 500 ms, "05" becomes 50 ms
    // and "123456" becomes 123 ms.
    const int ms = match.hasCaptured(5) ? match.captured(5).leftJustified(3, '0').left(3).toInt() : 0;
    time = QTime(match.captured(2).toInt(), match.captured(3).toInt(),
                 match.hasCaptured(4) ? match.captured(4).toInt() : 0, ms);
    if (!time.isValid()) return std::nullopt;
  }
  return QDateTime(date, time);
}

QString date_cell_text(const QString& indexed_at) {
  if (indexed_at.isEmpty() || indexed_at == "Unknown") return "Unknown";
  const auto parsed = parse_local_timestamp(indexed_at);
  return parsed ? parsed->date().toString("yyyy-MM-dd") : QString("Unknown");
}

// Only an explicit false counts as missing; a record without "exists", or with a value that is not
// boolean, is taken as present.
bool record_missing(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("exists");
  return it != record.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace kavrel

// ---- trees and the delete flow ----

#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>

#include "gui/dialogs/file_detail_dialog.h"
#include "gui/reindex_runner.h"
#include "gui/theme.h"
#include "search/engine.h"

namespace kavrel {

QTreeWidget* make_file_tree(const QStringList& headers, QWidget* parent) {
  auto* tree = new QTreeWidget(parent);
  tree->setColumnCount(headers.size());
  tree->setHeaderLabels(headers);
  tree->setAlternatingRowColors(true);
  tree->setIndentation(0);
  tree->setRootIsDecorated(false);
  // Lets Qt measure one row and use its height for the rest, so rows must all be equally high.
  tree->setUniformRowHeights(true);
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  tree->setStyleSheet(QString("QTreeWidget::item:selected { background-color: %1; }"
                              "QTreeWidget::item:hover { background-color: %2; }")
                          .arg(theme::ACCENT_PRIMARY, theme::BG_ELEVATED));
  // Rows keep the engine's ranking until the user asks for another order:
  // sorting is switched on by the first header click, on the clicked column.
  QHeaderView* header = tree->header();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(false);
  QObject::connect(header, &QHeaderView::sectionClicked, tree, [tree](int column) {
    if (tree->isSortingEnabled()) return;
    // Set before sorting is enabled because setSortingEnabled(true) sorts at once by the current
    // indicator. Later clicks return early above and are handled by Qt.
    tree->header()->setSortIndicator(column, Qt::AscendingOrder);
    tree->setSortingEnabled(true);
  });
  return tree;
}

int text_column_width(const QTreeWidget* tree, int chars) {
  return chars * tree->fontMetrics().averageCharWidth() + 20;
}

// While sorting is on, each change to a cell can move its row. This switches it off for the
// object's lifetime, and the destructor restores it only if it was on, which sorts once. The tree
// must outlive the object.
SortingPause::SortingPause(QTreeWidget* tree) : tree_(tree), was_sorting_(tree->isSortingEnabled()) {
  if (was_sorting_) tree_->setSortingEnabled(false);
}

SortingPause::~SortingPause() {
  if (was_sorting_) tree_->setSortingEnabled(true);
}

// True only if the user agreed and the engine reported success, so callers may drop their row on
// true. An exception counts as a failed deletion and shows the same message.
bool confirm_and_delete_file(QWidget* parent, SearchEngine& engine, const QString& path) {
  const auto answer =
      QMessageBox::question(parent, "Confirm Delete",
                            QString("Are you sure you want to permanently delete this file?\n\n%1").arg(path),
                            QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return false;
  bool deleted = false;
  try {
    deleted = engine.delete_file(path.toStdString());
  } catch (const std::exception&) {
    deleted = false;
  }
  if (!deleted) {
    QMessageBox::critical(parent, "Delete Failed", QString("Could not delete the file:\n%1").arg(path));
    return false;
  }
  return true;
}

QString count_text(long long n, const QString& word) {
  return QString("%1 %2%3").arg(n).arg(word, n == 1 ? "" : "s");
}

// Opens or re-indexes by itself, but for Delete only returns true and leaves the deletion to the
// caller. A menu closed without a choice gives null and so false. `pos` is relative to the
// viewport, as the tree's context menu signal supplies it.
bool run_file_context_menu(QWidget* parent, QTreeWidget* tree, const QPoint& pos, SearchEngine& engine,
                           const QString& path) {
  QMenu menu(parent);
  QAction* open = menu.addAction("📄  Open");
  QAction* reindex = menu.addAction("🔄  Re-Index");
  menu.addSeparator();
  QAction* remove = menu.addAction("🗑  Delete");
  QAction* chosen = menu.exec(tree->viewport()->mapToGlobal(pos));
  if (chosen == open) {
    try {
      engine.open_file(path.toStdString());
    } catch (const std::exception&) {
    }
  } else if (chosen == reindex) {
    if (!path.isEmpty()) (new ReindexRunner(path, parent, engine))->start();
  }
  return chosen == remove;
}

// Blocks until the dialog closes. on_saved can run before this returns, so a panel may rebuild its
// rows while its caller is still waiting here.
void show_file_details(QWidget* parent, SearchEngine& engine, const nlohmann::ordered_json& record,
                       const std::function<void(const QString&, const nlohmann::ordered_json&)>& on_saved) {
  FileDetailDialog dialog(record, engine, parent);
  QObject::connect(&dialog, &FileDetailDialog::metadata_saved, parent, on_saved);
  dialog.exec();
}

// Updates the first row in `rows` whose record has this path and returns it for the caller to
// redraw, or null if none has. Only top-level keys in `updated` are overwritten: saving
// {"summary": "b"} leaves the tags alone. If `updated` is no object, the row is returned with its
// record unchanged.
QTreeWidgetItem* merge_saved_metadata(QHash<QTreeWidgetItem*, nlohmann::ordered_json>& records,
                                      const QList<QTreeWidgetItem*>& rows, const QString& file_path,
                                      const nlohmann::ordered_json& updated) {
  const std::string path = file_path.toStdString();
  for (QTreeWidgetItem* row : rows) {
    auto it = records.find(row);
    if (it == records.end() || record_text(it.value(), "file_path").toStdString() != path) continue;
    if (updated.is_object())
      for (const auto& [key, value] : updated.items()) it.value()[key] = value;
    return row;
  }
  return nullptr;
}

}  // namespace kavrel
