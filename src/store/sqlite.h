#pragma once
// A thin RAII layer over the SQLite C API, the only way our code talks to SQLite.
//
// Contract:
// - Connection owns one sqlite3 handle; it is closed when the object goes away.
//   A connection belongs to one thread at a time (it may be handed over).
// - Statement owns one prepared statement. Values from outside are always bound
//   as parameters (positional "?" or named ":name"); never splice them into SQL.
// - Row is one materialised result row, readable by column name or position.
//   Values come as JSON: text -> string (bytes kept as stored, even when they
//   are not UTF-8), integer -> number_integer, real -> number_float,
//   null -> null, blob -> binary.
// - Transaction begins in its constructor. It commits when its scope ends
//   normally and rolls back when the scope is left by an exception, which then
//   continues to the caller. commit() may also be called early; a failed commit
//   rolls back and throws.
// - Every SQLite failure is thrown as sqlite::Error carrying the result code.
//
// Usage is:
//   sqlite::Connection db(path, {.pragmas = {"journal_mode = WAL"}});
//   sqlite::Transaction tx(db);
//   db.execute("UPDATE t SET a = ? WHERE id = ?", text, id);
//   for (const auto& row : db.query("SELECT id, a FROM t WHERE a LIKE ?", pattern))
//     use(row.get<std::int64_t>("id"), row["a"]);
//   // tx commits here
// or, with the transaction tied to the connection's life:
//   auto conn = sqlite::ScopedConnection(path, options);
// A connection kept open elsewhere can carry such a transaction too:
//   auto conn = sqlite::ScopedConnection(sqlite::Connection::borrow(kept));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace kavrel::sqlite {

// An SQLite failure. what() is SQLite's own message ("database is locked",
// "file is not a database", "fts5: syntax error near ...").
class Error : public std::runtime_error {
 public:
  Error(int extended_code, const std::string& message);

  // Primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const noexcept { return extended_code_ & 0xff; }
  int extended_code() const noexcept { return extended_code_; }

  // True for the run-time failures a caller may expect from a statement that is
  // itself well-formed or from a malformed user query: ERROR, PERM, ABORT, BUSY,
  // LOCKED, READONLY, INTERRUPT, IOERR, FULL, CANTOPEN, PROTOCOL, EMPTY, SCHEMA.
  // False for corruption, constraint violations, misuse and the like.
  bool is_operational() const noexcept;

 private:
  int extended_code_;
};

using Blob = std::vector<std::uint8_t>;

// Binds a JSON value: null -> NULL, boolean -> 0/1, integer, float, string ->
// TEXT, binary -> BLOB; an array or object is bound as its compact JSON text.
// The overloads below cover the plain C++ types.
struct Null {};
inline constexpr Null null{};

class Row {
 public:
  Row() = default;
  explicit Row(nlohmann::ordered_json values) : values_(std::move(values)) {}

  // Throws std::out_of_range naming the column when the row has no such column.
  // With duplicate column names in a result the first one wins.
  const nlohmann::ordered_json& operator[](std::string_view column) const;
  const nlohmann::ordered_json& operator[](std::size_t index) const;

  bool has(std::string_view column) const;
  bool is_null(std::string_view column) const { return (*this)[column].is_null(); }
  std::size_t size() const { return values_.size(); }

  // The column's value converted to T (nlohmann conversion rules; a null
  // converts only to std::optional or nlohmann types).
  template <class T>
  T get(std::string_view column) const {
    return (*this)[column].template get<T>();
  }
  // The column's value, or `fallback` when it is null.
  template <class T>
  T get_or(std::string_view column, T fallback) const {
    const auto& v = (*this)[column];
    return v.is_null() ? fallback : v.template get<T>();
  }

  // The whole row as an object keyed by column name, in result order.
  const nlohmann::ordered_json& json() const& { return values_; }
  nlohmann::ordered_json json() && { return std::move(values_); }

 private:
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

class Connection;

class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter binding; indexes start at 1 as in SQLite, names include their
  // prefix (":path"). Each returns *this so calls can be chained.
  Statement& bind(int index, Null);
  Statement& bind(int index, std::nullptr_t) { return bind(index, null); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::filesystem::path& path);
  Statement& bind(int index, const Blob& blob);
  Statement& bind(int index, const nlohmann::ordered_json& value);
  Statement& bind(int index, const nlohmann::json& value);
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, std::int64_t>) Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, null);
  }
  template <class T>
  Statement& bind(std::string_view name, T&& value) {
    return bind(parameter_index(name), std::forward<T>(value));
  }
  // Binds every argument in order to parameters 1, 2, ...
  template <class... Args>
  Statement& bind_all(Args&&... args) {
    int index = 0;
    (bind(++index, std::forward<Args>(args)), ...);
    return *this;
  }
  int parameter_index(std::string_view name) const;  // throws std::out_of_range
  int parameter_count() const;

  // Advances to the next row: true when a row is available, false when done.
  bool step();
  // Makes the statement runnable again; bindings are kept unless cleared.
  void reset();
  void clear_bindings();

  // Columns of the current row (valid between a true step() and the next call).
  int column_count() const;
  std::string column_name(int index) const;
  int column_index(std::string_view name) const;  // throws std::out_of_range
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // empty for NULL
  nlohmann::ordered_json column_value(int index) const;
  Row row() const;

  // Runs to completion and returns the number of rows changed.
  std::int64_t run();
  std::vector<Row> all();
  std::optional<Row> first();

  sqlite3_stmt* native_handle() const noexcept { return stmt_; }

 private:
  void check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
  // How long a statement meeting another connection's lock waits before
  // failing with the busy error.
  std::chrono::milliseconds busy_timeout{5000};
  // Create the file when missing; false fails with CANTOPEN instead.
  bool create = true;
  bool read_only = false;
  // Each entry is run as "PRAGMA <entry>" right after opening, in order, e.g.
  // "journal_mode = WAL". Constant text only: pragmas take no parameters.
  std::vector<std::string> pragmas{};
  // Run after the pragmas, for the functions a database's queries need.
  std::function<void(Connection&)> on_open{};
};

