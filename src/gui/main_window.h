#pragma once
// The search window: search box, filter bar, tab buttons, the four pages and
// the status bar. Everything here runs on the GUI thread; the only call from
// elsewhere is toggle_visibility, posted as a queued call by the signal-file
// poller.

#include <QByteArray>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <memory>

#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace kavrel {

class AlertsPanel;
class DuplicatesPanel;
class FilterBar;
class RecentPanel;
class SearchEngine;
class SearchPanel;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // How long the typing must pause before the results follow it.
  static constexpr int TYPING_PAUSE_MS = 150;

  // Builds the engine (which opens the index; errors reach the caller) and the
  // whole window, still hidden. `embed_svg` is the welcome picture or empty.
  MainWindow(bool tray_managed, const QByteArray& embed_svg, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Whether closing only hides the window.
  bool tray_managed() const { return tray_managed_; }
  SearchEngine& engine() { return *engine_; }
  const QString& current_tab() const { return current_tab_; }

  QLineEdit* search_entry() const { return search_entry_; }
  FilterBar* filter_bar() const { return filter_bar_; }
  QLabel* stats_label() const { return stats_label_; }
  QPushButton* tab_button(const QString& name) const { return tab_buttons_.value(name); }
  QPushButton* search_button() const { return search_button_; }
  QPushButton* settings_button() const { return settings_button_; }
  QStackedWidget* page_stack() const { return pages_; }
  SearchPanel* search_panel() const { return search_panel_; }
  RecentPanel* recent_panel() const { return recent_panel_; }
  DuplicatesPanel* duplicates_panel() const { return duplicates_panel_; }
  AlertsPanel* alerts_panel() const { return alerts_panel_; }

  void _switch_tab(const QString& name, bool auto_search = true);
  void _perform_search();
  void _clear_search();
  void _focus_search();
  void _update_stats();
  void _on_file_reindexed(const QString& file_path);
  void on_closing();
  void _open_settings();

 public slots:
  void toggle_visibility();
  void show_window();
  void hide_window();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* build_top_bar();
  QWidget* build_search_row();
  QWidget* build_tab_row();
  void build_status_bar();
  void style_tab_buttons();
  void on_filters_changed();
  void show_status(const QString& text, int timeout_ms);

  bool tray_managed_;
  std::unique_ptr<SearchEngine> engine_;
  QString current_tab_ = "results";
  QMap<QString, QPushButton*> tab_buttons_;
  QLineEdit* search_entry_ = nullptr;
  QTimer* typing_pause_ = nullptr;  // started by each edit, searches when it runs out
  QPushButton* search_button_ = nullptr;
  FilterBar* filter_bar_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  SearchPanel* search_panel_ = nullptr;
  DuplicatesPanel* duplicates_panel_ = nullptr;
  RecentPanel* recent_panel_ = nullptr;
  AlertsPanel* alerts_panel_ = nullptr;
  QLabel* stats_label_ = nullptr;
  QPushButton* settings_button_ = nullptr;
};

// "📊  1,234 files  ·  last indexed 2024-05-01 14:03" from get_stats()'s mapping.
QString stats_line_text(const nlohmann::ordered_json& stats);

}  // namespace kavrel
