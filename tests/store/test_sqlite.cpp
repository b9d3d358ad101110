// The SQLite layer: binding keeps values intact, rows read by name, and
// transactions commit or roll back with their scope.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/text_paths.h"
#include "store/sqlite.h"
#include "support/temp_home.h"

namespace kavrel::sqlite {
namespace {

// These tests drive Connection, Statement, Row access and the two transaction scopes against a
// real database file in a temporary home. GoogleTest builds a fresh fixture for each test, so no
// rows or locks carry over from one to the next. Tests that need tables call create_table() first,
// which closes its connection before the test opens another. The transaction tests write inside an
// inner scope and then check the result with count_rows(), whose separate connection can see only
// what was committed.
class SqliteLayer : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return home_.root() / "layer.db"; }

  void create_table() {
    Connection conn(db_path());
    // The columns have no declared type, so SQLite applies no conversion and a value keeps the
    // storage class it was bound with. The round-trip test depends on this: a TEXT column would
    // turn 42 into "42".
    conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b); CREATE TABLE u (x);");
  }

  std::int64_t count_rows() {
    Connection conn(db_path());
    // The -1 stands for a query that gave no value, so it cannot be mistaken for an empty table,
    // which counts 0.
    return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1);
  }

  test::TempHome home_;
};

// Each bound value comes back with its type and bytes unchanged, including
// text that is not UTF-8 or holds a NUL byte.
TEST_F(SqliteLayer, BoundValuesRoundTrip) {
  create_table();
  Connection conn(db_path());
  const std::string odd_text("caf\xe9 \"quoted\" 'single'\nline\0end", 33);
  const Blob blob{0x00, 0xff, 0x10};
  const std::filesystem::path raw_name = platform::path_from_utf8("/a/b\xff.txt");
  // One case binds parameter 1 in its own way and names the JSON value that must be read back. The
  // label is printed with a failure, since the cases share the same assertions.
  struct Case {
    const char* label;
    std::function<void(Statement&)> bind;
    nlohmann::ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"null", [](Statement& s) { s.bind(1, null); }, nullptr},
      {"nullptr", [](Statement& s) { s.bind(1, nullptr); }, nullptr},
      {"int", [](Statement& s) { s.bind(1, 42); }, 42},
      {"int64", [](Statement& s) { s.bind(1, std::int64_t{1} << 40); }, std::int64_t{1} << 40},
      {"bool", [](Statement& s) { s.bind(1, true); }, 1},
      {"double", [](Statement& s) { s.bind(1, 2.5); }, 2.5},
      {"text", [&](Statement& s) { s.bind(1, odd_text); }, odd_text},
      {"empty text", [](Statement& s) { s.bind(1, std::string_view()); }, ""},
      {"path", [](Statement& s) { s.bind(1, platform::path_from_utf8("/a/caf\xc3\xa9 \xe6\x97\xa5.txt")); },
       "/a/caf\xc3\xa9 \xe6\x97\xa5.txt"},
      // A name that is not UTF-8 (Linux keeps its bytes, Windows never has one): the platform's text of it.
      {"path not UTF-8", [&](Statement& s) { s.bind(1, raw_name); }, platform::path_to_utf8(raw_name)},
      {"optional empty", [](Statement& s) { s.bind(1, std::optional<int>()); }, nullptr},
      {"optional set", [](Statement& s) { s.bind(1, std::optional<int>(7)); }, 7},
      {"json string", [](Statement& s) { s.bind(1, nlohmann::ordered_json("x")); }, "x"},
      {"json array",
       [](Statement& s) {
         // An array has no SQLite type of its own, so it is stored as compact JSON text and comes
         // back as a string, not as an array.
         s.bind(1, nlohmann::ordered_json::array({1, "a"}));
       },
       "[1,\"a\"]"},
      {"blob", [&](Statement& s) { s.bind(1, blob); }, nlohmann::ordered_json::binary(blob)},
  };
  for (const auto& c : cases) {
    // The table is emptied before each insert, so the SELECT below can only find the row of the
    // current case.
    conn.exec("DELETE FROM t");
    auto insert = conn.prepare("INSERT INTO t (a) VALUES (?)");
    c.bind(insert);
    EXPECT_EQ(insert.run(), 1) << c.label;
    const auto row = conn.query_one("SELECT a FROM t");
    ASSERT_TRUE(row) << c.label;
    EXPECT_EQ((*row)["a"], c.expected) << c.label;
  }
}

