#include "gui/panels/recent_panel.h"

#include <QDate>
#include <QDateEdit>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/panels/panel_support.h"
#include "gui/theme.h"
#include "search/engine.h"

namespace kavrel {
namespace {

enum Column { DATE = 0, NAME, TYPE, SUMMARY, COLUMN_COUNT };

constexpr const char* USUAL_TYPES[] = {"invoice",     "photo", "report",   "resume", "contract",
                                       "spreadsheet", "code",  "personal", "other"};

constexpr char DATE_FORMAT[] = "yyyy-MM-dd";

}  // namespace

QString recent_type_parts(const nlohmann::ordered_json& type_counts) {
  if (!type_counts.is_object()) return {};
  auto count_of = [](const nlohmann::ordered_json& value) -> long long {
    return value.is_number() ? value.get<long long>() : 0;
  };
  QStringList parts;
  for (const char* type : USUAL_TYPES) {
    auto it = type_counts.find(type);
    if (it != type_counts.end()) parts << count_text(count_of(*it), type);
  }
  for (const auto& [type, count] : type_counts.items()) {
    bool usual = false;
    for (const char* known : USUAL_TYPES) usual = usual || type == known;
    if (!usual) parts << QString("%1 %2").arg(count_of(count)).arg(QString::fromStdString(type));
  }
  return parts.join(", ");
}

RecentPanel::RecentPanel(SearchEngine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setObjectName("RecentControlBar");
  bar->setStyleSheet(
      QString("QFrame#RecentControlBar { background-color: %1; border: none; }").arg(theme::BG_ELEVATED));
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(16, 8, 16, 8);
  bar_layout->setSpacing(8);
  summary_label_ = new QLabel(bar);
  summary_label_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_SECONDARY));
  // A long list of types wraps instead of disappearing under the date fields.
  summary_label_->setWordWrap(true);
  bar_layout->addWidget(summary_label_, 1);

  const QString date_style = QString(
                                 "QDateEdit { background-color: %1; color: %2; border: 1px solid %3; "
                                 "border-radius: 6px; padding: 4px 8px; }")
                                 .arg(theme::BG_INPUT, theme::TEXT_PRIMARY, theme::BORDER_CARD);
  const QDate today = QDate::currentDate();
  date_from_ = new QDateEdit(today.addDays(-7), bar);
  date_to_ = new QDateEdit(today, bar);
  for (QDateEdit* edit : {date_from_, date_to_}) {
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(DATE_FORMAT);
    edit->setStyleSheet(date_style);
  }
  bar_layout->addWidget(new QLabel("From:", bar));
  bar_layout->addWidget(date_from_);
  bar_layout->addWidget(new QLabel("To:", bar));
  bar_layout->addWidget(date_to_);
  refresh_button_ = new QPushButton("⟳ Refresh", bar);
  refresh_button_->setStyleSheet(QString("QPushButton { background-color: %1; border-radius: 6px; "
                                         "padding: 6px 12px; font-weight: bold; }"
                                         "QPushButton:hover { background-color: %2; }")
                                     .arg(theme::ACCENT_PRIMARY, theme::ACCENT_HOVER));
  bar_layout->addWidget(refresh_button_);
  layout->addWidget(bar);

  tree_ = make_file_tree({"Date", "File Name", "Type", "Summary"}, this);
  tree_->setColumnWidth(SUMMARY, text_column_width(tree_, 100));
  layout->addWidget(tree_, 1);

  connect(refresh_button_, &QPushButton::clicked, this, &RecentPanel::refresh);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { on_item_double_clicked(item); });
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, &RecentPanel::on_context_menu);

  refresh();
}

void RecentPanel::refresh() {
  const QString from = date_from_->date().toString(DATE_FORMAT);
  const QString to = date_to_->date().toString(DATE_FORMAT);
  emit status_changed(QString("Loading recent files %1 → %2...").arg(from, to));
  try {
    const auto groups = engine_.get_recent_grouped(std::nullopt, from.toStdString(), to.toStdString());
    if (groups.empty()) {
      tree_->clear();
      item_map_.clear();
      add_message_row(QString("No files indexed between %1 and %2").arg(from, to), theme::TEXT_MUTED);
      summary_label_->setText(QString("No files between %1 and %2").arg(from, to));
      emit status_changed("No files found in date range");
      return;
    }
    const auto summary = engine_.get_recent_summary(groups);
    fill_tree(groups, summary, from, to);
    emit status_changed(
        QString("Found %1 files across %2 days")
            .arg(record_text(summary, "total_files", "0"), record_text(summary, "total_days", "0")));
  } catch (const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    emit status_changed(QString("Failed to load recent files: %1").arg(error));
    tree_->clear();
    item_map_.clear();
    add_message_row(QString("Error: %1").arg(error), theme::ACCENT_DANGER);
  }
}

