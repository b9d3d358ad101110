#include "gui/panels/search_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QSvgWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <optional>

#include "gui/panels/panel_support.h"
#include "gui/theme.h"
#include "gui/widgets/snippet_delegate.h"
#include "search/engine.h"

namespace kavrel {
namespace {

enum Column { NAME = 0, TYPE, DIRECTORY, SUMMARY, TAGS, KEYWORDS, COLUMN_COUNT };

std::optional<std::string> optional_filter(const Filters& filters, const char* key) {
  for (const auto& [k, v] : filters)
    if (k == key) return v.toStdString();
  return std::nullopt;
}

}  // namespace

SearchPanel::SearchPanel(SearchEngine& engine, const QByteArray& embed_svg, QWidget* parent)
    : QWidget(parent), engine_(engine), embed_svg_(embed_svg) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setStyleSheet(QString("QFrame { background-color: %1; border: none; }").arg(theme::BG_ELEVATED));
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(16, 8, 16, 8);
  summary_label_ = new QLabel(bar);
  summary_label_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_SECONDARY));
  summary_label_->setWordWrap(true);
  bar_layout->addWidget(summary_label_, 1);
  layout_->addWidget(bar);

  _show_welcome();
}

void SearchPanel::_show_welcome() {
  runner_.cancel();  // a search still running must not replace the welcome view
  if (welcome_) {
    welcome_->hide();
    welcome_->deleteLater();
  }
  welcome_ = new QWidget(this);
  auto* welcome_layout = new QVBoxLayout(welcome_);
  welcome_layout->setContentsMargins(0, 40, 0, 20);
  if (!embed_svg_.isEmpty()) {
    auto* svg = new QSvgWidget(welcome_);
    svg->load(embed_svg_);
    svg->setFixedSize(400, 400);
    // The picture brings its own rounded background; no square behind it.
    svg->setAttribute(Qt::WA_TranslucentBackground);
    svg->setStyleSheet("background: transparent;");
    welcome_layout->addWidget(svg, 0, Qt::AlignHCenter | Qt::AlignTop);
    welcome_layout->addStretch();
  } else {
    auto* label = new QLabel("🔍 Enter a search query in the top bar\n\nResults will appear here", welcome_);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("color: %1; font-size: 14px; padding: 40px;").arg(theme::TEXT_MUTED));
    welcome_layout->addWidget(label);
  }
  layout_->addWidget(welcome_, 1);
  welcome_->show();
  if (tree_) tree_->hide();
  summary_label_->clear();
}

void SearchPanel::ensure_tree() {
  if (tree_) return;
  tree_ = make_file_tree({"File Name", "Type", "Directory", "Summary", "Tags", "Keywords"}, this);
  for (int column : {SUMMARY, TAGS, KEYWORDS}) tree_->setColumnWidth(column, text_column_width(tree_, 50));
  summary_delegate_ = new SnippetDelegate(tree_);
  tree_->setItemDelegateForColumn(SUMMARY, summary_delegate_);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { on_item_double_clicked(item); });
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, &SearchPanel::on_context_menu);
  layout_->addWidget(tree_, 1);
}

void SearchPanel::kavrelview(const QString& query, const Filters& filters) {
  if (query.trimmed().isEmpty()) {
    runner_.cancel();
    emit status_changed("Enter a search query or * to list all files");
    return;
  }
  emit status_changed(QString::fromUtf8("Searching\u2026"));
  last_query_ = query;
  if (welcome_) welcome_->hide();
  ensure_tree();
  tree_->show();
  tree_->clear();
  item_map_.clear();

  // The engine runs on the runner's thread: the window keeps answering, and
  // the next keystroke's search interrupts this one.
  SearchEngine* engine = &engine_;
  const std::string text = query.toStdString();
  runner_.start(
      [engine, text, filters](sqlite::Interrupter& interrupter) {
        const auto shared = engine->database().share_connection(&interrupter);
        if (filters.isEmpty()) return engine->search_all(text, SEARCH_LIMIT);
        return engine->search_filtered(
            text, optional_filter(filters, "doc_type"), optional_filter(filters, "date_from"),
            optional_filter(filters, "date_to"), optional_filter(filters, "status"),
            optional_filter(filters, "language"), SEARCH_LIMIT, optional_filter(filters, "tagging"));
      },
      [this, query, filters](std::vector<nlohmann::ordered_json> records, std::optional<std::string> error) {
        show_results(query, filters, records, error);
      });
}

void SearchPanel::show_results(const QString& query, const Filters& filters,
                               const std::vector<nlohmann::ordered_json>& records,
                               const std::optional<std::string>& error) {
  if (error) {
    emit status_changed(QString("Search failed: %1").arg(QString::fromUtf8(error->c_str())));
    add_message_row(QString("Search failed for: %1").arg(query), theme::ACCENT_DANGER);
  } else {
    try {
      fill_tree(records, query, filters);
      emit status_changed(QString("Found %1 results for: %2").arg(records.size()).arg(query));
    } catch (const std::exception& e) {
      emit status_changed(QString("Search failed: %1").arg(QString::fromUtf8(e.what())));
      add_message_row(QString("Search failed for: %1").arg(query), theme::ACCENT_DANGER);
    }
  }
  emit search_finished();
}

