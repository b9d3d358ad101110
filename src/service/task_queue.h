#pragma once
// The service's task queue: the kinds of indexing work and the two-lane queue
// the orchestrator's worker drains.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kavrel {

// TAG_FILE is the second step of indexing a file: extraction (PROCESS_FILE,
// REINDEX_FILE, REINDEX_ALL) makes the file searchable and leaves it waiting
// for the model; TAG_FILE has the model describe it.
enum class TaskType {
  PROCESS_FILE = 1,
  RENAME_FILE = 2,
  DELETE_FILE = 3,
  REINDEX_ALL = 4,
  REINDEX_FILE = 5,
  TAG_FILE = 6
};

// A task kind with its arguments; paths are kept exactly as the producer gave them.
struct Task {
  TaskType type;
  std::string path;          // PROCESS_FILE, DELETE_FILE, REINDEX_FILE; source of RENAME_FILE
  std::string destination;   // RENAME_FILE
  bool force = false;        // REINDEX_ALL
  std::int64_t file_id = 0;  // TAG_FILE: the row, which a rename keeps
};

// Unbounded thread-safe queue that counts unfinished tasks: a task counts
// until the worker marks it done, so join() waits for everything put so far.
// Two FIFO lanes: every other task is handed out before any TAG_FILE, so a
// large first run makes every file searchable before the model starts, and
// the model then works through its lane in one run.
class TaskQueue {
 public:
  // `first_in_lane` puts the task at the head of its lane (a reindex the user
  // asked for waits behind no backlog).
  void put(Task task, bool first_in_lane = false);
  // The head task, waiting up to `timeout` for one; without
  // `include_tagging`, only from the lane of the other tasks.
  // Returns early, with or without a task, after wake().
  std::optional<Task> get(std::chrono::milliseconds timeout, bool include_tagging = true);
  // Ends every wait in get() now: the caller's circumstances have changed
  // (it is told to stop, or may take tagging tasks again).
  void wake();
  void task_done();
  void join();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable all_done_;
  std::deque<Task> tasks_;
  std::deque<Task> tag_tasks_;
  std::size_t unfinished_ = 0;
  std::uint64_t wakeups_ = 0;
};

}  // namespace kavrel
