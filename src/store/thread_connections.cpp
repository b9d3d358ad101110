#include "store/thread_connections.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace kavrel {

struct ThreadConnections::State {
  std::filesystem::path path;
  sqlite::OpenOptions options;
  OpenHook on_open;  // before by_thread: outlives the connections
  mutable std::mutex mutex;
  std::map<std::thread::id, std::unique_ptr<sqlite::Connection>> by_thread;  // guarded by mutex
};

namespace {

// Closes the ending thread's connections of every owner still alive. A
// thread id may be reused by a later thread, so an entry must not outlive
// the thread that made it.
struct ThreadExit {
  const std::thread::id thread = std::this_thread::get_id();  // taken while the thread still runs
  std::vector<std::weak_ptr<ThreadConnections::State>> owners;

  static void run(void* data) {
    const std::unique_ptr<ThreadExit> exit(static_cast<ThreadExit*>(data));
    for (auto& weak : exit->owners) {
      const auto state = weak.lock();
      if (!state) continue;
      std::unique_ptr<sqlite::Connection> closing;
      {
        std::lock_guard lock(state->mutex);
        const auto it = state->by_thread.find(exit->thread);
        if (it == state->by_thread.end()) continue;
        closing = std::move(it->second);
        state->by_thread.erase(it);
      }
      // closed here, outside the lock
    }
  }

  void remember(const std::shared_ptr<ThreadConnections::State>& state) {
    std::erase_if(owners, [](const auto& weak) { return weak.expired(); });
    owners.push_back(state);
  }
};

// Made at the thread's first connection, released by its exit work.
thread_local ThreadExit* t_exit = nullptr;

ThreadExit& this_threads_exit() {
  if (!t_exit) {
    auto exit = std::make_unique<ThreadExit>();
    platform::at_thread_exit(&ThreadExit::run, exit.get());
    t_exit = exit.release();
  }
  return *t_exit;
}

}  // namespace

ThreadConnections::ThreadConnections(std::filesystem::path path, sqlite::OpenOptions options,
                                     OpenHook on_open)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->options = std::move(options);
  state_->on_open = std::move(on_open);
}

ThreadConnections::~ThreadConnections() {
  std::map<std::thread::id, std::unique_ptr<sqlite::Connection>> closing;
  std::lock_guard lock(state_->mutex);
  closing.swap(state_->by_thread);
}

sqlite::Connection& ThreadConnections::for_this_thread() {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->by_thread.find(me);
    if (it != state_->by_thread.end()) return *it->second;
  }
  // Opened outside the lock: only this thread can add its own entry.
  auto connection = std::make_unique<sqlite::Connection>(state_->path, state_->options);
  if (state_->on_open) state_->on_open(*connection);
  sqlite::Connection& kept = *connection;
  {
    std::lock_guard lock(state_->mutex);
    state_->by_thread.emplace(me, std::move(connection));
  }
  this_threads_exit().remember(state_);
  return kept;
}

std::size_t ThreadConnections::open_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_thread.size();
}

}  // namespace kavrel