void SearchPanel::add_message_row(const QString& text, const char* colour) {
  SortingPause pause(tree_);
  auto* item = new QTreeWidgetItem(tree_);
  item->setText(NAME, text);
  item->setForeground(NAME, QColor(colour));
  tree_->resizeColumnToContents(NAME);
}

void SearchPanel::fill_tree(const std::vector<nlohmann::ordered_json>& records, const QString& query,
                            const Filters& filters) {
  if (records.empty()) {
    add_message_row(QString("No results for: %1").arg(query), theme::TEXT_MUTED);
    summary_label_->setText(QString("No results for: %1").arg(query));
    return;
  }
  long long missing = 0;
  for (const auto& record : records)
    if (record_missing(record)) ++missing;
  QString summary =
      QString("🔍  %1 for: %2").arg(count_text(static_cast<long long>(records.size()), "result"), query);
  if (missing > 0) summary += QString("  ·  %1 missing from disk").arg(missing);
  if (!filters.isEmpty()) {
    QStringList keys;
    for (const auto& entry : filters) keys << entry.first;
    summary += "  ·  Filters: " + keys.join(", ");
  }
  summary_label_->setText(summary);

  bool any_snippet = false;
  for (const auto& record : records) any_snippet = any_snippet || record.contains("snippet");
  summary_delegate_->set_two_lines(any_snippet);
  {
    SortingPause pause(tree_);
    for (const auto& record : records) {
      auto* item = new QTreeWidgetItem(tree_);
      fill_row(item, record);
      if (record_missing(record))
        for (int column = 0; column < COLUMN_COUNT; ++column)
          item->setForeground(column, QColor(theme::ACCENT_DANGER));
      item_map_.insert(item, record);
    }
  }
  for (int column : {NAME, TYPE, DIRECTORY}) tree_->resizeColumnToContents(column);
}

void SearchPanel::fill_row(QTreeWidgetItem* item, const nlohmann::ordered_json& record) {
  item->setText(NAME, record_text(record, "file_name", "Unknown"));
  item->setText(TYPE, record_text(record, "document_type", "other"));
  item->setText(DIRECTORY, record_text(record, "parent_folder"));
  item->setText(SUMMARY, cut_cell_text(record_text(record, "summary")));
  item->setText(TAGS, record_list_text(record, "tags"));
  item->setText(KEYWORDS, record_list_text(record, "keywords"));
  const QString snippet = record_text(record, "snippet");
  const bool waiting = record.value("waiting_for_model", false);
  item->setData(SUMMARY, SNIPPET_ROLE, snippet);
  item->setData(SUMMARY, WAITING_ROLE, waiting);
  // The whole text stays reachable where the cell cuts it.
  QString tip = record_text(record, "summary", waiting ? QString(WAITING_FOR_MODEL) : QString());
  if (!snippet.isEmpty()) tip += (tip.isEmpty() ? "" : "\n\n") + marked_text_plain(snippet);
  item->setToolTip(SUMMARY, tip);
}

const nlohmann::ordered_json* SearchPanel::record_of(QTreeWidgetItem* item) const {
  auto it = item_map_.constFind(item);
  return it == item_map_.constEnd() ? nullptr : &it.value();
}

void SearchPanel::_on_metadata_saved(const QString& file_path, const nlohmann::ordered_json& updated) {
  if (!tree_) return;
  QList<QTreeWidgetItem*> rows;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) rows.append(tree_->topLevelItem(i));
  if (QTreeWidgetItem* row = merge_saved_metadata(item_map_, rows, file_path, updated))
    fill_row(row, item_map_[row]);
}

void SearchPanel::on_item_double_clicked(QTreeWidgetItem* item) {
  const nlohmann::ordered_json* record = record_of(item);
  if (!record) return;
  show_file_details(
      this, engine_, *record,
      [this](const QString& path, const nlohmann::ordered_json& updated) {
        _on_metadata_saved(path, updated);
      },
      last_query_);
}

void SearchPanel::on_context_menu(const QPoint& pos) {
  QTreeWidgetItem* item = tree_->itemAt(pos);
  const nlohmann::ordered_json* record = item ? record_of(item) : nullptr;
  if (!record) return;
  const QString path = record_text(*record, "file_path");
  if (run_file_context_menu(this, tree_, pos, engine_, path)) delete_item(item);
}

void SearchPanel::delete_item(QTreeWidgetItem* item) {
  const nlohmann::ordered_json* record = record_of(item);
  if (!record) return;
  if (!confirm_and_delete_file(this, engine_, record_text(*record, "file_path"))) return;
  item_map_.remove(item);
  delete item;
  summary_label_->setText("🔍  " + count_text(item_map_.size(), "result"));
}

}  // namespace kavrel
