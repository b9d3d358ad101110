/*
 * Hands tasks from producers to the worker through two lanes under one mutex. put() counts a task,
 * get() removes it from its lane, and task_done() ends its count, so join() also waits for tasks
 * taken but not finished.
 */
#include "service/task_queue.h"

#include <utility>

namespace kavrel {

void TaskQueue::put(Task task, bool first_in_lane) {
  {
    std::lock_guard lock(mutex_);
    auto& lane = task.type == TaskType::TAG_FILE ? tag_tasks_ : tasks_;
    if (first_in_lane)
      lane.push_front(std::move(task));
    else
      lane.push_back(std::move(task));
    ++unfinished_;
  }
  not_empty_.notify_one();
}

std::optional<Task> TaskQueue::get(std::chrono::milliseconds timeout, bool include_tagging) {
  std::unique_lock lock(mutex_);
  const auto has_task = [&] { return !tasks_.empty() || (include_tagging && !tag_tasks_.empty()); };
  // Only a wake() during this wait ends it early; earlier ones are already in the number.
  const std::uint64_t seen = wakeups_;
  not_empty_.wait_for(lock, timeout, [&] { return wakeups_ != seen || has_task(); });
  // Reached after a timeout or wake() too, so the lanes are asked again.
  if (!has_task()) return std::nullopt;
  auto& lane = tasks_.empty() ? tag_tasks_ : tasks_;
  Task task = std::move(lane.front());
  lane.pop_front();
  return task;
}

void TaskQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakeups_;
  }
  not_empty_.notify_all();
}

void TaskQueue::task_done() {
  std::lock_guard lock(mutex_);
  // The first test keeps a surplus call from wrapping the unsigned count below 0.
  if (unfinished_ > 0 && --unfinished_ == 0) all_done_.notify_all();
}

void TaskQueue::join() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return unfinished_ == 0; });
}

std::size_t TaskQueue::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size() + tag_tasks_.size();
}

}  // namespace kavrel
