/*
 * Lists the engine's alerts as flat coloured rows and lets the user open, dismiss or delete them.
 * Loaded data is held twice: alerts_ keeps the list in the engine's order, and item_map_ keeps a
 * copy per row, keyed by the row's pointer, so these two and the tree have to change together. A
 * successful refresh() replaces all three. Actions on a row first look up its copy with
 * record_of(), and rows that carry only a message have none, so those actions do nothing there.
 */
#include "gui/panels/alerts_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/panels/panel_support.h"
#include "gui/theme.h"
#include "search/engine.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;

// The order must match the header labels set in the constructor. COLUMN_COUNT stays last so that
// it equals the number of real columns, here 5.
enum Column { NAME = 0, TYPE, URGENCY, EXPIRY, SUMMARY, COLUMN_COUNT };

constexpr int SUMMARY_CELL_LIMIT = 150;
constexpr char URGENT_COLOUR[] = "#fb923c";

QString urgency_of(const json& alert) { return record_text(alert, "urgency"); }

// Tests the same two values as the first branch of colour_of. If only one of them changes, the
// urgent count no longer equals the number of rows drawn in URGENT_COLOUR.
bool is_urgent(const json& alert) {
  const QString urgency = urgency_of(alert);
  return urgency == "expired" || urgency == "critical";
}

const char* colour_of(const json& alert) {
  const QString urgency = urgency_of(alert);
  if (urgency == "expired" || urgency == "critical") return URGENT_COLOUR;
  if (urgency == "warning") return theme::ACCENT_WARNING;
  return theme::TEXT_SECONDARY;
}

QString button_style(const char* colour, const char* hover) {
  return QString(
             "QPushButton { background-color: %1; border-radius: 6px; padding: 6px 12px; font-weight: bold; }"
             "QPushButton:hover { background-color: %2; }")
      .arg(colour, hover);
}

}  // namespace

// Builds on a copy, so the alert itself stays as it was; anything but an object starts from an
// empty record. List fields are added as [] and the others as "", even the numeric word_count and
// file_size_kb. Only absent keys are filled: a key that is present with null keeps its null.
json alert_fallback_record(const json& alert) {
  json record = alert.is_object() ? alert : json::object();
  for (const char* key : {"tags", "keywords", "people_mentioned", "client_or_org", "location_hint",
                          "monetary_amounts", "email_addresses", "phone_numbers"})
    if (!record.contains(key)) record[key] = json::array();
  for (const char* key : {"language", "parent_folder", "project_name", "status_hint", "word_count",
                          "file_size_kb", "extension"})
    if (!record.contains(key)) record[key] = "";
  return record;
}

AlertsPanel::AlertsPanel(SearchEngine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setObjectName("AlertsControlBar");
  bar->setStyleSheet(
      QString("QFrame#AlertsControlBar { background-color: %1; border: none; }").arg(theme::BG_ELEVATED));
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(16, 8, 16, 8);
  summary_label_ = new QLabel(bar);
  summary_label_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_SECONDARY));
  bar_layout->addWidget(summary_label_, 1);
  dismiss_button_ = new QPushButton("✖ Dismiss Selected", bar);
  dismiss_button_->setStyleSheet(button_style(theme::ACCENT_DANGER, theme::ACCENT_DANGER_H));
  refresh_button_ = new QPushButton("⟳ Refresh", bar);
  refresh_button_->setStyleSheet(button_style(theme::ACCENT_PRIMARY, theme::ACCENT_HOVER));
  bar_layout->addWidget(dismiss_button_);
  bar_layout->addWidget(refresh_button_);
  layout->addWidget(bar);

  tree_ = new QTreeWidget(this);
  tree_->setColumnCount(COLUMN_COUNT);
  tree_->setHeaderLabels({"File Name", "Type", "Urgency", "Expiry", "Summary"});
  tree_->setIndentation(0);
  tree_->setRootIsDecorated(false);
  tree_->setAlternatingRowColors(true);
  tree_->setSortingEnabled(false);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  tree_->setStyleSheet(QString("QTreeWidget { font-size: 14px; }"
                               "QTreeWidget::item:selected { background-color: %1; }"
                               "QTreeWidget::item:hover { background-color: %2; }")
                           .arg(theme::ACCENT_PRIMARY, theme::BG_ELEVATED));
  layout->addWidget(tree_, 1);

  connect(dismiss_button_, &QPushButton::clicked, this, &AlertsPanel::dismiss_selected);
  connect(refresh_button_, &QPushButton::clicked, this, &AlertsPanel::refresh);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { open_details(item); });
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, &AlertsPanel::on_context_menu);

  // Comes last because it writes to summary_label_ and tree_, which must exist by then. Nobody
  // outside can have connected to status_changed yet, so the messages of this first load reach no
  // outside listener.
  refresh();
}

void AlertsPanel::refresh() {
  emit status_changed("Loading alerts...");
  try {
    alerts_ = engine_.get_alerts();
    // Inside the try as well, so a failure while the rows are being built ends in the same single
    // error row as a failed load. That row is never put in item_map_, which keeps details, dismiss
    // and the context menu off it.
    fill_tree();
    const auto n = static_cast<long long>(alerts_.size());
    const auto u = std::count_if(alerts_.begin(), alerts_.end(), is_urgent);
    // With three alerts marked "expired", "critical" and "warning" this reads "Loaded 3 alerts · 2
    // urgent".
    emit status_changed(QString("Loaded %1 · %2 urgent").arg(count_text(n, "alert")).arg(u));
  } catch (const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    emit status_changed(QString("Failed to load alerts: %1").arg(error));
    tree_->clear();
    item_map_.clear();
    auto* item = new QTreeWidgetItem(tree_);
    item->setText(NAME, QString("Error: %1").arg(error));
    item->setForeground(NAME, QColor(theme::ACCENT_DANGER));
  }
}