void RecentPanel::add_message_row(const QString& text, const char* colour) {
  SortingPause pause(tree_);
  auto* item = new QTreeWidgetItem(tree_);
  item->setText(DATE, text);
  item->setForeground(DATE, QColor(colour));
  tree_->resizeColumnToContents(DATE);
}

void RecentPanel::fill_tree(const nlohmann::ordered_json& groups, const nlohmann::ordered_json& summary,
                            const QString& from, const QString& to) {
  tree_->clear();
  item_map_.clear();

  QString text = QString("📊  %1 files  ·  %2 days")
                     .arg(record_text(summary, "total_files", "0"), record_text(summary, "total_days", "0"));
  const QString parts = recent_type_parts(summary.is_object() && summary.contains("type_counts")
                                              ? summary["type_counts"]
                                              : nlohmann::ordered_json::object());
  if (!parts.isEmpty()) text += "  --  " + parts;
  text += QString("  ·  %1 → %2").arg(from, to);
  summary_label_->setText(text);

  {
    SortingPause pause(tree_);
    for (const auto& [label, records] : groups.items()) {
      if (!records.is_array()) continue;
      for (const auto& record : records) {
        auto* item = new QTreeWidgetItem(tree_);
        fill_row(item, record);
        item_map_.insert(item, record);
      }
    }
  }
  tree_->resizeColumnToContents(DATE);
  tree_->resizeColumnToContents(NAME);
  tree_->resizeColumnToContents(TYPE);  // long category names stay readable
  tree_->setColumnWidth(SUMMARY, text_column_width(tree_, 50));
}

void RecentPanel::fill_row(QTreeWidgetItem* item, const nlohmann::ordered_json& record) {
  item->setText(DATE, date_cell_text(record_text(record, "indexed_at")));
  item->setText(NAME, record_text(record, "file_name", "Unknown"));
  item->setText(TYPE, record_text(record, "document_type", "other"));
  item->setText(SUMMARY, cut_cell_text(record_text(record, "summary")));
  item->setToolTip(SUMMARY, record_text(record, "summary"));
}

const nlohmann::ordered_json* RecentPanel::record_of(QTreeWidgetItem* item) const {
  auto it = item_map_.constFind(item);
  return it == item_map_.constEnd() ? nullptr : &it.value();
}

void RecentPanel::_on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated) {
  QList<QTreeWidgetItem*> rows;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) rows.append(tree_->topLevelItem(i));
  if (QTreeWidgetItem* row = merge_saved_metadata(item_map_, rows, file_path, updated))
    fill_row(row, item_map_[row]);
}

void RecentPanel::on_item_double_clicked(QTreeWidgetItem* item) {
  const nlohmann::ordered_json* record = record_of(item);
  if (!record) return;
  show_file_details(this, engine_, *record,
                    [this](const QString& path, const nlohmann::ordered_json& updated) {
                      _on_metadata_saved(path, updated);
                    });
}

void RecentPanel::on_context_menu(const QPoint& pos) {
  QTreeWidgetItem* item = tree_->itemAt(pos);
  const nlohmann::ordered_json* record = item ? record_of(item) : nullptr;
  if (!record) return;
  const QString path = record_text(*record, "file_path");
  if (run_file_context_menu(this, tree_, pos, engine_, path)) delete_item(item);
}

void RecentPanel::delete_item(QTreeWidgetItem* item) {
  const nlohmann::ordered_json* record = record_of(item);
  if (!record) return;
  if (!confirm_and_delete_file(this, engine_, record_text(*record, "file_path"))) return;
  item_map_.remove(item);
  delete item;
  summary_label_->setText("📊  " + count_text(item_map_.size(), "file"));
}

}  // namespace kavrel
