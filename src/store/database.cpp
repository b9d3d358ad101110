#include "store/database.h"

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

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

namespace kavrel {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS indexed_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT UNIQUE NOT NULL,
    file_name TEXT NOT NULL,
    extension TEXT,
    summary TEXT,
    document_type TEXT,
    tags TEXT,
    keywords TEXT,
    people_mentioned TEXT,
    date_hint TEXT,
    indexed_at TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    client_or_org TEXT,
    location_hint TEXT,
    status_hint TEXT,
    monetary_amounts TEXT,
    email_addresses TEXT,
    phone_numbers TEXT,
    language TEXT,
    parent_folder TEXT,
    file_size_kb INTEGER,
    word_count INTEGER,
    project_name TEXT,
    expiry_year INTEGER
);
CREATE INDEX IF NOT EXISTS idx_file_path ON indexed_files(file_path);
CREATE INDEX IF NOT EXISTS idx_document_type ON indexed_files(document_type);
CREATE INDEX IF NOT EXISTS idx_indexed_at ON indexed_files(indexed_at);
CREATE INDEX IF NOT EXISTS idx_extension ON indexed_files(extension);
CREATE INDEX IF NOT EXISTS idx_status_hint ON indexed_files(status_hint);
CREATE INDEX IF NOT EXISTS idx_date_hint ON indexed_files(date_hint);
CREATE INDEX IF NOT EXISTS idx_parent_folder ON indexed_files(parent_folder);
CREATE INDEX IF NOT EXISTS idx_file_hash ON indexed_files(file_hash);
CREATE INDEX IF NOT EXISTS idx_expiry ON indexed_files(document_type, expiry_year);

CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(
    file_name, summary, tags, keywords, document_type,
    client_or_org, location_hint, project_name, parent_folder,
    content='indexed_files', content_rowid='id'
);

