/*
 * Shows the search filters as four drop-down lists and two date fields and reports them as a list
 * of key and value pairs. The widgets themselves hold the state: a change in one of them runs
 * emit_changed, which has get_filters read the inputs anew and sends the result out with
 * filters_changed. Inputs left at their "All" entry or empty add no pair. filter_value looks up a
 * key in such a list.
 */
#include "gui/widgets/filter_bar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "store/document_types.h"

namespace kavrel {
namespace {

// The texts are both shown and compared in get_filters. Each "All" entry must stay first in its
// list because clear_filters selects index 0.
constexpr char ALL_TYPES[] = "All Types";
constexpr char ALL_STATUSES[] = "All Statuses";
constexpr char ALL_LANGUAGES[] = "All Languages";
constexpr char ALL_FILES[] = "All Files";
constexpr char TAGGED[] = "Tagged";
constexpr char WAITING[] = "Waiting for the model";

const QStringList& document_types() {
  static const QStringList types = [] {
    QStringList list;
    for (const char* type : kDocumentTypes) list << QString::fromUtf8(type);
    return list;
  }();
  return types;
}

// The bar keeps its own grey look inside the dark theme.
constexpr char FILTER_BAR_STYLE[] = R"(
QWidget#FilterBar {
    background-color: #4a4a4a;
    border-radius: 8px;
    border: 1px solid #6a6a6a;
    margin-top: 4px;
    margin-bottom: 4px;
}
#FilterBar QComboBox, #FilterBar QLineEdit, #FilterBar QPushButton {
    background-color: #2d2d2d;
    border: 1px solid #5a5a5a;
    border-radius: 6px;
    padding: 4px 8px;
    color: #ffffff;
}
#FilterBar QPushButton:hover {
    background-color: #3a6ea5;
}
#FilterBar QLabel {
    color: #e0e0e0;
}
)";

}  // namespace

QString filter_value(const Filters& filters, const QString& key) {
  // The first match wins, and an absent key gives an empty string. get_filters adds a key at most
  // once.
  for (const auto& [k, v] : filters)
    if (k == key) return v;
  return {};
}

FilterBar::FilterBar(QWidget* parent) : QWidget(parent) {
  // The style sheet's rules select by this name, and a QWidget subclass paints the sheet's
  // background only with WA_StyledBackground set.
  setObjectName("FilterBar");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(FILTER_BAR_STYLE);

  type_combo_ = new QComboBox(this);
  type_combo_->addItem(ALL_TYPES);
  type_combo_->addItems(document_types());
  status_combo_ = new QComboBox(this);
  // get_filters passes the chosen entry on unchanged as the filter's value, so rewording one
  // changes the filter, not just its label.
  status_combo_->addItems({ALL_STATUSES, "active", "expired", "expiring soon"});
  language_combo_ = new QComboBox(this);
  language_combo_->addItem(ALL_LANGUAGES);
  tagging_combo_ = new QComboBox(this);
  tagging_combo_->addItems({ALL_FILES, TAGGED, WAITING});
  for (QComboBox* combo : {type_combo_, status_combo_, language_combo_, tagging_combo_})
    combo->setEditable(false);

  date_from_edit_ = new QLineEdit(this);
  date_from_edit_->setPlaceholderText("YYYY-MM-DD");
  date_to_edit_ = new QLineEdit(this);
  date_to_edit_->setPlaceholderText("YYYY-MM-DD");
  clear_button_ = new QPushButton("Clear Filters", this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->setSpacing(8);

  auto* row1 = new QHBoxLayout();
  row1->setSpacing(12);
  row1->addWidget(new QLabel("Type:", this));
  row1->addWidget(type_combo_);
  row1->addWidget(new QLabel("Status:", this));
  row1->addWidget(status_combo_);
  row1->addWidget(new QLabel("Language:", this));
  row1->addWidget(language_combo_);
  row1->addWidget(new QLabel("Tagging:", this));
  row1->addWidget(tagging_combo_);
  row1->addStretch();
  layout->addLayout(row1);

  auto* row2 = new QHBoxLayout();
  row2->setSpacing(12);
  row2->addWidget(new QLabel("Date from:", this));
  row2->addWidget(date_from_edit_);
  row2->addWidget(new QLabel("Date to:", this));
  row2->addWidget(date_to_edit_);
  row2->addStretch();
  row2->addWidget(clear_button_);
  layout->addLayout(row2);

  // Connected last because filling an empty list already changes its current text, and
  // emit_changed would then read date fields that do not exist yet.
  for (QComboBox* combo : {type_combo_, status_combo_, language_combo_, tagging_combo_})
    connect(combo, &QComboBox::currentTextChanged, this, &FilterBar::emit_changed);
  for (QLineEdit* edit : {date_from_edit_, date_to_edit_})
    connect(edit, &QLineEdit::textChanged, this, &FilterBar::emit_changed);
  connect(clear_button_, &QPushButton::clicked, this, &FilterBar::clear_filters);
}

Filters FilterBar::get_filters() const {
  Filters filters;
  if (type_combo_->currentText() != ALL_TYPES) filters.append({"doc_type", type_combo_->currentText()});
  if (status_combo_->currentText() != ALL_STATUSES) filters.append({"status", status_combo_->currentText()});
  if (language_combo_->currentText() != ALL_LANGUAGES)
    filters.append({"language", language_combo_->currentText()});
  // Blanks alone count as no date. The form is not checked here: a half typed 2024-0 goes out as
  // it stands.
  const QString from = date_from_edit_->text().trimmed();
  if (!from.isEmpty()) filters.append({"date_from", from});
  const QString to = date_to_edit_->text().trimmed();
  if (!to.isEmpty()) filters.append({"date_to", to});
  if (tagging_combo_->currentText() == TAGGED) filters.append({"tagging", QString("tagged")});
  if (tagging_combo_->currentText() == WAITING) filters.append({"tagging", QString("waiting")});
  return filters;
}

void FilterBar::set_languages(const QStringList& languages) {
  const QString current = language_combo_->currentText();
  // Without the block, clearing and refilling the list would send out filters for passing states.
  const bool was_blocked = language_combo_->blockSignals(true);
  language_combo_->clear();
  language_combo_->addItem(ALL_LANGUAGES);
  language_combo_->addItems(languages);
  // With "de" chosen and a new list of "en" and "de", findText gives 2 and the choice stays. A
  // language no longer listed falls back to index 0, and no filters_changed is sent for it.
  const int index = language_combo_->findText(current);
  language_combo_->setCurrentIndex(index >= 0 ? index : 0);
  // Puts back the earlier state instead of false, so a block set by the caller stays in force.
  language_combo_->blockSignals(was_blocked);
}

void FilterBar::clear_filters() {
  type_combo_->setCurrentIndex(0);
  status_combo_->setCurrentIndex(0);
  language_combo_->setCurrentIndex(0);
  tagging_combo_->setCurrentIndex(0);
  date_from_edit_->clear();
  date_to_edit_->clear();
  // Each reset above that changed something has already sent a signal, the earlier ones with
  // partly cleared filters. This call makes sure one goes out even when nothing was set.
  emit_changed();
}

void FilterBar::emit_changed() { emit filters_changed(get_filters()); }

}  // namespace kavrel
