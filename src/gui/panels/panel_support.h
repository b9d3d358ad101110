#pragma once
// What the result panels share: how a file record's values become cell
// texts, the trees' common set-up, and the delete flow.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

class QPoint;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kavrel {

class SearchEngine;

// Cells never hold more than this many characters of a long text.
inline constexpr int CELL_TEXT_LIMIT = 500;

// The text under `key`; `fallback` when the key is absent, null or empty.
// Numbers and booleans show as their JSON text.
QString record_text(const nlohmann::ordered_json& record, const char* key, const QString& fallback = {});

// A list value joined with ", " (a text value as it is), cut to CELL_TEXT_LIMIT.
QString record_list_text(const nlohmann::ordered_json& record, const char* key);

// The first CELL_TEXT_LIMIT characters.
QString cut_cell_text(const QString& text);

// ISO-8601 local date, or date and time with a blank or "T" between them.
std::optional<QDateTime> parse_local_timestamp(const QString& text);

// "YYYY-MM-DD" of an indexed_at value, or "Unknown".
QString date_cell_text(const QString& indexed_at);

// Whether the record says its file is missing from disk.
bool record_missing(const nlohmann::ordered_json& record);

// A tree with one line per file: alternating rows, no indentation, the local
// selection and hover colours, a custom context menu. Header clicks sort, but
// the rows keep the engine's order until the first click.
QTreeWidget* make_file_tree(const QStringList& headers, QWidget* parent);

// Width of `chars` average characters of the tree's font plus 20 pixels.
int text_column_width(const QTreeWidget* tree, int chars);

// Fills a tree without letting a sorting that the user chose move rows while
// they are added; the user's sorting applies again afterwards.
class SortingPause {
 public:
  explicit SortingPause(QTreeWidget* tree);
  ~SortingPause();
  SortingPause(const SortingPause&) = delete;
  SortingPause& operator=(const SortingPause&) = delete;

 private:
  QTreeWidget* tree_;
  bool was_sorting_;
};

// Asks "Confirm Delete" and deletes through the engine; a failure shows
// "Delete Failed". True when the file has left the disk and the index.
bool confirm_and_delete_file(QWidget* parent, SearchEngine& engine, const QString& path);

// The file rows' context menu (Open, Re-Index, Delete) at `pos` in `tree`'s
// viewport. Open and Re-Index are carried out here; true means the user chose
// Delete, which each panel carries out itself.
bool run_file_context_menu(QWidget* parent, QTreeWidget* tree, const QPoint& pos, SearchEngine& engine,
                           const QString& path);

// Opens the file's details dialog (modal) over `parent`; `on_saved` runs for
// every metadata save made in it, with the file's path and the saved values.
void show_file_details(QWidget* parent, SearchEngine& engine, const nlohmann::ordered_json& record,
                       const std::function<void(const QString&, const nlohmann::ordered_json&)>& on_saved);

// Merges the saved `updated` values into the record of the first of `rows`
// whose record shows `file_path`, and returns that row; nullptr when none does.
QTreeWidgetItem* merge_saved_metadata(QHash<QTreeWidgetItem*, nlohmann::ordered_json>& records,
                                      const QList<QTreeWidgetItem*>& rows, const QString& file_path,
                                      const nlohmann::ordered_json& updated);

// "{n} {word}" plus "s" unless n is 1.
QString count_text(long long n, const QString& word);

}  // namespace kavrel