// A value that looks like SQL stays a value.
TEST_F(SqliteLayer, ParametersAreNeverSql) {
  create_table();
  Connection conn(db_path());
  // Pasted into the statement, this text would close the literal after x, end the INSERT and drop
  // table u. Bound as a parameter it must come back whole, and u must still be listed in
  // sqlite_master.
  const std::string hostile = "x'); DROP TABLE u; --";
  conn.execute("INSERT INTO t (a) VALUES (?)", hostile);
  EXPECT_EQ(conn.query_value<std::string>("SELECT a FROM t"), hostile);
  EXPECT_TRUE(conn.query_one("SELECT name FROM sqlite_master WHERE name = ?", "u"));
}

TEST_F(SqliteLayer, NamedParametersAndRowAccess) {
  create_table();
  Connection conn(db_path());
  auto insert = conn.prepare("INSERT INTO t (a, b) VALUES (:a, :b)");
  // Named parameters are found by name, so binding :b before :a still puts "bee" in b and 5 in a.
  insert.bind(":b", "bee").bind(":a", 5).run();
  EXPECT_THROW(insert.bind(":missing", 1), std::out_of_range);

  const auto row = conn.query_one("SELECT id, a, b, NULL AS n FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 4u);
  EXPECT_EQ(row->get<int>("a"), 5);
  EXPECT_EQ(row->get<std::string>("b"), "bee");
  // Column positions count from 0: id is 0, a is 1, b is 2 and n is 3, so 9 below is out of range.
  // Parameter positions, by contrast, start at 1.
  EXPECT_EQ((*row)[std::size_t{2}], "bee");
  EXPECT_TRUE(row->is_null("n"));
  EXPECT_EQ(row->get_or<int>("n", -1), -1);
  EXPECT_TRUE(row->has("id"));
  EXPECT_FALSE(row->has("zzz"));
  EXPECT_THROW((*row)["zzz"], std::out_of_range);
  EXPECT_THROW((*row)[std::size_t{9}], std::out_of_range);
  EXPECT_EQ(row->json().begin().key(), "id");  // result order kept
}

TEST_F(SqliteLayer, StatementIsReusableAfterReset) {
  create_table();
  Connection conn(db_path());
  auto insert = conn.prepare("INSERT INTO t (a) VALUES (?)");
  // The loop binds again straight after run(), with no reset call in between, and stores 0, 1 and
  // 2. The SELECT is reused the same way after all(): a bound of 1 finds two rows, a bound of 0
  // finds three.
  for (int i = 0; i < 3; ++i) insert.bind(1, i).run();
  auto select = conn.prepare("SELECT a FROM t WHERE a >= ? ORDER BY a");
  EXPECT_EQ(select.bind(1, 1).all().size(), 2u);
  EXPECT_EQ(select.bind(1, 0).all().size(), 3u);
  EXPECT_FALSE(conn.query_one("SELECT a FROM t WHERE a > 100"));
}

TEST_F(SqliteLayer, ErrorsCarryTheirCodeAndClass) {
  create_table();
  Connection conn(db_path());
  try {
    // The syntax error must surface while the statement is being prepared, before anything is run.
    conn.prepare("SELEC nonsense");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_TRUE(e.is_operational());
  }
  conn.exec("CREATE TABLE uniq (v UNIQUE)");
  conn.execute("INSERT INTO uniq VALUES (1)");
  try {
    conn.execute("INSERT INTO uniq VALUES (1)");
    FAIL() << "no error";
  } catch (const Error& e) {
    // SQLite keeps the primary code in the low byte of the extended one: SQLITE_CONSTRAINT_UNIQUE
    // is 2067, which is 19 + 8 * 256, and 19 is SQLITE_CONSTRAINT. A broken constraint does not
    // count as operational, unlike the syntax error above and the busy error in BusyAfterTimeout.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_FALSE(e.is_operational());
  }
  // The failed statement left the connection usable.
  EXPECT_EQ(conn.query_value<int>("SELECT COUNT(*) FROM uniq"), 1);
}

TEST_F(SqliteLayer, TransactionCommitsAtNormalScopeEnd) {
  create_table();
  {
    Connection conn(db_path());
    // Declared after the connection, the transaction is destroyed before it, so the commit still
    // has an open connection to run on.
    Transaction tx(conn);
    conn.execute("INSERT INTO t (a) VALUES (1)");
    EXPECT_TRUE(conn.in_transaction());
  }
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SqliteLayer, TransactionRollsBackAndRethrowsOnException) {
  create_table();
  // Both inserts succeed; it is the exception leaving the scope that must undo them. The original
  // std::runtime_error has to reach the caller, not an error from the rollback.
  EXPECT_THROW(
      {
        ScopedConnection conn(db_path());
        conn.execute("INSERT INTO t (a) VALUES (1)");
        conn.execute("INSERT INTO t (a) VALUES (2)");
        throw std::runtime_error("caller failed");
      },
      std::runtime_error);
  EXPECT_EQ(count_rows(), 0);

  // A failing statement rolls back the earlier statements of the same scope.
  EXPECT_THROW(
      {
        ScopedConnection conn(db_path());
        conn.execute("INSERT INTO t (a) VALUES (1)");
        conn.execute("INSERT INTO no_such_table VALUES (1)");
      },
      Error);
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(SqliteLayer, ScopedConnectionCommitsAndCloses) {
  create_table();
  {
    ScopedConnection conn(db_path(), {}, TransactionMode::immediate);
    conn.execute("INSERT INTO t (a) VALUES (1)");
  }
  EXPECT_EQ(count_rows(), 1);
  // Closed and committed: another writer gets the lock at once.
  Connection other(db_path(), {.busy_timeout = std::chrono::milliseconds(0)});
  // With a busy time-out of 0 this connection does not wait, so a write lock still held by the
  // scope above would make the immediate transaction throw.
  EXPECT_NO_THROW(Transaction(other, TransactionMode::immediate).commit());
}

// A writer meeting another connection's write lock waits for the busy
// time-out, then fails with the busy error.
TEST_F(SqliteLayer, BusyAfterTimeout) {
  create_table();
  // WAL mode is recorded in the database file, so the waiter uses it too without naming it. It has
  // to be set before the transaction starts, because SQLite cannot switch to or from WAL inside
  // one.
  Connection holder(db_path(), {.pragmas = {"journal_mode = WAL"}});
  // An immediate transaction takes the write lock when it begins, so the holder blocks other
  // writers without having written a row.
  Transaction lock(holder, TransactionMode::immediate);

  Connection waiter(db_path(), {.busy_timeout = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  try {
    waiter.execute("INSERT INTO t (a) VALUES (1)");
    FAIL() << "no busy error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_TRUE(e.is_operational());
  }
  // The lower bound is 50 ms under the 300 ms time-out, which leaves room for timer rounding yet
  // still shows that the waiter did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  lock.rollback();
}

TEST_F(SqliteLayer, OpenFailures) {
  EXPECT_THROW(Connection(home_.root() / "missing.db", {.create = false}), Error);
  // Opening may create the database file but not the directories above it.
  EXPECT_THROW(Connection(home_.root() / "no/such/dir/x.db"), Error);
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "missing.db"));
}

TEST_F(SqliteLayer, PragmasRunAtOpening) {
  Connection conn(db_path(), {.pragmas = {"journal_mode = WAL", "foreign_keys = ON"}});
  EXPECT_EQ(conn.query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(conn.query_value<int>("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace kavrel::sqlite
