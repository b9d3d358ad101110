#pragma once
// SearchEngine: the search window's layer over the index. It turns typed text
// into a full-text expression or a LIKE pattern, merges full-text results
// with a search of the contact and amount columns, marks each result with
// whether its file still exists, formats sizes, groups recent files by day,
// summarises duplicates, trashes files together with their rows, opens files
// and folders in the desktop's applications, and hands out expiry alerts.
//
// Threads: the window's main thread only. Every store operation opens its own
// connection, so the service may write the same database meanwhile.
// Errors: the operations documented as giving an empty or absent result on
// failure print their diagnostic on standard output; all others throw.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config_loader.h"
#include "store/database.h"

namespace kavrel {

class SearchEngine {
 public:
  using Record = nlohmann::ordered_json;
  using Records = std::vector<Record>;

  // Loads the configuration and opens (creating when new) the index it names.
  SearchEngine();
  explicit SearchEngine(const Config& config);
  ~SearchEngine();
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  const std::filesystem::path& database_path() const { return db_.db_path(); }
  FileDatabase& database() { return db_; }

  Records search_all(std::string_view query, std::int64_t limit = 50) const;
  Records search_filtered(std::string_view query, const std::optional<std::string>& doc_type = std::nullopt,
                          const std::optional<std::string>& date_from = std::nullopt,
                          const std::optional<std::string>& date_to = std::nullopt,
                          const std::optional<std::string>& status = std::nullopt,
                          const std::optional<std::string>& language = std::nullopt, std::int64_t limit = 20,
                          const std::optional<std::string>& tagging = std::nullopt) const;
  Records search(std::string_view query, std::int64_t limit = 20) const;
  // Passages of the file's stored text that match the query (matches marked
  // as in content_index.h); empty for a wildcard query or on any failure.
  std::vector<std::string> get_content_passages(const std::string& file_path, std::string_view query,
                                                std::size_t max_passages = 5) const;
  std::vector<std::string> get_languages() const { return db_.get_languages(); }

  std::vector<Records> find_duplicates(std::int64_t max_groups = 30) const;
  Record get_duplicate_summary() const;
  bool delete_file(std::string_view file_path) const;
  Record delete_duplicate_group(std::int64_t group_index, bool keep_first = true) const;

  bool open_file(const std::string& file_path) const;
  bool open_folder(const std::string& file_path) const;

  Record get_stats() const;
  std::optional<Record> get_file_by_path(const std::string& file_path) const;
  std::optional<Record> get_file_details(const std::string& file_path) const { return get_file_by_path(file_path); }
  std::optional<Record> get_file_by_id(std::int64_t id) const;

  // Ordered mapping from day label ("Today", "Yesterday", "Mon Mar 03") to
  // records, newest day first. With both dates (YYYY-MM-DD) the range is
  // inclusive; otherwise the last `days` days (7 when absent).
  Record get_recent_grouped(std::optional<int> days = std::nullopt,
                            const std::optional<std::string>& date_from = std::nullopt,
                            const std::optional<std::string>& date_to = std::nullopt) const;
  static Record get_recent_summary(const Record& groups);

  std::vector<Record> get_alerts() const;
  int get_alert_count() const;

  void close() {}

  // ---- Steps, public so that they can be checked one by one ----
  static std::string _preprocess_query(std::string_view query);
  static std::string _format_file_size(std::int64_t size_bytes);
  Records _search_non_fts_fields(std::string_view query, std::int64_t limit) const;
  // The environment for desktop applications started for the user: the
  // current one, cleaned of the program's private library directory when it
  // runs from its self-contained form (`private_lib_dir` empty: unchanged).
  static std::vector<std::pair<std::string, std::string>> _external_launch_env(
      const std::vector<std::pair<std::string, std::string>>& environment, const std::string& private_lib_dir);

  // Whether deletions go to the desktop trash; settled once per process.
  static bool trash_available();

 private:
  // Adds snippets and waiting states to the metadata matches, then the files
  // only their text matches, up to `limit` results in all.
  void add_content_results(const std::string& text, std::int64_t limit, Records& merged,
                           std::set<std::string>& taken) const;

  FileDatabase db_;
};

}  // namespace kavrel
