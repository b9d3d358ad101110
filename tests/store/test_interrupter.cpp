// Stopping a connection's work from another thread: the statement running at
// that moment and every later one fail as interrupted; a detached connection
// works on, and an Interrupter never attached stops nothing.

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/interrupter.h"
#include "store/sqlite.h"
#include "support/temp_home.h"

namespace kavrel::sqlite {
namespace {

// Counts to ten billion: minutes of work unless something stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) "
    "SELECT count(*) FROM n";

class InterrupterTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  Connection conn_{home_.root() / "db.sqlite"};
};

int code_of(Connection& conn, const char* sql) {
  try {
    conn.query(sql);
    return SQLITE_OK;
  } catch (const Error& e) {
    return e.code();
  }
}

TEST_F(InterrupterTest, StopsTheRunningStatementAndTheLaterOnes) {
  Interrupter interrupter;
  interrupter.attach(conn_);
  auto running = std::async(std::launch::async, [&] { return code_of(conn_, kEndless); });
  // Whether the statement has begun or not, it ends interrupted.
  interrupter.interrupt();
  EXPECT_EQ(running.get(), SQLITE_INTERRUPT);
  EXPECT_TRUE(interrupter.interrupted());
  EXPECT_EQ(code_of(conn_, kEndless), SQLITE_INTERRUPT);

  interrupter.detach();
  EXPECT_EQ(code_of(conn_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                           "SELECT count(*) FROM n"),
            SQLITE_OK);
}

TEST_F(InterrupterTest, InterruptedBeforeAttachingStopsTheFirstStatement) {
  Interrupter interrupter;
  interrupter.interrupt();
  interrupter.attach(conn_);
  EXPECT_EQ(code_of(conn_, kEndless), SQLITE_INTERRUPT);
}

}  // namespace
}  // namespace kavrel::sqlite
