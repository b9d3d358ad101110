#pragma once
// WalCheckpointer: copies the write-ahead log back into the database file
// on a thread of its own, so that the threads that write never wait for it.
//
// SQLite's own automatic checkpoint runs inside the commit that crosses the
// log's size limit, and with synchronous=NORMAL that checkpoint is the only
// step that flushes to disk: the unlucky commit waits for two flushes and
// for every page copied. Connections attached here hand that work over.
//
// Contract:
// - attach(connection) replaces the connection's automatic checkpoint: each
//   commit that leaves the log at `pages_per_checkpoint` pages or more wakes
//   the checkpoint thread, which runs a passive checkpoint (it never blocks
//   readers or writers, and copies what no reader still needs) on a
//   connection of its own, opened on first use and kept.
// - Should the log still reach `pages_per_checkpoint` times kInlineFactor
//   pages (the checkpoint thread cannot keep up, or failed), the committing
//   connection checkpoints inline as SQLite would, so the log stays bounded.
// - Attached connections must be closed before the checkpointer is
//   destroyed. The destructor stops the thread; a checkpoint under way
//   finishes first. Closing the last connection checkpoints the rest.
// - A failed checkpoint is logged once per run of failures and retried at
//   the next wake-up; it never reaches the writer.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "store/sqlite.h"

namespace kavrel {

class WalCheckpointer {
 public:
  static constexpr int kDefaultPages = 1000;  // SQLite's own default limit
  static constexpr int kInlineFactor = 8;

  WalCheckpointer(std::filesystem::path path, sqlite::OpenOptions options,
                  int pages_per_checkpoint = kDefaultPages);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  void attach(sqlite::Connection& connection);

  // Checkpoints completed by the thread, and inline by writers.
  std::uint64_t background_checkpoints() const;
  std::uint64_t inline_checkpoints() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  std::filesystem::path path_;
  sqlite::OpenOptions options_;
  int pages_per_checkpoint_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::uint64_t background_done_ = 0;
  std::uint64_t inline_done_ = 0;
  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace kavrel
