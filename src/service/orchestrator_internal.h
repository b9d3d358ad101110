#pragma once
// What the orchestrator's files share: reading a setting with a fallback, and the count of
// running scans. Only the orchestrator's own files include this.

#include <atomic>

#include <nlohmann/json.hpp>

#include "service/task_queue.h"
#include "store/config_loader.h"

namespace kavrel::orchestrator_internal {

// Ends a scan's count in scans_running_, however the scan ends.
// The last scan to end wakes the worker, which hands out no tagging task
// while a scan runs.
struct ScanCount {
  std::atomic<int>& running;
  TaskQueue& queue;
  ~ScanCount() {
    if (--running == 0) queue.wake();
  }
};

template <class T>
T config_value(const Config& config, const char* key, T fallback) {
  if (!config.contains(key) || config[key].is_null()) return fallback;
  try {
    return config[key].get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace kavrel::orchestrator_internal
