/*
 * Answers two questions about the index, which files share their content and what the index holds,
 * mostly from tally tables instead of reading every row. Triggers on indexed_files keep those
 * tables in step with each insert, update and delete, so nothing here counts or writes anything.
 * The duplicate search picks its hashes from hash_tallies and then loads only the rows carrying
 * them. The statistics read single counters or short lists, with one look at indexed_files for the
 * newest time stamp.
 */
#include "store/database.h"

#include "store/content_index.h"
#include "store/md5.h"
#include "store/model_waits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "store/thread_connections.h"
#include "store/wal_checkpointer.h"

#include "store/database_internal.h"

namespace kavrel {

using namespace database_internal;

namespace {

// A missing, null or non-numeric size counts as 0, so such a group sorts behind the sized ones
// instead of raising an error.
double size_of(const FileRecord& record) {
  const auto it = record.find("file_size_kb");
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

std::vector<std::vector<FileRecord>> FileDatabase::find_duplicates(std::int64_t limit_groups) const {
  auto conn = _get_connection();
  // Which groups: the largest total size; the final order is decided below.
  json hashes = json::array();
  {
    // The summed size is null, as SUM gives it, when no member has a size.
    auto stmt = conn.prepare(
        "SELECT file_hash FROM hash_tallies WHERE n >= 2 "
        "ORDER BY CASE WHEN sized > 0 THEN size_kb END DESC, n DESC, file_hash LIMIT ?");
    // SQLite's LIMIT rules apply: 0 gives no groups and a negative number lifts the limit.
    stmt.bind(1, limit_groups);
    while (stmt.step()) hashes.push_back(stmt.column_text(0));
  }
  if (hashes.empty()) return {};

  // The hashes travel as one JSON array in one parameter, so the statement stays the same for any
  // number of groups.
  auto rows = conn.query(
      "SELECT * FROM indexed_files WHERE file_hash IN (SELECT value FROM json_each(?)) "
      "ORDER BY file_hash, file_path",
      hashes.dump(-1, ' ', false, json::error_handler_t::replace));
  std::vector<std::vector<FileRecord>> groups;
  std::string current;
  for (auto& row : rows) {
    FileRecord record = std::move(row).json();
    const std::string hash = record["file_hash"].get<std::string>();
    // Rows arrive sorted by hash, so a changed hash starts a new group; without that order one
    // group would be split.
    if (groups.empty() || hash != current) {
      groups.emplace_back();
      current = hash;
    }
    groups.back().push_back(std::move(record));
  }
  // Selection goes by total size, this order by the size of each group's first file. Three copies
  // of 10 KB (30 in all) beat two of 12 KB (24) for a single place, but with both chosen the 12 KB
  // pair comes first. Equal sizes stay in hash order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return size_of(a.front()) > size_of(b.front()); });
  return groups;
}

json FileDatabase::get_all_stats() const {
  // Everything but the newest time stamp comes from the running tallies.
  auto conn = _get_connection();
  json stats = json::object();
  stats["total_files"] =
      conn.query_value<std::int64_t>("SELECT n FROM index_tallies WHERE kind = 'files' AND value = ''")
          .value_or(0);
  stats["by_document_type"] =
      count_mapping(conn,
                    "SELECT value, n FROM index_tallies WHERE kind = 'document_type' AND value != '' "
                    "ORDER BY n DESC, value");
  stats["by_extension"] = count_mapping(
      conn, "SELECT value, n FROM index_tallies WHERE kind = 'extension' ORDER BY n DESC, value LIMIT 10");
  stats["by_status"] = count_mapping(
      conn, "SELECT value, n FROM index_tallies WHERE kind = 'status_hint' ORDER BY n DESC, value");
  // MAX over an empty table still returns one row, holding null, so an empty index reports null
  // here.
  const auto last = conn.query_one("SELECT MAX(indexed_at) AS last FROM indexed_files");
  stats["last_indexed"] = last ? (*last)["last"] : json(nullptr);

  stats["unique_tags_count"] = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM tag_tallies").value_or(0);
  json sample = json::array();
  {
    // Without an ORDER BY the choice of up to 20 tags is arbitrary.
    auto stmt = conn.prepare("SELECT tag FROM tag_tallies LIMIT 20");
    while (stmt.step()) sample.push_back(stmt.column_value(0));
  }
  stats["unique_tags_sample"] = std::move(sample);

  const auto total_kb =
      conn.query_value<double>("SELECT n FROM index_tallies WHERE kind = 'size_kb' AND value = ''");
  if (total_kb && *total_kb != 0) {
    // Rounds to two decimals: 1000 KB / 1024 = 0.9766, times 100 rounds to 98, giving 0.98.
    stats["total_size_mb"] = std::round(*total_kb / 1024.0 * 100.0) / 100.0;
  } else {
    stats["total_size_mb"] = 0;
  }
  stats["waiting_for_model"] = content_index::waiting_count(conn);
  return stats;
}

}  // namespace kavrel
