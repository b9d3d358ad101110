#pragma once
// Raw notifications of changes under folders, recursively, before the
// service filters and debounces them (service/watcher.h).
//
// Windows: ReadDirectoryChangesW on each root, recursive and overlapped, one
// thread waiting on all of them and on the stop. A buffer that overflowed
// is reported as such: what changed meanwhile must be found by a rescan.
// Linux: the service's inotify watcher (service/watcher.cpp) does this
// itself for now.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::platform {

struct FolderChange {
  enum class Kind { kCreated, kModified, kMoved, kDeleted, kOverflow };
  Kind kind;
  std::filesystem::path path;         // the file, or for kOverflow the root
  std::filesystem::path destination;  // kMoved: the new name
  bool directory = false;             // known for what still exists
};

class FolderWatch {
 public:
  using Sink = std::function<void(const FolderChange&)>;
  // Watches every root from now on; sink runs on the watch's own thread.
  // Throws std::runtime_error with the system's reason for a root that
  // cannot be watched.
  FolderWatch(const std::vector<std::filesystem::path>& roots, Sink sink);
  ~FolderWatch();  // stops, and waits for the thread (and so for the sink)
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavrel::platform
