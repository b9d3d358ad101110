#pragma once
// Stopping a search from another thread: the thread that runs the queries
// attaches its connection while it works; interrupt(), from any thread, stops
// the statement running at that moment (sqlite3_interrupt) and every later one
// on that connection, which then fail with SQLITE_INTERRUPT. Once interrupted
// it stays so: one Interrupter serves one piece of work.

#include <atomic>
#include <mutex>

struct sqlite3;

namespace kavrel::sqlite {

class Connection;

class Interrupter {
 public:
  Interrupter() = default;
  ~Interrupter();
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // The connection must stay open until detach().
  void attach(Connection& connection);
  void detach();

  void interrupt();
  bool interrupted() const noexcept { return interrupted_.load(std::memory_order_acquire); }

 private:
  static int on_progress(void* self);

  std::mutex mutex_;  // keeps the handle open while interrupt() uses it
  sqlite3* db_ = nullptr;
  std::atomic<bool> interrupted_{false};
};

}  // namespace kavrel::sqlite