void AlertsPanel::fill_tree() {
  // clear() deletes the row items, so the map keyed by their pointers must be emptied with it; a
  // leftover key could later match a new row allocated at the same address.
  tree_->clear();
  item_map_.clear();
  if (alerts_.empty()) {
    auto* item = new QTreeWidgetItem(tree_);
    item->setText(NAME, "✓ No alerts");
    item->setText(SUMMARY, "All documents are current");
    item->setForeground(NAME, QColor(theme::ACCENT_SUCCESS));
    item->setForeground(SUMMARY, QColor(theme::ACCENT_SUCCESS));
    tree_->resizeColumnToContents(NAME);
    tree_->resizeColumnToContents(SUMMARY);
    summary_label_->setText("No alerts");
    return;
  }
  for (const auto& alert : alerts_) {
    auto* item = new QTreeWidgetItem(tree_);
    item->setText(NAME, record_text(alert, "file_name", "Unknown"));
    item->setText(TYPE, record_text(alert, "document_type", "other"));
    item->setText(URGENCY, record_text(alert, "urgency", "info"));
    item->setText(EXPIRY, record_text(alert, "date_hint"));
    const QString summary = record_text(alert, "summary", "No summary");
    // Only the cell is cut, to keep the column narrow when it is sized to its contents below; the
    // tooltip carries the whole text.
    item->setText(SUMMARY, summary.left(SUMMARY_CELL_LIMIT));
    item->setToolTip(SUMMARY, summary);
    const QColor colour(colour_of(alert));
    for (int column = 0; column < COLUMN_COUNT; ++column) item->setForeground(column, colour);
    item_map_.insert(item, alert);
  }
  set_summary();
  for (int column = 0; column < COLUMN_COUNT; ++column) tree_->resizeColumnToContents(column);
}

void AlertsPanel::set_summary() {
  const auto n = static_cast<long long>(alerts_.size());
  const auto u = std::count_if(alerts_.begin(), alerts_.end(), is_urgent);
  summary_label_->setText(QString("⚠️  %1  ·  %2 urgent").arg(count_text(n, "alert")).arg(u));
}

// The pointer leads into item_map_ and holds only until the map next changes. Callers copy what
// they need before they remove the entry or refill the tree.
const json* AlertsPanel::record_of(QTreeWidgetItem* item) const {
  auto it = item_map_.constFind(item);
  return it == item_map_.constEnd() ? nullptr : &it.value();
}

void AlertsPanel::dismiss_selected() {
  const auto selected = tree_->selectedItems();
  if (selected.isEmpty()) {
    emit status_changed("Please select an alert to dismiss");
    return;
  }
  const json* alert = record_of(selected.first());
  if (!alert) return;
  // The name is copied now because fill_tree() below clears the map that owns the record.
  const QString name = record_text(*alert, "file_name", "file");
  const json dismissed = *alert;
  // Found by comparing whole records, not by row number, and only the first equal entry is erased.
  // The tree is then rebuilt from alerts_, which also brings up the "No alerts" row when the last
  // one goes.
  auto it = std::find(alerts_.begin(), alerts_.end(), dismissed);
  if (it != alerts_.end()) alerts_.erase(it);
  fill_tree();
  emit status_changed(QString("Dismissed alert for %1").arg(name));
}

// Tries the integer id first, then the path if the id is missing, not an integer or finds nothing.
// An exception from either lookup goes straight to the fallback record, so a failing id lookup
// does not try the path. The result is returned by value and therefore outlives a refresh started
// by a save in the dialog.
json AlertsPanel::details_record(const json& alert) const {
  std::optional<json> record;
  try {
    if (alert.contains("id") && alert["id"].is_number_integer())
      record = engine_.get_file_by_id(alert["id"].get<std::int64_t>());
    if (!record) {
      const QString path = record_text(alert, "file_path");
      if (!path.isEmpty()) record = engine_.get_file_by_path(path.toStdString());
    }
  } catch (const std::exception&) {
    record.reset();
  }
  return record ? *record : alert_fallback_record(alert);
}

void AlertsPanel::open_details(QTreeWidgetItem* item) {
  const json* alert = record_of(item);
  if (!alert) return;
  show_file_details(this, engine_, details_record(*alert),
                    [this](const QString& path, const json& updated) { _on_metadata_saved(path, updated); });
}

// Ignores what was saved and reloads everything, so each row, its colour and the counts follow the
// engine's new answer. Row pointers and record pointers taken before the save are dead afterwards.
void AlertsPanel::_on_metadata_saved(const QString&, const json&) { refresh(); }

void AlertsPanel::on_context_menu(const QPoint& pos) {
  QTreeWidgetItem* item = tree_->itemAt(pos);
  const json* alert = item ? record_of(item) : nullptr;
  if (!alert) return;
  const QString path = record_text(*alert, "file_path");
  if (run_file_context_menu(this, tree_, pos, engine_, path)) delete_item(item);
}

void AlertsPanel::delete_item(QTreeWidgetItem* item) {
  const json* alert = record_of(item);
  if (!alert) return;
  if (!confirm_and_delete_file(this, engine_, record_text(*alert, "file_path"))) return;
  // Copied because removing the map entry destroys the record, which is still needed to find its
  // twin in alerts_. The map entry goes before the item, so no key outlives its row.
  const json removed = *alert;
  item_map_.remove(item);
  auto it = std::find(alerts_.begin(), alerts_.end(), removed);
  if (it != alerts_.end()) alerts_.erase(it);
  delete item;
  set_summary();
}

}  // namespace kavrel
