#include "store/model_waits.h"

namespace kavrel::model_waits {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS waiting_model (
    file_id INTEGER PRIMARY KEY,
    model TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS waiting_model_file_delete AFTER DELETE ON indexed_files BEGIN
    DELETE FROM waiting_model WHERE file_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS waiting_model_wait_end AFTER DELETE ON pending_tagging BEGIN
    DELETE FROM waiting_model WHERE file_id = old.file_id;
END;
)sql";

// The placeholder records of earlier versions wait again. Their model text is
// the stored text (the model cuts it to its own budget); a file without a
// stored text loses its hash, so that the next scan reads it again in full.
constexpr std::string_view kFill = R"sql(
INSERT OR IGNORE INTO pending_tagging(file_id, model_text, queued_at)
    SELECT f.id, COALESCE((SELECT substr(c.body, 1, 100000) FROM content_fts c WHERE c.rowid = f.id), ''),
           COALESCE(f.indexed_at, '')
    FROM indexed_files f
    WHERE f.summary IN ('Model not available', 'Image file - vision model not configured');
INSERT OR IGNORE INTO waiting_model(file_id, model)
    SELECT id, 'vision' FROM indexed_files WHERE summary = 'Image file - vision model not configured';
UPDATE indexed_files SET file_hash = ''
    WHERE summary IN ('Model not available', 'Image file - vision model not configured')
      AND id NOT IN (SELECT rowid FROM content_fts);
UPDATE indexed_files SET summary = ''
    WHERE summary IN ('Model not available', 'Image file - vision model not configured');
)sql";

}  // namespace

std::string_view schema() { return kSchema; }
std::string_view fill() { return kFill; }

void set(sqlite::Connection& conn, std::int64_t file_id, std::string_view model) {
  conn.execute(
      "INSERT OR REPLACE INTO waiting_model(file_id, model) "
      "SELECT file_id, ? FROM pending_tagging WHERE file_id = ?",
      std::string(model), file_id);
}

Counts counts(sqlite::Connection& conn) {
  Counts result;
  const auto total = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM pending_tagging").value_or(0);
  result.vision = conn.query_value<std::int64_t>(
                          "SELECT COUNT(*) FROM waiting_model w JOIN pending_tagging p ON p.file_id = w.file_id "
                          "WHERE w.model = 'vision'")
                      .value_or(0);
  result.text = total - result.vision;
  return result;
}

}  // namespace kavrel::model_waits
