/*
 * Shows the configuration as one scrolling form and writes the edited values back when the user
 * saves. The constructor loads the configuration into config_, the builders fill their controls
 * from it, and write_controls later reads the controls back into the same object before
 * save_config stores it. Line edits and check boxes are found again by object name, mostly the
 * config key itself, so a name in a builder and its use in write_controls must change together.
 * Watched folders work differently: adding or removing one changes config_ at once and redraws the
 * rows, though nothing is stored until a save. Re-indexing saves first and then launches a
 * separate program that runs on its own.
 */
#include "gui/dialogs/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "gui/reindex_runner.h"
#include "gui/theme.h"

namespace kavrel {

// Each entry gets a check box named "ext_" plus the entry, and ticked entries are saved in this
// order. An extension from the configuration that is not listed here appears in the custom text
// box instead.
const QStringList COMMON_EXTENSIONS = {".txt", ".md",  ".pdf",  ".docx", ".xlsx",
                                       ".csv", ".jpg", ".jpeg", ".png"};
const QStringList ALERT_TYPE_NAMES = {"passport", "contract", "certificate", "insurance", "visa"};

namespace {

// Upper end of the slider. A stored layer count is clamped to it on loading, so 60 shows as 40 and
// is saved as 40.
constexpr int MAX_GPU_LAYERS = 40;
// These texts are both shown and stored as digest_day, and a stored day is matched against them
// exactly, so rewording one stops existing values from being recognised.
const QStringList DAYS = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr char GGUF_FILTER[] = "GGUF files (*.gguf);;All files (*)";

// A missing key or null gives empty text. Other values that are not strings are shown as their
// JSON text, so the number 4096 becomes "4096" and can fill a line edit.
QString value_text(const Config& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return {};
  return it->is_string() ? QString::fromStdString(it->get<std::string>())
                         : QString::fromStdString(it->dump());
}

// The type is checked before get<bool>(), which would throw on a string or a number. Missing and
// mistyped values count as off.
bool value_flag(const Config& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

// Elements that are not strings are kept as their JSON text, so 5 becomes "5" and is a string once
// the list is stored again. A missing key or a value that is not an array gives an empty list.
QStringList value_list(const Config& config, const char* key) {
  QStringList items;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return items;
  for (const auto& element : *it)
    items << (element.is_string() ? QString::fromStdString(element.get<std::string>())
                                  : QString::fromStdString(element.dump()));
  return items;
}

// Blank pieces are dropped, so ".heic, , .webp," gives ".heic" and ".webp". Duplicates stay in; a
// caller that wants them gone must remove them.
QStringList split_items(const QString& text) {
  QStringList items;
  for (const QString& part : text.split(',')) {
    const QString item = part.trimmed();
    if (!item.isEmpty()) items << item;
  }
  return items;
}

Config to_json_list(const QStringList& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Config list = Config::array();
  for (const QString& item : items) list.push_back(item.toStdString());
  return list;
}

// Unreadable text raises an exception naming the config key, which _save turns into a message box.
// Both placeholders are filled by one arg call, so a "%1" typed by the user is shown as it is and
// not replaced.
long long whole_number(const QLineEdit* edit, const char* key) {
  const auto value = parse_whole_number(edit->text());
  if (!value)
    throw std::invalid_argument(
        QString("%1 must be a whole number, got '%2'").arg(key, edit->text()).toStdString());
  return *value;
}

// Unlike whole_number, this does not fail: text that is no whole number becomes 0, and other
// values are pulled into range, so "27" gives 23 and "-3" gives 0. The clamp runs on long long
// before the cast, so a huge number cannot wrap into a valid-looking hour.
int hour_of(const QLineEdit* edit) {
  const auto value = parse_whole_number(edit->text());
  if (!value) return 0;
  return static_cast<int>(std::clamp<long long>(*value, 0, 23));
}

QLineEdit* make_line(QWidget* parent, const QString& name, const QString& text,
                     const QString& placeholder = {}) {
  auto* edit = new QLineEdit(text, parent);
  // line() finds the edit by this name when the form is saved, so it has to be unique among the
  // dialog's line edits.
  edit->setObjectName(name);
  if (!placeholder.isEmpty()) edit->setPlaceholderText(placeholder);
  return edit;
}

QCheckBox* make_check(QWidget* parent, const QString& name, const QString& text, bool checked) {
  auto* box = new QCheckBox(text, parent);
  // check() looks the box up by this name, both on saving and in update_gpu_controls.
  box->setObjectName(name);
  box->setChecked(checked);
  return box;
}

// Labels sit level with the middle of their control.
QFormLayout* make_form(QGroupBox* group) {
  auto* form = new QFormLayout(group);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return form;
}

QGroupBox* make_group(const QString& title, QWidget* parent) {
  auto* group = new QGroupBox(title, parent);
  group->setStyleSheet("QGroupBox::title { font-size: 24pt; font-weight: bold; }");
  QFont font = group->font();
  font.setPointSize(16);
  font.setBold(true);
  group->setFont(font);
  return group;
}

}  // namespace

// The pattern lets through digits with an optional sign and surrounding blanks, so " +12 " gives
// 12 while "", "1.5" and "4k" give nullopt. A number too large for long long passes the pattern
// but fails the conversion, and that also gives nullopt.
std::optional<long long> parse_whole_number(const QString& text) {
  static const QRegularExpression pattern(R"(^\s*[+-]?\d+\s*$)");
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const long long value = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// config_ has to be filled before any builder runs, since they all read it. If loading fails, the
// user is told and the form is built from the defaults, so a later save stores those defaults with
// the user's edits.
SettingsDialog::SettingsDialog(std::function<void()> on_settings_saved, QWidget* parent)
    : QDialog(parent), on_settings_saved_(std::move(on_settings_saved)) {
  try {
    config_ = load_config();
  } catch (const std::exception& e) {
    QMessageBox::critical(
        this, "Config Error",
        QString("Failed to load configuration:\n%1\n\nUsing defaults.").arg(QString::fromUtf8(e.what())));
    config_ = get_default_config();
  }

  setWindowTitle("Settings – kavrel");
  setMinimumSize(720, 600);
  resize(800, 650);
  setStyleSheet(theme::get_stylesheet());

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  // Created without a parent; the scroll area takes ownership in setWidget below. The groups start
  // out as children of the dialog and move under this widget when they are added to its layout.
  auto* content = new QWidget();
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);

  build_folders_group(layout);
  build_file_types_group(layout);
  build_model_group(layout);
  build_vision_group(layout);
  build_indexing_group(layout);
  build_schedule_group(layout);
  build_digest_group(layout);
  build_alerts_group(layout);
  build_other_group(layout);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  auto* save = new QPushButton("💾  Save Settings", content);
  save->setObjectName("save_button");
  auto* reindex = new QPushButton("🔄  Re-index All Files", content);
  reindex->setObjectName("reindex_button");
  auto* cancel = new QPushButton("Cancel", content);
  cancel->setObjectName("cancel_button");
  buttons->addWidget(save);
  buttons->addWidget(reindex);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  layout->addStretch();
  scroll->setWidget(content);

  connect(save, &QPushButton::clicked, this, &SettingsDialog::_on_save_clicked);
  connect(reindex, &QPushButton::clicked, this, &SettingsDialog::_on_reindex_all_clicked);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // Must come after setWidget: findChild searches the dialog's descendants, and the content widget
  // only becomes one there. Called earlier, check("use_gpu") would return null and be
  // dereferenced.
  update_gpu_controls();
}

// Searches all nested children, matching both type and object name, and returns null when there is
// no match. Callers use the result unchecked, so they must pass names that a builder has set.
QLineEdit* SettingsDialog::line(const QString& name) const { return findChild<QLineEdit*>(name); }
QCheckBox* SettingsDialog::check(const QString& name) const { return findChild<QCheckBox*>(name); }

void SettingsDialog::build_folders_group(QVBoxLayout* layout) {
  auto* group = make_group("📁  Watched Folders", this);
  auto* box = new QVBoxLayout(group);
  auto* add = new QPushButton("＋  Add Folder", group);
  add->setObjectName("add_folder_button");
  connect(add, &QPushButton::clicked, this, [this] {
    const QString folder = QFileDialog::getExistingDirectory(this, "Select Folder to Watch");
    // Cancelling the folder picker returns an empty string, which must not become a watched
    // folder.
    if (!folder.isEmpty()) _add_folder(folder);
  });
  box->addWidget(add, 0, Qt::AlignLeft);
  folder_list_ = new QWidget(group);
  folder_rows_ = new QVBoxLayout(folder_list_);
  folder_rows_->setContentsMargins(0, 0, 0, 0);
  folder_rows_->setSpacing(6);
  box->addWidget(folder_list_);
  layout->addWidget(group);
  draw_folder_rows();
}

// Rebuilds every row from config_, so the configuration is the single source for what is shown.
// Called once while the group is built and again after each add or remove.
void SettingsDialog::draw_folder_rows() {
  while (QLayoutItem* item = folder_rows_->takeAt(0)) {
    // Deletion has to wait for the event loop, because a removal starts in the clicked signal of a
    // button inside one of these rows. Deleting the row at once would destroy the sender while it
    // is still emitting. The layout item is ours after takeAt and can go immediately.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  const QStringList folders = value_list(config_, "watched_folders");
  if (folders.isEmpty()) {
    auto* empty = new QLabel("No folders added – click ＋ Add Folder to begin", folder_list_);
    empty->setObjectName("no_folders_label");
    empty->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
    folder_rows_->addWidget(empty);
    return;
  }
  for (const QString& folder : folders) {
    auto* row = new QWidget(folder_list_);
    row->setObjectName("folder_row");
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    auto* path = new QLabel(folder, row);
    path->setStyleSheet(QString("color: %1;").arg(theme::TEXT_PRIMARY));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* remove = new QPushButton("Remove", row);
    remove->setObjectName("remove_folder_button");
    // The folder is captured by value, since the loop variable no longer exists when the button is
    // clicked.
    connect(remove, &QPushButton::clicked, this, [this, folder] { _remove_folder(folder); });
    row_layout->addWidget(path, 1);
    row_layout->addWidget(remove);
    folder_rows_->addWidget(row);
  }
}

// A path already in the list is ignored, compared as exact text, so the same folder spelled
// differently counts as a new one.
void SettingsDialog::_add_folder(const QString& folder) {
  if (value_list(config_, "watched_folders").contains(folder)) return;
  // A missing key or a value of another type is replaced by an empty array first, because
  // push_back throws on a string, number or object.
  if (!config_.contains("watched_folders") || !config_["watched_folders"].is_array())
    config_["watched_folders"] = Config::array();
  config_["watched_folders"].push_back(folder.toStdString());
  draw_folder_rows();
}

void SettingsDialog::_remove_folder(const QString& folder) {
  QStringList folders = value_list(config_, "watched_folders");
  // Drops every equal entry, so a path listed twice in the configuration disappears with one
  // click.
  folders.removeAll(folder);
  config_["watched_folders"] = to_json_list(folders);
  draw_folder_rows();
}

void SettingsDialog::build_file_types_group(QVBoxLayout* layout) {
  auto* group = make_group("📄  File Types to Index", this);
  auto* form = make_form(group);
  const QStringList extensions = value_list(config_, "file_extensions");
  auto* boxes = new QWidget(group);
  auto* boxes_layout = new QHBoxLayout(boxes);
  boxes_layout->setContentsMargins(0, 0, 0, 0);
  for (const QString& extension : COMMON_EXTENSIONS)
    boxes_layout->addWidget(make_check(boxes, "ext_" + extension, extension, extensions.contains(extension)));
  boxes_layout->addStretch();
  form->addRow("Common extensions:", boxes);
  // Whatever has no check box goes here, each value once. A stored list of .pdf, .epub, .epub
  // ticks the .pdf box and puts ".epub" in the text box.
  QStringList custom;
  for (const QString& extension : extensions)
    if (!COMMON_EXTENSIONS.contains(extension) && !custom.contains(extension)) custom << extension;
  form->addRow("Custom extensions:",
               make_line(group, "custom_extensions", custom.join(", "), ".heic, .webp"));
  layout->addWidget(group);
}

// The key serves as config key for the initial text and as object name of the edit, and
// write_controls uses it for both again. The button's name is the key plus "_browse".
QLineEdit* SettingsDialog::add_browse_row(QFormLayout* form, const QString& label, const char* key,
                                          const QString& title) {
  auto* row = new QWidget(form->parentWidget());
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  auto* edit = make_line(row, key, value_text(config_, key));
  edit->setCursorPosition(0);  // a long path shows its beginning
  auto* browse = new QPushButton("Browse", row);
  browse->setObjectName(QString(key) + "_browse");
  // Capturing the raw edit pointer works because the edit and the button share one parent row and
  // are destroyed together. A cancelled picker leaves the present path in place.
  connect(browse, &QPushButton::clicked, this, [this, edit, title] {
    const QString file = QFileDialog::getOpenFileName(this, title, QString(), GGUF_FILTER);
    if (!file.isEmpty()) {
      edit->setText(file);
      edit->setCursorPosition(0);
    }
  });
  row_layout->addWidget(edit, 1);
  row_layout->addWidget(browse);
  form->addRow(label, row);
  return edit;
}

void SettingsDialog::build_model_group(QVBoxLayout* layout) {
  auto* group = make_group("🧠  LLM Model Configuration", this);
  auto* form = make_form(group);
  add_browse_row(form, "Model path:", "model_path", "Select GGUF Model");
  // On unless the file says false: older files do not have the key.
  const auto download = config_.find("download_models");
  // A value that is present but not a boolean also counts as on, whereas value_flag reads such a
  // value as off.
  form->addRow(make_check(group, "download_models", "Download missing models (off: never use the network)",
                          download == config_.end() || !download->is_boolean() || download->get<bool>()));
  auto* use_gpu = make_check(group, "use_gpu", "Use GPU Acceleration", value_flag(config_, "use_gpu"));
  form->addRow(use_gpu);

  auto* slider_row = new QWidget(group);
  auto* slider_layout = new QHBoxLayout(slider_row);
  slider_layout->setContentsMargins(0, 0, 0, 0);
  gpu_slider_ = new QSlider(Qt::Horizontal, slider_row);
  gpu_slider_->setObjectName("gpu_layers");
  gpu_slider_->setRange(0, MAX_GPU_LAYERS);
  gpu_slider_->setTickPosition(QSlider::TicksBelow);
  gpu_slider_->setTickInterval(5);
  // Going through text accepts both the number 35 and the string "35". A missing or unreadable
  // value becomes 0, and the clamp keeps the result within the slider's range before it is
  // narrowed to int.
  const auto layers = parse_whole_number(value_text(config_, "gpu_layers")).value_or(0);
  gpu_slider_->setValue(static_cast<int>(std::clamp<long long>(layers, 0, MAX_GPU_LAYERS)));
  gpu_label_ = new QLabel(slider_row);
  gpu_label_->setObjectName("gpu_layers_label");
  gpu_label_->setMinimumWidth(120);
  auto show_layers = [this](int n) {
    gpu_label_->setText(n > 0 ? QString("%1 layers").arg(n) : QString("0 layers (auto)"));
  };
  // Called once by hand, because the slider got its value before the signal was connected and the
  // label would otherwise stay empty until the first move.
  show_layers(gpu_slider_->value());
  connect(gpu_slider_, &QSlider::valueChanged, this, show_layers);
  slider_layout->addWidget(gpu_slider_, 1);
  slider_layout->addWidget(gpu_label_);
  form->addRow("GPU layers:", slider_row);
  connect(use_gpu, &QCheckBox::toggled, this, &SettingsDialog::update_gpu_controls);

  form->addRow("Context size:", make_line(group, "context_size", value_text(config_, "context_size")));
  form->addRow("Max tokens:", make_line(group, "max_tokens", value_text(config_, "max_tokens")));
  form->addRow("Unload after idle (min, 0=never):",
               make_line(group, "idle_unload_minutes", value_text(config_, "idle_unload_minutes"), "5"));
  layout->addWidget(group);
}

// Switching the GPU off greys out the slider but keeps its position, and write_controls saves that
// position either way, so the layer count is back when the GPU is switched on again.
void SettingsDialog::update_gpu_controls() {
  const bool on = check("use_gpu")->isChecked();
  gpu_slider_->setEnabled(on);
  gpu_label_->setStyleSheet(QString("color: %1;").arg(on ? theme::TEXT_SECONDARY : theme::TEXT_MUTED));
}

void SettingsDialog::build_vision_group(QVBoxLayout* layout) {
  auto* group = make_group("👁️  Vision Model Configuration", this);
  auto* form = make_form(group);
  add_browse_row(form, "Vision model:", "vision_model_path", "Select Vision GGUF Model");
  add_browse_row(form, "Projector:", "vision_projector_path", "Select Projector");
  layout->addWidget(group);
}

void SettingsDialog::build_indexing_group(QVBoxLayout* layout) {
  auto* group = make_group("⚙️  Indexing Settings", this);
  auto* form = make_form(group);
  form->addRow("Max file size (MB):",
               make_line(group, "max_file_size_mb", value_text(config_, "max_file_size_mb")));
  form->addRow("Text truncate chars:",
               make_line(group, "text_truncate_chars", value_text(config_, "text_truncate_chars")));
  form->addRow(
      make_check(group, "ignore_hidden", "Ignore hidden files", value_flag(config_, "ignore_hidden")));
  // The list is joined with commas for editing and taken apart again by split_items on saving, so
  // a single entry cannot contain a comma.
  form->addRow("Ignore extensions:",
               make_line(group, "ignore_extensions", value_list(config_, "ignore_extensions").join(", "),
                         ".tmp, .lock"));
  layout->addWidget(group);
}

void SettingsDialog::build_schedule_group(QVBoxLayout* layout) {
  auto* group = make_group("⏱️  Scheduled Indexing Hours", this);
  auto* form = make_form(group);
  form->addRow(make_check(group, "schedule_enabled", "Enable scheduled indexing",
                          value_flag(config_, "schedule_enabled")));
  // Anything but an array is treated as no schedules, so both ranges then start at 0.
  const Config schedules = config_.contains("indexing_schedules") && config_["indexing_schedules"].is_array()
                               ? config_["indexing_schedules"]
                               : Config::array();
  for (int range = 1; range <= 2; ++range) {
    // A range without a stored entry gets an empty object, and its hours show "0". With one stored
    // entry from 22 to 6, range 1 shows 22 and 6, and range 2 shows 0 and 0, which the note below
    // describes as unused.
    const Config entry =
        schedules.size() >= static_cast<std::size_t>(range) ? schedules[range - 1] : Config::object();
    auto* row = new QWidget(group);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    for (const char* side : {"from", "to"}) {
      const std::string key = std::string(side) + "_hour";
      const QString text =
          entry.is_object() && entry.contains(key) ? value_text(entry, key.c_str()) : QString("0");
      // Gives range1_from, range1_to, range2_from and range2_to, the names write_controls asks
      // for.
      auto* edit = make_line(row, QString("range%1_%2").arg(range).arg(side), text);
      edit->setFixedWidth(50);
      // The QString wrapper makes this a comparison of text; two plain char pointers would be
      // compared by address.
      row_layout->addWidget(new QLabel(QString(side) == "from" ? "From (0-23):" : "To (0-23):", row));
      row_layout->addWidget(edit);
    }
    row_layout->addStretch();
    form->addRow(QString("Range %1:").arg(range), row);
  }
  auto* note = new QLabel(
      "Indexing turns on at FROM and off at TO, same as the tray menu toggle. Leave a range's From/To equal "
      "to leave "
      "it unused.",
      group);
  note->setWordWrap(true);
  note->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
  form->addRow(note);
  layout->addWidget(group);
}

void SettingsDialog::build_digest_group(QVBoxLayout* layout) {
  auto* group = make_group("📅  Daily Digest", this);
  auto* form = make_form(group);
  form->addRow(
      make_check(group, "digest_enabled", "Enable daily digest", value_flag(config_, "digest_enabled")));
  digest_day_ = new QComboBox(group);
  digest_day_->setObjectName("digest_day");
  digest_day_->addItems(DAYS);
  // findText returns -1 for a missing or unknown day, and the box then falls back to the first
  // one, Monday.
  const int day = digest_day_->findText(value_text(config_, "digest_day"), Qt::MatchExactly);
  digest_day_->setCurrentIndex(day >= 0 ? day : 0);
  form->addRow("Send on:", digest_day_);
  form->addRow("Hour (0-23):", make_line(group, "digest_hour", value_text(config_, "digest_hour")));
  layout->addWidget(group);
}

void SettingsDialog::build_alerts_group(QVBoxLayout* layout) {
  auto* group = make_group("⚠️  Expiry Alerts", this);
  auto* form = make_form(group);
  form->addRow(
      make_check(group, "alerts_enabled", "Enable expiry alerts", value_flag(config_, "alerts_enabled")));
  const QStringList types = value_list(config_, "alert_types");
  auto* boxes = new QWidget(group);
  auto* boxes_layout = new QHBoxLayout(boxes);
  boxes_layout->setContentsMargins(0, 0, 0, 0);
  for (const QString& type : ALERT_TYPE_NAMES) {
    QString title = type;
    // Only the copy used as the caption is capitalised. The object name and the stored value keep
    // the lower-case form, so "Passport" on screen is "passport" in the configuration. Every name
    // in the list must be non-empty for this index to be valid.
    title[0] = title[0].toUpper();
    boxes_layout->addWidget(make_check(boxes, "alert_" + type, title, types.contains(type)));
  }
  boxes_layout->addStretch();
  form->addRow("Alert types:", boxes);
  // Stored types without a check box are collected once each for the text box, the same split as
  // for file extensions.
  QStringList custom;
  for (const QString& type : types)
    if (!ALERT_TYPE_NAMES.contains(type) && !custom.contains(type)) custom << type;
  form->addRow("Custom types:",
               make_line(group, "custom_alert_types", custom.join(", "), "lease, subscription"));
  form->addRow("Alert days ahead:",
               make_line(group, "alert_days_ahead", value_text(config_, "alert_days_ahead")));
  layout->addWidget(group);
}

void SettingsDialog::build_other_group(QVBoxLayout* layout) {
  auto* group = make_group("🔧  Other Settings", this);
  auto* form = make_form(group);
  form->addRow("Database path:", make_line(group, "database_path", value_text(config_, "database_path")));
  form->addRow("Search hotkey:", make_line(group, "search_hotkey", value_text(config_, "search_hotkey")));
  form->addRow(make_check(group, "start_search_hidden", "Start search window hidden (tray mode)",
                          value_flag(config_, "start_search_hidden")));
  layout->addWidget(group);
}

// Updates config_ in place, field by field, and leaves keys without a control here, such as
// watched_folders, as they are. If whole_number throws, earlier fields are already changed and
// later ones are not; this does no lasting harm because _save then skips save_config, and the next
// attempt reads every control again.
void SettingsDialog::write_controls() {
  QStringList extensions;
  for (const QString& extension : COMMON_EXTENSIONS)
    if (check("ext_" + extension)->isChecked()) extensions << extension;
  // Typed entries follow the ticked ones. With .pdf ticked and ".pdf, .epub" typed, the list holds
  // .pdf twice until duplicates are removed, and .pdf and .epub are stored.
  extensions << split_items(line("custom_extensions")->text());
  extensions.removeDuplicates();  // keeps each one's first place
  config_["file_extensions"] = to_json_list(extensions);

  config_["model_path"] = line("model_path")->text().toStdString();
  config_["download_models"] = check("download_models")->isChecked();
  config_["use_gpu"] = check("use_gpu")->isChecked();
  config_["gpu_layers"] = gpu_slider_->value();
  // The first unreadable field stops the whole save, so the user sees one message at a time, for
  // the earliest bad field in this order.
  for (const char* key : {"context_size", "max_tokens", "idle_unload_minutes"})
    config_[key] = whole_number(line(key), key);
  config_["vision_model_path"] = line("vision_model_path")->text().toStdString();
  config_["vision_projector_path"] = line("vision_projector_path")->text().toStdString();
  for (const char* key : {"max_file_size_mb", "text_truncate_chars"})
    config_[key] = whole_number(line(key), key);
  config_["ignore_hidden"] = check("ignore_hidden")->isChecked();
  config_["ignore_extensions"] = to_json_list(split_items(line("ignore_extensions")->text()));

  config_["schedule_enabled"] = check("schedule_enabled")->isChecked();
  // Exactly two entries are written, even for unused ranges. Each pair of braces starting with a
  // string becomes a key and its value, so an entry is a JSON object; typing "25" and "x" stores
  // from_hour 23 and to_hour 0.
  Config schedules = Config::array();
  for (int range = 1; range <= 2; ++range)
    schedules.push_back(Config{{"from_hour", hour_of(line(QString("range%1_from").arg(range)))},
                               {"to_hour", hour_of(line(QString("range%1_to").arg(range)))}});
  config_["indexing_schedules"] = schedules;

  config_["digest_enabled"] = check("digest_enabled")->isChecked();
  config_["digest_day"] = digest_day_->currentText().toStdString();
  config_["digest_hour"] = parse_whole_number(line("digest_hour")->text()).value_or(0);

  config_["alerts_enabled"] = check("alerts_enabled")->isChecked();
  QStringList types;
  for (const QString& type : ALERT_TYPE_NAMES)
    if (check("alert_" + type)->isChecked()) types << type;
  types << split_items(line("custom_alert_types")->text());
  config_["alert_types"] = to_json_list(types);

  config_["alert_days_ahead"] = whole_number(line("alert_days_ahead"), "alert_days_ahead");
  config_["database_path"] = line("database_path")->text().toStdString();
  config_["search_hotkey"] = line("search_hotkey")->text().toStdString();
  config_["start_search_hidden"] = check("start_search_hidden")->isChecked();
}

// Returns true only when the controls were read and save_config did not throw. Bad input and
// storage errors both end in the message box, and the callers then keep the dialog open for
// another try.
bool SettingsDialog::_save() {
  try {
    write_controls();
    save_config(config_);
    return true;
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "Error",
                          QString("Failed to save settings: %1").arg(QString::fromUtf8(e.what())));
    return false;
  }
}

void SettingsDialog::_on_save_clicked() {
  if (!_save()) return;
  // The callback may be empty, and calling an empty std::function throws. It runs before the
  // message box because that box blocks until dismissed, and whoever is notified should not have
  // to wait for it.
  if (on_settings_saved_) on_settings_saved_();
  QMessageBox::information(this, "Saved", "Settings saved successfully!");
  accept();
}

void SettingsDialog::_on_reindex_all_clicked() {
  const auto answer =
      QMessageBox::question(this, "Confirm Re-index",
                            "This will re-index all files in watched folders.\nDepending on the "
                            "number of files, this may take a while.\n\nContinue?",
                            QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // Saving comes before the launch, so a failed save starts nothing and leaves the dialog open.
  if (!_save()) return;
  if (const auto failure = start_background_reindex()) {
    QMessageBox::critical(this, "Re-Index Error", *failure);
  } else {
    QMessageBox::information(
        this, "Re-index Started",
        "Re-indexing has been triggered.\nThe indexer will process files in the background.");
  }
  // Reached even when the program could not be started, since the settings have been saved by then
  // and the owner still has to hear of it.
  if (on_settings_saved_) on_settings_saved_();
  accept();
}

// Returns nullopt once the program has been launched, otherwise a message ready to show. A launch
// says nothing about how the re-index itself ends, because its output is discarded and its exit
// code is not collected.
std::optional<QString> start_background_reindex() {
  const QString program = service_program_path();
  // Checked first so that a missing program gets its own clear message with the expected path; a
  // directory at that path is refused as well.
  if (!QFileInfo(program).isFile()) {
    spdlog::warn("Cannot start a full reindex: {} not found", program.toStdString());
    return QString("Could not find kavrelcli at:\n%1").arg(program);
  }
  // No terminal: the direct run then proceeds without its confirmation
  // question, and nothing of its output reaches the window's own streams.
  QProcess process;
  process.setProgram(program);
  process.setArguments({"--reindex-force"});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // The detached process does not depend on this local QProcess, which is destroyed on return, and
  // keeps running after the application closes. The program, arguments and redirections have to be
  // set before this call.
  if (!process.startDetached()) {
    spdlog::warn("Cannot start a full reindex with {}: {}", program.toStdString(),
                 process.errorString().toStdString());
    return QString("Could not start kavrelcli at:\n%1\n\n%2").arg(program, process.errorString());
  }
  return std::nullopt;
}

}  // namespace kavrel
