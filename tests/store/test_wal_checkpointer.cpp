// The service's log checkpoints: taken over from the writing connections by
// a thread of its own, with the log kept bounded either way.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/wal_checkpointer.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t kPage = 4096;

const sqlite::OpenOptions kWal{.pragmas = {"journal_mode = WAL", "synchronous = NORMAL"}};

fs::path wal_of(const fs::path& db) { return fs::path(db.string() + "-wal"); }

// One committed transaction per call, each adding about two pages.
void commit_rows(sqlite::Connection& conn, int count) {
  for (int i = 0; i < count; ++i) conn.execute("INSERT INTO t (b) VALUES (randomblob(4000))");
}

template <class Done>
bool eventually(Done done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(WalCheckpointer, WritersNoLongerCheckpointBelowTheInlineLimit) {
  test::TempHome home;
  const fs::path db = home.root() / "t.db";
  WalCheckpointer checkpointer(db, kWal, 5000);
  {
    sqlite::Connection conn(db, kWal);
    conn.exec("CREATE TABLE t (b BLOB)");
    checkpointer.attach(conn);
    // Well past SQLite's own limit of 1000 pages, which would have reset the log.
    commit_rows(conn, 800);
    EXPECT_GT(fs::file_size(wal_of(db)), 1500 * kPage);
    EXPECT_EQ(checkpointer.background_checkpoints(), 0u);
    EXPECT_EQ(checkpointer.inline_checkpoints(), 0u);
  }
  // The last connection to close copies the rest.
  EXPECT_EQ(sqlite::Connection(db).query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 800);
}

TEST(WalCheckpointer, TheThreadCheckpointsAndTheLogStaysBounded) {
  test::TempHome home;
  const fs::path db = home.root() / "t.db";
  constexpr int kLimit = 16;
  WalCheckpointer checkpointer(db, kWal, kLimit);
  sqlite::Connection conn(db, kWal);
  conn.exec("CREATE TABLE t (b BLOB)");
  checkpointer.attach(conn);
  for (int round = 0; round < 200; ++round) commit_rows(conn, 4);
  EXPECT_TRUE(eventually([&] { return checkpointer.background_checkpoints() > 0; }));
  // Once the thread has copied everything, the next commit starts the log
  // again from its beginning, so further commits no longer lengthen the file.
  // (How long it grows meanwhile depends on how fast the disk flushes.)
  EXPECT_TRUE(eventually([&] {
    const auto before = fs::file_size(wal_of(db));
    commit_rows(conn, 20);
    return fs::file_size(wal_of(db)) == before;
  }));
  // A reader elsewhere sees every committed row, from the log or the file.
  EXPECT_GE(sqlite::Connection(db, kWal).query_value<std::int64_t>("SELECT COUNT(*) FROM t").value_or(0), 800);
}

TEST(WalCheckpointer, TheServiceStoreHandsItsCheckpointsToTheThread) {
  test::TempHome home;
  const Config config{{"database_path", (home.root() / "file_index.db").string()}};
  EXPECT_EQ(FileDatabase(config)._wal_checkpointer(), nullptr);  // the window's store keeps SQLite's own

  FileDatabase db(config, ConnectionUse::per_thread);
  const auto checkpointer = db._wal_checkpointer();
  ASSERT_NE(checkpointer, nullptr);
  const std::string summary(3000, 'x');
  int written = 0;
  while (checkpointer->background_checkpoints() == 0 && written < 5000) {
    db.upsert_file("/d/f" + std::to_string(written) + ".txt", {{"summary", summary + std::to_string(written)}},
                   std::string(32, 'a'));
    ++written;
  }
  EXPECT_GT(checkpointer->background_checkpoints(), 0u) << written << " rows written";
  EXPECT_EQ(FileDatabase(config).get_all_stats()["total_files"], written);
}

}  // namespace
}  // namespace kavrel
