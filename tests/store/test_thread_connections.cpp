// One kept connection per thread: the same one on every call of a thread,
// another for each other thread, closed when its thread ends or the owner
// goes away; and the store that uses them from several threads at once.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/database.h"
#include "store/thread_connections.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

TEST(ThreadConnections, OnePerThreadClosedWhenTheThreadEnds) {
  test::TempHome home;
  ThreadConnections connections(home.root() / "t.db", {.pragmas = {"journal_mode = WAL"}});
  sqlite3* mine = connections.for_this_thread().native_handle();
  EXPECT_EQ(connections.for_this_thread().native_handle(), mine);
  sqlite3* theirs = nullptr;
  std::thread([&] {
    theirs = connections.for_this_thread().native_handle();
    EXPECT_EQ(connections.for_this_thread().native_handle(), theirs);
    EXPECT_EQ(connections.open_count(), 2u);
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(connections.open_count(), 1u);  // the ended thread's connection is closed
  EXPECT_EQ(connections.for_this_thread().native_handle(), mine);
}

TEST(ThreadConnections, AThreadOutlivingItsOwnerIsHarmless) {
  test::TempHome home;
  std::atomic<bool> used{false}, owner_gone{false};
  std::thread worker;
  {
    ThreadConnections connections(home.root() / "t.db", {});
    worker = std::thread([&] {
      connections.for_this_thread().exec("CREATE TABLE IF NOT EXISTS t (a)");
      used = true;
      while (!owner_gone) std::this_thread::yield();
    });
    while (!used) std::this_thread::yield();
  }
  owner_gone = true;
  worker.join();  // its exit finds nothing left to close
}

// Threads ending by the hundred while another thread allocates: each ending
// thread closes its own connection, though the memory it held for its thread
// is being freed and handed out again around it.
TEST(ThreadConnections, ThreadsEndingInNumbersEachCloseTheirOwn) {
  test::TempHome home;
  ThreadConnections connections(home.root() / "t.db", {});
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 64; ++i) blocks.emplace_back(new char[8 + i % 40]());
    }
  });
  for (int round = 0; round < 40; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] { connections.for_this_thread().exec("SELECT 1"); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(connections.open_count(), 0u) << "round " << round;
  }
  done = true;
  churn.join();
}

TEST(ThreadConnections, OpeningFailuresReachTheCallerAndAreNotKept) {
  test::TempHome home;
  ThreadConnections connections(home.root() / "missing" / "t.db", {.create = false});
  EXPECT_THROW(connections.for_this_thread(), sqlite::Error);
  EXPECT_EQ(connections.open_count(), 0u);
  fs::create_directories(home.root() / "missing");
  sqlite::Connection(home.root() / "missing" / "t.db");
  EXPECT_NO_THROW(connections.for_this_thread());
}

class PerThreadStoreTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  Config config_{{"database_path", (home_.root() / "file_index.db").string()}};
  FileDatabase db_{config_, ConnectionUse::per_thread};
};

TEST_F(PerThreadStoreTest, KeepsTheThreadsConnectionWithWalAndNormalSync) {
  sqlite3* first = nullptr;
  {
    auto conn = db_._get_connection();
    first = conn.native_handle();
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(conn.query_value<int>("PRAGMA synchronous"), 1);  // NORMAL
  }
  db_.upsert_file("/d/a.txt", {{"summary", "alpha"}}, std::string(32, 'a'));
  auto conn = db_._get_connection();
  EXPECT_EQ(conn.native_handle(), first);
  // A call made while this thread's connection is inside a transaction gets
  // a connection of its own and sees what was committed.
  EXPECT_TRUE(db_.is_indexed("/d/a.txt"));
  EXPECT_NE(db_._get_connection().native_handle(), first);
}

TEST_F(PerThreadStoreTest, SeveralThreadsWriteAndReadTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "/d/t" + std::to_string(t) + "_" + std::to_string(i) + ".txt";
        db_.upsert_file(path, {{"summary", "thread " + std::to_string(t)}}, std::string(32, 'b'));
        EXPECT_TRUE(db_.is_indexed(path));
        EXPECT_FALSE(db_.search("\"thread\"*", 5).empty());
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(db_.get_all_stats()["total_files"], 200);
  // A separate short-lived reader (as the search window has) sees every row.
  FileDatabase window(config_);
  EXPECT_EQ(window.get_all_file_paths().size(), 200u);
}

TEST_F(PerThreadStoreTest, AFailedWriteLeavesTheKeptConnectionUsable) {
  db_.upsert_file("/d/a.txt", {}, std::string(32, 'a'));
  sqlite3* kept = db_._get_connection().native_handle();
  EXPECT_THROW(db_.upsert_file("/d/b.txt", {}, ""), std::invalid_argument);
  EXPECT_THROW(
      {
        auto conn = db_._get_connection(sqlite::TransactionMode::immediate);
        conn.execute(
            "INSERT INTO indexed_files (file_path, file_name, indexed_at, file_hash) VALUES "
            "(?, 'a.txt', 'now', 'x')",
            to_index_path("/d/a.txt"));
      },
      sqlite::Error);
  // Rolled back, not left inside the failed transaction.
  EXPECT_EQ(db_._get_connection().native_handle(), kept);
  db_.upsert_file("/d/c.txt", {}, std::string(32, 'c'));
  EXPECT_EQ(db_.get_all_file_paths().size(), 2u);
}

// The window's store opens a connection per call; a search's steps share one.
TEST(SharedConnectionTest, CallsUnderTheGuardShareOneConnectionAndSeeNewCommits) {
  test::TempHome home;
  const Config config{{"database_path", (home.root() / "file_index.db").string()}};
  FileDatabase window(config);
  FileDatabase service(config, ConnectionUse::per_thread);
  {
    const auto shared = window.share_connection();
    sqlite3* first = window._get_connection().native_handle();
    EXPECT_EQ(window._get_connection().native_handle(), first);
    EXPECT_FALSE(window.is_indexed("/d/a.txt"));
    // Each call is its own transaction: a commit made elsewhere meanwhile is seen.
    service.upsert_file("/d/a.txt", {{"summary", "alpha"}}, std::string(32, 'a'));
    EXPECT_TRUE(window.is_indexed("/d/a.txt"));
    EXPECT_EQ(window.search("\"alpha\"*", 5).size(), 1u);
    {
      // A call made inside one of the guard's transactions gets its own connection.
      auto conn = window._get_connection();
      EXPECT_EQ(conn.native_handle(), first);
      EXPECT_NE(window._get_connection().native_handle(), first);
    }
    // Another store's calls are not affected.
    FileDatabase other(config);
    EXPECT_NE(other._get_connection().native_handle(), first);
  }
  EXPECT_TRUE(window.is_indexed("/d/a.txt"));
}

TEST(SharedConnectionTest, AnIndexThatCannotBeOpenedFailsTheCallsNotTheGuard) {
  test::TempHome home;
  const fs::path dir = home.root() / "index";
  FileDatabase window(Config{{"database_path", (dir / "file_index.db").string()}});
  fs::remove_all(dir);
  const auto shared = window.share_connection();  // does not throw
  EXPECT_THROW(window.is_indexed("/d/a.txt"), sqlite::Error);
}

}  // namespace
}  // namespace kavrel
