/*
 * Keeps most checkpoint work off the committing threads: the commit hook compares the log's page
 * count with two thresholds and either returns, sets a flag for the worker thread, or checkpoints
 * on the spot. The flags and both counters pass between threads under one mutex, which is not held
 * while a checkpoint runs. The hook holds a raw pointer to this object, so the object must outlive
 * the connections attached to it.
 */
#include "store/wal_checkpointer.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace kavrel {

WalCheckpointer::WalCheckpointer(std::filesystem::path path, sqlite::OpenOptions options,
                                 int pages_per_checkpoint)
    : path_(std::move(path)),
      options_(std::move(options)),
      pages_per_checkpoint_(pages_per_checkpoint > 0 ? pages_per_checkpoint : kDefaultPages),
      thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    // Setting the flag under the mutex keeps it from falling between the worker's test of the
    // condition and its going to sleep, which would lose the wake-up and hang the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // thread_ joins as it goes
}

void WalCheckpointer::attach(sqlite::Connection& connection) {
  // Replaces the automatic checkpoint, which is itself a commit hook.
  sqlite3_wal_hook(connection.native_handle(), &WalCheckpointer::on_commit, this);
}

int WalCheckpointer::on_commit(void* self_pointer, sqlite3* db, const char* schema, int pages) {
  auto* self = static_cast<WalCheckpointer*>(self_pointer);
  if (pages < self->pages_per_checkpoint_) return SQLITE_OK;
  // With the default of 1000 pages, 999 does nothing, 1000 to 7999 wakes the worker, and 8000
  // checkpoints here.
  if (pages >= self->pages_per_checkpoint_ * kInlineFactor) {
    // The log keeps growing: bound it here, as SQLite would have done.
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
      std::lock_guard lock(self->mutex_);
      ++self->inline_done_;
    }
    return SQLITE_OK;
  }
  {
    std::lock_guard lock(self->mutex_);
    self->requested_ = true;
  }
  self->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::optional<sqlite::Connection> connection;
  bool failing = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return requested_ || stopping_; });
    if (stopping_) break;
    // Cleared before the copy starts, so a commit that arrives during it sets the flag again and
    // gets another pass.
    requested_ = false;
    lock.unlock();
    int rc = SQLITE_OK;
    std::string failure;
    try {
      if (!connection) connection.emplace(path_, options_);
      rc = sqlite3_wal_checkpoint_v2(connection->native_handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr);
      if (rc != SQLITE_OK) failure = sqlite3_errmsg(connection->native_handle());
    } catch (const std::exception& e) {
      rc = SQLITE_ERROR;
      failure = e.what();
      connection.reset();
    }
    // Busy: another checkpoint is under way (a writer's, or a closing
    // connection's); the next commit asks again.
    const bool busy = (rc & 0xff) == SQLITE_BUSY;
    if (rc != SQLITE_OK && !busy && !failing)
      spdlog::warn("Could not copy the index's write-ahead log into the index: {}", failure);
    // Busy ends a run of failures too, so a real failure after it is logged anew.
    failing = rc != SQLITE_OK && !busy;
    lock.lock();
    if (rc == SQLITE_OK) ++background_done_;
  }
  lock.unlock();
  connection.reset();
}

std::uint64_t WalCheckpointer::background_checkpoints() const {
  std::lock_guard lock(mutex_);
  return background_done_;
}

std::uint64_t WalCheckpointer::inline_checkpoints() const {
  std::lock_guard lock(mutex_);
  return inline_done_;
}

}  // namespace kavrel