-- With external content FTS5 cannot read the old values once the row has
-- changed, so the update and delete triggers hand them over for removal.
CREATE TRIGGER IF NOT EXISTS files_fts_insert AFTER INSERT ON indexed_files BEGIN
    INSERT INTO files_fts(rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES (new.id, new.file_name, new.summary, new.tags, new.keywords, new.document_type,
            new.client_or_org, new.location_hint, new.project_name, new.parent_folder);
END;
CREATE TRIGGER IF NOT EXISTS files_fts_update AFTER UPDATE ON indexed_files BEGIN
    INSERT INTO files_fts(files_fts, rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES ('delete', old.id, old.file_name, old.summary, old.tags, old.keywords, old.document_type,
            old.client_or_org, old.location_hint, old.project_name, old.parent_folder);
    INSERT INTO files_fts(rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES (new.id, new.file_name, new.summary, new.tags, new.keywords, new.document_type,
            new.client_or_org, new.location_hint, new.project_name, new.parent_folder);
END;
CREATE TRIGGER IF NOT EXISTS files_fts_delete AFTER DELETE ON indexed_files BEGIN
    INSERT INTO files_fts(files_fts, rowid, file_name, summary, tags, keywords, document_type,
                          client_or_org, location_hint, project_name, parent_folder)
    VALUES ('delete', old.id, old.file_name, old.summary, old.tags, old.keywords, old.document_type,
            old.client_or_org, old.location_hint, old.project_name, old.parent_folder);
END;
)sql";

constexpr std::string_view kListingColumns = LISTING_COLUMNS;

constexpr std::string_view kRankedColumns =
    "f.file_path, f.file_name, f.extension, f.summary, f.document_type, f.tags, f.keywords, "
    "f.people_mentioned, f.date_hint, f.indexed_at, f.client_or_org, f.location_hint, f.status_hint, "
    "f.monetary_amounts, f.email_addresses, f.phone_numbers, f.language, f.parent_folder, f.file_size_kb, "
    "f.word_count, f.project_name";

constexpr std::string_view kWildcardCondition =
    "(file_name LIKE ?1 OR summary LIKE ?1 OR document_type LIKE ?1 OR tags LIKE ?1 OR keywords LIKE ?1)";

sqlite::OpenOptions index_options() {
  return sqlite::OpenOptions{.busy_timeout = std::chrono::seconds(5),
                             .pragmas = {"foreign_keys = ON", "journal_mode = WAL"}};
}

// Stored text of a path: native bytes on POSIX (file names need not be UTF-8).
std::string path_text(const fs::path& path) {
#ifdef _WIN32
  const auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
  return path.native();
#endif
}

fs::path path_from_text(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return fs::path(text);
#endif
}

std::string folder_name(const fs::path& absolute) { return path_text(absolute.parent_path().filename()); }

// A clause fragment and its values; the fragment holds only constant SQL and
// placeholders.
struct Conditions {
  std::string sql;
  std::vector<std::string> values;
};

Conditions filter_conditions(const SearchFilters& filters) {
  Conditions c;
  auto add = [&](const std::string& value, std::string_view clause) {
    if (value.empty()) return;
    c.sql += " AND ";
    c.sql += clause;
    c.values.push_back(value);
  };
  add(filters.doc_type, "document_type = ?");
  add(filters.date_from, "date_hint IS NOT NULL AND date_hint >= ?");
  add(filters.date_to, "date_hint IS NOT NULL AND date_hint <= ?");
  add(filters.status, "status_hint = ?");
  add(filters.language, "language = ?");
  return c;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// ensure_ascii JSON with ", " and ": " separators, the one list format every
// writer of the table shares.
void append_json_text(std::string& out, const json& value) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_json_text(out, element);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += json(key).dump(-1, ' ', true, json::error_handler_t::replace);
      out += ": ";
      append_json_text(out, element);
    }
    out += '}';
  } else {
    out += value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// The value bound for one list column: lists and any other given value as
// JSON text; a null or missing value as an empty list.
std::string list_column_text(const json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "[]";
  return to_json_list_text(*it);
}

// client_or_org and location_hint keep a single text (or null) as given.
json mixed_column_value(const json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return nullptr;
  if (it->is_array()) return to_json_list_text(*it);
  return *it;
}

json value_or(const json& metadata, const char* key, json fallback) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? std::move(fallback) : *it;
}

std::vector<FileRecord> decoded(std::vector<sqlite::Row> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    records.push_back(std::move(row).json());
    decode_list_columns(records.back());
  }
  return records;
}

std::vector<FileRecord> undecoded(std::vector<sqlite::Row> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(std::move(row).json());
  return records;
}

std::string key_text(const json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A count mapping from rows of (value, count), in the rows' order.
json count_mapping(sqlite::Connection& conn, std::string_view sql) {
  json mapping = json::object();
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    auto key = key_text(stmt.column_value(0));
    if (!mapping.contains(key)) mapping[key] = stmt.column_int64(1);
  }
  return mapping;
}

double size_of(const FileRecord& record) {
  const auto it = record.find("file_size_kb");
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

// ---------------------------------------------------------------- encodings

std::string to_index_path(const fs::path& path) {
  fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  fs::path result = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
#ifdef _WIN32
  result.make_preferred();
#endif
  return path_text(result);
}

std::string file_suffix(const fs::path& path) {
  const std::string name = path_text(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return ascii_lower(name.substr(dot));
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch());
  auto fraction = micros.count() % 1'000'000;
  auto seconds_since_epoch = micros.count() / 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds_since_epoch;
  }
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buffer[48];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buffer, n);
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    text += buffer;
  }
  return text;
}

std::string current_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::string to_json_list_text(const json& list) {
  std::string out;
  append_json_text(out, list);
  return out;
}

void decode_list_columns(FileRecord& record) {
  if (!record.is_object()) return;
  for (const auto column : LIST_COLUMNS) {
    const auto it = record.find(std::string(column));
    if (it == record.end()) continue;
    json& value = *it;
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      value = json::array();
      continue;
    }
    if (!value.is_string()) continue;  // a number stored by some writer is already a value
    json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded()) {
      value = std::move(parsed);
    } else if (column != "client_or_org" && column != "location_hint") {
      value = json::array();
    }
  }
}

// ---------------------------------------------------------------- construction

