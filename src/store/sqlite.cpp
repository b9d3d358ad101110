#include "store/sqlite.h"

#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "platform/text_paths.h"

namespace kavrel::sqlite {

namespace {

[[noreturn]] void throw_error(sqlite3* db, int rc) {
  if (db != nullptr) {
    // An extended code keeps its primary code in the low byte: 2067 (SQLITE_CONSTRAINT_UNIQUE) &
    // 0xff is 19 (SQLITE_CONSTRAINT). Without a match, the generic text for rc is used.
    const int extended = sqlite3_extended_errcode(db);
    // The handle's code is only trustworthy when it belongs to this failure.
    if ((extended & 0xff) == (rc & 0xff)) throw Error(extended, sqlite3_errmsg(db));
  }
  throw Error(rc, sqlite3_errstr(rc));
}

// Pre-UTF-8 interfaces take int lengths; texts beyond that are refused by
// SQLite anyway, so fail cleanly instead of truncating.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error(SQLITE_TOOBIG, "string or blob too big");
  return static_cast<int>(size);
}

}  // namespace

// ---------------------------------------------------------------- Error

Error::Error(int extended_code, const std::string& message)
    : std::runtime_error(message), extended_code_(extended_code) {}

// Separates failures of the environment or of running the statement from the rest: constraint
// violations, corrupt files and misuse all answer false.
bool Error::is_operational() const noexcept {
  switch (code()) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- Row

const nlohmann::ordered_json& Row::operator[](std::string_view column) const {
  // A linear search by exact, case-sensitive name; a missing column throws, so callers with
  // optional columns ask has() first.
  for (const auto& [name, value] : values_.items()) {
    if (name == column) return value;
  }
  throw std::out_of_range("no column named '" + std::string(column) + "' in result row");
}

const nlohmann::ordered_json& Row::operator[](std::size_t index) const {
  const auto& members = values_.get_ref<const nlohmann::ordered_json::object_t&>();
  if (index >= members.size())
    throw std::out_of_range("result column index out of range: " + std::to_string(index));
  // ordered_json keeps its members in a vector in insertion order, which is what makes access by
  // position possible.
  return (members.begin() + static_cast<std::ptrdiff_t>(index))->second;
}

bool Row::has(std::string_view column) const {
  for (const auto& [name, value] : values_.items()) {
    if (name == column) return true;
  }
  return false;
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection& connection, std::string_view sql) : db_(connection.native_handle()) {
  if (db_ == nullptr) throw Error(SQLITE_MISUSE, "statement prepared on a closed connection");
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), checked_length(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) throw_error(db_, rc);
  // Blank or comment-only text prepares successfully but yields no statement, so it is refused
  // here rather than at the first step.
  if (stmt_ == nullptr) throw Error(SQLITE_MISUSE, "empty SQL statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized before its pointer is overwritten, or it would leak and keep
    // its connection from closing fully.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

Statement& Statement::bind(int index, Null) {
  // Parameter indexes start at 1 in every bind overload; an index out of range comes back as an
  // error code and is thrown by check.
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay text.
  check(sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", checked_length(text.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, const std::filesystem::path& path) {
  // The UTF-8 string is a temporary that dies with this expression. That is enough, because the
  // text overload binds with SQLITE_TRANSIENT and SQLite takes its own copy.
  return bind(index, std::string_view(platform::path_to_utf8(path)));
}

Statement& Statement::bind(int index, const Blob& blob) {
  check(sqlite3_bind_blob(stmt_, index, blob.data(), checked_length(blob.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return bind(index, null);
    case T::boolean:
      return bind(index, std::int64_t{value.get<bool>() ? 1 : 0});
    case T::number_integer:
      return bind(index, value.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. Up to 9223372036854775807 the value is kept exactly;
      // above that it becomes a double, so 18446744073709551615 is stored as about
      // 1.8446744073709552e19 instead of turning negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return bind(index, static_cast<double>(u));
      return bind(index, static_cast<std::int64_t>(u));
    }
    case T::number_float:
      return bind(index, value.get<double>());
    case T::string:
      return bind(index, std::string_view(value.get_ref<const std::string&>()));
    case T::binary:
      return bind(index, Blob(value.get_binary().begin(), value.get_binary().end()));
    case T::array:
    case T::object:
      // Containers are stored as compact JSON text. The replace handler substitutes invalid UTF-8,
      // where the default handler would throw.
      return bind(index, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return bind(index, null);
}

Statement& Statement::bind(int index, const nlohmann::json& value) {
  return bind(index, nlohmann::ordered_json(value));
}

int Statement::parameter_index(std::string_view name) const {
  // The name includes its prefix, as in ":id". The copy into a std::string supplies the
  // terminating null that a string_view does not guarantee.
  const int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) throw std::out_of_range("no SQL parameter named '" + std::string(name) + "'");
  return index;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; the error code stays
  // on the handle for the message.
  const int extended = sqlite3_extended_errcode(db_);
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw Error((extended & 0xff) == (rc & 0xff) ? extended : rc, message);
}

// Bindings survive a reset, so a statement can run again with the same values; clear_bindings sets
// them back to NULL.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

int Statement::column_index(std::string_view name) const {
  const int count = column_count();
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && name == column) return i;
  }
  throw std::out_of_range("no column named '" + std::string(name) + "' in result");
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its size because the call may convert the value and so change its
  // byte count. Using the size also preserves embedded null characters.
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

nlohmann::ordered_json Statement::column_value(int index) const {
  // The type is read before any accessor runs, since a conversion would make the reported type
  // unreliable.
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, index);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT:
      return column_text(index);
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      const int size = sqlite3_column_bytes(stmt_, index);
      // SQLite returns a null pointer for a zero-length blob; it becomes an empty binary value
      // here, distinct from SQL NULL.
      return nlohmann::ordered_json::binary(data ? Blob(data, data + size) : Blob{});
    }
    default:
      return nullptr;
  }
}

Row Statement::row() const {
  auto values = nlohmann::ordered_json::object();
  auto& members = values.get_ref<nlohmann::ordered_json::object_t&>();
  const int count = column_count();
  members.reserve(static_cast<std::size_t>(count));
  // A repeated column name is kept once, with its first value: SELECT 1 AS a, 2 AS a, 3 AS b gives
  // a = 1 and b = 3, and index 1 then refers to b.
  for (int i = 0; i < count; ++i) members.emplace(column_name(i), column_value(i));  // first name wins
  return Row(std::move(values));
}

std::int64_t Statement::run() {
  while (step()) {
  }
  reset();
  // The count belongs to the latest INSERT, UPDATE or DELETE on the connection. Other statements
  // do not reset it, so after a SELECT or CREATE it still shows the earlier number.
  return sqlite3_changes64(db_);
}

std::vector<Row> Statement::all() {
  std::vector<Row> rows;
  while (step()) rows.push_back(row());
  reset();
  return rows;
}

std::optional<Row> Statement::first() {
  std::optional<Row> result;
  // The row is copied out before the reset, which ends the read and invalidates the column data.
  // At most one step is made, however many rows match.
  if (step()) result = row();
  reset();
  return result;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::filesystem::path& path, const OpenOptions& options) : path_(path) {
  // NOMUTEX means SQLite does not serialize calls on this handle, so two threads must not run
  // statements on it at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  // SQLite takes UTF-8 names (raw bytes on POSIX) and calls the wide functions on Windows itself.
  const std::string filename = platform::path_to_utf8(path);
  const int rc = sqlite3_open_v2(filename.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that must be closed, and the message lives in
    // it, so the text is copied first.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(extended, message + ": " + platform::path_to_utf8(path));
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
  try {
    for (const auto& pragma : options.pragmas) exec("PRAGMA " + pragma);
    if (options.on_open) options.on_open(*this);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handle must be closed here
    // before the exception goes on.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

struct Connection::StatementCache {
  struct Entry {
    Statement statement;
    bool in_use = false;
  };
  // The transparent comparator lets prepare_cached look up a string_view without building a string
  // for each call.
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
};

void Connection::close() noexcept {
  // A borrowed handle never closes the database. For an owner a second call is harmless: db_ is
  // null by then, and sqlite3_close_v2 accepts null.
  if (!owns_) return;
  // Kept statements go first; a borrowed handle still holding the cache
  // only delays the close until it lets go (sqlite3_close_v2).
  if (cache_ && cache_.use_count() == 1) cache_->entries.clear();
  cache_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : path_(std::move(other.path_)),
      db_(std::exchange(other.db_, nullptr)),
      owns_(other.owns_),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    db_ = std::exchange(other.db_, nullptr);
    owns_ = other.owns_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

CachedStatement Connection::prepare_cached(std::string_view sql) {
  if (!cache_) {
    if (!owns_) return CachedStatement(prepare(sql));  // borrowed from an owner that never cached
    cache_ = std::make_shared<StatementCache>();
  }
  // The key is the exact SQL text, so two spellings of one query are two entries. Entries stay
  // until the cache goes, which suits fixed texts with parameters better than texts with values
  // pasted in.
  auto it = cache_->entries.find(sql);
  if (it == cache_->entries.end()) {
    auto entry = std::make_unique<StatementCache::Entry>(StatementCache::Entry{prepare(sql)});
    it = cache_->entries.emplace(std::string(sql), std::move(entry)).first;
  }
  auto& entry = *it->second;
  // The kept statement is busy, for instance when a loop over its rows runs the same SQL again.
  // Sharing it would reset the outer loop, so this caller gets a statement of its own that is
  // finalized after use.
  if (entry.in_use) return CachedStatement(prepare(sql));
  entry.in_use = true;
  return CachedStatement(&entry.statement, &entry.in_use);
}

CachedStatement::~CachedStatement() {
  if (!kept_) return;
  // Reset ends any unfinished read, and clearing the bindings keeps old values from reaching the
  // next user. The entry is marked free only after both.
  kept_->reset();
  kept_->clear_bindings();
  *in_use_ = false;
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : kept_(std::exchange(other.kept_, nullptr)), in_use_(other.in_use_), own_(std::move(other.own_)) {}

// The view copies the raw handle without owning it, so the owner must stay open while the view is
// in use. Creating the cache here gives both the same one; otherwise the view would prepare anew
// on each call.
Connection Connection::borrow(Connection& owner) {
  if (owner.db_ == nullptr) throw Error(SQLITE_MISUSE, "borrowing a closed connection");
  if (!owner.cache_) owner.cache_ = std::make_shared<StatementCache>();
  Connection view;
  view.path_ = owner.path_;
  view.db_ = owner.db_;
  view.owns_ = false;
  view.cache_ = owner.cache_;
  return view;
}

void Connection::exec(std::string_view sql) {
  if (db_ == nullptr) throw Error(SQLITE_MISUSE, "statement run on a closed connection");
  // Statements one at a time so that no statement text is copied, and each
  // one's rows are drained (PRAGMA journal_mode answers with a row).
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  // Each pass compiles one statement, and tail points just past it, where the next pass starts. An
  // error ends the script, but statements already run keep their effect unless a surrounding
  // transaction undoes them.
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v2(db_, next, checked_length(static_cast<std::size_t>(end - next)), &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(db_, rc);
    if (stmt == nullptr) break;  // only blanks or comments left
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      const int extended = sqlite3_extended_errcode(db_);
      std::string message = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      throw Error((extended & 0xff) == (rc & 0xff) ? extended : rc, message);
    }
    sqlite3_finalize(stmt);
    next = tail;
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off exactly while a transaction is open, whether it was begun by Transaction or by
// plain SQL.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& connection, TransactionMode mode)
    : db_(connection.native_handle()), uncaught_at_start_(std::uncaught_exceptions()) {
  // IMMEDIATE takes the write lock now, so a conflict shows up here and not at the first write. If
  // BEGIN throws, the object was never constructed and no rollback is attempted.
  connection.exec(mode == TransactionMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), uncaught_at_start_(other.uncaught_at_start_) {}

Transaction::~Transaction() noexcept(false) {
  if (db_ == nullptr) return;
  // Comparing counts, not testing for any exception, keeps this right inside a destructor that
  // runs during unwinding: started at 1 and still 1 means this scope succeeded and commits; 2
  // means it failed and rolls back.
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    rollback();
    return;
  }
  commit();
}

void Transaction::commit() {
  if (db_ == nullptr) return;
  // The handle is given up first, so that a commit that throws is not tried again by the
  // destructor.
  sqlite3* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own (some errors end the
  // transaction); there is nothing left to commit then.
  if (sqlite3_get_autocommit(db) != 0) return;
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const int extended = sqlite3_extended_errcode(db);
    std::string message = sqlite3_errmsg(db);
    // A failed COMMIT, such as one that is busy, can leave the transaction open, so it is ended
    // here. The error is read beforehand because ROLLBACK overwrites it on the handle.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw Error((extended & 0xff) == (rc & 0xff) ? extended : rc, message);
  }
}

void Transaction::rollback() noexcept {
  if (db_ == nullptr) return;
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- ScopedConnection

ScopedConnection::ScopedConnection(const std::filesystem::path& path, const OpenOptions& options,
                                   TransactionMode mode)
    : Connection(path, options), transaction_(*this, mode) {}

// The base connection is ready before BEGIN runs on it. Destruction goes the other way:
// transaction_ is a member, so it commits or rolls back before the base closes the handle.
ScopedConnection::ScopedConnection(Connection&& connection, TransactionMode mode)
    : Connection(std::move(connection)), transaction_(*this, mode) {}

}  // namespace kavrel::sqlite
