#pragma once
// The settings dialog: the whole configuration in nine groups, loaded through
// load_config() and saved through save_config(), which validates before it
// writes. Works on a private copy of the mapping: keys without a control pass
// through unchanged, and Cancel discards every change. GUI thread only;
// failures are shown in message boxes.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "store/config_loader.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QSlider;
class QVBoxLayout;

namespace kavrel {

extern const QStringList COMMON_EXTENSIONS;
extern const QStringList ALERT_TYPE_NAMES;  // lower case, in box order

// A decimal integer with an optional sign and blanks around it.
std::optional<long long> parse_whole_number(const QString& text);

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // `on_settings_saved` runs after every successful save from either button.
  explicit SettingsDialog(std::function<void()> on_settings_saved = {}, QWidget* parent = nullptr);

  const Config& config() const { return config_; }

  // Writes the controls into the mapping and saves it; false (after the
  // error message) when a field or the validation fails.
  bool _save();
  void _on_save_clicked();
  void _on_reindex_all_clicked();
  void _add_folder(const QString& folder);
  void _remove_folder(const QString& folder);

 private:
  void build_folders_group(QVBoxLayout* layout);
  void build_file_types_group(QVBoxLayout* layout);
  void build_model_group(QVBoxLayout* layout);
  void build_vision_group(QVBoxLayout* layout);
  void build_indexing_group(QVBoxLayout* layout);
  void build_schedule_group(QVBoxLayout* layout);
  void build_digest_group(QVBoxLayout* layout);
  void build_alerts_group(QVBoxLayout* layout);
  void build_other_group(QVBoxLayout* layout);
  void draw_folder_rows();
  void update_gpu_controls();
  void write_controls();
  QLineEdit* add_browse_row(QFormLayout* form, const QString& label, const char* key, const QString& title);
  QLineEdit* line(const QString& name) const;
  QCheckBox* check(const QString& name) const;

  std::function<void()> on_settings_saved_;
  Config config_;
  QWidget* folder_list_ = nullptr;
  QVBoxLayout* folder_rows_ = nullptr;
  QSlider* gpu_slider_ = nullptr;
  QLabel* gpu_label_ = nullptr;
  QComboBox* digest_day_ = nullptr;
};

// Starts `kavrelcli --reindex-force` in the background, without a terminal, so
// that the service (or a direct run) reads every watched file again, as the
// confirmation promises, unchanged ones included. Absent when
// it started; otherwise what to tell the user (the program is missing, or is
// there but could not be started).
std::optional<QString> start_background_reindex();

}  // namespace kavrel