FileDatabase::FileDatabase() : FileDatabase(load_config()) {}

FileDatabase::FileDatabase(const Config& config) {
  const auto it = config.find("database_path");
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw std::invalid_argument("Configuration has no database_path");
  db_path_ = path_from_text(it->get<std::string>());

  const fs::path dir = db_path_.parent_path();
  // Owner-only when we make it; a directory the user made (a shared one with
  // its setgid bit, say) keeps the bits the user gave it.
  if (!dir.empty() && fs::create_directories(dir)) secure_dir(dir);
  create_schema();
  restrict_file_modes();
}

void FileDatabase::create_schema() const {
  auto conn = _get_connection();
  conn.exec(kSchema);
}

void FileDatabase::restrict_file_modes() const {
#ifndef _WIN32
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db_path_;
    file += suffix;
    std::error_code ec;
    if (fs::exists(file, ec)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
#endif
}

sqlite::ScopedConnection FileDatabase::_get_connection(sqlite::TransactionMode mode) const {
  return sqlite::ScopedConnection(db_path_, index_options(), mode);
}

// ---------------------------------------------------------------- hashing

std::string FileDatabase::_compute_file_hash(const fs::path& file_path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    std::cout << "Error hashing file " << path_text(file_path) << ": MD5 is not available" << std::endl;
    return {};
  }
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(_wfopen(file_path.c_str(), L"rb"), &std::fclose);
#else
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(file_path.c_str(), "rb"), &std::fclose);
#endif
  if (!file) {
    std::cout << "Error hashing file " << path_text(file_path) << ": " << std::strerror(errno) << std::endl;
    return {};
  }
  unsigned char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), chunk, n);
    if (n < sizeof chunk) {
      if (std::ferror(file.get())) {
        std::cout << "Error hashing file " << path_text(file_path) << ": " << std::strerror(errno)
                  << std::endl;
        return {};
      }
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// ---------------------------------------------------------------- writes

void FileDatabase::upsert_file(const fs::path& file_path, const json& metadata_in,
                               std::optional<std::string> file_hash) const {
  const std::string path = to_index_path(file_path);
  const fs::path absolute = path_from_text(path);
  const std::string name = path_text(absolute.filename());
  const std::string extension = file_suffix(absolute);

  const std::string hash = file_hash ? *file_hash : _compute_file_hash(absolute);
  if (hash.empty()) throw std::invalid_argument("Could not compute hash for file: " + path);

  static const json kNoMetadata = json::object();
  const json& metadata = metadata_in.is_object() ? metadata_in : kNoMetadata;
  json parent = value_or(metadata, "parent_folder", nullptr);
  if (parent.is_null() || (parent.is_string() && parent.get_ref<const std::string&>().empty()))
    parent = folder_name(absolute);

  // Values in column order, from summary to expiry_year with file_name first.
  const json summary = value_or(metadata, "summary", "");
  const json document_type = value_or(metadata, "document_type", "other");
  const std::string tags = list_column_text(metadata, "tags");
  const std::string keywords = list_column_text(metadata, "keywords");
  const std::string people = list_column_text(metadata, "people_mentioned");
  const json date_hint = value_or(metadata, "date_hint", nullptr);
  const std::string indexed_at = current_timestamp();
  const json client = mixed_column_value(metadata, "client_or_org");
  const json location = mixed_column_value(metadata, "location_hint");
  const json status = value_or(metadata, "status_hint", "unknown");
  const std::string amounts = list_column_text(metadata, "monetary_amounts");
  const std::string emails = list_column_text(metadata, "email_addresses");
  const std::string phones = list_column_text(metadata, "phone_numbers");
  const json language = value_or(metadata, "language", "unknown");
  const json size_kb = value_or(metadata, "file_size_kb", 0);
  const json words = value_or(metadata, "word_count", 0);
  const json project = value_or(metadata, "project_name", nullptr);
  const json expiry = value_or(metadata, "expiry_year", nullptr);

  // Immediate: the lookup and the write happen under one write lock, so a
  // concurrent writer of the same path cannot slip in between.
  auto conn = _get_connection(sqlite::TransactionMode::immediate);
  const auto id = conn.query_value<std::int64_t>("SELECT id FROM indexed_files WHERE file_path = ?", path);
  if (id) {
    conn.execute(
        "UPDATE indexed_files SET file_name = ?, extension = ?, summary = ?, document_type = ?, tags = ?, "
        "keywords = ?, people_mentioned = ?, date_hint = ?, indexed_at = ?, file_hash = ?, client_or_org = "
        "?, "
        "location_hint = ?, status_hint = ?, monetary_amounts = ?, email_addresses = ?, phone_numbers = ?, "
        "language = ?, parent_folder = ?, file_size_kb = ?, word_count = ?, project_name = ?, expiry_year = "
        "? "
        "WHERE id = ?",
        name, extension, summary, document_type, tags, keywords, people, date_hint, indexed_at, hash, client,
        location, status, amounts, emails, phones, language, parent, size_kb, words, project, expiry, *id);
  } else {
    conn.execute(
        "INSERT INTO indexed_files (file_path, file_name, extension, summary, document_type, tags, keywords, "
        "people_mentioned, date_hint, indexed_at, file_hash, client_or_org, location_hint, status_hint, "
        "monetary_amounts, email_addresses, phone_numbers, language, parent_folder, file_size_kb, "
        "word_count, "
        "project_name, expiry_year) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)",
        path, name, extension, summary, document_type, tags, keywords, people, date_hint, indexed_at, hash,
        client, location, status, amounts, emails, phones, language, parent, size_kb, words, project, expiry);
  }
}

bool FileDatabase::is_indexed(const fs::path& file_path) const {
  auto conn = _get_connection();
  return conn.query_one("SELECT 1 FROM indexed_files WHERE file_path = ? LIMIT 1", to_index_path(file_path))
      .has_value();
}

bool FileDatabase::file_changed(const fs::path& file_path, std::optional<std::string> file_hash) const {
  const fs::path absolute = path_from_text(to_index_path(file_path));
  std::error_code ec;
  if (!fs::exists(absolute, ec)) return true;
  const std::string hash = file_hash ? *file_hash : _compute_file_hash(absolute);
  if (hash.empty()) return true;
  auto conn = _get_connection();
  const auto stored = conn.query_value<std::string>("SELECT file_hash FROM indexed_files WHERE file_path = ?",
                                                    path_text(absolute));
  if (!stored) return true;
  return *stored != hash;
}

bool FileDatabase::rename_file_path(const fs::path& old_path, const fs::path& new_path) const {
  const std::string from = to_index_path(old_path);
  const std::string to = to_index_path(new_path);
  if (is_indexed(to)) {
    spdlog::warn("Cannot rename: new path already exists in DB: {}", to);
    return false;
  }
  const fs::path target = path_from_text(to);
  auto conn = _get_connection();
  const auto changed = conn.execute(
      "UPDATE indexed_files SET file_path = ?, file_name = ?, parent_folder = ?, indexed_at = ? WHERE "
      "file_path = ?",
      to, path_text(target.filename()), folder_name(target), current_timestamp(), from);
  return changed > 0;
}

bool FileDatabase::delete_file(const fs::path& file_path) const {
  auto conn = _get_connection();
  return conn.execute("DELETE FROM indexed_files WHERE file_path = ?", to_index_path(file_path)) > 0;
}

std::int64_t FileDatabase::delete_missing_files() const {
  // The disk is checked before the write transaction begins so that other
  // writers are not held up for the length of the scan; ids are never
  // reused, so a row replaced meanwhile cannot be hit by mistake.
  sqlite::Connection conn(db_path_, index_options());
  std::vector<std::int64_t> missing;
  {
    auto stmt = conn.prepare("SELECT id, file_path FROM indexed_files");
    while (stmt.step()) {
      std::error_code ec;
      if (!fs::exists(path_from_text(stmt.column_text(1)), ec)) missing.push_back(stmt.column_int64(0));
    }
  }
  if (missing.empty()) return 0;
  sqlite::Transaction tx(conn, sqlite::TransactionMode::immediate);
  auto stmt = conn.prepare("DELETE FROM indexed_files WHERE id = ?");
  std::int64_t deleted = 0;
  for (const auto id : missing) {
    deleted += stmt.bind(1, id).run();
  }
  tx.commit();
  return deleted;
}

std::set<std::string> FileDatabase::get_all_file_paths() const {
  auto conn = _get_connection();
  std::set<std::string> paths;
  auto stmt = conn.prepare("SELECT file_path FROM indexed_files");
  while (stmt.step()) paths.insert(stmt.column_text(0));
  return paths;
}

std::optional<FileRecord> FileDatabase::get_file_by_path(const fs::path& file_path) const {
  auto conn = _get_connection();
  auto row = conn.query_one("SELECT * FROM indexed_files WHERE file_path = ?", to_index_path(file_path));
  if (!row) return std::nullopt;
  FileRecord record = std::move(*row).json();
  decode_list_columns(record);
  return record;
}

std::int64_t FileDatabase::clear_all() const {
  std::int64_t count = 0;
  {
    auto conn = _get_connection(sqlite::TransactionMode::immediate);
    count = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM indexed_files").value_or(0);
    conn.execute("DELETE FROM indexed_files");
    spdlog::info("Cleared {} records from database", count);
  }
  vacuum();
  return count;
}

void FileDatabase::vacuum() const {
  sqlite::Connection conn(db_path_);  // default options: the 5 s busy time-out, no pragmas
  conn.exec("VACUUM");
}

void FileDatabase::optimize_fts() const {
  auto conn = _get_connection();
  conn.execute("INSERT INTO files_fts(files_fts) VALUES ('optimize')");
}

// ---------------------------------------------------------------- queries

std::vector<FileRecord> FileDatabase::search(std::string_view query, std::int64_t limit) const {
  const std::string clean_query = trimmed(query);
  if (clean_query.empty()) return {};
  auto conn = _get_connection();
  std::vector<sqlite::Row> rows;
  try {
    rows = conn.query(std::string("SELECT ") + std::string(kRankedColumns) +
                          ", files_fts.rank AS search_rank FROM files_fts JOIN indexed_files f ON f.id = "
                          "files_fts.rowid WHERE files_fts MATCH ? ORDER BY files_fts.rank LIMIT ?",
                      clean_query, limit);
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    spdlog::warn("FTS5 query failed: {} - {}", clean_query, e.what());
    return {};
  }
  return decoded(std::move(rows));
}

std::vector<FileRecord> FileDatabase::search_filtered(std::string_view query, const SearchFilters& filters,
                                                      std::int64_t limit) const {
  const std::string clean_query = trimmed(query);
  const Conditions where = filter_conditions(filters);
  auto conn = _get_connection();

  if (clean_query.empty()) {
    auto stmt =
        conn.prepare("SELECT * FROM indexed_files WHERE 1" + where.sql + " ORDER BY indexed_at DESC LIMIT ?");
    int index = 0;
    for (const auto& value : where.values) stmt.bind(++index, value);
    stmt.bind(++index, limit);
    auto records = decoded(stmt.all());
    for (auto& record : records) record["search_rank"] = 0;
    return records;
  }

  // Twice the limit leaves room for the rows the filters will drop.
  std::unordered_map<std::int64_t, double> rank_of;
  json candidate_ids = json::array();
  try {
    auto stmt =
        conn.prepare("SELECT rowid, rank FROM files_fts WHERE files_fts MATCH ? ORDER BY rank LIMIT ?");
    stmt.bind_all(clean_query, limit < 0 ? limit : limit * 2);
    while (stmt.step()) {
      const auto id = stmt.column_int64(0);
      rank_of.emplace(id, stmt.column_double(1));
      candidate_ids.push_back(id);
    }
  } catch (const sqlite::Error& e) {
    if (!e.is_operational()) throw;
    return {};
  }
  if (candidate_ids.empty()) return {};

  // The candidate ids travel as one JSON parameter, so any limit fits.
  auto stmt = conn.prepare("SELECT * FROM indexed_files WHERE id IN (SELECT value FROM json_each(?))" +
                           where.sql + " ORDER BY indexed_at DESC LIMIT ?");
  int index = 0;
  stmt.bind(++index, candidate_ids.dump());
  for (const auto& value : where.values) stmt.bind(++index, value);
  stmt.bind(++index, limit);
  auto records = decoded(stmt.all());
  for (auto& record : records) record["search_rank"] = rank_of.at(record["id"].get<std::int64_t>());
  // Stable: equal ranks keep the newest-first order.
  std::stable_sort(records.begin(), records.end(), [](const FileRecord& a, const FileRecord& b) {
    return a["search_rank"].get<double>() < b["search_rank"].get<double>();
  });
  return records;
}

std::vector<FileRecord> FileDatabase::search_wildcard_like(std::string_view pattern,
                                                           std::int64_t limit) const {
  auto conn = _get_connection();
  return _parse_like_rows(conn.query("SELECT " + std::string(kListingColumns) + " FROM indexed_files WHERE " +
                                         std::string(kWildcardCondition) +
                                         " ORDER BY indexed_at DESC LIMIT ?2",
                                     pattern, limit));
}

std::vector<FileRecord> FileDatabase::search_wildcard_like_filtered(std::string_view pattern,
                                                                    const SearchFilters& filters,
                                                                    std::int64_t limit) const {
  const Conditions where = filter_conditions(filters);
  auto conn = _get_connection();
  // ?1 is the pattern; the filter values follow it, the limit comes last.
  auto stmt = conn.prepare("SELECT " + std::string(kListingColumns) + " FROM indexed_files WHERE " +
                           std::string(kWildcardCondition) + where.sql + " ORDER BY indexed_at DESC LIMIT ?");
  int index = 0;
  stmt.bind(++index, pattern);
  for (const auto& value : where.values) stmt.bind(++index, value);
  stmt.bind(++index, limit);
  return _parse_like_rows(stmt.all());
}

std::vector<FileRecord> FileDatabase::search_like_fallback(std::string_view text, std::int64_t limit) const {
  const std::string clean = trimmed(text);
  if (clean.empty()) return {};
  auto conn = _get_connection();
  return _parse_like_rows(conn.query("SELECT " + std::string(kListingColumns) +
                                         " FROM indexed_files WHERE file_name LIKE ?1 OR summary LIKE ?1 OR "
                                         "document_type LIKE ?1 ORDER BY indexed_at DESC LIMIT ?2",
                                     "%" + clean + "%", limit));
}

std::vector<FileRecord> FileDatabase::_parse_like_rows(std::vector<sqlite::Row> rows) {
  return decoded(std::move(rows));
}

std::vector<std::string> FileDatabase::get_languages() const {
  auto conn = _get_connection();
  std::vector<std::string> languages;
  auto stmt = conn.prepare(
      "SELECT DISTINCT language FROM indexed_files WHERE language IS NOT NULL AND language != '' "
      "ORDER BY language");
  while (stmt.step()) languages.push_back(stmt.column_text(0));
  return languages;
}

std::vector<FileRecord> FileDatabase::get_recent_files(int days, std::int64_t limit) const {
  // Calendar arithmetic on the local wall-clock time, so the cut-off keeps the
  // time of day across a daylight-saving change.
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::string now_text = format_timestamp(now);
  const year_month_day today{year{std::stoi(now_text.substr(0, 4))},
                             month{static_cast<unsigned>(std::stoi(now_text.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(now_text.substr(8, 2)))}};
  const year_month_day cut_day{sys_days(today) - std::chrono::days(days)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(cut_day.year()),
                static_cast<unsigned>(cut_day.month()), static_cast<unsigned>(cut_day.day()));
  const std::string cutoff = date + now_text.substr(10);

  auto conn = _get_connection();
  return undecoded(conn.query(
      "SELECT file_path, file_name, extension, summary, document_type, date_hint, indexed_at, parent_folder, "
      "status_hint, project_name FROM indexed_files WHERE indexed_at >= ? ORDER BY indexed_at DESC LIMIT ?",
      cutoff, limit));
}

std::vector<std::vector<FileRecord>> FileDatabase::find_duplicates(std::int64_t limit_groups) const {
  auto conn = _get_connection();
  // Which groups: the largest total size; the final order is decided below.
  json hashes = json::array();
  {
    auto stmt = conn.prepare(
        "SELECT file_hash FROM indexed_files WHERE file_hash IS NOT NULL AND file_hash != '' "
        "GROUP BY file_hash HAVING COUNT(*) >= 2 "
        "ORDER BY SUM(file_size_kb) DESC, COUNT(*) DESC, file_hash LIMIT ?");
    stmt.bind(1, limit_groups);
    while (stmt.step()) hashes.push_back(stmt.column_text(0));
  }
  if (hashes.empty()) return {};

  auto rows = conn.query(
      "SELECT * FROM indexed_files WHERE file_hash IN (SELECT value FROM json_each(?)) "
      "ORDER BY file_hash, file_path",
      hashes.dump(-1, ' ', false, json::error_handler_t::replace));
  std::vector<std::vector<FileRecord>> groups;
  std::string current;
  for (auto& row : rows) {
    FileRecord record = std::move(row).json();
    const std::string hash = record["file_hash"].get<std::string>();
    if (groups.empty() || hash != current) {
      groups.emplace_back();
      current = hash;
    }
    groups.back().push_back(std::move(record));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return size_of(a.front()) > size_of(b.front()); });
  return groups;
}

json FileDatabase::get_all_stats() const {
  auto conn = _get_connection();
  json stats = json::object();
  stats["total_files"] = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM indexed_files").value_or(0);
  stats["by_document_type"] = count_mapping(
      conn,
      "SELECT document_type, COUNT(*) AS n FROM indexed_files WHERE document_type IS NOT NULL AND "
      "document_type != '' GROUP BY document_type ORDER BY n DESC");
  stats["by_extension"] =
      count_mapping(conn,
                    "SELECT extension, COUNT(*) AS n FROM indexed_files WHERE extension IS NOT "
                    "NULL GROUP BY extension ORDER BY n DESC LIMIT 10");
  stats["by_status"] =
      count_mapping(conn,
                    "SELECT status_hint, COUNT(*) AS n FROM indexed_files WHERE status_hint IS "
                    "NOT NULL GROUP BY status_hint ORDER BY n DESC");
  const auto last = conn.query_one("SELECT MAX(indexed_at) AS last FROM indexed_files");
  stats["last_indexed"] = last ? (*last)["last"] : json(nullptr);

  // Rows whose tags text is not a JSON list are left out, not fatal.
  json sample = json::array();
  std::int64_t unique_tags = 0;
  {
    auto stmt = conn.prepare(
        "SELECT DISTINCT t.value FROM indexed_files AS f, json_each("
        "  CASE WHEN f.tags IS NOT NULL AND json_valid(f.tags) THEN"
        "    CASE WHEN json_type(f.tags) = 'array' THEN f.tags ELSE '[]' END"
        "  ELSE '[]' END) AS t");
    while (stmt.step()) {
      ++unique_tags;
      if (sample.size() < 20) sample.push_back(stmt.column_value(0));
    }
  }
  stats["unique_tags_count"] = unique_tags;
  stats["unique_tags_sample"] = std::move(sample);

  const auto total_kb = conn.query_value<double>("SELECT SUM(file_size_kb) FROM indexed_files");
  if (total_kb && *total_kb != 0) {
    stats["total_size_mb"] = std::round(*total_kb / 1024.0 * 100.0) / 100.0;
  } else {
    stats["total_size_mb"] = 0;
  }
  return stats;
}

std::vector<FileRecord> FileDatabase::search_by_type(std::string_view document_type,
                                                     std::int64_t limit) const {
  auto conn = _get_connection();
  return undecoded(
      conn.query("SELECT file_path, file_name, extension, summary, document_type, date_hint, indexed_at FROM "
                 "indexed_files "
                 "WHERE document_type = ? ORDER BY indexed_at DESC LIMIT ?",
                 document_type, limit));
}

}  // namespace kavrel