class CachedStatement;

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path, const OpenOptions& options = {});
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A second handle to `owner`'s open connection that never closes it; the
  // owner must stay open for as long as the borrowed handle is used.
  static Connection borrow(Connection& owner);
  bool owns_handle() const noexcept { return owns_; }

  // Runs SQL text that may hold several statements and takes no parameters
  // (schema scripts, VACUUM, BEGIN ...).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // The same statement, prepared on first use and then kept with the
  // connection (and shared by the handles borrowed from it), for SQL that
  // runs again and again. It comes reset with no bindings. While one holder
  // has it, another asking for the same SQL gets a statement of its own.
  CachedStatement prepare_cached(std::string_view sql);

  // One statement with positional parameters, run to completion; returns the
  // number of rows changed.
  template <class... Args>
  std::int64_t execute(std::string_view sql, Args&&... args) {
    return prepare(sql).bind_all(std::forward<Args>(args)...).run();
  }
  template <class... Args>
  std::vector<Row> query(std::string_view sql, Args&&... args) {
    return prepare(sql).bind_all(std::forward<Args>(args)...).all();
  }
  template <class... Args>
  std::optional<Row> query_one(std::string_view sql, Args&&... args) {
    return prepare(sql).bind_all(std::forward<Args>(args)...).first();
  }
  // First column of the first row converted to T; nullopt when there is no
  // row or the value is null.
  template <class T, class... Args>
  std::optional<T> query_value(std::string_view sql, Args&&... args) {
    auto row = query_one(sql, std::forward<Args>(args)...);
    if (!row || row->size() == 0 || (*row)[std::size_t{0}].is_null()) return std::nullopt;
    return (*row)[std::size_t{0}].template get<T>();
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;  // rows changed by the last statement
  bool in_transaction() const;   // false in autocommit mode
  const std::filesystem::path& path() const noexcept { return path_; }
  sqlite3* native_handle() const noexcept { return db_; }

 private:
  Connection() = default;
  void close() noexcept;

  struct StatementCache;

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  bool owns_ = true;
  std::shared_ptr<StatementCache> cache_;  // created on first use; shared with borrowed handles
};

// A statement from Connection::prepare_cached: handed back to the cache
// (reset, bindings cleared) when the holder lets go of it.
class CachedStatement {
 public:
  CachedStatement(Statement* kept, bool* in_use) noexcept : kept_(kept), in_use_(in_use) {}
  explicit CachedStatement(Statement own) : own_(std::move(own)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  Statement& operator*() noexcept { return kept_ ? *kept_ : *own_; }
  Statement* operator->() noexcept { return &**this; }

 private:
  Statement* kept_ = nullptr;
  bool* in_use_ = nullptr;
  std::optional<Statement> own_;
};

enum class TransactionMode {
  // Locks are taken by the first statement that needs them: the right mode
  // for readers, and for writers whose first statement writes.
  deferred,
  // Takes the write lock at once, waiting up to the busy time-out: the right
  // mode for a read-then-write sequence, which a deferred transaction would
  // have to upgrade and may then fail at once with the busy error.
  immediate,
};

class Transaction {
 public:
  explicit Transaction(Connection& connection, TransactionMode mode = TransactionMode::deferred);
  // Commits when the scope ends normally (and throws if that commit fails),
  // rolls back when it ends by an exception.
  ~Transaction() noexcept(false);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback() noexcept;
  bool active() const noexcept { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  int uncaught_at_start_ = 0;
};

// A connection with one transaction spanning its whole life: commits when the
// owner's scope ends normally, rolls back when it ends by an exception, and is
// closed in both cases (a borrowed one stays open for its owner).
class ScopedConnection : public Connection {
 public:
  ScopedConnection(const std::filesystem::path& path, const OpenOptions& options = {},
                   TransactionMode mode = TransactionMode::deferred);
  // The same over a connection opened (or borrowed) by the caller.
  explicit ScopedConnection(Connection&& connection, TransactionMode mode = TransactionMode::deferred);
  ScopedConnection(ScopedConnection&&) = default;

  // Ends the transaction now; later statements run in autocommit mode.
  void commit() { transaction_.commit(); }
  void rollback() noexcept { transaction_.rollback(); }

 private:
  Transaction transaction_;  // destroyed (committed or rolled back) before the handle closes
};

}  // namespace kavrel::sqlite
