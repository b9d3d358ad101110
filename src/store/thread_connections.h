#pragma once
// ThreadConnections: one open connection to one database file per thread
// that asks, kept until that thread ends or the owner goes away, whichever
// comes first. Opening a connection costs more than most statements the
// service runs (open, pragmas, schema read), and a connection that stays
// open also keeps its page cache warm.
//
// Contract:
// - for_this_thread() opens the calling thread's connection on first use
//   with the options given at construction, and returns the same one on
//   every later call from that thread. A connection is only ever used by
//   the thread it belongs to.
// - A thread's connection is closed when the thread ends; the rest are
//   closed by the destructor, which must not run while another thread still
//   uses its connection.
// - Opening failures (sqlite::Error) reach the caller; nothing is kept then,
//   so the next call tries again.
// - `on_open`, if given, runs on each connection once it is open, before
//   its first use; it is kept until every connection has been closed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "store/sqlite.h"

namespace kavrel {

class ThreadConnections {
 public:
  using OpenHook = std::function<void(sqlite::Connection&)>;

  ThreadConnections(std::filesystem::path path, sqlite::OpenOptions options, OpenHook on_open = {});
  ~ThreadConnections();
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  sqlite::Connection& for_this_thread();
  // Connections open right now (of threads that have not ended).
  std::size_t open_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavrel
